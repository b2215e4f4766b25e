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
#include "defines.h"
#include "metrics.h"
#include "pm.h"
#include "room.h"

// Invariants of Server:
// - sessions_ is the last member: every connection is dropped before the
//   loop, the store, the network, the output rule and the budget it uses.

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

void sigpipe(int) {}

Server::Server(const std::string& db_path)
    : started_at(zclock::now_ms()),
      lock_(lock_database(db_path)),
      db(db_path),
      network_(db),
      output_([this] { return commit_before_output(); }) {
  // A file the store has just created is locked now that it exists.
  if (!lock_) lock_ = lock_database(db_path);
  if (!lock_) throw std::runtime_error("Cannot lock database file " + db_path);
  network_.make_current();
  network_.on_admitted([this](User& u) { sessions_.admitted(u); });
  network_.rooms().on_listed([this] { room_list_changed(); });
  network_.pms().replays().count_durable_writes([this] { return durable_writes(); });
  config(false);
  db.on_accounts_settled(
      [this](const std::vector<Sdb::LostAccount>& lost) { sessions_.accounts_settled(lost); });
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
  db.on_accounts_settled({});
  network_.registry().clear();
  sessions_.drop_all();
  db.set_while_waiting({});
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
  network_.registry().add(user);
}

void Server::del_user(User& user) {
  network_.registry().del(user);
}

void Server::send_pings() {
  const int64_t now = zclock::now_ms();
  const int64_t threshold = timeout_us / 1000;
  std::shared_ptr<const std::string> frame;
  for (const auto& [n, u] : network_.registry().by_name()) {
    if (now - u->last_message_at < threshold) continue;
    if (!frame) frame = SServerPing().frame();
    u->socket.send_frame(frame);
  }
}

void Server::send_to_all(const Message& message) {
  send_frame_to_all(message.frame());
}

void Server::send_frame_to_all(const std::shared_ptr<const std::string>& frame) {
  // Through each fan-out target once: the server's own sockets, and each
  // front end, which fans it out to its own.
  network_.broadcast(frame);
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
  return ::error_line(e);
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
  sessions_.drain_output(zclock::mono_ms() + stop_drain_ms);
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

void Server::join_fronts(const CoreSettings& s) {
  fronts_ = std::make_unique<Fronts>(
      Fronts::Host{sessions_, network_, max_message_size, [this] { return commit_before_output(); },
                   [this] { fronts_changed(); }},
      s);
  db.set_while_waiting([this] { fronts_->keep_beating(); });
  if (!loop_.add(fronts_->event_fd(), EPOLLIN, *this))
    throw std::runtime_error("Unable to watch the broker: " + errno_text(errno));
  fronts_changed();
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
  sessions_.begin_pass();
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
  if (sessions_.any_doomed()) sessions_.close_doomed();
  return n > 0 || sessions_.served() || output_.output_left();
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
  const int wait = !sessions_.frames_ready() && !carried_left ? loop_.wait_bound(max_wait_ms) : 0;
  int n;
  bool waited = false;
  if (!sessions_.frames_ready() && output_.dirty()) {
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

void Server::ready(int fd, uint32_t) {
  if (sessions_.draining()) return;
  if (fd == listener_.fd()) {
    listener_ready_ = true;
    return;
  }
  if (fronts_ && fd == fronts_->event_fd()) {
    fronts_->take();
    fronts_changed();
    return;
  }
}

void Server::serve_ready() {
  listener_ready_ = false;
  loop_.dispatch();
  if (stop_signal_ != 0) return;  // nothing more is handled
  // The listening socket is served before any client, a bounded number of
  // accepts per pass: a new connection has nothing to read before the next
  // pass, so the established ones are still served first.
  if (listener_ready_)
    for (int k = 0; k < defines::accepts_per_pass && listener_ && !listener_.paused(); ++k)
      if (!sessions_.accept_one(listener_)) break;
  // At most one frame per connection per pass, each charged the frames it
  // queued.
  sessions_.serve();
}

void Server::before_next_wait(bool idle) {
  // An idle wait leaves nothing to serve (it waits only with no frame held
  // and ends with nothing ready), so the pings go first all the same.
  if (idle) send_pings();
  sessions_.close_doomed();
  output_.end_of_pass();
}

void Server::sync_timers() {
  TimerHeap& timers = loop_.timers();
  // What the last pass took from the front ends, sent them or closed of
  // theirs may have moved their timers: they are looked at now.
  if (fronts_touched_ && fronts_) timers.arm(fronts_timer_, zclock::mono_ms());
  fronts_touched_ = false;
  // A held connection's output may have drained since the last pass.
  sessions_.look_at_draining(zclock::mono_ms());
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

void Server::fronts_changed() {
  fronts_touched_ = true;
}

void Server::room_list_changed() {
  room_list_.changed();
}

int64_t Server::publish_gauges(int64_t now) {
  // Only while something scrapes them, and only after a pass that may have
  // changed them: the wait of a server with nothing to do is not cut short.
  if (!metrics::values.enabled() || !gauges_stale_) return -1;
  if (const int64_t since = now - gauges_at_; since >= 0 && since < metrics::publish_ms)
    return metrics::publish_ms - since;
  metrics::Values& m = metrics::values;
  int64_t members = 0;
  for (const auto& [name, room] : network_.rooms().room_list()) members += room->nb_users();
  m.connections_open.set(static_cast<int64_t>(sockets.size()));
  m.connections_awaiting_login.set(sessions_.awaiting_login());
  m.users_online.set(nb_users());
  m.rooms.set(network_.rooms().nb_rooms());
  m.room_members.set(members);
  m.held_pms.set(static_cast<int64_t>(network_.pms().size()));
  m.held_connections.set(static_cast<int64_t>(sessions_.held()));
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

// --- The login operations of Server ---

bool Server::check_login(std::string_view name, std::string_view password, int32_t version,
                         std::string& error, std::optional<uint32_t> from, AddressOrigin origin) {
  (void)version;  // takes no part in the decision
  // One address cannot fill the store with accounts: a new name costs it a
  // token, taken only once the name is known to be acceptable.
  auto may_create = [&] {
    return !from || login_limit.takes_account(*from, zclock::mono_ms(), origin);
  };
  return login::check_login(db, network_.settings().server_user, name, password, error, may_create);
}

std::string Server::encode_password(std::string_view password) {
  return login::encode_password(password);
}

bool Server::check_string(std::string_view text) {
  return login::check_string(text);
}

std::string Server::get_motd(std::string_view name, int32_t version) const {
  return login::render_motd(network_.settings().motd, nb_users(), name, version);
}
