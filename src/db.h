// The store: the one SQLite database file that holds accounts, administrators
// and the configuration row. Shared by the server and the setup tool.
//
// Every operation is a synchronous statement on one connection. Errors are
// raised as std::runtime_error carrying the text the callers print; the store
// catches none of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "sqlite3_imp.h"

// A statement that did not finish: SQLite's result code and the statement as
// prepared. what() is "SQL Error nb <code>, query was : \"<sql>\"".
class StoreError : public std::runtime_error {
 public:
  StoreError(int code, const std::string& sql);
  int code() const { return code_; }
  const std::string& sql() const { return sql_; }
  // The one line a running server prints for it: SQLite's words for the
  // cause and the statement.
  std::string line() const;

 private:
  int code_;
  std::string sql_;
};

// The line a failed request prints: a store error's cause and statement
// (StoreError::line), or the error's text made visible.
std::string error_line(const std::exception& e);

// A private message as the store keeps it.
struct StoredPm {
  int32_t id = 0;
  int64_t timestamp = 0;
  std::string from;
  std::string to;
  std::string message;
  // The order of arrival among held messages: ids are reused and the
  // timestamp has whole seconds from a clock that may be set back.
  int64_t seq = 0;
};

class Sdb {
 public:
  // Opens the database file at `path`, creating it with its three tables and
  // the default configuration row when it does not exist, and migrating an
  // older configuration table when its creation text differs (printing
  // "Configuration needs to be updated... updated." on one line).
  // Raises "Database file (<path>) not writable", before anything is opened,
  // for an existing file whose owner-write bit is clear or that this process
  // may not write (the same for a left-over <path>-wal or <path>-shm, named
  // by its own path), and "Cannot create database file <path>" when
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
  // Outside a pass it is committed before returning, and 0 is returned.
  // Inside a pass it joins the pass's transaction and is committed with the
  // pass's other writes; the returned ticket (never 0) names it until then
  // (see on_accounts_settled). A failure to write it, or a database file
  // that was deleted or replaced, raises and creates nothing.
  uint64_t add_user(std::string_view name, std::string_view password);
  // The ticket of the account of exactly that name written in the open
  // transaction and not committed yet; 0 when there is none.
  uint64_t pending_account(std::string_view name) const;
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

  // --- Held private messages (table pms, created when missing at open) ---

  // Stores one message. `at_once`: committed before returning, and a failure
  // (the commit's included) raises StoreError and leaves nothing stored;
  // otherwise it is a write of the pass (see begin_pass), made with the
  // pass's other changes of held messages just before the commit.
  void add_pm(StoredPm pm, bool at_once);
  // Removes the message of that id, if stored.
  void del_pm(int32_t id);
  // Every stored message, in the order of arrival (seq).
  std::vector<StoredPm> held_pms();

  // --- The writes of one loop pass ---
  //
  // Between begin_pass() and end_pass() the writes of the store join one
  // transaction, begun at the first write and committed by commit_pass(),
  // which may be called any number of times: a later write begins the next
  // transaction. No transaction outlives end_pass(), so another program's
  // writes wait at most one pass. Outside a pass every write commits by
  // itself and a failure raises, as it always did.
  //
  // Inside a pass a write that fails (or whose commit fails) prints one line
  // naming the cause and is kept to be made again, in order, at the start of
  // the next transaction; it does not raise. While writes are kept, a new
  // one waits behind them, so a newer value never lands before an older
  // one. A failure that cannot pass on another try (a constraint, say)
  // drops that one write with its line. Only add_user and at-once
  // add_pm raise, so that their callers can refuse. An account row is never
  // kept: when the transaction that holds it is lost (its commit failed, or
  // a later statement took it down) the account does not exist, and the
  // next commit_pass() says so through on_accounts_settled.
  //
  // The first write of each transaction also checks that the path still
  // names the file that was opened; when it does not, one line says so and
  // file_replaced() is true from then on.
  void begin_pass();
  // Commits what the pass has written so far. False when the commit failed
  // (its line printed, its writes kept). Never raises.
  bool commit_pass() noexcept;
  // commit_pass(), and writes commit by themselves again.
  void end_pass() noexcept;
  // Writes that failed and wait to be made again.
  std::size_t unsaved() const;
  // What waits to be made again, by kind ("held private messages",
  // "account speeds", ...), each with its number, in the order each kind was
  // first asked for. The changes of one held message count once, by the
  // last, as they would be written.
  std::vector<std::pair<std::string_view, std::size_t>> unsaved_by_kind() const;
  // Makes the kept writes again and commits them, waiting for another
  // program's lock as long as set_busy_timeout says, even after writes have
  // stopped waiting for it. False when some remain.
  bool save_kept() noexcept;
  // The same with the wait writes have now: none while a lock that was
  // waited out once is still held. For a retry while the loop runs. False
  // when some remain.
  bool retry_kept() noexcept;
  // The database file was deleted or replaced under the server.
  bool file_replaced() const { return file_replaced_; }
  // Copies the write-ahead log into the database file and empties it.
  // Raises StoreError.
  void checkpoint();
  // From now on the write-ahead log is copied into the database file by a
  // thread of its own on a connection of its own, in passive mode: it never
  // waits for this connection's writes and they never wait for its
  // fdatasync. This connection stops checkpointing by itself, except that
  // end_pass() starts the log over once it has grown past a bound that a
  // steady stream of commits would otherwise take it beyond. For the server
  // (the setup tool's short writes keep SQLite's own checkpoints).
  void checkpoint_in_background();
  // Stops that thread (after the checkpoint it is making, if any) and gives
  // checkpoints back to this connection. Nothing when none runs.
  void stop_background_checkpoints() noexcept;
  // How long a statement waits for another program's lock (5 s unless set).
  // Once a pass's write has waited that long in vain, later writes fail at
  // once until one gets the lock.
  void set_busy_timeout(int ms);
  // Called on this thread about every lock_wait_step_ms while a statement
  // waits for another program's lock, so that a wait of seconds does not
  // silence what must go on meanwhile (a core's heartbeats to its front
  // ends). It must not use the store. Empty: nothing is called.
  void set_while_waiting(std::function<void()> f);
  static constexpr int lock_wait_step_ms = 10;

  // An account of a pass that was not created: its ticket and the failure
  // that took it.
  struct LostAccount {
    uint64_t ticket;
    StoreError cause;
  };
  // `told` is called at the end of every commit_pass() (end_pass() and the
  // flushes of the server call it before writing any output) after which
  // accounts written in a pass have been settled, with those that were not
  // created (empty when all were). It runs on the caller's thread before
  // commit_pass() returns; it may use the store (a commit from inside it
  // tells nothing by itself: what it settles is told when `told` returns).
  void on_accounts_settled(std::function<void(const std::vector<LostAccount>&)> told);
  // Whether accounts written in the pass wait for commit_pass() to commit
  // them or to tell of their loss.
  bool accounts_to_settle() const { return !pending_accounts_.empty() || accounts_settled_; }

  // begin_pass() for the life of the object, then end_pass().
  class Pass {
   public:
    explicit Pass(Sdb& sdb) : sdb_(sdb) { sdb_.begin_pass(); }
    ~Pass() { sdb_.end_pass(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    Sdb& sdb_;
  };

 private:
  using Value = std::variant<int64_t, std::string>;
  // One write: the statement, its text and its values.
  struct Write {
    sqlite::Statement* stmt;
    std::string_view sql;  // static text
    std::vector<Value> values;
    std::string_view kind;  // static text: what it changes, in the plural
    bool applied = false;   // made in the open transaction
    uint64_t account = 0;   // an account row: its ticket
  };
  struct Statements;
  class Checkpointer;

  // Inside a pass, a read joins the pass's transaction (opening it when
  // none is open and the file is not known to be locked), so one pass takes
  // SQLite's locks once instead of once per statement.
  void read_in_pass() noexcept;
  // SQLite's hook after each commit of this connection: `frames` in the log.
  static int wal_committed(void* self, sqlite3* db, const char* name, int frames);

  // A write of the pass (kept and made again when it fails), or outside a
  // pass one that commits by itself and raises.
  void write(Write w);
  // Runs one write's statement; raises StoreError.
  void run(Write& w);
  // Begins the pass's transaction when none is open, then makes the kept
  // writes again. Raises StoreError.
  void open_transaction();
  // Commits the open transaction; on failure rolls it back and keeps its
  // writes. Returns SQLITE_OK or the failing code.
  int commit_transaction();
  // After a failure (`code`, met by `sql`): when SQLite has rolled the
  // transaction back, its writes are kept again and its account rows lost.
  void note_lost_transaction(int code, std::string_view sql);
  // Appends a write to be made again; `e`, when given, is the failure that
  // made it wait (reported once per cause).
  void keep(Write w, const std::optional<StoreError>& e);
  void check_file();
  void rollback_transaction(int code, std::string_view sql);
  // Calls told_settled_ while accounts have been settled since it was last called.
  void tell_settled() noexcept;
  // Held messages: rows stored and ids removed, in a few statements.
  void write_pms(const std::vector<const StoredPm*>& rows, const std::vector<int32_t>& gone);
  // Writes the pass's changes of held messages; raises StoreError.
  void flush_pm_ops();

  sqlite::Database db;
  std::unique_ptr<Statements> stmts;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool batching_ = false;
  bool in_tx_ = false;
  // The server and the setup tool write the same file; each waits this long
  // for the other's short write instead of failing at once.
  int busy_wait_ms_ = 5000;
  // Sets how long a statement now waits for another program's lock: with
  // while_waiting_, in steps that call it.
  void wait_for_locks(int ms);
  // The busy handler of those steps (arg: the Sdb).
  static int on_busy(void* arg, int calls);
  std::function<void()> while_waiting_;
  int lock_wait_ms_ = 0;              // the wait in force
  int64_t lock_wait_started_us_ = 0;  // steady clock, at the wait's first call
  bool lock_waited_ = false;          // a begin waited out another program's lock; no waiting now
  int reported_code_ = 0;             // the cause already reported since the last commit
  bool file_replaced_ = false;
  bool overflow_reported_ = false;
  // The writes since the last commit, in order: those made in the open
  // transaction and those waiting to be made again.
  std::vector<Write> journal_;
  std::size_t kept_ = 0;  // of journal_, the writes waiting to be made again
  // The changes of held messages since the last commit, in order, written
  // together just before it (nothing reads them back while the server runs).
  struct PmOp {
    int32_t id;
    bool insert;
    StoredPm row;
  };
  std::vector<PmOp> pm_ops_;
  std::unordered_map<int32_t, std::size_t> pm_last_;  // flush_pm_ops' work space
  std::size_t pm_ops_kept_ = 0;                       // of pm_ops_, those a failed commit left
  std::string failed_sql_;                            // the statement of the last failed commit
  bool restart_due_ = false;  // the log is past its bound: end_pass starts it over
  // The accounts written in the open transaction (ticket, name), those lost
  // since on_accounts_settled's callback was last told, and whether any
  // account was committed or lost since then.
  std::vector<std::pair<uint64_t, std::string>> pending_accounts_;
  std::vector<LostAccount> lost_accounts_;
  bool accounts_settled_ = false;
  bool telling_ = false;
  uint64_t last_ticket_ = 0;
  std::function<void(const std::vector<LostAccount>&)> told_settled_;
  // Last, so that its thread ends before anything above goes.
  std::unique_ptr<Checkpointer> checkpointer_;
};
