#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "client.h"
#include "daemon.h"
#include "defines.h"
#include "metrics.h"
#include "pm.h"
#include "room.h"

// Invariants of Server:
// - sockets owns every open client connection, and seats_ holds a Seat for
//   each, under the same descriptor; the registry, the output rule's lists,
//   ready_, work_, doomed_ and awaiting_login_ only refer to connections
//   that sockets holds, and a connection leaves all of them before it is
//   destroyed (close_connection);
// - a Seat is on ready_ (awaiting_login_) exactly when its on_ready
//   (on_awaiting_login) is set; held_ counts the seats whose charge.held is
//   set, and a held seat's hold_end is armed; a User is on doomed_ exactly
//   when its connection is doomed and not yet closed;
// - login_timer_ is armed exactly while awaiting_login_ is not empty, for
//   its first's deadline; room_list_timer_ exactly while room_list_pending_;
// - a socket's descriptor is in loop_ from accept to close, but while its
//   seat is held out of it (charge.out_of_epoll).

namespace {

// The database file opened and locked for this process; empty when the path
// does not name a regular file that can be opened (the store then says why).
Fd lock_database(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) fd.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  // flock, not SQLite's own locks: the setup tool must go on working beside
  // the server, and an advisory lock of another kind is one it never meets.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      throw std::runtime_error("Database file " + path + " is held by another server");
    throw std::runtime_error("Cannot lock database file " + path + ": " + errno_text(errno));
  }
  return fd;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace

// --- Server: construction and settings ---

Server::Server(const std::string& db_path)
    : started_at(zclock::now_ms()),
      lock_(lock_database(db_path)),
      db(db_path),
      scratch_(new char[scratch_size]),
      network_(db),
      output_([this] { return commit_before_output(); }) {
  // A file the store has just created is locked now that it exists.
  if (!lock_) lock_ = lock_database(db_path);
  if (!lock_) throw std::runtime_error("Cannot lock database file " + db_path);
  network_.make_current();
  config(false);
  db.on_accounts_settled(
      [this](const std::vector<Sdb::LostAccount>& lost) { accounts_settled(lost); });
  network_.pms().load(db);
  // The loop never waits for the log to be copied into the file.
  db.checkpoint_in_background();
  struct sigaction sa {};
  sa.sa_handler = sigpipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGPIPE, &sa, nullptr);
  bans_timer_.on_fire([this] {
    login_limit.expire(zclock::mono_ms());
    if (const std::optional<int64_t> end = login_limit.next_end())
      loop_.timers().arm(bans_timer_, *end);
  });
  fronts_timer_.on_fire([this] {
    const int64_t now = zclock::mono_ms();
    loop_.timers().arm(fronts_timer_, now + fronts_->run_timers(now));
  });
  store_timer_.on_fire([this] {
    const int64_t now = zclock::mono_ms();
    store_retried_at_ = now;
    if (db.retry_kept()) store_caught_up();
    // Output waits for writes the store keeps: they are made again every
    // store_retry_ms, however quiet the server is.
    if (db.unsaved() != 0) loop_.timers().arm(store_timer_, now + defines::store_retry_ms);
  });
  gauges_timer_.on_fire([this] {
    if (const int64_t due = publish_gauges(zclock::mono_ms()); due >= 0)
      loop_.timers().arm(gauges_timer_, zclock::mono_ms() + due);
  });
}

Server::~Server() {
  awaiting_login_.clear();
  ready_.clear();
  work_.clear();
  held_ = 0;
  out_draining_.clear();
  doomed_.clear();
  unconfirmed_.clear();
  db.on_accounts_settled({});
  network_.registry().clear();
  sockets.clear();
  seats_.clear();
  fronts_.reset();
  // Rooms refer to their server; they end with it.
  network_.rooms().clear();
}

void Server::config(bool reload) {
  // Everything is read before anything is assigned: a read that fails
  // leaves every setting and the administrators as they were.
  const int32_t new_port = reload ? port : db.conf_get_int("port");
  const int32_t new_max_users = reload ? max_users : db.conf_get_int("max_users");
  const int32_t new_max_message_size = db.conf_get_int("max_message_size");
  const int32_t new_max_offline_pms = db.conf_get_int("max_offline_pms");
  std::string new_motd = db.conf_get_str("motd");
  std::string new_server_user = db.conf_get_str("server_user");
  NameSet new_admins;
  for (std::string& n : db.get_admins()) new_admins.insert(std::move(n));
  port = new_port;
  max_users = new_max_users;
  max_message_size = new_max_message_size;
  Network::Settings& settings = network_.settings();
  settings.max_offline_pms = new_max_offline_pms;
  settings.motd = std::move(new_motd);
  settings.server_user = std::move(new_server_user);
  network_.admins() = std::move(new_admins);
  // The front ends hold their clients to the limit where the bytes arrive.
  if (fronts_) fronts_->settings_changed();
}

int64_t Server::uptime() const {
  return (zclock::mono_ms() - started_mono_ms_) / 1000;
}

// --- Registry, broadcast, search relay, pings ---

void Server::do_FileSearch(int32_t token, std::string_view text, std::string_view user) {
  metrics::values.searches_relayed.inc();
  send_to_all(SFileSearch(user, token, text));
}

std::vector<std::string> Server::user_names() const {
  return network_.registry().names();
}

std::vector<User*> Server::users() const {
  return network_.registry().users();
}

bool Server::find_user(const User& user) const {
  return find_user(user.name);
}

bool Server::find_user(std::string_view name) const {
  return network_.registry().find(name);
}

User* Server::get_user(std::string_view name) const {
  return network_.registry().get(name);
}

void Server::add_user(User& user) {
  if (fronts_) {
    // A front end's broadcasts reach exactly the users registered: one put
    // out of the registry by this one is no longer among them.
    User* old = network_.registry().get(user.name);
    if (old && old != &user && old->socket.carried()) fronts_->logged_out(*old);
  }
  network_.registry().add(user);
  if (fronts_ && user.socket.carried()) fronts_->logged_in(user);
}

void Server::del_user(User& user) {
  const bool was = user.registered;
  network_.registry().del(user);
  if (fronts_ && was && user.socket.carried()) fronts_->logged_out(user);
}

void Server::send_pings() {
  const int64_t now = zclock::now_ms();
  const int64_t threshold = timeout_us / 1000;
  std::shared_ptr<const std::string> frame;
  for (const auto& [n, u] : network_.registry().by_name()) {
    if (now - u->last_message_at < threshold) continue;
    if (!frame) frame = SServerPing().frame();
    u->send_frame(frame);
  }
}

void Server::send_to_all(const Message& message) {
  send_frame_to_all(message.frame());
}

void Server::send_frame_to_all(const std::shared_ptr<const std::string>& frame) {
  // The registry reaches the users on this server's own listener; each
  // front end fans the frame out to its own.
  network_.registry().send_frame_to_all(frame);
  if (fronts_) fronts_->broadcast(frame);
}

IntMap Server::global_recommendations() const {
  return ::global_recommendations(network_.registry().index());
}

// --- The loop ---

void Server::listen(const std::function<void()>& on_listening) {
  watch_signals();
  make_room_for_connections(std::max(max_users, 0));
  if (!open_listener("0.0.0.0", port)) std::exit(1789);  // seen as status 253
  if (on_listening) on_listening();
  while (stop_signal_ == 0) pass(timeout_us / 1000);
  stop();
}

std::string Server::error_line(const std::exception& e) {
  if (const auto* store = dynamic_cast<const StoreError*>(&e)) return store->line();
  return "Request failed: " + defines::visible(e.what());
}

void Server::watch_signals() {
  if (loop_.watching_signals()) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Taken from the loop's own wait, so they are acted on between passes.
  EventLoop::block_signals(set);
  loop_.watch_signals(set, [this](int sig) { on_signal(sig); });
}

void Server::on_signal(int sig) {
  if (sig == SIGHUP) {
    if (stop_signal_ != 0) return;  // nothing more is done once stopping
    try {
      config(true);
      print_line("Configuration and admins list reloaded");
    } catch (const std::exception& e) {
      print_line(error_line(e) + "; configuration not reloaded");
    }
  } else if (stop_signal_ == 0) {
    stop_signal_ = sig;
  } else {
    // A second stop signal: the operator will not wait.
    print_line(std::string("Stop cut short by ") + signal_name(sig));
    std::fflush(stdout);
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    std::_Exit(1);
  }
}

void Server::stop() {
  listener_.close();
  // Whatever failed writes the store still keeps gets a last try first: a
  // second signal may cut the rest short.
  db.save_kept();
  drain_output();
  if (fronts_) fronts_->stop();
  std::string line = std::string("Server stopped on ") + signal_name(stop_signal_);
  // The last checkpoint empties the log, so the thread that copies it goes
  // first.
  db.stop_background_checkpoints();
  try {
    db.checkpoint();
  } catch (const std::exception& e) {
    print_line(error_line(e));
  }
  // What is lost, kind by kind, so that an operator knows whom it touches.
  std::size_t lost = 0;
  for (const auto& [kind, n] : db.unsaved_by_kind()) {
    print_line("Not saved: " + std::string(kind) + ": " + std::to_string(n));
    lost += n;
  }
  if (lost > 0) line += "; " + std::to_string(lost) + " store writes could not be made";
  print_line(line);
}

void Server::drain_output() {
  const int64_t deadline = zclock::mono_ms() + stop_drain_ms;
  std::size_t waiting = 0;
  for (auto& [fd, u] : sockets) {
    Connection& c = u->socket;
    if (c.carried()) continue;  // its front end writes it (Fronts::stop)
    const bool writes = !c.doomed() || c.refused();
    if (writes) c.flush(false);
    // What waits for writes the store could not make is not written: the
    // stop does not wait for it.
    if (!writes || c.writable_output() == 0) {
      loop_.remove(fd);
      continue;
    }
    // Write readiness only: nothing more is read. A connection held when its
    // peer hung up is out of the wait set, and goes back in.
    if (!loop_.modify(fd, EPOLLOUT) && errno == ENOENT) loop_.add(fd, EPOLLOUT, *this);
    c.set_writable_wanted(true);
    ++waiting;
  }
  stopping_ = true;
  drain_waiting_ = waiting;
  while (drain_waiting_ > 0) {
    const int64_t left = deadline - zclock::mono_ms();
    if (left <= 0) break;
    try {
      if (loop_.wait(static_cast<int>(left)) < 0) continue;
    } catch (const std::exception&) {
      break;
    }
    loop_.dispatch();
  }
}

bool Server::open_listener(const char* address, int port_no) {
  if (!listener_.open(loop_, *this, address, port_no)) {
    std::string line = "Unable to bind socket to port " + std::to_string(port_no);
    if (port_no < 1024)
      line +=
          ", could it be that you're trying to use a port less than 1024 while running as a user ?";
    print_line(line);
    return false;
  }
  print_line(std::to_string(::getpid()) + ":" + std::to_string(listener_.port()));
  return true;
}

int Server::bound_port() const {
  return listener_.port();
}

bool Server::pass(int max_wait_ms) {
  // Whatever runs in this pass and asks Room or PM reaches this network.
  network_.make_current();
  ++pass_no_;
  bool idle = false;
  sync_timers();
  loop_.run_timers();
  const int n = wait_for_readiness(max_wait_ms, idle);
  if (n < 0) return true;  // interrupted: the pass starts over
  metrics::Timer pass_timer(metrics::values.pass_seconds);
  gauges_stale_ = true;
  // The pass's writes are one transaction, committed before its output goes.
  Sdb::Pass batch(db);
  serve_ready();
  before_next_wait(idle);
  // A login refused because its account did not commit is closed in its own
  // pass, as any refused login is, not after the next wait; so is one its
  // flush refused.
  if (db.accounts_to_settle()) db.commit_pass();
  if (!doomed_.empty()) close_doomed();
  return n > 0 || !work_.empty() || output_.output_left();
}

int Server::wait_for_readiness(int max_wait_ms, bool& idle) {
  // The front ends' output of the last pass goes before the wait, gathered
  // once for the pass; what that queued again (a replay's next records)
  // goes in the next one, without a wait.
  bool carried_left = false;
  if (fronts_) {
    // What it sent (or failed to send) may end a front end's stop or
    // reset them all.
    if (fronts_->output_waiting()) fronts_changed();
    fronts_->publish();
    carried_left = fronts_->output_waiting();
  }
  const int wait = ready_.empty() && !carried_left ? loop_.wait_bound(max_wait_ms) : 0;
  int n;
  bool waited = false;
  if (ready_.empty() && output_.dirty()) {
    // Queued output goes out before the loop blocks.
    n = loop_.wait(0);
    if (n == 0) {
      output_.flush_all();
      // A flush cut at its slice leaves output for the next pass: no
      // blocking while it waits.
      if (wait > 0 && !output_.cut()) {
        n = loop_.wait(wait);
        waited = true;
      }
    }
  } else {
    n = loop_.wait(wait);
    waited = wait > 0;
  }
  if (n < 0) return -1;
  // Only a wait of the full timeout with nothing ready pings; a pass that did
  // not wait never does.
  idle = n == 0 && waited && static_cast<int64_t>(wait) >= timeout_us / 1000;
  return n;
}

void Server::ready(int fd, uint32_t events) {
  if (stopping_) {
    auto it = sockets.find(fd);
    if (it == sockets.end() || it->second->socket.writable_output() == 0) return;
    it->second->flush(false);
    if (it->second->socket.writable_output() == 0) {
      loop_.remove(fd);
      --drain_waiting_;
    }
    return;
  }
  if (fd == listener_.fd()) {
    listener_ready_ = true;
    return;
  }
  if (fronts_ && fd == fronts_->event_fd()) {
    fronts_->take();
    fronts_changed();
    return;
  }
  auto it = seats_.find(fd);
  if (it == seats_.end()) return;
  Seat& s = it->second;
  Connection& c = s.user->socket;
  if ((events & EPOLLOUT) && c.writable_wanted()) c.flush();
  if (s.charge.held) {
    // A hang-up is reported whatever the interest; the connection leaves
    // the wait set until its hold ends, or every pass would wake for it.
    if ((events & (EPOLLHUP | EPOLLERR)) && !s.charge.out_of_epoll) {
      loop_.remove(fd);
      s.charge.out_of_epoll = true;
    }
    return;
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && s.pass_seen != pass_no_) {
    s.pass_seen = pass_no_;
    work_.push_back(&s);
  }
}

void Server::serve_ready() {
  listener_ready_ = false;
  work_.clear();
  loop_.dispatch();
  if (stop_signal_ != 0) return;  // nothing more is handled
  // The listening socket is served before any client, a bounded number of
  // accepts per pass: a new connection has nothing to read before the next
  // pass, so the established ones are still served first.
  if (listener_ready_)
    for (int k = 0; k < defines::accepts_per_pass && listener_ && !listener_.paused(); ++k)
      if (!accept_one()) break;
  ready_.drain([this](Seat& s) {
    if (s.pass_seen != pass_no_) {
      s.pass_seen = pass_no_;
      work_.push_back(&s);
    }
  });

  // At most one frame per connection per pass, each charged the frames it
  // queued.
  for (std::size_t i = 0; i < work_.size(); ++i) {
    Seat& s = *work_[i];
    User& u = *s.user;
    if (u.socket.doomed() || s.charge.held || hold_reading(s)) continue;
    const uint64_t queued = frames_queued_;
    if (!u.recv_message()) {
      close_connection(u);
      continue;
    }
    const uint64_t reach = frames_queued_ - queued;
    const int64_t now = zclock::mono_ms();
    budget_.charge(s.charge, u.socket.key(), reach, now);
    if (!u.socket.doomed() && u.needs_service()) ready_.push(s);
    if (!u.socket.carried()) output_.handled(u.socket, reach, s.on_ready);
  }
}

void Server::before_next_wait(bool idle) {
  // An idle wait leaves nothing to serve (it waits only with no frame held
  // and ends with nothing ready), so the pings go first all the same.
  if (idle) send_pings();
  close_doomed();
  output_.end_of_pass();
}

bool Server::accept_one() {
  sockaddr_in addr{};
  Fd s;
  switch (listener_.take(s, addr)) {
    case Listener::Taken::connection:
      break;
    case Listener::Taken::gone:
      return true;
    case Listener::Taken::empty:
    case Listener::Taken::failed:
      return false;
  }
  const int fd = s.get();
  // At most max_users client connections: one beyond is closed at once.
  if (static_cast<int64_t>(sockets.size()) >= max_users) return true;
  // So is one beyond what its address may hold, before anything is read:
  // one address cannot fill the slots.
  const uint32_t from = ntohl(addr.sin_addr.s_addr);
  if (!login_limit.accepts(from, zclock::mono_ms())) return true;
  // Output is gathered into few writes already; Nagle's delay would only
  // hold a reply back behind an unacknowledged one.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!loop_.add(fd, EPOLLIN, *this)) {
    const int err = errno;
    login_limit.closed(from, true, zclock::mono_ms());
    listener_.failed(err);
    return false;
  }
  const int32_t ip = static_cast<int32_t>(from);
  seat(fd, std::make_unique<User>(*this, std::move(s), ip));
  return true;
}

User& Server::seat(int key, std::unique_ptr<User> user) {
  User& u = *sockets.emplace(key, std::move(user)).first->second;
  Seat& seat = seats_[key];
  seat.user = &u;
  seat.accepted_at = zclock::mono_ms();
  seat.awaiting_login = awaiting_login_.insert(awaiting_login_.end(), &seat);
  seat.on_awaiting_login = true;
  if (!login_timer_.armed()) arm_login_timer();
  seat.hold_end.on_fire([this, &seat] { hold_due(seat); });
  metrics::values.connections_accepted.inc();
  return u;
}

Server::Seat& Server::seat_of(const User& user) {
  return seats_.at(user.socket.key());
}

const Server::Seat& Server::seat_of(const User& user) const {
  return seats_.at(user.socket.key());
}

void Server::join_fronts(const CoreSettings& s) {
  fronts_ = std::make_unique<Fronts>(*this, s);
  if (!loop_.add(fronts_->event_fd(), EPOLLIN, *this))
    throw std::runtime_error("Unable to watch the broker: " + errno_text(errno));
  fronts_changed();
}

User* Server::open_carried(ConnectionHost& host, uint32_t ip) {
  if (static_cast<int64_t>(sockets.size()) >= max_users) return nullptr;
  if (!login_limit.accepts(ip, zclock::mono_ms(), AddressOrigin::front_end)) return nullptr;
  // Keys below -1, never one in use: after 2^31 connections they wrap.
  const auto after = [](int k) { return k == INT32_MIN ? -2 : k - 1; };
  while (sockets.count(next_carried_key_)) next_carried_key_ = after(next_carried_key_);
  const int key = next_carried_key_;
  next_carried_key_ = after(key);
  return &seat(key, std::make_unique<User>(*this, host, key, static_cast<int32_t>(ip)));
}

void Server::carried_input(User& user) {
  Seat& s = seat_of(user);
  // A held connection is served again when its hold ends.
  if (s.charge.held || user.socket.doomed()) return;
  ready_.push(s);
}

bool Server::was_admitted(const User& user) const {
  return seat_of(user).admitted;
}

bool Server::hold_reading(Seat& s) {
  User& u = *s.user;
  const int64_t now = zclock::mono_ms();
  if (!budget_.hold(s.charge, u.socket.key(), u.pending_output(), now)) return false;
  ++held_;
  // Looked at again at the start of the next pass, then when the budget
  // says.
  loop_.timers().arm(s.hold_end, now);
  update_interest(s, false);
  return true;
}

void Server::set_draining(Seat& s, bool on) {
  if ((s.draining_at != SIZE_MAX) == on) return;
  if (on) {
    s.draining_at = out_draining_.size();
    out_draining_.push_back(&s);
    return;
  }
  Seat* last = out_draining_.back();
  out_draining_[s.draining_at] = last;
  last->draining_at = s.draining_at;
  out_draining_.pop_back();
  s.draining_at = SIZE_MAX;
}

void Server::hold_due(Seat& s) {
  const int64_t now = zclock::mono_ms();
  int64_t due = 0;
  const std::size_t pending = s.user->pending_output();
  if (!Budget::may_resume(s.charge, pending, now, due)) {
    set_draining(s, !Budget::output_drained(pending));
    loop_.timers().arm(s.hold_end, now + due);
    return;
  }
  set_draining(s, false);
  --held_;
  s.charge.held = false;
  update_interest(s, s.charge.out_of_epoll);
  s.charge.out_of_epoll = false;
  // It may hold whole frames already read, or bytes the kernel holds with
  // no new readiness to come: it is served in this pass.
  if (!s.user->socket.doomed()) ready_.push(s);
}

void Server::update_interest(const Seat& s, bool add) {
  Connection& c = s.user->socket;
  if (c.carried()) return;  // its input is handed in, not read
  const uint32_t events = (s.charge.held ? 0u : static_cast<uint32_t>(EPOLLIN)) |
                          (c.writable_wanted() ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  if (add)
    loop_.add(c.fd(), events, *this);
  else
    loop_.modify(c.fd(), events);
}

void Server::sync_timers() {
  TimerHeap& timers = loop_.timers();
  // What the last pass took from the front ends, sent them or closed of
  // theirs may have moved their timers: they are looked at now.
  if (fronts_touched_ && fronts_) timers.arm(fronts_timer_, zclock::mono_ms());
  fronts_touched_ = false;
  // A held connection's output may have drained since the last pass.
  if (!out_draining_.empty()) {
    const int64_t now = zclock::mono_ms();
    for (Seat* s : out_draining_) timers.arm(s->hold_end, now);
  }
  // The last pass's logins and connections may have moved the soonest end.
  if (const std::optional<int64_t> end = login_limit.next_end(); !end)
    timers.cancel(bans_timer_);
  else if (!bans_timer_.armed() || bans_timer_.deadline() != *end)
    timers.arm(bans_timer_, *end);
  if (db.unsaved() == 0) {
    store_caught_up();
    timers.cancel(store_timer_);
  } else if (output_.waiting() || (fronts_ && fronts_->waiting_for_store())) {
    if (!store_timer_.armed())
      timers.arm(store_timer_, store_retried_at_ + defines::store_retry_ms);
  } else {
    timers.cancel(store_timer_);
  }
  // Only while something scrapes them, and only after a pass that may have
  // changed them: the wait of a server with nothing to do is not cut short.
  if (gauges_stale_ && metrics::values.enabled() && !gauges_timer_.armed()) {
    const int64_t now = zclock::mono_ms();
    // A test clock set back before the last publish does not hold the next
    // one off.
    timers.arm(gauges_timer_, now < gauges_at_ ? now : gauges_at_ + metrics::publish_ms);
  }
}

void Server::arm_login_timer() {
  // One that has logged in leaves as soon as it is first: only a deadline
  // that may close a connection wakes the loop.
  while (!awaiting_login_.empty() && awaiting_login_.front()->admitted) {
    awaiting_login_.front()->on_awaiting_login = false;
    awaiting_login_.pop_front();
  }
  if (awaiting_login_.empty())
    loop_.timers().cancel(login_timer_);
  else
    loop_.timers().arm(login_timer_,
                       awaiting_login_.front()->accepted_at + defines::login_timeout_ms);
}

void Server::login_deadlines() {
  const int64_t now = zclock::mono_ms();
  while (!awaiting_login_.empty()) {
    Seat* s = awaiting_login_.front();
    const int64_t due = s->accepted_at + defines::login_timeout_ms;
    if (!s->admitted && due > now) break;
    awaiting_login_.pop_front();
    s->on_awaiting_login = false;
    if (s->admitted) continue;
    print_line(defines::visible(s->user->display_name()) + " : no login within " +
               std::to_string(defines::login_timeout_ms / 1000) +
               " seconds, closing the connection");
    close_connection(*s->user);
  }
  arm_login_timer();
}

void Server::fronts_changed() {
  fronts_touched_ = true;
}

void Server::room_list_changed() {
  if (room_list_pending_) return;  // the broadcast due will carry this change too
  if (zclock::mono_ms() - room_list_sent_at_ >= room_list_interval_) {
    broadcast_room_list();
  } else {
    room_list_pending_ = true;
    loop_.timers().arm(room_list_timer_, room_list_sent_at_ + room_list_interval_);
  }
}

void Server::broadcast_room_list() {
  // Encoded once; the interval grows with what this broadcast costs in all,
  // so the room list's share of the output stays bounded however many users
  // there are and however often rooms are created.
  auto frame = SRoomList(network_.rooms().room_stats()).frame();
  send_frame_to_all(frame);
  const int64_t total = static_cast<int64_t>(frame->size()) * nb_users();
  room_list_interval_ =
      std::max(defines::room_list_min_interval_ms, total * 1000 / defines::room_list_rate);
  room_list_sent_at_ = zclock::mono_ms();
  room_list_pending_ = false;
  loop_.timers().cancel(room_list_timer_);
}

template <class T>
void Server::drop_from(std::vector<T*>& list, T* item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

void Server::close_connection(User& user) {
  const int fd = user.socket.key();
  Seat& seat = seat_of(user);
  // A login on an account not committed yet learns first whether it stands:
  // one taken back leaves without the "has quit." line or a store write.
  if (std::any_of(unconfirmed_.begin(), unconfirmed_.end(),
                  [&](const auto& e) { return e.second == &user; }))
    db.commit_pass();
  // 1. leave rooms, offline
  if (user.socket.refused())
    user.take_back_login();
  else
    user.exit();
  if (!user.socket.carried())
    loop_.remove(fd);  // 2. out of the wait set
  else
    fronts_changed();  // its front end's stop may end with it
  del_user(user);      // 3. out of the registry
  ready_.erase(seat);
  if (seat.charge.held) --held_;
  set_draining(seat, false);
  if (seat.on_awaiting_login) {
    const bool first = seat.awaiting_login == awaiting_login_.begin();
    awaiting_login_.erase(seat.awaiting_login);
    seat.on_awaiting_login = false;
    if (first) arm_login_timer();
  }
  login_limit.closed(static_cast<uint32_t>(user.ip), !seat.admitted, zclock::mono_ms());
  // Whatever is still queued (a login refusal, the replies to frames that
  // came in just before the peer's end of stream) gets one last try: a peer
  // that has only shut down its sending side still reads.
  const bool last_write = !user.socket.doomed() || user.socket.refused();
  if (user.socket.carried()) {
    // Its front end writes it, then closes it.
    fronts_->closing(user, last_write);
  } else {
    if (last_write) user.flush(false);
    // After the flush: its commit may have refused this very login. The
    // flush queues to this connection alone (its replay), so nothing puts
    // it back on a list once it is forgotten.
    output_.forget(user.socket);
  }
  assert(!user.socket.on_dirty() && !user.socket.answered() && !user.socket.on_waiting());
  if (user.socket.doomed()) drop_from(doomed_, &user);
  std::erase_if(unconfirmed_, [&](const auto& e) { return e.second == &user; });
  seats_.erase(fd);
  auto node = sockets.extract(fd);  // 4. out of the connections
  node.mapped()->socket.close();    // 5. close
  node = {};
}

void Server::close_doomed() {
  // Ending one connection can end others (its room departures and status go
  // to connections that may be full too).
  while (!doomed_.empty()) {
    User* u = doomed_.back();
    close_connection(*u);
  }
}

void Server::queued(Connection& c) {
  ++frames_queued_;
  output_.queued(c);
}

void Server::doomed(Connection& c, std::size_t bytes) {
  User& u = *seats_.at(c.key()).user;
  print_line(defines::visible(u.display_name()) + " : too much output waiting (" +
             std::to_string(bytes) + " bytes), closing the connection as a slow consumer");
  mark_doomed(u, true);
}

void Server::write_failed(Connection& c, int err) {
  print_line(defines::visible(seats_.at(c.key()).user->name) + " : " + std::strerror(err));
}

void Server::waiting_for_store(Connection& c) {
  output_.waiting_for_store(c);
}

void Server::written(Connection& c) {
  seats_.at(c.key()).user->output_written();
}

void Server::login_unconfirmed(User& user, uint64_t ticket) {
  unconfirmed_.emplace_back(ticket, &user);
}

void Server::accounts_settled(const std::vector<Sdb::LostAccount>& lost) {
  // No account of a pass is pending once its commit is settled.
  std::vector<std::pair<uint64_t, User*>> settled;
  settled.swap(unconfirmed_);
  // Called from inside a flush, maybe that of another connection: only the
  // refused connections' own queues and marks change here, and nothing is
  // queued to anyone else. Each is closed with the doomed ones, after its
  // refusal is written; what it still holds of the registry and the rooms
  // it leaves then, as a closing connection does.
  for (const auto& entry : settled) {
    const uint64_t ticket = entry.first;
    User* u = entry.second;
    const auto it = std::find_if(lost.begin(), lost.end(),
                                 [&](const Sdb::LostAccount& l) { return l.ticket == ticket; });
    if (it == lost.end()) continue;
    print_line(lost_account_line(it->cause.line(), u->name));
    print_line(refused_login_line(u->name, account_not_created));
    metrics::values.login(metrics::Login::account_lost);
    u->replace_output(SLogin(0, account_not_created, 0, "").frame());
    u->socket.set_refused();
    mark_doomed(*u);
  }
}

int64_t Server::publish_gauges(int64_t now) {
  // Only while something scrapes them, and only after a pass that may have
  // changed them: the wait of a server with nothing to do is not cut short.
  if (!metrics::values.enabled() || !gauges_stale_) return -1;
  if (const int64_t since = now - gauges_at_; since >= 0 && since < metrics::publish_ms)
    return metrics::publish_ms - since;
  metrics::Values& m = metrics::values;
  // Only the connections of the last login timeout are on this list.
  int64_t waiting = 0;
  for (const Seat* s : awaiting_login_) waiting += s->admitted ? 0 : 1;
  int64_t members = 0;
  for (const auto& [name, room] : network_.rooms().room_list()) members += room->nb_users();
  m.connections_open.set(static_cast<int64_t>(sockets.size()));
  m.connections_awaiting_login.set(waiting);
  m.users_online.set(nb_users());
  m.rooms.set(network_.rooms().nb_rooms());
  m.room_members.set(members);
  m.held_pms.set(static_cast<int64_t>(network_.pms().size()));
  m.held_connections.set(static_cast<int64_t>(held_));
  m.writer_threads.set(output_.write_threads);
  m.front_ends.set(fronts_ ? static_cast<int64_t>(fronts_->fronts()) : 0);
  m.front_end_connections.set(fronts_ ? static_cast<int64_t>(fronts_->connections()) : 0);
  m.store_kept_writes.set(static_cast<int64_t>(db.unsaved()));
  m.address_bans_now.set(static_cast<int64_t>(login_limit.bans_in_force()));
  m.addresses_tracked.set(static_cast<int64_t>(login_limit.size()));
  gauges_at_ = now;
  gauges_stale_ = false;
  return -1;
}

void Server::mark_doomed(User& user, bool by_frame) {
  // A frame that passed the cap was queued all the same: its request is
  // charged for it.
  if (by_frame) ++frames_queued_;
  if (user.socket.doomed()) return;
  user.socket.set_doomed();
  doomed_.push_back(&user);
  if (fronts_ && user.socket.carried()) fronts_->mark_doomed(user);
}

void Server::want_write(Connection& c, bool on) {
  if (c.writable_wanted() == on) return;
  c.set_writable_wanted(on);
  const Seat& s = seats_.at(c.key());
  if (s.charge.out_of_epoll) return;  // back in the wait set when its hold ends
  update_interest(s, false);
}

uint64_t Server::commit_before_output() {
  if (db.commit_pass() && db.unsaved() == 0) store_caught_up();
  return on_disk_;
}

void Server::store_caught_up() {
  if (on_disk_ == durable_writes_) return;
  on_disk_ = durable_writes_;
  if (output_.waiting()) output_.store_caught_up();
  if (fronts_) fronts_->store_caught_up();
}

bool Server::store_full() const {
  return db.unsaved() >= unsaved_writes_max;
}

void Server::admitted(User& user) {
  Seat& s = seat_of(user);
  // Its first login: the connection no longer waits for one.
  if (!s.admitted) login_limit.logged_in(static_cast<uint32_t>(user.ip));
  s.admitted = true;
  if (s.on_awaiting_login && s.awaiting_login == awaiting_login_.begin()) arm_login_timer();
}
