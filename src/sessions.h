// The connections a Server holds, socket or carried: each one's User (the
// owner of the connection, from accept to close) and its Seat (what the
// loop keeps of it beside the User: the ready and held marks, the delivery
// budget's charge and hold timer, the login deadline), the lists the pass
// works through (ready, held for their output, doomed, logins on accounts
// not committed yet), the listening socket, accept and close. The host of
// the socket connections (the front ends host their own, module fronts)
// and the loop's watcher of the listener's and their descriptors. Owns what
// holds for every connection alike: the output rule, the delivery budget
// and the per-address table. It reaches the server's loop, store, network
// and durability through the references the server hands it
// (Sessions::Host), not through the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "budget.h"
#include "connection.h"
#include "db.h"
#include "listener.h"
#include "login_limit.h"
#include "loop.h"
#include "output.h"

class Durability;
class Network;
class Server;
class User;

class Sessions final : public ConnectionHost, private EventLoop::Watcher {
 public:
  // Every open client connection by its key (a socket's descriptor, or a
  // carried connection's key below -1).
  using Users = std::unordered_map<int, std::unique_ptr<User>>;

  // What the connections are served with, handed over by the server; each
  // outlives the sessions.
  struct Host {
    // The server the Users are made for (User::server); only handed to them.
    Server& server;
    EventLoop& loop;
    Sdb& db;
    // Its registry, rooms and login replays, which a closing connection
    // leaves.
    Network& network;
    // The store's commit before output is written (ConnectionHost).
    Durability& durability;
    // The server's settings, read whenever they are needed.
    const int32_t& max_users;
    const int32_t& max_message_size;
  };

  // No connections yet.
  explicit Sessions(Host host);
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // The connections, which own their Users.
  Users& users() { return users_; }
  const Users& users() const { return users_; }

  // --- The rules of every connection ---

  // The output rule (module output) and the delivery budget (module
  // budget): their settings are read at every use; tests change them.
  Output& output() { return output_; }
  Budget& budget() { return budget_; }
  // The per-address table: failed logins and bans, consulted by the login
  // handshake before anything else; connections, counted at accept, login
  // and close; new-account tokens, taken by the login checks. Its bounds
  // are read from the environment once, at start (tests set their own).
  // Its times are zclock::mono_ms.
  LoginLimit& login_limit() { return login_limit_; }
  // Before a pass's timers run: the last pass's logins and connections may
  // have moved the soonest end of an address ban or limit.
  void sync_bans_timer();

  // --- Listen, accept, close ---

  // Sets up the listening socket on `address` and `port` (0: any free port)
  // and prints "pid:port" with the bound port. On a failed bind or listen,
  // prints the "Unable to bind socket to port" line and returns false. Other
  // failures raise.
  bool open_listener(const char* address, int port);
  // The port the listening socket is bound to.
  int bound_port() const { return listener_.port(); }
  // Closes the listening socket: nothing more is accepted.
  void close_listener() { listener_.close(); }
  // When the listener was ready in this pass's wait: takes up to
  // defines::accepts_per_pass pending connections, while it is not paused.
  void accept_ready();
  // A connection a front end took from `ip`, served by `host`, its bytes
  // carried by `transport`: its User, or null when it is refused
  // (max_users, or its address's bound), as accept_one refuses one.
  User* open_carried(ConnectionHost& host, std::unique_ptr<Transport> transport, uint32_t ip);
  // A carried connection was handed input (or its end): it is served.
  void carried_input(User& user);
  // Ends the connection now: out of its rooms, the wait set, the registry,
  // every list, then closed and destroyed.
  void close_connection(User& user);
  // Closes the doomed connections, and those their closing dooms.
  void close_doomed();
  bool any_doomed() const { return !doomed_.empty(); }
  // The connection is ended at the end of the pass; `by_frame`: a frame
  // queued on it passed the slow-consumer cap (and counts as queued).
  void mark_doomed(User& user, bool by_frame = false);
  // Forgets every connection without the closing steps (the server's end).
  void drop_all();

  // --- Logins ---

  // The connection has completed a login: the login timeout no longer
  // closes it.
  void admitted(User& user);
  // Whether the connection has completed a login (it may have been ended
  // since).
  bool was_admitted(const User& user) const;
  // `user` has just been let in on the account of that ticket, written in
  // the pass's open transaction (Sdb::pending_account). Should the account
  // not be created after all, the login is refused as a failed account
  // creation is: whatever the connection has queued is replaced by the
  // refusal before any of it is written, and the connection is closed.
  void login_unconfirmed(User& user, uint64_t ticket);
  // Told by the store after each commit that settled the pass's accounts:
  // refuses the logins whose account was lost.
  void accounts_settled(const std::vector<Sdb::LostAccount>& lost);

  // --- The pass ---

  // A pass begins: nothing gathered to serve yet, the listener not ready.
  void begin_pass();
  // Whether a connection holds a whole frame (or an end) to handle.
  bool frames_ready() const { return !ready_.empty(); }
  // Whether this pass served any connection.
  bool served() const { return !work_.empty(); }
  // Serves what the wait gathered and the ready list: at most one frame per
  // connection not held by its budget or its output, each charged the
  // frames it queued; a connection that holds more goes back on the list.
  void serve();
  // The held connections whose output was draining are looked at again.
  void look_at_draining(int64_t now);
  // Frames queued on any connection, to charge the request being handled.
  void count_queued(uint64_t n) { frames_queued_ += n; }
  // How many connections are held, and how many have not logged in yet.
  std::size_t held() const { return held_; }
  int64_t awaiting_login() const;

  // --- The stop ---

  // Writes what the socket connections have queued until `deadline`
  // (zclock::mono_ms): nothing more is read.
  void drain_output(int64_t deadline);
  // Whether drain_output has begun: events only write.
  bool draining() const { return stopping_; }

  static constexpr std::size_t scratch_size = 64 * 1024;

  // --- The host of the socket connections, and the lines and marks of
  // every connection ---
  // A frame queued is counted for the request being handled (the delivery
  // budget), and the output rule decides when it is written; a slow
  // consumer's and a failed write's lines name their user.
  void queued(Connection& c) override;
  void doomed(Connection& c, std::size_t bytes) override;
  void write_failed(Connection& c, int err) override;
  void want_write(Connection& c, bool on) override;
  uint64_t commit_before_output() override;
  void waiting_for_store(Connection& c) override;
  void written(Connection& c) override;
  // The server's max_message_size; the one buffer every socket is read
  // through.
  int32_t max_body() const override;
  std::span<char> read_buffer() override { return {scratch_.get(), scratch_size}; }

 private:
  // What the loop keeps of one connection beside its User.
  struct Seat {
    User* user = nullptr;
    Charge charge;            // the delivery budget's
    bool on_ready = false;    // on ready_ (kept by it)
    uint64_t pass_seen = 0;   // last pass that served this connection
    bool admitted = false;    // has completed a login (it may have been ended since)
    int64_t accepted_at = 0;  // zclock::mono_ms at accept
    bool on_awaiting_login = false;
    std::list<Seat*>::iterator awaiting_login;  // its place there, while on it
    Timer hold_end;                             // while held: when its hold is looked at again
    // Its place on out_draining_ while held for its output; SIZE_MAX else.
    std::size_t draining_at = SIZE_MAX;
  };

  // One event of the wait on the listener (noted for accept_ready) or a
  // socket: while serving, its readiness noted for serve; while draining at
  // the stop, the connection written.
  void ready(int fd, uint32_t events) override;
  // Takes one pending connection of the listener. False when the queue is
  // empty or accepting failed (so the pass takes no more).
  bool accept_one();
  // A connection just taken, under `key`: into users_ with a seat, waiting
  // for its login.
  User& seat(int key, std::unique_ptr<User> user);
  Seat& seat_of(const User& user);
  const Seat& seat_of(const User& user) const;
  // Whether the seat's connection must not be read now (Budget::hold);
  // holding it turns its read readiness off and arms its hold_end for the
  // next pass.
  bool hold_reading(Seat& seat);
  // The seat's hold_end has come: served again when its charge has decayed
  // and its output has gone below half the cap, else looked at again when
  // the budget says.
  void hold_due(Seat& seat);
  // Tells the loop (adding the descriptor when `add`, else changing it)
  // the read and write readiness the seat's connection wants now: no
  // reading while held, writing while its socket is full.
  void update_interest(const Seat& seat, bool add);
  void set_draining(Seat& s, bool on);
  // The soonest login deadline of awaiting_login_ has come: closes the
  // connections that have not logged in by theirs.
  void login_deadlines();
  // Arms login_timer_ for the first of awaiting_login_, or disarms it.
  void arm_login_timer();

  Host host_;
  // Before the connections: each is dropped before the rules it uses.
  Output output_{[this] { return commit_before_output(); }};
  Budget budget_;
  LoginLimit login_limit_{defines::login_table_size, address_bounds_from_environment()};
  Timer bans_timer_;  // the soonest end of an address ban or limit
  Listener listener_;
  bool listener_ready_ = false;  // the listener was ready in this pass's wait
  Users users_;
  // Every connection's seat, by key: made at accept, dropped at close.
  std::unordered_map<int, Seat> seats_;
  int next_carried_key_ = -2;  // the key of the next carried connection, down from -2
  // Connections holding a whole frame (or an end) to handle.
  ReadyList<Seat> ready_{&Seat::on_ready};
  std::vector<User*> doomed_;  // slow consumers and refused logins to close
  // Logins on accounts not committed yet, with their account's ticket.
  std::vector<std::pair<uint64_t, User*>> unconfirmed_;
  std::vector<Seat*> work_;  // the connections this pass serves, in order
  uint64_t pass_no_ = 0;
  std::size_t held_ = 0;  // connections not read for their charge or their output
  // The held connections whose output was past half the cap when last
  // looked at: their output drains through flushes and the front ends'
  // reports, which no timer sees, so each pass looks at them again.
  std::vector<Seat*> out_draining_;
  uint64_t frames_queued_ = 0;  // every frame pushed onto any queue, to charge its request
  // Connections that have not completed a login, in order of acceptance
  // (so of their deadlines); a connection that has logged in leaves at its
  // deadline, one that closes at once.
  std::list<Seat*> awaiting_login_;
  Timer login_timer_{[this] { login_deadlines(); }};  // armed for the first of awaiting_login_
  std::unique_ptr<char[]> scratch_{new char[scratch_size]};
  bool stopping_ = false;  // the stop writes what is queued: ready() only writes
  std::size_t drain_waiting_ = 0;
};
