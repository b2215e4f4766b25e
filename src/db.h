// The store: the one SQLite database file that holds accounts, administrators
// and the configuration row. Shared by the server and the setup tool.
//
// Every operation is a synchronous statement on one connection. Errors are
// raised as std::runtime_error carrying the text the callers print; the store
// catches none of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite3_imp.h"

class Sdb {
 public:
  // Opens the database file at `path`, creating it with its three tables and
  // the default configuration row when it does not exist, and migrating an
  // older configuration table when its creation text differs (printing
  // "Configuration needs to be updated... updated." on one line).
  // Raises "Database file (<path>) not writable" for an existing file whose
  // owner-write bit is clear, and "Cannot create database file <path>" when
  // the file is still missing after the open. An existing file with no
  // tables at all is set up like a new one; one that holds other tables but
  // no configuration table raises "Database file (<path>) has no
  // configuration table", and a configuration layout that cannot be read
  // raises "Cannot read the configuration table layout \"<text>\"".
  explicit Sdb(const std::string& path);
  ~Sdb();
  Sdb(const Sdb&) = delete;
  Sdb& operator=(const Sdb&) = delete;

  // Rebuilds the configuration table from its stored creation text
  // `stored_format`, keeping the old values of the columns the old layout
  // had and the defaults of `default_insert` (a template whose one %s takes
  // a table name) for the rest. Runs in one transaction.
  void update_conf_table(const std::string& stored_format, const std::string& default_insert);

  // The column names of a "CREATE TABLE name (col type, ...)" text.
  // Raises when the text does not have that shape.
  std::vector<std::string> parse_db_format(const std::string& format);

  // Adds one administrator row, even when the name is already listed.
  void add_admin(std::string_view name, int level);
  // Deletes every administrator row of that name.
  void del_admin(std::string_view name);
  // Every administrator name, duplicates included, in the store's order.
  std::vector<std::string> get_admins();

  // Sets a configuration column (a program constant) to a number or a text.
  void conf_set_field(std::string_view field, int value);
  void conf_set_field(std::string_view field, std::string_view value);
  // Reads a configuration column; a value that is not a number reads as 0.
  int32_t conf_get_int(std::string_view field);
  std::string conf_get_str(std::string_view field);

  // Number of accounts, and of banned accounts.
  int32_t nb_users();
  int32_t nb_banned_users();
  // Names of the banned accounts.
  std::vector<std::string> get_banned_usernames();

  // Sets an account column (a program constant) of the named account.
  void user_update_field(std::string_view name, std::string_view field, std::string_view value);
  void user_update_field(std::string_view name, std::string_view field, int value);

  // Every account name.
  std::vector<std::string> get_all_usernames();
  // Whether an account of exactly that name exists.
  bool user_exists(std::string_view name);
  // The stored password; raises "User <name> does not exist" without an account.
  std::string get_pass(std::string_view name);
  // Creates an account row with only the name and the (encoded) password.
  void add_user(std::string_view name, std::string_view password);
  // True only when exactly one account row matches and its flag is not 0.
  bool is_banned(std::string_view name);

  // Statistics form: sets the five outputs to 0, then, when the account
  // exists, to its speed, dlnum, 1789, files and folders. Returns whether
  // the account exists.
  bool get_user(std::string_view name, int32_t& speed, int32_t& dlnum, int32_t& something,
                int32_t& files, int32_t& folders);
  // Login form: the stored password and five numbers; false without an account.
  bool get_user(std::string_view name, std::string& password, int32_t& speed, int32_t& dlnum,
                int32_t& files, int32_t& folders, int32_t& privileges);

  // The oldest account name equal to `name` with ASCII letters compared
  // without regard to case; empty when there is none.
  std::string get_insensitive_username(std::string_view name);

  // Runs one SQL statement given as text and returns its rows, each a list
  // of column texts (NULL as empty text). For table creation and the
  // migration only: values from outside never reach it.
  // Raises "SQL Error nb <code>, query was : \"<sql>\"".
  std::vector<std::vector<std::string>> query(const std::string& sql);

  // The text with every single quote doubled.
  static std::string escape(std::string_view text);

 private:
  struct Statements;
  sqlite::Database db;
  std::unique_ptr<Statements> stmts;
};
