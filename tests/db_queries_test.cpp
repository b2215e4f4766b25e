// The named queries of the store: accounts, bans, administrators, settings,
// the case-insensitive look-up, the query error, and the plans that keep
// look-ups by name logarithmic.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "db.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Rows = std::vector<std::vector<std::string>>;

// Gives each test a store of its own in a fresh directory, since gtest builds a new fixture object
// for each test. The tests rely on this when they compare whole lists and exact counts.
class DbQueries : public testing::Test {
 protected:
  DbQueries() {
    // mkdtemp writes the chosen name over the six X's in place, so it needs a buffer it may
    // change. A failure is thrown because gtest's ASSERT macros cannot be used in a constructor.
    std::string tmpl = (fs::temp_directory_path() / "zdbq-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    sdb_.emplace((dir_ / "z.db").string());
  }
  ~DbQueries() override {
    // The store has to go before its directory does. Left to the member's own destruction, it
    // would be closed after this body, when its files are already removed.
    sdb_.reset();
    std::error_code ec;
    // The overload with an error code does not throw; an exception leaving a destructor would end
    // the whole test program.
    fs::remove_all(dir_, ec);
  }
  Sdb& sdb() { return *sdb_; }

 private:
  fs::path dir_;
  std::optional<Sdb> sdb_;
};

// Returns the text of the runtime_error that the call throws. A call that throws nothing gives a
// marker text, so a comparison with the expected message fails readably; an exception of another
// type passes through and fails the test.
std::string error_of(auto&& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// Names that would break a statement if they were spliced into its text, or
// be cut short if read as C strings.
const std::vector<std::string> awkward_names = {
    "O'Brien",    "''",  "50%", "a_b", "back\\slash", "semi; DROP TABLE users; --",
    "nul\0byte"s, "\0"s, "",    "é",   "x\"y",
};

TEST_F(DbQueries, AwkwardNamesWorkLikeAnyOther) {
  // All names are stored before any is looked up, so each look-up has the others as possible wrong
  // answers.
  for (const auto& name : awkward_names) sdb().add_user(name, "pw of " + name);
  EXPECT_EQ(sdb().get_all_usernames(), awkward_names);
  EXPECT_EQ(sdb().nb_users(), static_cast<int32_t>(awkward_names.size()));
  for (const auto& name : awkward_names) {
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_TRUE(sdb().user_exists(name));
    EXPECT_EQ(sdb().get_pass(name), "pw of " + name);
    // No two names in the list differ by case alone, so each must find itself. For the empty name
    // the answer equals that for no match, and user_exists above is what tells the two apart.
    EXPECT_EQ(sdb().get_insensitive_username(name), name);
    EXPECT_FALSE(sdb().is_banned(name));
    sdb().user_update_field(name, "banned", 1);
    EXPECT_TRUE(sdb().is_banned(name));
    // The list can hold exactly one name only because each round clears its flag again before the
    // next begins. The administrator added below is removed for the same reason.
    EXPECT_EQ(sdb().get_banned_usernames(), std::vector<std::string>{name});
    sdb().user_update_field(name, "banned", 0);
    EXPECT_FALSE(sdb().is_banned(name));

    sdb().add_admin(name, 0);
    EXPECT_EQ(sdb().get_admins(), std::vector<std::string>{name});
    sdb().del_admin(name);
    EXPECT_TRUE(sdb().get_admins().empty());
  }
  // A zero byte is part of the name, not its end.
  for (const auto& other : {"nul"s, "nul\0bytf"s, "NUL\0BYTF"s, "nul\0byte\0"s}) {
    // Read as C strings, all of these but the capital one would end at "nul", as would the stored
    // name, and so match it. They differ from it by a missing tail, a last letter, or an extra
    // zero byte.
    SCOPED_TRACE(testing::PrintToString(other));
    EXPECT_FALSE(sdb().user_exists(other));
    EXPECT_EQ(sdb().get_insensitive_username(other), "");
  }
  // Folding of case goes on past the zero byte: the letters on both sides of it differ in case
  // from the stored name.
  EXPECT_EQ(sdb().get_insensitive_username("NUL\0BYTE"s), "nul\0byte"s);
  EXPECT_EQ(sdb().nb_users(), static_cast<int32_t>(awkward_names.size()));
}

// Case is ignored for ASCII letters only, and the rest of the name must match exactly, including
// its length. When several accounts match, the one added first answers.
TEST_F(DbQueries, CaseInsensitiveLookUp) {
  for (const char* name : {"alice", "bob", "a%b", "Carol", "carol", "é", "zo\\e"})
    sdb().add_user(name, "pw");
  // Several of these would match if the name were taken as a LIKE pattern: "_____" has the five
  // characters of "alice", "b_b" fits "bob" and "a_b" fits "a%b". "carol" finds "Carol" although
  // an exact match exists, because "Carol" was added earlier. "É" does not find "é", as neither is
  // an ASCII letter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ALICE", "alice"}, {"aLiCe", "alice"}, {"alice", "alice"}, {"alic", ""}, {"alice ", ""},
      {"a%", ""},         {"%", ""},          {"_____", ""},      {"b_b", ""},  {"A%B", "a%b"},
      {"a_b", ""},        {"CAROL", "Carol"}, {"carol", "Carol"}, {"É", ""},    {"é", "é"},
      {"ZO\\E", "zo\\e"}, {"zo\\\\e", ""},    {"", ""},
  };
  for (const auto& [asked, found] : cases)
    EXPECT_EQ(sdb().get_insensitive_username(asked), found) << asked;
  // The plain look-up keeps telling upper and lower case apart, even where the look-up above finds
  // an account.
  EXPECT_FALSE(sdb().user_exists("Alice"));
  EXPECT_FALSE(sdb().user_exists("ALICE"));
}

TEST_F(DbQueries, BanFlagAndDuplicateRows) {
  sdb().add_user("eve", "pw");
  sdb().add_user("mallory", "pw");
  EXPECT_EQ(sdb().nb_banned_users(), 0);
  sdb().user_update_field("eve", "banned", 1);
  // An update for a name without an account is no error and creates no row: the count below stays
  // at 1.
  sdb().user_update_field("nobody", "banned", 1);
  EXPECT_TRUE(sdb().is_banned("eve"));
  EXPECT_FALSE(sdb().is_banned("nobody"));
  EXPECT_EQ(sdb().nb_banned_users(), 1);
  EXPECT_EQ(sdb().get_banned_usernames(), std::vector<std::string>{"eve"});

  // Two rows of one name: the flag counts only when exactly one row exists.
  sdb().add_user("eve", "second");
  // The update reaches both rows of the name. The count below is one of rows and so gives 2, while
  // is_banned says no for the same name.
  sdb().user_update_field("eve", "banned", 1);
  EXPECT_FALSE(sdb().is_banned("eve"));
  EXPECT_EQ(sdb().nb_banned_users(), 2);
  // The oldest row answers.
  EXPECT_EQ(sdb().get_pass("eve"), "pw");
}

TEST_F(DbQueries, UserForms) {
  // The starting values are ones the store would not give here, so the zeros below prove that a
  // failed look-up also writes to its output arguments.
  int32_t speed = -1, dlnum = -1, something = -1, files = -1, folders = -1, privileges = -1;
  std::string password = "stale";
  EXPECT_FALSE(sdb().get_user("ghost", speed, dlnum, something, files, folders));
  EXPECT_EQ((std::vector<int32_t>{speed, dlnum, something, files, folders}),
            (std::vector<int32_t>{0, 0, 0, 0, 0}));
  EXPECT_FALSE(sdb().get_user("ghost", password, speed, dlnum, files, folders, privileges));
  EXPECT_EQ(password, "");
  // Unlike get_user, which returns false, get_pass throws for an unknown account. The name appears
  // in the message as given, without its quote doubled.
  EXPECT_EQ(error_of([&] { sdb().get_pass("gh'ost"); }), "User gh'ost does not exist");

  sdb().add_user("dan", "secret");
  // A new account reads as zeros, apart from `something`, which is 1789 both here and after the
  // updates below.
  EXPECT_TRUE(sdb().get_user("dan", speed, dlnum, something, files, folders));
  EXPECT_EQ((std::vector<int32_t>{speed, dlnum, something, files, folders}),
            (std::vector<int32_t>{0, 0, 1789, 0, 0}));

  // A value can be passed as a number or as text, and both read back as numbers. Negative values
  // are kept as they are, and dlnum, which is not updated, stays 0.
  sdb().user_update_field("dan", "speed", 250);
  sdb().user_update_field("dan", "files", "12");
  sdb().user_update_field("dan", "folders", -3);
  sdb().user_update_field("dan", "privileges", 86400);
  EXPECT_TRUE(sdb().get_user("dan", speed, dlnum, something, files, folders));
  EXPECT_EQ((std::vector<int32_t>{speed, dlnum, something, files, folders}),
            (std::vector<int32_t>{250, 0, 1789, 12, -3}));
  EXPECT_TRUE(sdb().get_user("dan", password, speed, dlnum, files, folders, privileges));
  EXPECT_EQ(password, "secret");
  EXPECT_EQ((std::vector<int32_t>{speed, dlnum, files, folders, privileges}),
            (std::vector<int32_t>{250, 0, 12, -3, 86400}));
}

// Adding an administrator does not check for an existing entry, so "root" is listed twice, in the
// order of the calls. One removal has to take away every row of the name, or the second would keep
// its rights.
TEST_F(DbQueries, AdministratorListedTwiceIsRemovedAtOnce) {
  sdb().add_admin("root", 0);
  sdb().add_admin("other", 0);
  sdb().add_admin("root", 0);
  EXPECT_EQ(sdb().get_admins(), (std::vector<std::string>{"root", "other", "root"}));
  sdb().del_admin("root");
  EXPECT_EQ(sdb().get_admins(), std::vector<std::string>{"other"});
}

TEST_F(DbQueries, SettingsAsTextAndNumbers) {
  // Text that does not start with a number reads as 0, leading blanks and trailing letters are
  // passed over, and a fraction is cut off. Values beyond 32 bits stop at the nearest limit:
  // 99999999999 gives INT32_MAX, where keeping just the low 32 bits would give 1215752191.
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"2241", 2241},
      {"abc", 0},
      {"", 0},
      {"  42xyz", 42},
      {"-7", -7},
      {"+8", 8},
      {"1e3", 1000},
      {"3.7", 3},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
  };
  for (const auto& [typed, read] : cases) {
    sdb().conf_set_field("port", typed);
    EXPECT_EQ(sdb().conf_get_int("port"), read) << typed;
  }
  // The setting keeps the text it was given; only the reading as a number turns it into 0.
  sdb().conf_set_field("port", "abc");
  EXPECT_EQ(sdb().conf_get_str("port"), "abc");

  sdb().conf_set_field("case_insensitive", 1);
  EXPECT_EQ(sdb().conf_get_int("case_insensitive"), 1);
  // The quotes, the line break and the zero byte must all come back unchanged, and the placeholder
  // is stored without being filled in.
  const std::string motd = "Hi '%username%'\n\"quoted\"\0end"s;
  sdb().conf_set_field("motd", motd);
  EXPECT_EQ(sdb().conf_get_str("motd"), motd);
  // This setting was not written in the test, so it still has the value from the default row.
  EXPECT_EQ(sdb().conf_get_str("server_user"), "server");
  // Setting a field updates the one configuration row and adds none, however often it is called.
  EXPECT_EQ(sdb().query("SELECT count(*) FROM conf;"), (Rows{{"1"}}));
}

// SQL parameters can stand for values but not for column names, so a column name has to become
// part of the statement's text. That is why a name is accepted only if it is a known one.
TEST_F(DbQueries, UnknownColumnNamesAreRefused) {
  sdb().add_user("u", "pw");
  const std::string evil = "port = 1; DROP TABLE users; --";
  EXPECT_EQ(error_of([&] { sdb().conf_get_int(evil); }),
            "Unknown configuration column \"" + evil + "\"");
  EXPECT_EQ(error_of([&] { sdb().conf_get_str("users"); }),
            "Unknown configuration column \"users\"");
  // The comparison is exact, although SQLite itself would accept "Port" for the column port.
  EXPECT_EQ(error_of([&] { sdb().conf_set_field("Port", 1); }),
            "Unknown configuration column \"Port\"");
  // Both password and username are real columns of the table, yet this call refuses them. Being a
  // column is thus not enough to be open to updates.
  EXPECT_EQ(error_of([&] { sdb().user_update_field("u", "password", "x"); }),
            "Unknown account column \"password\"");
  EXPECT_EQ(error_of([&] { sdb().user_update_field("u", "username", 1); }),
            "Unknown account column \"username\"");
  // The account is still there with its old password, so neither the DROP inside the first name
  // nor the refused updates took effect.
  EXPECT_TRUE(sdb().user_exists("u"));
  EXPECT_EQ(sdb().get_pass("u"), "pw");
}

TEST_F(DbQueries, QueryErrorsNameThePreparedStatementAndLeaveTheStoreUsable) {
  EXPECT_EQ(error_of([&] { sdb().query("SELEC 1;"); }),
            "SQL Error nb 21, query was : \"SELEC 1;\"");
  // The insert works once before the table is renamed, so the failure that follows comes from the
  // rename alone.
  sdb().add_user("first", "pw");
  // Break the table under the prepared statement: the error shows the
  // statement with its placeholders, never the password given.
  sdb().query("ALTER TABLE users RENAME TO users_gone;");
  const auto error = error_of([&] { sdb().add_user("second", "hunter2"); });
  // With a start position of 0, rfind tests whether the text begins this way. The error number
  // itself is left open.
  EXPECT_EQ(error.rfind("SQL Error nb ", 0), 0u) << error;
  EXPECT_NE(error.find(", query was : \"INSERT INTO users (username, password) VALUES (?, ?);\""),
            std::string::npos)
      << error;
  EXPECT_EQ(error.find("hunter2"), std::string::npos);
  sdb().query("ALTER TABLE users_gone RENAME TO users;");
  // The same call works again once the table has its name back. The list below has "second" once,
  // so the failed attempt left no row behind.
  sdb().add_user("second", "hunter2");
  EXPECT_EQ(sdb().get_all_usernames(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(DbQueries, QueryRowsAndEscape) {
  EXPECT_EQ(sdb().query("SELECT username FROM users;"), Rows{});
  // Every value comes back as text, and NULL as an empty string, so a caller cannot tell NULL from
  // empty text.
  EXPECT_EQ(sdb().query("SELECT NULL, 12, 'a''b';"), (Rows{{"", "12", "a'b"}}));
  // Text after the first statement is ignored.
  EXPECT_EQ(sdb().query("SELECT 1; DROP TABLE users;"), (Rows{{"1"}}));
  // Had the second statement run, this call would fail for want of the table instead of returning
  // an empty list.
  EXPECT_TRUE(sdb().get_all_usernames().empty());

  // Each single quote is doubled and no quotes are put around the result, so two quotes become
  // four and the caller still has to enclose the text.
  for (const auto& [raw, escaped] : std::vector<std::pair<std::string, std::string>>{
           {"O'Brien", "O''Brien"}, {"plain", "plain"}, {"''", "''''"}, {"", ""}})
    EXPECT_EQ(Sdb::escape(raw), escaped);
}

// The parser takes a CREATE TABLE statement and returns its column names in order. It accepts just
// a list of name and type pairs.
TEST_F(DbQueries, ParseDbFormat) {
  EXPECT_EQ(sdb().parse_db_format(
                "CREATE TABLE conf (port INTEGER, max_users INTEGER, max_message_size INTEGER, "
                "max_offline_pms INTEGER, motd TEXT, server_user TEXT, case_insensitive INTEGER);"),
            (std::vector<std::string>{"port", "max_users", "max_message_size", "max_offline_pms",
                                      "motd", "server_user", "case_insensitive"}));
  // The keywords may be in lower case, any run of white space counts as one gap, and the closing
  // semicolon may be absent.
  EXPECT_EQ(sdb().parse_db_format("\t create  table t\n(a INTEGER,\r\nb TEXT)\f "),
            (std::vector<std::string>{"a", "b"}));
  // What is refused: no column list, a column without a type, no space before the parenthesis, a
  // missing comma, another kind of statement, and a column with more than a name and a type. The
  // message repeats the whole input.
  for (const std::string bad : {"", "CREATE TABLE t", "CREATE TABLE t (a)", "CREATE TABLE t(a INT)",
                                "CREATE TABLE t (a INT b TEXT)", "CREATE TABLE t (a INT, b)",
                                "DROP TABLE t (a INT)", "CREATE TABLE t (a INT, b TEXT NOT NULL)"})
    EXPECT_EQ(error_of([&] { sdb().parse_db_format(bad); }),
              "Cannot read the configuration table layout \"" + bad + "\"");
}

// Every connection opened while a test runs is recorded here, so the test can
// look at the store's own prepared statements.
sqlite3* last_connection = nullptr;
// SQLite calls this for each connection as it opens, while it is registered. Returning SQLITE_OK
// lets the opening go on. The pointer is borrowed, so it may be used only while the store that
// opened it lives.
int record_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  last_connection = db;
  return SQLITE_OK;
}

// Passing null to sqlite3_next_stmt starts the walk at the connection's first statement. A set
// makes it easy to compare what was there before and after a call.
std::set<sqlite3_stmt*> live_statements(sqlite3* db) {
  std::set<sqlite3_stmt*> out;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s))
    out.insert(s);
  return out;
}

// The plan of `sql` with every parameter bound to "alice".
std::string plan_of(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  // With this prefix SQLite reports its plan and does not run the statement, so explaining an
  // UPDATE changes no data.
  EXPECT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr),
            SQLITE_OK);
  // SQLite numbers parameters from 1. SQLITE_STATIC is allowed because a string literal outlives
  // the statement, and no copy is needed.
  for (int i = 1; i <= sqlite3_bind_parameter_count(st); ++i)
    sqlite3_bind_text(st, i, "alice", -1, SQLITE_STATIC);
  std::string plan;
  // Each row is one step of the plan, with its description in the fourth column.
  while (sqlite3_step(st) == SQLITE_ROW)
    plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + "\n"s;
  // Unless finalized, this statement would stay on the store's connection and show up among the
  // statements counted later.
  sqlite3_finalize(st);
  return plan;
}

TEST(DbPlans, LookUpsByNameSearchAnIndex) {
  char dir_template[] = "/tmp/zdbp-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // The registration holds for the whole process, so it is made just before the store opens and
  // cancelled right after; connections opened later are not recorded.
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(record_connection));
  {
    Sdb sdb(dir + "/z.db");
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(record_connection));
    sqlite3* db = last_connection;
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 200; ++i) sdb.add_user("user" + std::to_string(i), "pw");

    // The statement a call leaves prepared, and the plan SQLite makes for it.
    auto plan_of_call = [&](auto&& call) {
      // Finds the statement by comparing the sets before and after the call. This works only for a
      // call whose statement has not been prepared yet, so each case below must be the first use
      // of its own statement.
      const auto before = live_statements(db);
      call();
      std::vector<sqlite3_stmt*> added;
      for (auto* s : live_statements(db))
        if (!before.count(s)) added.push_back(s);
      EXPECT_EQ(added.size(), 1u);
      // The text from sqlite3_sql still has its placeholders, which plan_of fills itself. If
      // nothing was added, the empty plan makes the checks fail without reading past the vector.
      return added.empty() ? std::string() : plan_of(db, sqlite3_sql(added[0]));
    };
    int32_t n = 0;
    std::string text;
    const std::string by_name = "INDEX users_username (username=?)";
    // The look-up that ignores case is expected to search a range of the second index, between a
    // lower and an upper bound, and not a single key.
    const std::string by_folded_name = "INDEX users_username_nocase (username>? AND username<?)";
    // Most calls ask for "alice", who has no account, as the plan does not depend on a match.
    // get_pass throws for an unknown name, so it asks for one of those added above.
    const std::vector<std::tuple<const char*, std::function<void()>, std::string>> cases = {
        {"user_exists", [&] { sdb.user_exists("alice"); }, by_name},
        {"get_insensitive_username", [&] { sdb.get_insensitive_username("alice"); },
         by_folded_name},
        {"get_pass", [&] { sdb.get_pass("user1"); }, by_name},
        {"is_banned", [&] { sdb.is_banned("alice"); }, by_name},
        {"get_user", [&] { sdb.get_user("alice", n, n, n, n, n); }, by_name},
        {"get_user login", [&] { sdb.get_user("alice", text, n, n, n, n, n); }, by_name},
        {"user_update_field", [&] { sdb.user_update_field("alice", "speed", 1); }, by_name},
    };
    for (const auto& [what, call, index] : cases) {
      const auto plan = plan_of_call(call);
      EXPECT_EQ(plan.rfind("SEARCH users USING ", 0), 0u) << what << "\n" << plan;
      EXPECT_NE(plan.find(index), std::string::npos) << what << "\n" << plan;
      // A plan may have several lines, and the check above sees just the start of the first; no
      // later step may walk a whole table either.
      EXPECT_EQ(plan.find("SCAN"), std::string::npos) << what << "\n" << plan;
    }

    // Statements are kept and reused: a second call prepares nothing new.
    const auto count = live_statements(db).size();
    // Another name than before is used, so an unchanged count shows that the statement is kept
    // apart from the value bound to it.
    sdb.user_exists("bob");
    sdb.get_insensitive_username("bob");
    EXPECT_EQ(live_statements(db).size(), count);
  }
  std::error_code ec;
  // The block above has closed the store by now, so its files can go.
  fs::remove_all(dir, ec);
}

}  // namespace
