// The server core: a Server, the composition root, with its settings, store,
// connections (module sessions: the listener, accept, close, each
// connection's seat, the rules of every connection), network (module
// network: the registry of logged-in users, the rooms, the held messages,
// the broadcasts), durability (module durability), gauges (module gauges)
// and signals (module signals), the passes of the loop, the search relay
// and idle pings. Two Servers in one process share no users, rooms or held
// messages (the metrics and the signals are the process's). The
// command line and program entry are module daemon.
//
// A Server operation of a cluster that has a module of its own is defined in
// that module's source, and says so here: the login checks and the message
// of the day in login.cpp (module login, which they forward to). The
// administration operations are module admin's (namespace admin).
//
// Everything runs on one thread, on an EventLoop (module loop): the loop
// knows descriptors, readiness and deadlines only; framing lives in the
// connection (User, module client) and decoding in module messages.
#pragma once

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
#include "connection.h"
#include "db.h"
#include "defines.h"
#include "durability.h"
#include "fronts.h"
#include "gauges.h"
#include "login.h"
#include "login_limit.h"
#include "loop.h"
#include "messages.h"
#include "network.h"
#include "registry.h"
#include "sessions.h"
#include "signals.h"

class User;

// The SIGPIPE handler: does nothing, so that a write to a connection whose
// peer has gone fails with an error instead of ending the process.
void sigpipe(int);

class Server final {
  // First, so that it outlives everything that watches or times with it;
  // then the file lock, taken before the store opens the file.
  EventLoop loop_{1024};
  Durability durability_;

 public:
  // Records the start time, takes the exclusive lock of the database file
  // (one server per file; the setup tool takes none), opens the store on
  // `db_path` (creating or migrating it), loads the settings, the
  // administrators and the held private messages into its network, makes
  // that network the current one and installs the SIGPIPE handler. Store
  // errors propagate; a file another server holds raises "Database file
  // <path> is held by another server".
  explicit Server(const std::string& db_path);
  // Drops every connection (without the closing steps) and its rooms.
  ~Server();

  // --- Settings (loaded by config) ---
  // The settings the handlers read are the network's (network().settings()).
  int32_t port = 0;              // listen port, read at start only
  int32_t max_users = 0;         // most client connections held at once, read at start only
  int32_t max_message_size = 0;  // largest accepted frame body, read at every frame
  int64_t started_at = 0;        // start time, ms since 1970-01-01 UTC
  // The loop's longest wait, in microseconds; also the ping threshold
  // (timeout_us / 1000 ms of silence).
  int32_t timeout_us = 240000000;
  Sdb db;

  // The network this server serves: its users (network().registry()),
  // rooms, held messages, administrators and the settings the handlers
  // read.
  Network& network() { return network_; }
  // The connections and their seats, the listener, accept and close, and
  // the rules of every connection: the output rule, the delivery budget,
  // the per-address table (module sessions).
  Sessions& sessions() { return sessions_; }
  // How far what clients are shown is on disk, and the store's fill (module
  // durability).
  Durability& durability() { return durability_; }

  // --- The loop ---

  // Binds 0.0.0.0 and `port`, prints "pid:port", calls `on_listening` and
  // runs the loop until SIGTERM or SIGINT asks for the orderly stop, which
  // it then makes before returning. SIGHUP reloads the settings and the
  // administrators. A failed bind prints its line and ends the process with
  // status 253.
  void listen(const std::function<void()>& on_listening = {});
  // From now on SIGTERM, SIGINT and SIGHUP are taken from the loop's own
  // wait (module signals): blocked in this thread, and so in every thread
  // started after it (a broker client's). listen() does it when it has not
  // been done; done once.
  void watch_signals() { signals_.watch(); }
  // Runs one pass of the loop, waiting at most `max_wait_ms` for readiness
  // (not at all while a connection holds a whole unhandled frame). A pass
  // whose wait of the full `timeout` passed with nothing ready sends the
  // pings. The server's network is the current one from its start. Returns
  // whether anything was ready, or a flush stopped at its slice with output
  // left for the next pass.
  bool pass(int max_wait_ms);

  // Serves, besides its own listener, the connections of front ends over
  // the broker of `s` (module fronts): the core of a network. Before
  // listen(); throws when the broker cannot be reached.
  void join_fronts(const CoreSettings& s);
  // The front ends served, when join_fronts was called.
  const Fronts* fronts() const { return fronts_.get(); }

  // --- Registry, broadcast, search relay, pings ---

  // send_to_all of one SFileSearch(user, token, text).
  void do_FileSearch(int32_t token, std::string_view text, std::string_view user);
  int32_t nb_users() const { return network_.registry().size(); }
  // The names and Users of the registry of logged-in users (references
  // into `sockets`; module registry), changed only by add_user and
  // del_user and the User operations that keep its indexes true.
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
  // The message's frame, encoded once, to every registered user, the front
  // ends' included (Network::broadcast).
  void send_to_all(const Message& message);
  // Every item some registered user likes, with the number of such users.
  IntMap global_recommendations() const;

  // --- Administration by private message ---
  // The named operations of the administrators' commands, each forwarding
  // to its namesake in module admin (src/admin.h), where the command table
  // and the contracts are.
  void admin_message(User& admin, std::string_view text);
  void adminpm(User& admin, std::string_view text);
  void global_message(std::string_view text);
  std::string show_users();
  std::string show_user(std::string_view name);
  void kill_all_users();
  void kill_user(std::string_view name);
  void ban_user(std::string_view name);
  void unban_user(std::string_view name);
  void add_admin(std::string_view name);
  void del_admin(std::string_view name);

  // --- Settings, login checks, message of the day ---
  // get_motd and check_login are module login's, for this server; so are
  // encode_password and check_string, which forward to their namesakes
  // there (src/login.h).
  static std::string encode_password(std::string_view password);
  static bool check_string(std::string_view text);

  // The message of the day rendered for a user: %version%, %nbusers%,
  // %username% and %userversion% replaced in that order.
  std::string get_motd(std::string_view name, int32_t version) const;
  // Loads the settings and the administrator set; port and max_users only
  // when not reloading.
  void config(bool reload);
  // Whole seconds since the Server was constructed.
  int64_t uptime() const;
  std::string print_uptime() const { return print_length(uptime()); }
  // Decides a login; creates the account of a new acceptable name, which
  // costs a new-account token of `from` when given (the peer's address). On
  // false, `error` is "Bad username", "Banned", "Bad password" or
  // LoginLimit::accounts_reason; a login refused for the token creates
  // nothing. A login to an existing account never takes a token. `origin`
  // says where `from` was seen (the unlimited address is one per origin).
  bool check_login(std::string_view name, std::string_view password, int32_t version,
                   std::string& error, std::optional<uint32_t> from = std::nullopt,
                   AddressOrigin origin = AddressOrigin::listener);

 private:
  // The phases of a pass, in order.
  // 0. The timers, before the wait, each in loop_'s heap: the held
  //    connections whose hold may end (one timer each), connections that
  //    have not logged in within defines::login_timeout_ms (one timer for
  //    the soonest), a room list that is due, the ends of address bans and
  //    limits, the front ends' heartbeats and silences, the store's retry,
  //    the gauges and the listener's pause. sync_timers first arms those
  //    whose deadline moves with what the last pass did.
  void sync_timers();
  // 1. Waits for readiness at most `max_wait_ms` and no later than the
  //    soonest timer (not at all while a connection holds a whole frame),
  //    writing queued output first when the wait would block. The number of
  //    events gathered, or -1 when a signal interrupted the wait; `idle` is
  //    set when a wait of the full timeout passed with nothing ready.
  int wait_for_readiness(int max_wait_ms, bool& idle);
  // 2. Serves the events and the ready list: write readiness, then up
  //    to defines::accepts_per_pass accepts, then at most one frame per
  //    connection not held by its budget or its output; a connection that
  //    holds more goes back on the ready list.
  void serve_ready();
  // 3. The work before the next wait: the pings after an idle wait, closing
  //    the slow consumers, then the output rule's end of pass.
  void before_next_wait(bool idle);
  // The orderly stop: no accepting, no reading; what the store still keeps
  // is written, queued output gets up to defines::stop_drain_ms to go out,
  // the write-ahead log is checkpointed, one line.
  void stop();

  Signals signals_;                 // the stop signal, and SIGHUP's reload
  std::unique_ptr<Fronts> fronts_;  // the front ends served; null without a broker
  Network network_;                 // over db
  Gauges gauges_;
  int64_t started_mono_ms_ = zclock::mono_ms();  // the start, for the uptime
  // After every member it uses: the connections go before them.
  Sessions sessions_{{*this, loop_, db, network_, durability_, max_users, max_message_size}};

 public:
  // Every open client connection by descriptor (or a carried one's key),
  // owned by sessions_ from accept to close; the name the handlers and
  // tests know it by.
  Sessions::Users& sockets = sessions_.users();
};
