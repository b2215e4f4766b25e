#include "sqlite3_imp.h"

namespace sqlite {

Database::~Database() {
  sqlite3_close_v2(handle_);
}

int Database::open(const std::string& path) {
  sqlite3_close_v2(handle_);
  handle_ = nullptr;
  return sqlite3_open_v2(path.c_str(), &handle_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                         nullptr);
}

int Database::busy_timeout(int ms) {
  return sqlite3_busy_timeout(handle_, ms);
}

int Database::busy_handler(int (*handler)(void*, int), void* arg) {
  return sqlite3_busy_handler(handle_, handler, arg);
}

bool Database::in_transaction() const {
  return handle_ != nullptr && sqlite3_get_autocommit(handle_) == 0;
}

Statement::~Statement() {
  sqlite3_finalize(handle_);
}

int Statement::prepare(sqlite3* db, std::string_view sql, bool persistent) {
  sqlite3_finalize(handle_);
  handle_ = nullptr;
  // The byte count covers the whole text; SQLite reads up to the end of the
  // first statement and leaves the rest.
  const int n = sql.size() > INT32_MAX ? INT32_MAX : static_cast<int>(sql.size());
  const unsigned flags = persistent ? SQLITE_PREPARE_PERSISTENT : 0;
  const int rc = sqlite3_prepare_v3(db, sql.data(), n, flags, &handle_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(handle_);
    handle_ = nullptr;
  }
  return rc;
}

int Statement::bind(int index, std::string_view text) {
  // A null pointer would bind SQL NULL; an empty value must stay text.
  const char* data = text.data() != nullptr ? text.data() : "";
  return sqlite3_bind_text64(handle_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int Statement::bind_in_place(int index, std::string_view text) {
  const char* data = text.data() != nullptr ? text.data() : "";
  return sqlite3_bind_text64(handle_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

int Statement::bind(int index, int64_t value) {
  return sqlite3_bind_int64(handle_, index, value);
}

int Statement::step() {
  return handle_ != nullptr ? sqlite3_step(handle_) : SQLITE_MISUSE;
}

void Statement::reset() {
  if (handle_ == nullptr) return;
  // The code returned repeats the last step's error, already reported.
  sqlite3_reset(handle_);
  sqlite3_clear_bindings(handle_);
}

int Statement::column_count() const {
  return sqlite3_column_count(handle_);
}

std::string Statement::column_text(int col) const {
  // Text first, then its byte count: the order the SQLite documentation
  // asks for, so the count matches the converted value.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle_, col));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(handle_, col)));
}

std::string Statement::sql() const {
  const char* text = handle_ != nullptr ? sqlite3_sql(handle_) : nullptr;
  return text != nullptr ? text : "";
}

const char* error_text(int code) {
  return sqlite3_errstr(code);
}

}  // namespace sqlite
