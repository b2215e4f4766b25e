// Opening the store: new files, reopening, the checks on the path, the
// migration of an older configuration table, and the file's behaviour next
// to a second writer and across a killed process.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db.h"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// SQLite keeps the text of a CREATE statement as written, and the tests compare it character by
// character, so spacing counts here and there is no closing semicolon. The same texts also serve
// to build older files.
const std::string users_sql =
    "CREATE TABLE users (username TEXT, password TEXT, speed INTEGER, dlnum INTEGER, files "
    "INTEGER, folders INTEGER, banned INTEGER, privileges INTEGER)";
const std::string admins_sql = "CREATE TABLE admins (username TEXT, level INTEGER)";
// Held private messages: a table of their own, so the three above stay as
// other programs know them.
const std::string pms_sql =
    "CREATE TABLE pms (id INTEGER PRIMARY KEY, timestamp INTEGER, sender TEXT, recipient TEXT, "
    "message TEXT, seq INTEGER)";
// The order of the columns is also the order of the values in each row the tests expect from
// SELECT *.
const std::string conf_sql =
    "CREATE TABLE conf (port INTEGER, max_users INTEGER, max_message_size INTEGER, "
    "max_offline_pms INTEGER, motd TEXT, server_user TEXT, case_insensitive INTEGER)";

// A directory that lasts as long as the object. Tests declare it before any store in it, so that
// the store, destroyed first, is closed when the files are removed.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zdb-XXXXXX").string();
    // mkdtemp fills in the X's within the buffer and creates the directory under that name, so no
    // two tests share one.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Errors go into `ec` and are ignored: a directory that cannot be removed should not fail a
    // test, and a destructor must not throw.
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

// Runs statements on a connection of the test's own, outside the store.
void exec_raw(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // An ASSERT returns from this function only. The calling test goes on, though it is marked as
  // failed.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message belongs to SQLite and is copied before it is freed. The result is checked last, so
  // that the connection is closed even when the statements failed.
  const std::string msg = err != nullptr ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// Opens the store at `path` and returns what it printed.
std::string open_printing(const std::string& path) {
  testing::internal::CaptureStdout();
  try {
    // The store is closed again at once, before the output is collected, so anything printed while
    // closing would count too.
    Sdb sdb(path);
  } catch (...) {
    // The capture has to be ended on this way out as well, since gtest allows only one at a time
    // and the next attempt to start one would abort.
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// Opens the store and closes it again, and returns the error text. The marker stands for an
// opening that succeeded, so tests can also compare for success.
std::string error_of(const std::string& path) {
  try {
    Sdb sdb(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// The row a new file starts with, in the column order of conf_sql and as text, since query()
// returns every value that way. A migrated file that had no configuration row is expected to get
// it too.
const Rows default_conf = {{"2240", "65535", "16384", "15", "Zandrelo 0.4.6", "server", "0"}};

TEST(DbOpen, NewFileHasTablesDefaultRowAndIndexes_ReopenChangesNothing) {
  TempDir tmp;
  const auto path = tmp.path("z.db");
  EXPECT_EQ(open_printing(path), "");

  Rows schema;
  {
    Sdb sdb(path);
    // Sorting by name makes the comparison independent of the order in which the tables and
    // indexes were created.
    schema = sdb.query("SELECT type, name, sql FROM sqlite_master ORDER BY name;");
    EXPECT_EQ(schema,
              (Rows{{"table", "admins", admins_sql},
                    {"table", "conf", conf_sql},
                    {"table", "pms", pms_sql},
                    {"table", "users", users_sql},
                    {"index", "users_username", "CREATE INDEX users_username ON users (username)"},
                    {"index", "users_username_nocase",
                     "CREATE INDEX users_username_nocase ON users (username COLLATE "
                     "NOCASE)"}}));
    EXPECT_EQ(sdb.query("SELECT * FROM conf;"), default_conf);
    EXPECT_EQ(sdb.nb_users(), 0);
    EXPECT_TRUE(sdb.get_admins().empty());
    // WAL mode is stored in the file, while the synchronous setting belongs to a connection and
    // has to be set on each opening. Both are therefore asked through the store itself.
    EXPECT_EQ(sdb.query("PRAGMA journal_mode;"), (Rows{{"wal"}}));
    // NORMAL is 1.
    EXPECT_EQ(sdb.query("PRAGMA synchronous;"), (Rows{{"1"}}));
  }

  // The silent reopening matters because a migration would print a message. The schema is then
  // compared with the one saved above, so an index or table made a second time would show.
  EXPECT_EQ(open_printing(path), "");
  Sdb again(path);
  EXPECT_EQ(again.query("SELECT type, name, sql FROM sqlite_master ORDER BY name;"), schema);
  EXPECT_EQ(again.query("SELECT * FROM conf;"), default_conf);
}

// SQLite treats a file of zero bytes as an empty database. It must not be taken for a foreign one,
// which is refused for having no configuration table.
TEST(DbOpen, EmptyExistingFileIsSetUpLikeANewOne) {
  TempDir tmp;
  const auto path = tmp.path("empty.db");
  std::ofstream(path).close();
  EXPECT_EQ(open_printing(path), "");
  Sdb sdb(path);
  EXPECT_EQ(sdb.query("SELECT * FROM conf;"), default_conf);
}

TEST(DbOpen, RefusedPaths) {
  TempDir tmp;
  struct Case {
    const char* what;
    std::string path;
    // A plain function pointer accepts only lambdas that capture nothing, so the path is passed as
    // an argument.
    void (*prepare)(const std::string&);
    std::string expected;
  };
  // The paths are fixed before the table of cases because the expected messages contain them.
  const std::string ro = tmp.path("ro.db"), dir = tmp.path("dir"), orphan = tmp.path("no/z.db"),
                    foreign = tmp.path("foreign.db"), junk = tmp.path("junk.db");
  // The cases fail at different points: the first three at the path, the foreign database because
  // it has tables but no conf, and the last at the first statement, where SQLite finds that the
  // content is not a database.
  const std::vector<Case> cases = {
      // The check is on the mode bits, so it holds for root as well.
      {"read-only file", ro,
       [](const std::string& p) {
         // The file is empty, and an empty file that can be written is accepted, so the mode is
         // the only reason for the refusal.
         std::ofstream(p).close();
         ::chmod(p.c_str(), 0444);
       },
       "Database file (" + ro + ") not writable"},
      {"directory", dir, [](const std::string& p) { fs::create_directory(p); },
       "Cannot create database file " + dir},
      {"missing parent", orphan, [](const std::string&) {},
       "Cannot create database file " + orphan},
      {"another program's database", foreign,
       [](const std::string& p) { exec_raw(p, "CREATE TABLE songs (title TEXT);"); },
       "Database file (" + foreign + ") has no configuration table"},
      {"not a database", junk,
       [](const std::string& p) { std::ofstream(p) << std::string(4096, 'x'); },
       "SQL Error nb 21, query was : \"SELECT sql FROM sqlite_master WHERE name = 'conf';\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare(c.path);
    // Only regular files have a size worth comparing; a directory or a missing path gets 0, which
    // is not used later.
    const auto before = fs::exists(c.path) && fs::is_regular_file(c.path) ? fs::file_size(c.path)
                                                                          : std::uintmax_t{0};
    EXPECT_EQ(error_of(c.path), c.expected);
    // Nothing was written: no WAL next to it, regular files keep their size.
    EXPECT_FALSE(fs::exists(c.path + "-wal"));
    // This also covers the files made by the preparation step; a path that never existed is passed
    // over here.
    if (fs::is_regular_file(c.path)) {
      EXPECT_EQ(fs::file_size(c.path), before);
    }
  }
}

// The check on the path looks at the mode bits, not at what the process can really do. A file can
// pass it and still be unreadable, and then the error has to come from SQLite and not from the
// path check.
TEST(DbOpen, OwnerWriteBitAloneIsEnough) {
  TempDir tmp;
  const auto path = tmp.path("wo.db");
  std::ofstream(path).close();
  ::chmod(path.c_str(), 0200);
  const auto error = error_of(path);
  // Root can still open the file; anyone else fails on the first statement.
  if (::geteuid() == 0) {
    EXPECT_EQ(error, "(no error)");
  } else {
    EXPECT_EQ(error.rfind("SQL Error nb ", 0), 0u) << error;
  }
}

// A file whose tables were made by an older build, with `conf_create` as its
// configuration table and `conf_rows` in it.
void make_old_file(const std::string& path, const std::string& conf_create,
                   const std::string& conf_rows) {
  // `conf_rows` is joined to the next statement without a separator, so it must be empty or end in
  // a semicolon. The account lets a test see that a migration leaves the users alone. There are no
  // indexes and no pms table, which the store has to add.
  exec_raw(path, users_sql + ";" + admins_sql + ";" + conf_create + ";" + conf_rows +
                     "INSERT INTO users (username, password) VALUES ('kept', 'pw');");
}

// A configuration table whose text differs from the current one is rebuilt on opening: values are
// carried over by column, and a column the old table lacks gets its default.
TEST(DbMigration, OlderConfigurationTablesAreRebuiltKeepingTheirValues) {
  // This layout lacks case_insensitive, so every row migrated from it ends in the default "0".
  const std::string six_columns =
      "CREATE TABLE conf (port INTEGER, max_users INTEGER, max_message_size INTEGER, "
      "max_offline_pms INTEGER, motd TEXT, server_user TEXT)";
  struct Case {
    const char* what;
    std::string create, rows;
    Rows expected;
  };
  // A table with the right columns but other white space is rebuilt too, and keeps all its values,
  // even the 1 in the last column. Of several rows only the first survives. A tmp_conf table that
  // is already there must not get in the way of the rebuild.
  const std::vector<Case> cases = {
      {"column added since",
       six_columns,
       "INSERT INTO conf VALUES (2241, 100, 2048, 3, 'it''s me', 'srv');",
       {{"2241", "100", "2048", "3", "it's me", "srv", "0"}}},
      {"only white space differs",
       "CREATE TABLE conf (port INTEGER,\n max_users INTEGER, max_message_size INTEGER, "
       "max_offline_pms INTEGER,  motd TEXT, server_user TEXT, case_insensitive INTEGER)",
       "INSERT INTO conf VALUES (1, 2, 3, 4, 'm', 's', 1);",
       {{"1", "2", "3", "4", "m", "s", "1"}}},
      {"no row: defaults", six_columns, "", default_conf},
      {"first row of several",
       six_columns,
       "INSERT INTO conf VALUES (7, 7, 7, 7, 'a', 'b'); INSERT INTO conf VALUES (8, 8, 8, 8, 'c', "
       "'d');",
       {{"7", "7", "7", "7", "a", "b", "0"}}},
      {"work table left over",
       six_columns,
       "INSERT INTO conf VALUES (9, 9, 9, 9, 'x', 'y'); CREATE TABLE tmp_conf (junk TEXT);",
       {{"9", "9", "9", "9", "x", "y", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, since all of them use the same file name.
    TempDir tmp;
    const auto path = tmp.path("old.db");
    make_old_file(path, c.create, c.rows);
    // The line is printed in two parts, and "updated." comes only after success; the test of
    // failed migrations below sees the first part alone.
    EXPECT_EQ(open_printing(path), "Configuration needs to be updated... updated.\n");
    Sdb sdb(path);
    EXPECT_EQ(sdb.query("SELECT * FROM conf;"), c.expected);
    // The older file also gets the name indexes it lacked.
    EXPECT_EQ(sdb.query("SELECT name, sql FROM sqlite_master ORDER BY name;"),
              (Rows{{"admins", admins_sql},
                    {"conf", conf_sql},
                    {"pms", pms_sql},
                    {"users", users_sql},
                    {"users_username", "CREATE INDEX users_username ON users (username)"},
                    {"users_username_nocase",
                     "CREATE INDEX users_username_nocase ON users (username COLLATE NOCASE)"}}));
    EXPECT_TRUE(sdb.user_exists("kept"));
    // After one migration the table has the current text, so another opening finds nothing to do
    // and prints nothing.
    EXPECT_EQ(open_printing(path), "");
  }
}

// Held messages of a file from an older build, whose table has no order of
// arrival: they keep the order that build gave them (timestamp, then id),
// and come before any written since; one an older build wrote into a newer
// file comes after those it found.
TEST(DbMigration, HeldMessagesOfAnOlderFileKeepTheirOrder) {
  TempDir tmp;
  const auto path = tmp.path("old.db");
  // The store first creates a complete file, from which just the one table is then removed. The
  // temporary object is gone at the end of this statement, so the raw connection below does not
  // meet an open store.
  Sdb(path).query("DROP TABLE pms;");
  const std::string older_pms =
      "CREATE TABLE pms (id INTEGER PRIMARY KEY, timestamp INTEGER, sender TEXT, recipient TEXT, "
      "message TEXT)";
  exec_raw(path, older_pms +
                     "; INSERT INTO pms VALUES (5, 200, 'a', 'b', 'second');"
                     "INSERT INTO pms VALUES (7, 100, 'a', 'b', 'first');"
                     "INSERT INTO pms VALUES (2, 200, 'a', 'b', 'also second, smaller id');");
  // Opens the store anew on each call, so each reading shows the file as a fresh opening leaves
  // it.
  auto messages = [&path] {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const StoredPm& pm : Sdb(path).held_pms()) out.emplace_back(pm.message, pm.seq);
    return out;
  };
  using Held = std::vector<std::pair<std::string, int64_t>>;
  // Timestamp 100 comes first despite having the largest id, 7. The two messages of timestamp 200
  // are ordered by id, 2 before 5, and this gives the numbers 1, 2 and 3.
  EXPECT_EQ(messages(), (Held{{"first", 1}, {"also second, smaller id", 2}, {"second", 3}}));
  // After the upgrade the table's text is the same as in a new file, so both kinds of file look
  // alike from here on.
  EXPECT_EQ(Sdb(path).query("SELECT sql FROM sqlite_master WHERE name = 'pms';"),
            (Rows{{pms_sql}}));
  // An older build writes no seq.
  exec_raw(path,
           "INSERT INTO pms (id, timestamp, sender, recipient, message) "
           "VALUES (0, 50, 'a', 'b', 'by an older build');");
  // By timestamp (50) and by id (0) the late message would come first. It gets 4 because numbers
  // already given are kept and new ones continue after the highest.
  EXPECT_EQ(
      messages(),
      (Held{
          {"first", 1}, {"also second, smaller id", 2}, {"second", 3}, {"by an older build", 4}}));
}

TEST(DbMigration, FailureLeavesTheFileAsItWas) {
  struct Case {
    const char* what;
    std::string create;
    std::string expected_error_start;
  };
  // The first case fails late, when the values are copied into tmp_conf, which has no column named
  // colour. The other two fail when the old layout is read: one lacks the space before the
  // parenthesis, the other has more than a name and a type for a column.
  const std::vector<Case> cases = {
      {"column the current layout lacks", "CREATE TABLE conf (port INTEGER, colour TEXT)",
       "SQL Error nb 21, query was : \"UPDATE tmp_conf SET"},
      {"unreadable layout", "CREATE TABLE conf(port INTEGER, motd TEXT)",
       "Cannot read the configuration table layout \"CREATE TABLE conf(port INTEGER, motd TEXT)\""},
      {"not name and type pairs", "CREATE TABLE conf (port INTEGER, motd TEXT DEFAULT 'x')",
       "Cannot read the configuration table layout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const auto path = tmp.path("bad.db");
    make_old_file(path, c.create, "INSERT INTO conf (port) VALUES (4444);");
    // Twice: a failed attempt must not change what the next one meets.
    for (int attempt = 0; attempt < 2; ++attempt) {
      testing::internal::CaptureStdout();
      const auto error = error_of(path);
      // The text breaks off before "updated.", which shows that the failure happened during the
      // migration and not before it.
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "Configuration needs to be updated... ");
      EXPECT_EQ(error.rfind(c.expected_error_start, 0), 0u) << error;
    }
    // The file is inspected through SQLite directly, because opening it as a store would start the
    // migration again.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // One row answers three questions: which tables exist, how conf was created, and what it
    // holds.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT (SELECT group_concat(name) FROM sqlite_master WHERE "
                                 "type = 'table'), (SELECT sql FROM sqlite_master WHERE name = "
                                 "'conf'), (SELECT port FROM conf)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Neither tmp_conf nor pms is in the list, so the failed attempts left no work table and no
    // newly added table behind.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "users,admins,conf");
    EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), c.create);
    EXPECT_EQ(sqlite3_column_int(st, 2), 4444);
    // sqlite3_close refuses to close a connection that still has unfinalized statements, so this
    // has to come first.
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}

TEST(DbConcurrency, WriteWaitsForAnotherConnectionsShortWriteLock) {
  TempDir tmp;
  const auto path = tmp.path("busy.db");
  Sdb sdb(path);
  // Tells the main thread that the lock is held. Without it the store might write before the other
  // connection begins, and would have nothing to wait for.
  std::promise<void> locked;
  std::thread other([&] {
    sqlite3* db = nullptr;
    // EXPECT is used here because an ASSERT would leave the thread early, with the promise unset
    // and the main thread waiting for good.
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Without the lock really held the store's waiting would go untested.
    EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO admins VALUES ('tool', 0);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    locked.set_value();
    // The lock is held long enough for the store's write to run into it. A store that did not wait
    // would fail at once with a busy error.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  });
  locked.get_future().wait();
  // Succeeds only if the store waits for the commit in the other thread, which comes about 200
  // milliseconds after the signal.
  EXPECT_NO_THROW(sdb.add_user("server side", "pw"));
  EXPECT_NO_THROW(sdb.user_update_field("server side", "speed", 5));
  // The thread must be joined before its object is destroyed, or the program would be terminated.
  // Both connections' writes are then complete and can be checked together.
  other.join();
  EXPECT_TRUE(sdb.user_exists("server side"));
  EXPECT_EQ(sdb.get_admins(), std::vector<std::string>{"tool"});
}

// A child process adds an account and is killed with the store still open, so no destructor runs.
// The parent then opens the same file and must find the account.
TEST(DbDurability, CommittedAccountSurvivesSigkill) {
  TempDir tmp;
  const auto path = tmp.path("kill.db");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The child must not return into the test framework, where it would go on running tests as a
    // second process. Every way out of this block is therefore _exit or the kill.
    try {
      // The store stays open until the kill: closing it would checkpoint
      // and delete the log this test looks for.
      Sdb sdb(path);
      sdb.add_user("survivor", "pw");
      // The byte is sent only after add_user has returned, so the parent does not kill the child
      // before the account is written.
      if (::write(fds[1], "x", 1) != 1) ::_exit(2);
      // pause() returns after a handled signal, hence the loop.
      for (;;) ::pause();
    } catch (...) {
      ::_exit(1);
    }
  }
  ::close(fds[1]);
  pollfd pfd{fds[0], POLLIN, 0};
  char byte = 0;
  // The wait ends after ten seconds even if the child hangs. If the child exits early, its end of
  // the pipe closes, poll returns and read gives 0 bytes, so `ready` is false; this needs the
  // parent's own write end closed, as done above.
  const bool ready = ::poll(&pfd, 1, 10000) == 1 && ::read(fds[0], &byte, 1) == 1;
  ::kill(pid, SIGKILL);
  // The child is killed and waited for before anything is asserted, so a failed check does not
  // leave a process or an open pipe behind.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ASSERT_TRUE(ready) << "child did not report its write";
  // Confirms that a signal ended the child. After a normal exit, the log could have been merged
  // and removed, and the test would prove nothing about a kill.
  ASSERT_TRUE(WIFSIGNALED(status));
  // The commit lives in the write-ahead log: the child never closed the file.
  ASSERT_TRUE(fs::exists(path + "-wal"));
  EXPECT_GT(fs::file_size(path + "-wal"), 0u);

  // Opening the file makes SQLite recover the committed changes from the log, so both the name and
  // the password have to be there.
  Sdb sdb(path);
  EXPECT_TRUE(sdb.user_exists("survivor"));
  EXPECT_EQ(sdb.get_pass("survivor"), "pw");
}

}  // namespace
