// A thin C++ layer over the SQLite C API: owning handles for a connection and
// a prepared statement, with bind, step and column helpers. Nothing here
// throws or formats messages; every call hands back SQLite's result code and
// the store decides what an error says.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace sqlite {

// An open connection, closed when the object goes. Empty until open().
class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating when missing) the database file at `path` for reading
  // and writing, closing any connection held before. Returns SQLite's code.
  // Even on failure a handle is usually kept; statements on it then fail.
  int open(const std::string& path);

  // Waits up to `ms` milliseconds for a lock held by another connection
  // before a statement gives up with SQLITE_BUSY.
  int busy_timeout(int ms);
  // Calls `handler(arg, n)` instead while a lock is held by another
  // connection, n counting the calls of this wait from 0; the statement
  // gives up with SQLITE_BUSY once it returns 0. Replaces busy_timeout.
  int busy_handler(int (*handler)(void*, int), void* arg);

  // Whether a transaction is open on the connection (SQLite may roll one
  // back by itself when a statement in it fails).
  bool in_transaction() const;

  // The raw handle (null when empty), for statements and error details.
  sqlite3* get() const { return handle_; }

 private:
  sqlite3* handle_ = nullptr;
};

// One prepared statement, finalized when the object goes. Empty until
// prepare() succeeds.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Prepares the first statement of `sql` (all of its bytes) on `db`,
  // finalizing any statement held before. `persistent` tells SQLite the
  // statement will be reused many times. Returns SQLite's code; the object
  // stays empty on failure and also when `sql` holds no statement at all.
  int prepare(sqlite3* db, std::string_view sql, bool persistent = false);

  // Whether a statement is held.
  explicit operator bool() const { return handle_ != nullptr; }

  // Binds parameter `index` (1-based). Text is bound with its length, so a
  // zero byte is part of the value; empty text is text, never NULL.
  int bind(int index, std::string_view text);
  // The same, but SQLite reads the text where it is: it must stay there
  // until the statement is reset.
  int bind_in_place(int index, std::string_view text);
  int bind(int index, int64_t value);

  // Runs one step: SQLITE_ROW, SQLITE_DONE or an error code. An empty
  // object answers SQLITE_MISUSE.
  int step();

  // Makes the statement ready to run again and drops its bindings.
  void reset();

  // Number of result columns of the current row.
  int column_count() const;
  // The column's value as text, all its bytes; NULL reads as empty text.
  std::string column_text(int col) const;

  // The statement's text as prepared, placeholders included.
  std::string sql() const;

 private:
  sqlite3_stmt* handle_ = nullptr;
};

// SQLite's own words for a result code ("database is locked", ...).
const char* error_text(int code);

}  // namespace sqlite
