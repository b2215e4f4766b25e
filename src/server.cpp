#include "server.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>

#include "client.h"
#include "defines.h"
#include "metrics.h"
#include "pm.h"
#include "room.h"

// Invariants of Server:
// - sessions_ is the last member: every connection is dropped before the
//   loop, the store, the durability and the network it uses (the output
//   rule and the budget are its own);
// - the network's front ends are fronts_ for as long as fronts_ lives.

namespace {

// Every gauge of the metrics given its value now.
void set_gauges(Server& server, const Fronts* fronts) {
  metrics::Values& m = metrics::values;
  Network& network = server.network();
  Sessions& sessions = server.sessions();
  int64_t members = 0;
  for (const auto& [name, room] : network.rooms().room_list()) members += room->nb_users();
  m.connections_open.set(static_cast<int64_t>(server.sockets.size()));
  m.connections_awaiting_login.set(sessions.awaiting_login());
  m.users_online.set(server.nb_users());
  m.rooms.set(network.rooms().nb_rooms());
  m.room_members.set(members);
  m.held_pms.set(static_cast<int64_t>(network.pms().size()));
  m.held_connections.set(static_cast<int64_t>(sessions.held()));
  m.writer_threads.set(sessions.output().write_threads);
  m.front_ends.set(fronts ? static_cast<int64_t>(fronts->fronts()) : 0);
  m.front_end_connections.set(fronts ? static_cast<int64_t>(fronts->connections()) : 0);
  m.store_kept_writes.set(static_cast<int64_t>(server.db.unsaved()));
  m.address_bans_now.set(static_cast<int64_t>(sessions.login_limit().bans_in_force()));
  m.addresses_tracked.set(static_cast<int64_t>(sessions.login_limit().size()));
}

}  // namespace

// --- Server: construction and settings ---

void sigpipe(int) {}

Server::Server(const std::string& db_path)
    : durability_(db_path, db, loop_.timers(),
                  [this] {
                    Output& output = sessions_.output();
                    if (output.waiting()) output.store_caught_up();
                    if (fronts_) fronts_->store_caught_up();
                  }),
      started_at(zclock::now_ms()),
      db(db_path),
      signals_(loop_, [this] { config(true); }),
      network_(db, loop_.timers()),
      gauges_(loop_.timers(), [this] { set_gauges(*this, fronts_.get()); }) {
  durability_.store_opened(db_path);
  network_.make_current();
  network_.on_admitted([this](User& u) { sessions_.admitted(u); });
  network_.pms().replays().count_durable_writes([this] { return durability_.durable_writes(); });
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
  network_.broadcast(message.frame());
}

IntMap Server::global_recommendations() const {
  return ::global_recommendations(network_.registry().index());
}

// --- The loop ---

void Server::listen(const std::function<void()>& on_listening) {
  watch_signals();
  make_room_for_connections(std::max(max_users, 0));
  if (!sessions_.open_listener("0.0.0.0", port)) std::exit(1789);  // seen as status 253
  if (on_listening) on_listening();
  while (signals_.stop_signal() == 0) pass(timeout_us / 1000);
  stop();
}

void Server::stop() {
  sessions_.close_listener();
  // Whatever failed writes the store still keeps gets a last try first: a
  // second signal may cut the rest short.
  db.save_kept();
  sessions_.drain_output(zclock::mono_ms() + defines::stop_drain_ms);
  if (fronts_) fronts_->stop();
  std::string line = std::string("Server stopped on ") + signal_name(signals_.stop_signal());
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
      Fronts::Host{sessions_, network_, loop_, durability_, max_message_size}, s);
  db.set_while_waiting([this] { fronts_->keep_beating(); });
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
  gauges_.pass_ran();
  // The pass's writes are one transaction, committed before its output goes.
  Sdb::Pass batch(db);
  serve_ready();
  before_next_wait(idle);
  // A login refused because its account did not commit is closed in its own
  // pass, as any refused login is, not after the next wait; so is one its
  // flush refused.
  if (db.accounts_to_settle()) db.commit_pass();
  if (sessions_.any_doomed()) sessions_.close_doomed();
  return n > 0 || sessions_.served() || sessions_.output().output_left();
}

int Server::wait_for_readiness(int max_wait_ms, bool& idle) {
  // The front ends' output of the last pass goes before the wait, gathered
  // once for the pass; what that queued again (a replay's next records)
  // goes in the next one, without a wait.
  bool carried_left = false;
  if (fronts_) {
    // What it sent (or failed to send) may end a front end's stop or
    // reset them all.
    if (fronts_->output_waiting()) fronts_->changed();
    fronts_->publish();
    carried_left = fronts_->output_waiting();
  }
  const int wait = !sessions_.frames_ready() && !carried_left ? loop_.wait_bound(max_wait_ms) : 0;
  int n;
  bool waited = false;
  Output& output = sessions_.output();
  if (!sessions_.frames_ready() && output.dirty()) {
    // Queued output goes out before the loop blocks.
    n = loop_.wait(0);
    if (n == 0) {
      output.flush_all();
      // A flush cut at its slice leaves output for the next pass: no
      // blocking while it waits.
      if (wait > 0 && !output.cut()) {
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

void Server::serve_ready() {
  loop_.dispatch();
  if (signals_.stop_signal() != 0) return;  // nothing more is handled
  sessions_.accept_ready();
  // At most one frame per connection per pass, each charged the frames it
  // queued.
  sessions_.serve();
}

void Server::before_next_wait(bool idle) {
  // An idle wait leaves nothing to serve (it waits only with no frame held
  // and ends with nothing ready), so the pings go first all the same.
  if (idle) send_pings();
  sessions_.close_doomed();
  sessions_.output().end_of_pass();
}

void Server::sync_timers() {
  // What the last pass took from the front ends, sent them or closed of
  // theirs may have moved their timers: they are looked at now.
  if (fronts_) fronts_->sync_timers();
  // A held connection's output may have drained since the last pass.
  sessions_.look_at_draining(zclock::mono_ms());
  sessions_.sync_bans_timer();
  durability_.sync(sessions_.output().waiting() || (fronts_ && fronts_->waiting_for_store()));
  gauges_.sync();
}

// --- The login operations of Server ---

bool Server::check_login(std::string_view name, std::string_view password, int32_t version,
                         std::string& error, std::optional<uint32_t> from, AddressOrigin origin) {
  (void)version;  // takes no part in the decision
  // One address cannot fill the store with accounts: a new name costs it a
  // token, taken only once the name is known to be acceptable.
  auto may_create = [&] {
    return !from || sessions_.login_limit().takes_account(*from, zclock::mono_ms(), origin);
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
