#include "db.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "defines.h"
#include "metrics.h"

// Invariants:
// - Every value that comes from outside (names, passwords, setting texts) is
//   a bound parameter of a prepared statement; no such value is ever part of
//   SQL text. Column names are checked against fixed lists before they are
//   placed in a statement.
// - Each named query's statement is prepared on first use, kept for the life
//   of the store and reset (bindings dropped) when its call ends, also when
//   the call raises, so no statement holds a read or write lock between calls.
// - query() prepares a fresh statement and releases it before returning.
// - While batching, in_tx_ is true exactly while the pass's transaction is
//   open; journal_ holds the writes since the last commit in the order they
//   were asked for: applied ones (made in the open transaction) and kept ones
//   (to be made again when the next transaction begins). Every applied write
//   other than an account row comes before every kept one, so a commit never
//   puts a write on disk ahead of an older one still waiting, and kept_ is
//   the number of kept ones. A commit drops the applied ones; a transaction
//   lost to an error turns them into kept ones, except account rows, which
//   are dropped and listed in lost_accounts_. Account rows are always
//   applied, and pending_accounts_ lists exactly those of the journal.
//   Outside a pass the journal is empty.
// - While batching, every read runs inside the pass's transaction unless the
//   transaction could not be begun (another program holds the file); then it
//   reads outside it, as a read always could in WAL mode.
// - While checkpointer_ runs, this connection never checkpoints except at
//   the end of a pass after the log has passed wal_frames_bound; the
//   checkpointer's thread touches only its own connection and the fields of
//   its own object under its mutex.

namespace {

constexpr std::string_view users_table_format =
    "CREATE TABLE %s (username TEXT, password TEXT, speed INTEGER, dlnum INTEGER, "
    "files INTEGER, folders INTEGER, banned INTEGER, privileges INTEGER);";
constexpr std::string_view admins_table_format = "CREATE TABLE %s (username TEXT, level INTEGER);";
constexpr std::string_view conf_table_format =
    "CREATE TABLE %s (port INTEGER, max_users INTEGER, max_message_size INTEGER, "
    "max_offline_pms INTEGER, motd TEXT, server_user TEXT, case_insensitive INTEGER);";

// Run at every open. Look-ups by name use the first index; the
// case-insensitive look-up uses the second through SQLite's LIKE
// optimization, which needs a NOCASE index. Held private messages have a
// table of their own, so the three tables other programs read stay as they
// are.
constexpr std::array<std::string_view, 3> open_statements = {
    "CREATE INDEX IF NOT EXISTS users_username ON users (username);",
    "CREATE INDEX IF NOT EXISTS users_username_nocase ON users (username COLLATE NOCASE);",
    "CREATE TABLE IF NOT EXISTS pms (id INTEGER PRIMARY KEY, timestamp INTEGER, sender TEXT, "
    "recipient TEXT, message TEXT, seq INTEGER);",
};

// The held messages' order of arrival. A file from an older build has no
// seq column; its messages (and any an older build wrote since) are put in
// the only order it knew, by timestamp then id, after those that have one.
constexpr std::string_view pms_seq_column = "ALTER TABLE pms ADD COLUMN seq INTEGER;";
constexpr std::string_view pms_seq_missing =
    "UPDATE pms SET seq = (SELECT coalesce(max(seq), 0) FROM pms) + r.n FROM "
    "(SELECT id, row_number() OVER (ORDER BY timestamp, id) AS n FROM pms WHERE seq IS NULL) "
    "AS r WHERE pms.id = r.id;";

// Held messages written in one pass go to the file in a few statements of
// up to this many rows each.
constexpr std::size_t pm_rows_per_statement = 32;

constexpr std::string_view begin_sql = "BEGIN IMMEDIATE;";
constexpr std::string_view commit_sql = "COMMIT;";
constexpr std::string_view rollback_sql = "ROLLBACK;";

// The checkpointer is woken after a commit leaves at least this many frames
// in the log (SQLite's own automatic checkpoint threshold).
constexpr int wal_frames_wake = 1000;
// A passive checkpoint only lets the log start over once it has caught up
// with every commit, which a steady stream of commits (one every pass) puts
// off for as long as it lasts, and the log would grow without bound. Past
// this many frames (64 MiB at 4 KiB pages) the pass ends with a restart
// checkpoint on the loop's own connection: it copies only what the thread
// has not copied yet, syncs and starts the log over. That is the one time
// the loop waits for a sync: about once a second under a login churn of
// 8,000 a second, a few milliseconds each.
constexpr int wal_frames_bound = 16384;

// Writes kept while the store keeps failing are bounded: past this many the
// newest are dropped (with one line).
constexpr std::size_t max_kept_writes = 1 << 20;

constexpr std::array<std::string_view, 7> conf_columns = {
    "port", "max_users",   "max_message_size", "max_offline_pms",
    "motd", "server_user", "case_insensitive",
};
constexpr std::array<std::string_view, 5> user_columns = {"speed", "files", "folders", "privileges",
                                                          "banned"};
// What a write of each account column is, for the operator told of the
// writes a stop could not make.
constexpr std::array<std::string_view, user_columns.size()> user_column_kinds = {
    "account speeds", "account shared file counts", "account shared folder counts",
    "account privileges", "account bans"};

constexpr char like_escape = '\\';

// One statement text per column, built once: before + column + after.
template <std::size_t N>
std::array<std::string, N> per_column(const std::array<std::string_view, N>& columns,
                                      std::string_view before, std::string_view after) {
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i)
    out[i] = std::string(before) + std::string(columns[i]) + std::string(after);
  return out;
}

const std::string& conf_set_sql(std::size_t i) {
  static const auto texts = per_column(conf_columns, "UPDATE conf SET ", " = ?;");
  return texts[i];
}
const std::string& conf_get_sql(std::size_t i) {
  static const auto texts = per_column(conf_columns, "SELECT ", " FROM conf;");
  return texts[i];
}
const std::string& conf_set_kind(std::size_t i) {
  static const auto texts = per_column(conf_columns, "settings (", ")");
  return texts[i];
}
const std::string& user_update_sql(std::size_t i) {
  static const auto texts =
      per_column(user_columns, "UPDATE users SET ", " = ? WHERE username = ?;");
  return texts[i];
}

// The template with its one "%s" replaced by `name`.
std::string with_table(std::string_view tmpl, std::string_view name) {
  std::string out(tmpl);
  const auto at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, name);
  return out;
}

std::string without_final_semicolon(std::string text) {
  if (!text.empty() && text.back() == ';') text.pop_back();
  return text;
}

// "head" followed by n copies of "row" separated by commas, then "tail".
std::string repeated(std::string_view head, std::string_view row, std::size_t n,
                     std::string_view tail) {
  std::string out(head);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += row;
  }
  out += tail;
  return out;
}

// REPLACE: an id is given again once its message is acknowledged, and a
// removal that is still waiting to be made must not refuse the new one.
std::string pm_insert_sql(std::size_t rows) {
  return repeated(
      "INSERT OR REPLACE INTO pms (id, timestamp, sender, recipient, message, seq) VALUES ",
      "(?, ?, ?, ?, ?, ?)", rows, ";");
}
std::string pm_delete_sql(std::size_t ids) {
  return repeated("DELETE FROM pms WHERE id IN (", "?", ids, ");");
}

// Whether a write that failed with `code` may succeed when made again: the
// file locked, full, unreadable or read-only for now. Anything else (a
// constraint, a value too large, a missing table) fails every time.
bool may_pass(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void sql_error(int code, const std::string& sql) {
  throw StoreError(code, sql);
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The C library's decimal reading (leading white space, an optional sign,
// the digits up to the first non-digit; anything else reads 0), held in the
// 32-bit range: larger magnitudes read as the nearest bound.
int32_t to_int32(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t magnitude = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (s[i] - '0');
    if (magnitude > int64_t{INT32_MAX} + 1) magnitude = int64_t{INT32_MAX} + 1;
  }
  if (negative) return static_cast<int32_t>(-magnitude);
  return static_cast<int32_t>(magnitude > INT32_MAX ? INT32_MAX : magnitude);
}

template <std::size_t N>
std::size_t column_index(const std::array<std::string_view, N>& columns, std::string_view field,
                         const char* what) {
  for (std::size_t i = 0; i < N; ++i)
    if (columns[i] == field) return i;
  throw std::runtime_error(std::string("Unknown ") + what + " column \"" + std::string(field) +
                           "\"");
}

// One run of a named query: prepares the statement on first use, binds,
// steps, and resets it when the run ends.
class Run {
 public:
  Run(sqlite3* db, sqlite::Statement& stmt, std::string_view sql) : stmt_(stmt) {
    if (!stmt_ && (stmt_.prepare(db, sql, true) != SQLITE_OK || !stmt_))
      sql_error(SQLITE_MISUSE, std::string(sql));
  }
  ~Run() { stmt_.reset(); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  template <typename... Values>
  Run& bind(const Values&... values) {
    int index = 0;
    (check(stmt_.bind(++index, value_of(values))), ...);
    return *this;
  }
  // Binds the values from parameter `index` on, texts in place (they must
  // outlive the run); the next free index.
  template <typename... Values>
  int bind_from(int index, const Values&... values) {
    (check(bind_in_place(index++, value_of(values))), ...);
    return index;
  }

  // Steps once: true with a row, false when done; raises on anything else.
  bool next() {
    const int rc = stmt_.step();
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) sql_error(rc, stmt_.sql());
    return false;
  }

  std::string text(int col) const { return stmt_.column_text(col); }
  int32_t number(int col) const { return to_int32(stmt_.column_text(col)); }

  // Binds the values in order, from parameter 1.
  template <typename Value>
  Run& bind_values(const std::vector<Value>& values) {
    int index = 0;
    for (const Value& v : values)
      check(std::visit([&](const auto& x) { return stmt_.bind(++index, value_of(x)); }, v));
    return *this;
  }

  std::vector<std::string> first_column() {
    std::vector<std::string> out;
    while (next()) out.push_back(text(0));
    return out;
  }

 private:
  static std::string_view value_of(std::string_view v) { return v; }
  int bind_in_place(int index, std::string_view v) { return stmt_.bind_in_place(index, v); }
  int bind_in_place(int index, int64_t v) { return stmt_.bind(index, v); }
  static int64_t value_of(int64_t v) { return v; }
  static int64_t value_of(int v) { return v; }
  void check(int rc) const {
    if (rc != SQLITE_OK) sql_error(rc, stmt_.sql());
  }

  sqlite::Statement& stmt_;
};

// The pattern that makes LIKE compare `name` with each character standing
// for itself: wildcards and the escape character are escaped.
std::string like_pattern(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 8);
  for (char c : name) {
    if (c == '%' || c == '_' || c == like_escape) out.push_back(like_escape);
    out.push_back(c);
  }
  return out;
}

// Raises "not writable" for a file of the store that exists and that this
// process may not write. The owner's write bit alone says nothing about
// another user: a file that root created, opened by the service's user, would
// open read-only and fail only at the first write, long after the start
// looked good. The kernel's own answer for the effective ids covers groups,
// ACLs, a read-only mount and an immutable file as well. A file whose owner
// bit is clear counts as marked read-only even for root, who could write it.
void require_writable(const std::string& file, const struct stat& st) {
  if ((st.st_mode & S_IWUSR) == 0 || ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0)
    throw std::runtime_error("Database file (" + file + ") not writable");
}

// The write-ahead log and its index, when a run that did not end cleanly
// left them: SQLite must write both to open the database at all, and one
// that another user left is the same fault as the database file's.
void require_companions_writable(const std::string& path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) require_writable(file, st);
  }
}

void in_transaction(Sdb& sdb, auto&& steps) {
  sdb.query("BEGIN IMMEDIATE;");
  try {
    steps();
    sdb.query("COMMIT;");
  } catch (...) {
    try {
      sdb.query("ROLLBACK;");
    } catch (const std::exception&) {
      // Already rolled back by SQLite; the first error is the one to report.
    }
    throw;
  }
}

}  // namespace

StoreError::StoreError(int code, const std::string& sql)
    : std::runtime_error("SQL Error nb " + std::to_string(code) + ", query was : \"" + sql + "\""),
      code_(code),
      sql_(sql) {}

std::string StoreError::line() const {
  return std::string("Store error (") + sqlite::error_text(code_) + "), query was : \"" + sql_ +
         "\"";
}

std::string error_line(const std::exception& e) {
  if (const auto* store = dynamic_cast<const StoreError*>(&e)) return store->line();
  return "Request failed: " + defines::visible(e.what());
}

struct Sdb::Statements {
  sqlite::Statement begin, commit, rollback;
  sqlite::Statement pm_all;
  // By number of rows (ids), 1 to pm_rows_per_statement.
  std::array<sqlite::Statement, pm_rows_per_statement> pm_insert, pm_delete;
  sqlite::Statement add_admin, del_admin, get_admins;
  std::array<sqlite::Statement, conf_columns.size()> conf_set, conf_get;
  sqlite::Statement nb_users, nb_banned_users, get_banned_usernames;
  std::array<sqlite::Statement, user_columns.size()> user_update;
  sqlite::Statement get_all_usernames, user_exists, get_pass, add_user, is_banned;
  sqlite::Statement user_stats, user_login, insensitive_username;
};

Sdb::Sdb(const std::string& path) : stmts(std::make_unique<Statements>()), path_(path) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "INSERT INTO %%s (port, max_users, max_message_size, max_offline_pms, motd, "
                "server_user, case_insensitive) VALUES (%d, %d, %d, %d, 'Zandrelo %s', '%s', %d);",
                defines::port, defines::max_users, defines::max_message_size, 15,
                std::string(defines::VERSION).c_str(), "server", 0);
  const std::string default_conf_insert = buf;

  // Statistics are written all the time: WAL with NORMAL syncing keeps every
  // commit across a crash of the process without a flush per commit (only a
  // power loss can take back the last commits).
  auto configure = [this] {
    query("PRAGMA journal_mode=WAL;");
    query("PRAGMA synchronous=NORMAL;");
  };
  auto create_tables = [&] {
    in_transaction(*this, [&] {
      query(with_table(users_table_format, "users"));
      query(with_table(admins_table_format, "admins"));
      query(with_table(conf_table_format, "conf"));
      query(with_table(default_conf_insert, "conf"));
    });
  };

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    require_writable(path, st);
    require_companions_writable(path);
    db.open(path);
    wait_for_locks(busy_wait_ms_);
    // Nothing is written before the file is known to be ours.
    const auto stored = query("SELECT sql FROM sqlite_master WHERE name = 'conf';");
    if (stored.empty()) {
      if (query("SELECT count(*) FROM sqlite_master;").at(0).at(0) != "0")
        throw std::runtime_error("Database file (" + path + ") has no configuration table");
      configure();
      create_tables();
    } else {
      configure();
      if (stored[0][0] != without_final_semicolon(with_table(conf_table_format, "conf"))) {
        print("Configuration needs to be updated... ");
        update_conf_table(stored[0][0], without_final_semicolon(default_conf_insert));
        print("updated.\n");
      }
    }
  } else {
    db.open(path);
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      throw std::runtime_error("Cannot create database file " + path);
    wait_for_locks(busy_wait_ms_);
    configure();
    create_tables();
  }
  for (auto sql : open_statements) query(std::string(sql));
  if (query("SELECT count(*) FROM pragma_table_info('pms') WHERE name = 'seq';").at(0).at(0) == "0")
    query(std::string(pms_seq_column));
  // Only then: an open that writes would wait for a running server's pass.
  if (query("SELECT EXISTS (SELECT 1 FROM pms WHERE seq IS NULL);").at(0).at(0) == "1")
    query(std::string(pms_seq_missing));
  if (::stat(path.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

Sdb::~Sdb() = default;

void Sdb::update_conf_table(const std::string& stored_format, const std::string& default_insert) {
  const auto old_columns = parse_db_format(stored_format);
  // The old column names come from the file; quoted as identifiers they can
  // only name a column, and one the current layout lacks fails the update.
  std::string list;
  for (const auto& name : old_columns) {
    if (!list.empty()) list += ", ";
    list += '"';
    for (char c : name) list += c == '"' ? std::string("\"\"") : std::string(1, c);
    list += '"';
  }
  in_transaction(*this, [&] {
    // A work table left by an interrupted run of an older build is stale.
    query("DROP TABLE IF EXISTS tmp_conf;");
    query(with_table(conf_table_format, "tmp_conf"));
    query(with_table(default_insert, "tmp_conf"));
    query("UPDATE tmp_conf SET (" + list + ") = (SELECT " + list +
          " FROM conf ORDER BY rowid LIMIT 1) WHERE EXISTS (SELECT 1 FROM conf);");
    query("DROP TABLE conf;");
    query(with_table(conf_table_format, "conf"));
    query("INSERT INTO conf SELECT * FROM tmp_conf;");
    query("DROP TABLE tmp_conf");
  });
}

std::vector<std::string> Sdb::parse_db_format(const std::string& format) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < format.size();) {
    if (is_space(format[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < format.size() && !is_space(format[end])) ++end;
    words.push_back(format.substr(i, end - i));
    i = end;
  }
  auto unreadable = [&] {
    return std::runtime_error("Cannot read the configuration table layout \"" + format + "\"");
  };
  auto upper = [](std::string w) {
    for (char& c : w)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return w;
  };
  // CREATE TABLE name (col type, ..., col type)
  if (words.size() < 5 || (words.size() - 3) % 2 != 0 || upper(words[0]) != "CREATE" ||
      upper(words[1]) != "TABLE" || words[3].size() < 2 || words[3][0] != '(')
    throw unreadable();
  words[3].erase(0, 1);
  std::vector<std::string> columns;
  for (std::size_t i = 3; i < words.size(); i += 2) {
    const std::string& name = words[i];
    std::string type = words[i + 1];
    const bool last = i + 2 == words.size();
    if (last && type.back() == ';') type.pop_back();
    if (name.empty() || name.find_first_of("(),") != std::string::npos || type.size() < 2 ||
        type.back() != (last ? ')' : ','))
      throw unreadable();
    columns.push_back(name);
  }
  return columns;
}

void Sdb::add_admin(std::string_view name, int level) {
  write({&stmts->add_admin,
         "INSERT INTO admins (username, level) VALUES (?, ?);",
         {std::string(name), int64_t{level}},
         "administrators added"});
}

void Sdb::del_admin(std::string_view name) {
  write({&stmts->del_admin,
         "DELETE FROM admins WHERE username = ?;",
         {std::string(name)},
         "administrators removed"});
}

std::vector<std::string> Sdb::get_admins() {
  read_in_pass();
  return Run(db.get(), stmts->get_admins, "SELECT username FROM admins;").first_column();
}

void Sdb::conf_set_field(std::string_view field, int value) {
  const auto i = column_index(conf_columns, field, "configuration");
  write({&stmts->conf_set[i], conf_set_sql(i), {int64_t{value}}, conf_set_kind(i)});
}

void Sdb::conf_set_field(std::string_view field, std::string_view value) {
  const auto i = column_index(conf_columns, field, "configuration");
  write({&stmts->conf_set[i], conf_set_sql(i), {std::string(value)}, conf_set_kind(i)});
}

int32_t Sdb::conf_get_int(std::string_view field) {
  return to_int32(conf_get_str(field));
}

std::string Sdb::conf_get_str(std::string_view field) {
  read_in_pass();
  const auto i = column_index(conf_columns, field, "configuration");
  Run run(db.get(), stmts->conf_get[i], conf_get_sql(i));
  return run.next() ? run.text(0) : std::string();
}

int32_t Sdb::nb_users() {
  read_in_pass();
  Run run(db.get(), stmts->nb_users, "SELECT COUNT(username) FROM users;");
  return run.next() ? run.number(0) : 0;
}

int32_t Sdb::nb_banned_users() {
  read_in_pass();
  Run run(db.get(), stmts->nb_banned_users, "SELECT COUNT(username) FROM users WHERE banned = 1;");
  return run.next() ? run.number(0) : 0;
}

std::vector<std::string> Sdb::get_banned_usernames() {
  read_in_pass();
  return Run(db.get(), stmts->get_banned_usernames, "SELECT username FROM users WHERE banned = 1;")
      .first_column();
}

void Sdb::user_update_field(std::string_view name, std::string_view field, std::string_view value) {
  const auto i = column_index(user_columns, field, "account");
  write({&stmts->user_update[i],
         user_update_sql(i),
         {std::string(value), std::string(name)},
         user_column_kinds[i]});
}

void Sdb::user_update_field(std::string_view name, std::string_view field, int value) {
  const auto i = column_index(user_columns, field, "account");
  write({&stmts->user_update[i],
         user_update_sql(i),
         {int64_t{value}, std::string(name)},
         user_column_kinds[i]});
}

std::vector<std::string> Sdb::get_all_usernames() {
  read_in_pass();
  // In creation order, not in the order of the covering name index.
  return Run(db.get(), stmts->get_all_usernames, "SELECT username FROM users ORDER BY rowid;")
      .first_column();
}

bool Sdb::user_exists(std::string_view name) {
  read_in_pass();
  return Run(db.get(), stmts->user_exists, "SELECT username FROM users WHERE username = ?;")
      .bind(name)
      .next();
}

std::string Sdb::get_pass(std::string_view name) {
  read_in_pass();
  Run run(db.get(), stmts->get_pass,
          "SELECT password FROM users WHERE username = ? ORDER BY rowid;");
  if (!run.bind(name).next())
    throw std::runtime_error("User " + std::string(name) + " does not exist");
  return run.text(0);
}

uint64_t Sdb::add_user(std::string_view name, std::string_view password) {
  Write w{&stmts->add_user,
          "INSERT INTO users (username, password) VALUES (?, ?);",
          {std::string(name), std::string(password)},
          "accounts"};
  if (!batching_) {
    run(w);
    return 0;
  }
  // An account written into a file that no longer has a name would be lost
  // with the next start.
  check_file();
  if (file_replaced_)
    throw std::runtime_error("Database file " + path_ + " is no longer the one opened");
  try {
    open_transaction();
    run(w);
  } catch (const StoreError& e) {
    note_lost_transaction(e.code(), w.sql);
    throw StoreError(e.code(), std::string(w.sql));
  }
  // Committed with the pass's other writes; never kept to be made again,
  // since a client refused for it may be told anything by then.
  w.applied = true;
  w.account = ++last_ticket_;
  pending_accounts_.push_back({w.account, std::string(name)});
  journal_.push_back(std::move(w));
  return last_ticket_;
}

uint64_t Sdb::pending_account(std::string_view name) const {
  for (const auto& [ticket, n] : pending_accounts_)
    if (n == name) return ticket;
  return 0;
}

void Sdb::on_accounts_settled(std::function<void(const std::vector<LostAccount>&)> told) {
  told_settled_ = std::move(told);
}

bool Sdb::is_banned(std::string_view name) {
  read_in_pass();
  Run run(db.get(), stmts->is_banned, "SELECT banned FROM users WHERE username = ?;");
  if (!run.bind(name).next()) return false;
  const bool banned = run.number(0) != 0;
  return !run.next() && banned;
}

bool Sdb::get_user(std::string_view name, int32_t& speed, int32_t& dlnum, int32_t& something,
                   int32_t& files, int32_t& folders) {
  read_in_pass();
  speed = dlnum = something = files = folders = 0;
  Run run(db.get(), stmts->user_stats,
          "SELECT speed,dlnum,files,folders FROM users WHERE username = ? ORDER BY rowid;");
  if (!run.bind(name).next()) return false;
  speed = run.number(0);
  dlnum = run.number(1);
  something = 1789;
  files = run.number(2);
  folders = run.number(3);
  return true;
}

bool Sdb::get_user(std::string_view name, std::string& password, int32_t& speed, int32_t& dlnum,
                   int32_t& files, int32_t& folders, int32_t& privileges) {
  read_in_pass();
  password.clear();
  speed = dlnum = files = folders = privileges = 0;
  Run run(db.get(), stmts->user_login,
          "SELECT password,speed,dlnum,files,folders,privileges FROM users WHERE username = ? "
          "ORDER BY rowid;");
  if (!run.bind(name).next()) return false;
  password = run.text(0);
  speed = run.number(1);
  dlnum = run.number(2);
  files = run.number(3);
  folders = run.number(4);
  privileges = run.number(5);
  return true;
}

std::string Sdb::get_insensitive_username(std::string_view name) {
  read_in_pass();
  // LIKE picks the candidates through the NOCASE index. It reads its operands
  // only up to a zero byte, so the lower() comparison, which sees every byte
  // and folds ASCII letters only, has the last word.
  Run run(db.get(), stmts->insensitive_username,
          "SELECT username FROM users WHERE username LIKE ?1 ESCAPE '\\' "
          "AND lower(username) = lower(?2) ORDER BY rowid LIMIT 1;");
  const std::string pattern = like_pattern(name);
  if (!run.bind(std::string_view(pattern), name).next()) return {};
  return run.text(0);
}

std::vector<std::vector<std::string>> Sdb::query(const std::string& sql) {
  sqlite::Statement stmt;
  if (stmt.prepare(db.get(), sql) != SQLITE_OK || !stmt) sql_error(SQLITE_MISUSE, sql);
  std::vector<std::vector<std::string>> rows;
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    std::vector<std::string> row;
    const int n = stmt.column_count();
    row.reserve(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) row.push_back(stmt.column_text(c));
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) sql_error(rc, sql);
  return rows;
}

std::string Sdb::escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

// --- Held private messages ---

void Sdb::add_pm(StoredPm pm, bool at_once) {
  if (!batching_) {
    write_pms({&pm}, {});
    return;
  }
  if (!at_once) {
    const int32_t id = pm.id;
    pm_ops_.push_back({id, true, std::move(pm)});
    return;
  }
  // Committed alone, after the pass's earlier writes.
  commit_pass();
  try {
    open_transaction();
    write_pms({&pm}, {});
  } catch (const StoreError& e) {
    note_lost_transaction(e.code(), e.sql());
    throw StoreError(e.code(), pm_insert_sql(1));
  }
  if (const int rc = commit_transaction(); rc != SQLITE_OK) throw StoreError(rc, pm_insert_sql(1));
}

void Sdb::del_pm(int32_t id) {
  if (!batching_) {
    write_pms({}, {id});
    return;
  }
  pm_ops_.push_back({id, false, {}});
}

void Sdb::write_pms(const std::vector<const StoredPm*>& rows, const std::vector<int32_t>& gone) {
  for (std::size_t at = 0; at < gone.size(); at += pm_rows_per_statement) {
    const std::size_t n = std::min(pm_rows_per_statement, gone.size() - at);
    Run run(db.get(), stmts->pm_delete[n - 1], pm_delete_sql(n));
    int index = 1;
    for (std::size_t i = at; i < at + n; ++i) index = run.bind_from(index, int64_t{gone[i]});
    run.next();
  }
  for (std::size_t at = 0; at < rows.size(); at += pm_rows_per_statement) {
    const std::size_t n = std::min(pm_rows_per_statement, rows.size() - at);
    Run run(db.get(), stmts->pm_insert[n - 1], pm_insert_sql(n));
    int index = 1;
    for (std::size_t i = at; i < at + n; ++i) {
      const StoredPm& pm = *rows[i];
      index = run.bind_from(index, int64_t{pm.id}, pm.timestamp, std::string_view(pm.from),
                            std::string_view(pm.to), std::string_view(pm.message), pm.seq);
    }
    run.next();
  }
}

void Sdb::flush_pm_ops() {
  // The last change of each id is the one that counts: a removal and a new
  // row of the same id in one pass are both possible.
  std::unordered_map<int32_t, std::size_t>& last = pm_last_;
  last.clear();
  for (std::size_t i = 0; i < pm_ops_.size(); ++i) last[pm_ops_[i].id] = i;
  std::vector<const StoredPm*> rows;
  std::vector<int32_t> gone;
  for (std::size_t i = 0; i < pm_ops_.size(); ++i) {
    const PmOp& op = pm_ops_[i];
    if (last[op.id] != i) continue;
    if (op.insert)
      rows.push_back(&op.row);
    else
      gone.push_back(op.id);
  }
  write_pms(rows, gone);
}

std::vector<StoredPm> Sdb::held_pms() {
  read_in_pass();
  Run run(db.get(), stmts->pm_all,
          "SELECT id, timestamp, sender, recipient, message, seq FROM pms ORDER BY seq, id;");
  std::vector<StoredPm> out;
  while (run.next()) {
    StoredPm pm;
    pm.id = run.number(0);
    const std::string ts = run.text(1);
    pm.timestamp = std::strtoll(ts.c_str(), nullptr, 10);
    pm.from = run.text(2);
    pm.to = run.text(3);
    pm.message = run.text(4);
    pm.seq = std::strtoll(run.text(5).c_str(), nullptr, 10);
    out.push_back(std::move(pm));
  }
  return out;
}

// --- The writes of one loop pass ---

void Sdb::begin_pass() {
  batching_ = true;
}

bool Sdb::commit_pass() noexcept {
  const int rc = commit_transaction();
  // Only a failure that keeps writes is reported here; lost accounts are
  // reported with their refused logins.
  if (rc != SQLITE_OK && rc != reported_code_ && unsaved() > 0) {
    reported_code_ = rc;
    print(StoreError(rc, failed_sql_).line() + "; " + std::to_string(unsaved()) +
          " writes kept to be written again\n");
  }
  tell_settled();
  return rc == SQLITE_OK;
}

void Sdb::end_pass() noexcept {
  commit_pass();
  batching_ = false;
  if (restart_due_ && !in_tx_) {
    // Without waiting: while the thread (or another program) holds the
    // checkpoint lock, the next pass tries again.
    wait_for_locks(0);
    if (sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr) ==
        SQLITE_OK)
      restart_due_ = false;
    wait_for_locks(lock_waited_ ? 0 : busy_wait_ms_);
  }
}

std::size_t Sdb::unsaved() const {
  return pm_ops_.size() + kept_;
}

std::vector<std::pair<std::string_view, std::size_t>> Sdb::unsaved_by_kind() const {
  std::vector<std::pair<std::string_view, std::size_t>> out;
  auto count = [&out](std::string_view kind, std::size_t n) {
    if (n == 0) return;
    for (auto& [k, total] : out)
      if (k == kind) {
        total += n;
        return;
      }
    out.emplace_back(kind, n);
  };
  for (const Write& w : journal_)
    if (!w.applied) count(w.kind, 1);
  // As they would be written: the last change of each id.
  std::unordered_map<int32_t, bool> last;
  for (const PmOp& op : pm_ops_) last[op.id] = op.insert;
  const auto stored = static_cast<std::size_t>(
      std::count_if(last.begin(), last.end(), [](const auto& e) { return e.second; }));
  count("held private messages", stored);
  count("removals of acknowledged private messages", last.size() - stored);
  return out;
}

bool Sdb::save_kept() noexcept {
  if (unsaved() == 0) return true;
  // The last try waits for another program's lock as long as any write
  // would: after a lock was waited out once, writes have been failing at
  // once, and a backup that ends a moment later must not cost what is kept.
  if (lock_waited_) {
    lock_waited_ = false;
    wait_for_locks(busy_wait_ms_);
  }
  return retry_kept();
}

bool Sdb::retry_kept() noexcept {
  if (unsaved() == 0) return true;
  begin_pass();
  try {
    open_transaction();
  } catch (const StoreError& e) {
    print(e.line() + "; " + std::to_string(unsaved()) + " writes still kept\n");
  }
  end_pass();
  return unsaved() == 0;
}

void Sdb::checkpoint() {
  query("PRAGMA wal_checkpoint(TRUNCATE);");
}

// The thread that copies the log into the database file. Between wakes it
// waits on its condition variable; a wake while it copies is remembered and
// starts the next copy at once.
class Sdb::Checkpointer {
 public:
  explicit Checkpointer(const std::string& path) {
    if (conn_.open(path) != SQLITE_OK) throw StoreError(SQLITE_CANTOPEN, "checkpoint connection");
    // A connection checkpoints only once it has read the file and so knows
    // it is in WAL mode.
    sqlite::Statement probe;
    if (probe.prepare(conn_.get(), "SELECT count(*) FROM sqlite_master;") != SQLITE_OK ||
        probe.step() != SQLITE_ROW)
      throw StoreError(SQLITE_CANTOPEN, "checkpoint connection");
    probe.reset();
    // Passive: never wait for a lock; a busy file is tried again next time.
    conn_.busy_timeout(0);
    // Signals are the loop's: the thread starts with all of them blocked
    // (a thread inherits the mask of the one that creates it).
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  ~Checkpointer() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Asks for a copy. Never waits for a copy in progress.
  void wake() noexcept {
    if (pending_.load(std::memory_order_relaxed)) return;
    {
      std::lock_guard<std::mutex> lk(m_);
      pending_.store(true, std::memory_order_relaxed);
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      cv_.wait(lk, [this] { return stop_ || pending_.load(std::memory_order_relaxed); });
      if (stop_) return;
      pending_.store(false, std::memory_order_relaxed);
      lk.unlock();
      const metrics::Timer timed(metrics::values.checkpoint_seconds);
      // A failure (the file busy with another program's checkpoint, an I/O
      // error) leaves the log as it is; the next commit past the threshold
      // wakes another try, and the orderly stop checkpoints what is left.
      sqlite3_wal_checkpoint_v2(conn_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lk.lock();
    }
  }

  sqlite::Database conn_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;                 // under m_
  std::atomic<bool> pending_{false};  // written under m_, read without it as a hint
  std::thread thread_;                // last: starts once the rest is built
};

void Sdb::checkpoint_in_background() {
  if (checkpointer_) return;
  checkpointer_ = std::make_unique<Checkpointer>(path_);
  query("PRAGMA wal_autocheckpoint=0;");
  sqlite3_wal_hook(db.get(), &Sdb::wal_committed, this);
}

void Sdb::stop_background_checkpoints() noexcept {
  if (!checkpointer_) return;
  sqlite3_wal_hook(db.get(), nullptr, nullptr);
  checkpointer_.reset();
  // Back to SQLite's own checkpoints on this connection.
  sqlite3_wal_autocheckpoint(db.get(), wal_frames_wake);
}

int Sdb::wal_committed(void* self, sqlite3*, const char*, int frames) {
  auto* sdb = static_cast<Sdb*>(self);
  if (frames >= wal_frames_wake) sdb->checkpointer_->wake();
  if (frames >= wal_frames_bound) sdb->restart_due_ = true;
  return SQLITE_OK;
}

void Sdb::read_in_pass() noexcept {
  if (!batching_ || in_tx_ || lock_waited_) return;
  try {
    open_transaction();
  } catch (const StoreError& e) {
    // The write that needs the transaction meets the same cause and reports
    // it; the read goes on outside.
    note_lost_transaction(e.code(), e.sql());
  }
}

void Sdb::wait_for_locks(int ms) {
  lock_wait_ms_ = ms;
  if (!while_waiting_ || ms <= 0)
    db.busy_timeout(ms);
  else
    db.busy_handler(&Sdb::on_busy, this);
}

int Sdb::on_busy(void* arg, int calls) {
  Sdb& s = *static_cast<Sdb*>(arg);
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (calls == 0) s.lock_wait_started_us_ = now;
  const int64_t left_us = int64_t{s.lock_wait_ms_} * 1000 - (now - s.lock_wait_started_us_);
  if (left_us <= 0) return 0;
  std::this_thread::sleep_for(
      std::chrono::microseconds(std::min<int64_t>(left_us, int64_t{lock_wait_step_ms} * 1000)));
  try {
    s.while_waiting_();
  } catch (...) {
    // What it failed to do is its own; the wait goes on.
  }
  return 1;
}

void Sdb::set_while_waiting(std::function<void()> f) {
  while_waiting_ = std::move(f);
  wait_for_locks(lock_wait_ms_);
}

void Sdb::set_busy_timeout(int ms) {
  busy_wait_ms_ = ms;
  if (!lock_waited_) wait_for_locks(ms);
}

void Sdb::write(Write w) {
  if (!batching_) {
    run(w);
    return;
  }
  try {
    open_transaction();
  } catch (const StoreError& e) {
    // Named by the write that waits, whichever statement met the failure.
    keep(std::move(w), StoreError(e.code(), std::string(w.sql)));
    return;
  }
  if (kept_ > 0) {
    // Older writes wait to be made again: this one waits behind them, or the
    // next commit would put it on disk first and their retry overwrite it.
    keep(std::move(w), std::nullopt);
    return;
  }
  try {
    run(w);
  } catch (const StoreError& e) {
    note_lost_transaction(e.code(), w.sql);
    const StoreError cause(e.code(), std::string(w.sql));
    if (in_tx_ && !may_pass(e.code())) {
      // SQLite undid only this statement, and it would fail every time.
      print(cause.line() + "; dropped\n");
      return;
    }
    keep(std::move(w), cause);
    return;
  }
  w.applied = true;
  journal_.push_back(std::move(w));
}

void Sdb::run(Write& w) {
  Run(db.get(), *w.stmt, w.sql).bind_values(w.values).next();
}

void Sdb::open_transaction() {
  if (in_tx_) return;
  check_file();
  try {
    Run(db.get(), stmts->begin, begin_sql).next();
  } catch (const StoreError& e) {
    // Another program holds the file: the server waited once; until the
    // lock is gone its writes fail at once instead of holding every pass.
    if (e.code() == SQLITE_BUSY && !lock_waited_) {
      lock_waited_ = true;
      wait_for_locks(0);
    }
    throw;
  }
  if (lock_waited_) {
    lock_waited_ = false;
    wait_for_locks(busy_wait_ms_);
  }
  in_tx_ = true;
  bool dropped = false;
  for (Write& w : journal_) {
    if (w.applied) continue;
    try {
      run(w);
      w.applied = true;
      --kept_;
    } catch (const StoreError& e) {
      if (!db.in_transaction()) {
        note_lost_transaction(e.code(), e.sql());
        throw;
      }
      if (may_pass(e.code())) {
        // SQLite undid only this statement. It and every write after it wait
        // for the next transaction, in order; those before it commit.
        if (e.code() != reported_code_) {
          print(e.line() + "; kept to be written again\n");
          reported_code_ = e.code();
        }
        break;
      }
      // This one write cannot be made at all; the others can.
      print(e.line() + "; dropped\n");
      w.stmt = nullptr;
      --kept_;
      dropped = true;
    }
  }
  if (dropped)
    journal_.erase(std::remove_if(journal_.begin(), journal_.end(),
                                  [](const Write& w) { return w.stmt == nullptr; }),
                   journal_.end());
}

int Sdb::commit_transaction() {
  // Changes kept from a failed commit wait for the next write, as the other
  // kept writes do: a store that keeps failing must not cost every pass.
  if (pm_ops_.size() > pm_ops_kept_ || (in_tx_ && !pm_ops_.empty())) {
    try {
      open_transaction();
      flush_pm_ops();
    } catch (const StoreError& e) {
      // They stay, to be written with the next commit.
      metrics::values.store_commits_failed.inc();
      failed_sql_ = e.sql();
      pm_ops_kept_ = pm_ops_.size();
      note_lost_transaction(e.code(), e.sql());
      if (in_tx_) rollback_transaction(e.code(), e.sql());
      return e.code();
    }
  }
  if (!in_tx_) return SQLITE_OK;
  const metrics::Timer commit_timer(metrics::values.commit_seconds);
  sqlite::Statement& commit = stmts->commit;
  if (!commit) commit.prepare(db.get(), commit_sql, true);
  const int rc = commit.step();
  commit.reset();
  if (rc == SQLITE_DONE) {
    metrics::values.store_commits.inc();
    in_tx_ = false;
    pm_ops_.clear();
    pm_ops_kept_ = 0;
    if (!pending_accounts_.empty()) {
      pending_accounts_.clear();
      accounts_settled_ = true;
    }
    reported_code_ = 0;  // the store works again: a new failure is news
    journal_.erase(
        std::remove_if(journal_.begin(), journal_.end(), [](const Write& w) { return w.applied; }),
        journal_.end());
    if (journal_.empty()) overflow_reported_ = false;
    return SQLITE_OK;
  }
  metrics::values.store_commits_failed.inc();
  pm_ops_kept_ = pm_ops_.size();
  failed_sql_ = commit_sql;
  const int failed = rc == SQLITE_OK ? SQLITE_ERROR : rc;
  rollback_transaction(failed, commit_sql);
  return failed;
}

void Sdb::rollback_transaction(int code, std::string_view sql) {
  if (db.in_transaction()) {
    sqlite::Statement& rollback = stmts->rollback;
    if (!rollback) rollback.prepare(db.get(), rollback_sql, true);
    rollback.step();
    rollback.reset();
  }
  note_lost_transaction(code, sql);
}

void Sdb::note_lost_transaction(int code, std::string_view sql) {
  if (!in_tx_ || db.in_transaction()) return;
  in_tx_ = false;
  bool accounts = false;
  kept_ = 0;
  for (Write& w : journal_) {
    w.applied = false;
    if (w.account == 0) {
      ++kept_;
      continue;
    }
    // Gone with the transaction, and not made again: its login is refused.
    lost_accounts_.push_back({w.account, StoreError(code, std::string(sql))});
    accounts = true;
  }
  if (!accounts) return;
  journal_.erase(std::remove_if(journal_.begin(), journal_.end(),
                                [](const Write& w) { return w.account != 0; }),
                 journal_.end());
  pending_accounts_.clear();
  accounts_settled_ = true;
}

void Sdb::tell_settled() noexcept {
  // The one told may write to the store, and so commit again: those calls
  // add to this round instead of telling from inside it.
  if (telling_) return;
  telling_ = true;
  while (accounts_settled_) {
    accounts_settled_ = false;
    std::vector<LostAccount> lost;
    lost.swap(lost_accounts_);
    if (!told_settled_) continue;
    try {
      told_settled_(lost);
    } catch (const std::exception& e) {
      print(std::string("Refusing the logins of lost accounts failed: ") + e.what() + "\n");
    }
  }
  telling_ = false;
}

void Sdb::keep(Write w, const std::optional<StoreError>& e) {
  // One line per cause until the store works again: a lock held for a
  // minute fails every write of every pass.
  if (e && e->code() != reported_code_) {
    print(e->line() + "; kept to be written again\n");
    reported_code_ = e->code();
  }
  if (journal_.size() >= max_kept_writes) {
    if (!overflow_reported_)
      print("Too many store writes waiting to be written again: newer ones are dropped\n");
    overflow_reported_ = true;
    return;
  }
  w.applied = false;
  journal_.push_back(std::move(w));
  ++kept_;
}

void Sdb::check_file() {
  if (file_replaced_) return;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) return;
  file_replaced_ = true;
  print("Database file " + path_ +
        " was deleted or replaced: no new accounts until the server is restarted\n");
}
