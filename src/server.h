// The server core: the command line and program entry, the one Server of the
// process with its settings, store, connections and registry of logged-in
// users, the epoll connection loop, broadcasts, the search relay and idle
// pings, the login checks and the message of the day.
//
// Everything runs on one thread. The loop knows descriptors and readiness
// only; framing lives in the connection (User, module client) and decoding in
// module messages.
#pragma once

#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "basics.h"
#include "db.h"
#include "defines.h"
#include "login_limit.h"
#include "messages.h"
#include "writers.h"

class User;

// Prints the three usage lines (`program` in the first) and ends the process
// with status 0.
[[noreturn]] void help(const char* program);

// The SIGPIPE handler: does nothing, so that a write to a connection whose
// peer has gone fails with an error instead of ending the process.
void sigpipe(int);

// The program: `zandrelo [database_file] [-d|--deamon]`. Returns the exit
// status; errors that reach it print "Error: <text>" and give 1. With -d the
// caller's process returns only once the daemon listens (0), or with the
// daemon's own status when it could not start; the daemon leaves the
// caller's session and writes its lines to <database_file>.log.
int server_main(int argc, char** argv);

// Indexes over the registry's population (the User objects that
// users_by_name maps to, ended ones included), kept true by Server::add_user,
// Server::del_user and the User operations that change a watch list, a rooms
// set or an item set of a registered user. Room membership by name is
// Room::member_of (module room).
struct UserIndex {
  // Watched name -> registered users whose watch list holds that name.
  NameMap<std::unordered_set<User*>> watchers_of;
  // Room name -> registered users whose rooms set names that room.
  NameMap<std::unordered_set<User*>> holders_of;
  // Item -> registered users who like it / hate it. The size of a likers set
  // is the item's count in the global recommendations.
  NameMap<std::unordered_set<User*>> likers;
  NameMap<std::unordered_set<User*>> haters;
  // Stamp for removing duplicates while a watcher set is gathered.
  uint64_t stamp = 0;

  // Enters (removes) every entry of `u`: its watch list, rooms and items.
  void add(User& u);
  void remove(User& u);
  static void link(NameMap<std::unordered_set<User*>>& m, std::string_view key, User* u);
  static void unlink(NameMap<std::unordered_set<User*>>& m, std::string_view key, User* u);
};

class Server {
 public:
  // Records the start time, takes the exclusive lock of the database file
  // (one server per file; the setup tool takes none), opens the store on
  // `db_path` (creating or migrating it), loads the settings, the
  // administrators and the held private messages and installs the SIGPIPE
  // handler. Store errors propagate; a file another server holds raises
  // "Database file <path> is held by another server".
  explicit Server(const std::string& db_path);
  // Drops every connection (without the closing steps) and every room.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // --- Settings (loaded by config) ---
  int32_t port = 0;              // listen port, read at start only
  int32_t max_users = 0;         // most client connections held at once, read at start only
  std::string motd;              // message-of-the-day template
  std::string server_user;       // the server's reserved user name
  int32_t max_message_size = 0;  // largest accepted frame body, read at every frame
  int32_t max_offline_pms = 0;   // most private messages held for an offline recipient
  int64_t started_at = 0;        // start time, ms since 1970-01-01 UTC
  // The loop's longest wait, in microseconds; also the ping threshold
  // (timeout / 1000 ms of silence).
  int32_t timeout = 240000000;
  // Threads that write a flush of at least parallel_flush_min connections,
  // the loop's own included; 1: the loop writes alone. Read at every flush.
  int write_threads = default_write_threads(max_write_threads);
  // The most threads chosen by default: more measured no faster (docs/performance.md).
  static constexpr int max_write_threads = 6;
  // Connections to write below which a flush stays on the loop's thread.
  static constexpr std::size_t parallel_flush_min = 64;
  // Milliseconds a batched flush may write before it stops: the dirty
  // connections it did not reach go first in the next flush, so the loop
  // goes back to reading and answering between slices. The next slice
  // follows after the pause a whole flush would have had (at once when
  // nothing is ready to read). Read at every flush (a test sets 0: one
  // group per flush).
  int64_t flush_slice_ms = 2;
  // A flush stops at its slice only if a request that was not a broadcast
  // (one that reached at most reply_reach_max queues) was handled within
  // this many milliseconds: otherwise nobody waits for an answer.
  static constexpr int64_t slice_need_ms = 100;
  // Connections written between two looks at the clock in a flush, per
  // writer thread on several threads.
  static constexpr std::size_t flush_group = 16;
  // Unwritten bytes up to which a connection that had a request handled is
  // written at the end of that pass (its answer); a larger queue waits for
  // the batched flush.
  static constexpr std::size_t reply_flush_max = 4 * 1024;
  // Frames a request may queue in all and still be answered first; one
  // that reaches more is a broadcast, and its requester's share of it goes
  // with the batched flush.
  static constexpr uint64_t reply_reach_max = 64;
  // Dirty connections from which the answers of a pass go first; below it
  // the batched flush is short and due within a millisecond.
  static constexpr std::size_t reply_backlog_min = 64;

  Fd lock_;  // the database file, locked while this server runs
  Sdb db;
  // The delivery budget of every connection (defines::delivery_budget per
  // second, defines::delivery_burst at most); tests lower them.
  int64_t delivery_budget = defines::delivery_budget;
  int64_t delivery_burst = defines::delivery_burst;
  // Every open client connection by descriptor; owns each User from accept to close.
  std::unordered_map<int, std::unique_ptr<User>> sockets;
  // The registry of logged-in users (references into `sockets`). A User is
  // registered under one name at most: its own `name`. Changed only by
  // add_user and del_user.
  NameMap<User*> users_by_name;
  // The administrator names.
  NameSet admins;
  // Indexes over the registry's population.
  UserIndex index;
  // The per-address table: failed logins and bans, consulted by the login
  // handshake before anything else; connections, counted at accept, login
  // and close; new-account tokens, taken by check_login. Its bounds are
  // read from the environment once, at start (tests set their own).
  LoginLimit login_limit{defines::login_table_size, address_bounds_from_environment()};

  // --- The loop ---

  // Binds 0.0.0.0 and `port`, prints "pid:port", calls `on_listening` and
  // runs the loop until SIGTERM or SIGINT asks for the orderly stop, which
  // it then makes before returning. SIGHUP reloads the settings and the
  // administrators. A failed bind prints its line and ends the process with
  // status 253.
  void listen(const std::function<void()>& on_listening = {});
  // Sets up the listening socket on `address` and `port` (0: any free port)
  // and prints "pid:port" with the bound port. On a failed bind or listen,
  // prints the "Unable to bind socket to port" line and returns false. Other
  // failures raise.
  bool open_listener(const char* address, int port);
  // The port the listening socket is bound to.
  int bound_port() const;
  // Runs one pass of the loop, waiting at most `max_wait_ms` for readiness
  // (not at all while a connection holds a whole unhandled frame). A pass
  // whose wait of the full `timeout` passed with nothing ready sends the
  // pings. Returns whether anything was ready, or a flush stopped at its
  // slice with output left for the next pass.
  bool pass(int max_wait_ms);

  // The signal that asked for the orderly stop; 0 before one came.
  int stop_signal() const { return stop_signal_; }

  // The line a failed request prints: a store error's cause and statement,
  // or the error's text.
  static std::string error_line(const std::exception& e);
  // What a login is refused with when the store could not create its account.
  static constexpr std::string_view account_not_created = "The server could not create the account";
  // The line of a login refused with `error`.
  static std::string refused_login_line(std::string_view name, std::string_view error);
  // The line of an account the store did not create, after `cause` (an
  // error_line).
  static std::string lost_account_line(const std::string& cause, std::string_view name);

  // --- Registry, broadcast, search relay, pings ---

  // send_to_all of one SFileSearch(user, token, text).
  void do_FileSearch(int32_t token, std::string_view text, std::string_view user);
  int32_t nb_users() const { return static_cast<int32_t>(users_by_name.size()); }
  std::vector<std::string> user_names() const;
  std::vector<User*> users() const;
  // Whether the user's name (a name) is registered, to whatever User.
  bool find_user(const User& user) const;
  bool find_user(std::string_view name) const;
  // The User registered under `name`, or null.
  User* get_user(std::string_view name) const;
  // Registers `user` under its name, replacing (and taking out of the
  // indexes) any other User registered under it.
  void add_user(User& user);
  // Removes the registration of `user` when the name is registered to this
  // very User. The connection itself stays in `sockets`: only the loop
  // removes it there.
  void del_user(User& user);
  // One SServerPing to every registered user silent for at least the ping
  // threshold.
  void send_pings();
  // The message's frame, encoded once, to every registered user.
  void send_to_all(const Message& message);
  void send_frame_to_all(const std::shared_ptr<const std::string>& frame);
  // The room list to every registered user because a room got its first
  // member: at once when none went out within the interval of the last one
  // (see defines::room_list_rate), else once at the interval's end, with the
  // list as it is then, however many asked in between.
  void room_list_changed();
  // Every item some registered user likes, with the number of such users.
  IntMap global_recommendations() const;

  // --- Administration by private message ---

  // Interprets one administration command from `admin` (a user whose admin
  // flag is set, writing to server_user). The text is split into words at
  // runs of space, tab, LF, VT, FF and CR; the first word names the command
  // (case matters) and the further words, joined with one space each, are
  // its argument. Replies go through adminpm; white space alone gets none.
  // Store errors propagate.
  void admin_message(User& admin, std::string_view text);
  // Sends `text` to `admin` as a private message from server_user; the record
  // is not stored.
  void adminpm(User& admin, std::string_view text);
  // One SAdminMessage carrying `text`, encoded once, to every registered user.
  void global_message(std::string_view text);
  // show_user of every registered user, each followed by a line feed, in the
  // registry's order.
  std::string show_users();
  // The information block of the user registered under `name`: connection
  // time (local, with its offset from UTC), client version, peer address
  // (or "unknown (<reason>)" when the socket no longer reports one), admin
  // flag, shared counts, status, privileges and joined rooms. Empty when no
  // user of that name is registered.
  std::string show_user(std::string_view name);
  // exit() of every registered user; they stay registered until their
  // connections next speak.
  void kill_all_users();
  // exit() of the user registered under `name`, if any.
  void kill_user(std::string_view name);
  // With an account of that name: marks it banned, then exit() of its
  // registered user, if any. Nothing without an account.
  void ban_user(std::string_view name);
  // With an account of that name: clears its ban.
  void unban_user(std::string_view name);
  // Adds the name to admins and to the store (level 0), and sets the admin
  // flag of its registered user, if any. No account is needed.
  void add_admin(std::string_view name);
  // Removes the name from admins and the store. A logged-in user of that name
  // keeps its admin flag until it logs in again.
  void del_admin(std::string_view name);

  // --- Settings, login checks, message of the day ---

  // The message of the day rendered for a user: %version%, %nbusers%,
  // %username% and %userversion% replaced in that order.
  std::string get_motd(std::string_view name, int32_t version) const;
  // Loads the settings and the administrator set; port and max_users only
  // when not reloading.
  void config(bool reload);
  // Whole seconds since the Server was constructed.
  int64_t uptime() const;
  std::string print_uptime() const { return print_length(uptime()); }
  // MD5 of the password as 32 lowercase hex digits.
  static std::string encode_password(std::string_view password);
  // Whether a name is acceptable: strict UTF-8 without any forbidden code
  // point (controls other than form feed, U+007F-U+00A0, U+00AD,
  // U+2000-U+200F).
  static bool check_string(std::string_view text);
  // Decides a login; creates the account of a new acceptable name, which
  // costs a new-account token of `from` when given (the peer's address). On
  // false, `error` is "Bad username", "Banned", "Bad password" or
  // LoginLimit::accounts_reason; a login refused for the token creates
  // nothing. A login to an existing account never takes a token.
  bool check_login(std::string_view name, std::string_view password, int32_t version,
                   std::string& error, std::optional<uint32_t> from = std::nullopt);

  // --- Services of the loop for the connections ---

  // The connection has queued output that has not been written yet.
  void mark_dirty(User& user);
  // The connection is ended as a slow consumer at the end of the pass.
  void mark_doomed(User& user);
  // `user` has just been let in on the account of that ticket, written in
  // the pass's open transaction (Sdb::pending_account). Should the account
  // not be created after all, the login is refused as a failed account
  // creation is: whatever the connection has queued is replaced by the
  // refusal before any of it is written, and the connection is closed.
  void login_unconfirmed(User& user, uint64_t ticket);
  // A frame was queued for some connection: charged to the request being
  // handled (see hold_reading).
  void count_frame() { ++frames_queued_; }
  // Turns write readiness on or off for the connection.
  void want_write(User& user, bool on);
  // How many flushes were written by several threads.
  uint64_t parallel_flushes() const { return parallel_flushes_; }
  // A buffer for reading sockets, shared by every connection.
  char* scratch() { return scratch_.get(); }
  static constexpr std::size_t scratch_size = 64 * 1024;
  // Unwritten bytes at which a connection's output is written at once.
  static constexpr std::size_t flush_threshold = 64 * 1024;

 private:
  // The phases of a pass, in order.
  // 0. The timers, before the wait: closes connections that have not
  //    logged in within defines::login_timeout_ms, sends a room list that
  //    is due and ends the address bans whose time has passed. Returns the
  //    milliseconds until the next of these is due, -1 when none is; the
  //    wait ends no later.
  int64_t run_timers();
  void broadcast_room_list();
  // 1. Waits for readiness at most `max_wait_ms` (not at all while a
  //    connection holds a whole frame), writing queued output first when the
  //    wait would block. The number of events in events_, or -1 when a signal
  //    interrupted the wait; `idle` is set when a wait of the full timeout
  //    passed with nothing ready.
  int wait_for_readiness(int max_wait_ms, bool& idle);
  // 2. Serves the `n` events and the ready list: write readiness, then up
  //    to defines::accepts_per_pass accepts, then at most one frame per
  //    connection not held by its budget or its output; a connection that
  //    holds more goes back on the ready list.
  void serve_ready(int n);
  // 3. The work before the next wait: the pings after an idle wait, closing
  //    the slow consumers, the replies of this pass (while a backlog waits
  //    for the batched flush, every connection whose request reached at
  //    most reply_reach_max queues and that has at most reply_flush_max
  //    bytes queued is written now, its whole queue), and the flush rule
  //    for the rest.
  void before_next_wait(bool idle);
  // When at least reply_backlog_min connections are dirty or a flush was
  // cut, writes the connections on answered_ that have output queued (at
  // most reply_flush_max bytes) and hold no further whole frame, on the
  // writer threads when there are many, and takes them off the dirty list.
  // Empties answered_ in every case.
  void flush_answered();
  void watch_signals();
  void handle_signals();
  // The orderly stop: no accepting, no reading; what the store still keeps
  // is written, queued output gets up to stop_drain_ms to go out, the
  // write-ahead log is checkpointed, one line.
  void stop();
  void drain_output();
  static constexpr int64_t stop_drain_ms = 2000;

  // Takes one pending connection. False when the queue is empty or
  // accepting failed (so the pass takes no more).
  bool accept_one();
  void accept_failed(int err);
  // Whether `user` must not be read now: its charge (decayed to now) is
  // past delivery_burst while another connection has been read within
  // defines::contention_window_ms, or its unsent output is past half the slow-consumer
  // cap. Holding it turns its read readiness off and puts it on held_.
  bool hold_reading(User& user);
  // Serves again, at the start of a pass, the held connections whose charge
  // has decayed and whose output has gone below half the cap; the ms until
  // the next one is due (-1: none on a timer).
  int64_t release_held();
  // Tells epoll (with `op`, EPOLL_CTL_MOD or _ADD) the read and write
  // readiness `user` wants now: no reading while held, writing while its
  // socket is full.
  void update_interest(const User& user, int op);
  void close_connection(User& user);
  // Told by the store after each commit that settled the pass's accounts:
  // refuses the logins whose account was lost.
  void accounts_settled(const std::vector<Sdb::LostAccount>& lost);
  void close_doomed();
  // Writes the dirty connections, oldest first, for at most flush_slice_ms;
  // those not reached stay first on the dirty list.
  void flush_all();
  // Whether a request that was not a broadcast was handled within
  // slice_need_ms: only then may a flush stop at its slice.
  bool answers_wanted() const;
  // Whether a flush that began at `start` (zclock::mono_us) stops now: its
  // slice is over and answers_wanted().
  bool slice_over(int64_t start) const;
  // Writes the connections of `list` from `begin` on write_threads threads,
  // group by group, until all are written or flush_slice_ms has passed
  // since `start` (zclock::mono_us); applies each outcome on this one.
  // Returns the index of the first connection not written.
  std::size_t write_in_parallel(const std::vector<User*>& list, std::size_t begin, int64_t start);
  void pause_listening(int64_t ms);
  void resume_listening();
  static void drop_from(std::vector<User*>& list, User* user);

  Fd epoll_;
  Fd listen_;
  Fd spare_;    // kept free to accept and refuse a connection when descriptors run out
  Fd signals_;  // SIGTERM, SIGINT and SIGHUP, while listen() runs
  int stop_signal_ = 0;
  int bound_port_ = 0;
  std::vector<epoll_event> events_;
  std::unique_ptr<char[]> scratch_;
  std::vector<User*> ready_;   // connections holding a whole frame (or an end) to handle
  std::vector<User*> dirty_;   // connections with unwritten output
  std::vector<User*> doomed_;  // slow consumers and refused logins to close
  // Logins on accounts not committed yet, with their account's ticket.
  std::vector<std::pair<uint64_t, User*>> unconfirmed_;
  std::vector<User*> work_;
  std::vector<User*> answered_;  // connections that had a frame handled this pass
  std::vector<User*> held_;      // connections not read for their charge or their output
  uint64_t frames_queued_ = 0;   // every frame pushed onto any queue, to charge its request
  // The descriptor of the connection read last and when, and when another
  // connection was read before it: the budget holds only while the loop
  // has more than one client to serve.
  int last_requester_ = -1;
  int64_t last_request_at_ = 0;
  int64_t other_request_at_ = 0;
  // Connections that have not completed a login, in order of acceptance
  // (so of their deadlines); a User that has logged in leaves at its
  // deadline, one that closes at once.
  std::list<User*> awaiting_login_;
  int64_t room_list_sent_at_ = 0;        // when the last throttled room list went out
  int64_t room_list_interval_ = 0;       // ms before the next may go out
  bool room_list_pending_ = false;       // one is due at the interval's end
  std::vector<User*> flushing_;          // the connections of the flush under way
  std::vector<User*> everyone_;          // users(), kept from one broadcast to the next
  bool everyone_known_ = false;          // everyone_ is up to date
  std::unique_ptr<WriterPool> writers_;  // made at the first flush that needs it
  struct WriteOutcome;                   // what one connection's write ended with
  std::vector<WriteOutcome> outcomes_;   // one per connection of a parallel flush
  uint64_t parallel_flushes_ = 0;
  int64_t dirty_since_ = 0;      // when dirty_ last became non-empty (zclock::mono_us)
  int64_t last_flush_cost_ = 0;  // how long the last flush_all took, µs, times its threads
  int64_t last_flush_end_ = 0;   // when the last flush_all ended (zclock::mono_us)
  // When a request that was not a broadcast was last handled (zclock::mono_us).
  int64_t asked_at_ = 0;
  // Wall time of the last group written on the threads, per connection, ns.
  int64_t write_ns_per_connection_ = 0;
  bool flush_cut_ = false;  // the last flush_all stopped at its slice
  uint64_t pass_no_ = 0;
  bool accept_failing_ = false;
  bool listen_paused_ = false;
  int64_t listen_resume_at_ = 0;
};
