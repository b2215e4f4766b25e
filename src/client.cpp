#include "client.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "defines.h"
#include "login_limit.h"
#include "metrics.h"
#include "network.h"
#include "pm.h"
#include "registry.h"
#include "requests.h"
#include "room.h"
#include "server.h"

// Invariant of the user: while `registered`, every name in watch_list, rooms,
// liked_things and hated_things has this User in the matching index set.

namespace {

int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

User::User(Server& server, Fd socket, int32_t ip)
    : ip(ip),
      connected_at(zclock::now_ms()),
      last_message_at(connected_at),
      socket(server.sessions(), std::move(socket)),
      server(server) {}

User::User(Server& server, ConnectionHost& host, int key, int32_t ip)
    : ip(ip),
      connected_at(zclock::now_ms()),
      last_message_at(connected_at),
      socket(host, key),
      server(server) {}

User::~User() = default;

std::string User::display_name() const {
  return name.empty() ? ip_text(static_cast<uint32_t>(ip)) : name;
}

// --- Statistics and status ---

std::string User::list_joined_rooms() {
  std::string out;
  for (Room* r : joined_rooms()) {
    out += r->name;
    out += ' ';
  }
  return out;
}

void User::calc_speed(int32_t reported) {
  if (download_number == 0) {
    speed = reported;
    download_number = 1;
  } else {
    // 32-bit arithmetic that wraps around, done on unsigned values so that
    // the wrap is defined; the division truncates toward zero.
    const auto sum =
        static_cast<int32_t>(static_cast<uint32_t>(speed) * static_cast<uint32_t>(download_number) +
                             static_cast<uint32_t>(reported));
    const auto count = static_cast<int32_t>(static_cast<uint32_t>(download_number) + 1u);
    // A stored count of -1 would divide by zero: the report then starts a new average.
    speed = count == 0
                ? reported
                : static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(sum) / count));
    download_number = count;
  }
  send_to_watching(
      SGetUserStats(name, speed, download_number, something, shared_files, shared_folders));
  server.db.user_update_field(name, "speed", speed);
}

void User::set_shared_files(int32_t count) {
  shared_files = count;
  server.db.user_update_field(name, "files", count);
}

void User::set_shared_folders(int32_t count) {
  shared_folders = count;
  server.db.user_update_field(name, "folders", count);
}

void User::set_status(int32_t s) {
  status = s;
  send_to_watching(SGetUserStatus(name, s));
}

// --- The user's own sets, mirrored in the indexes while registered ---

void User::add_entry(NameSet& set, NameMap<std::unordered_set<User*>>& index,
                     std::string_view key) {
  if (set.find(key) != set.end()) return;
  set.emplace(key);
  if (registered) UserIndex::link(index, key, this);
}

void User::remove_entry(NameSet& set, NameMap<std::unordered_set<User*>>& index,
                        std::string_view key) {
  auto it = set.find(key);
  if (it == set.end()) return;
  // Unlinked first: `key` may be a view of the element erased.
  if (registered) UserIndex::unlink(index, key, this);
  set.erase(it);
}

// --- Private messages ---

namespace {

// The record as the client is sent it; its timestamp wraps to 32 bits.
SMessageUser pm_message(const PM& pm) {
  const auto ts = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(pm.timestamp)));
  return SMessageUser(pm.id, ts, pm.from, pm.message);
}

}  // namespace

void User::send_pm(const PM& pm) {
  send_message(pm_message(pm));
}

void User::send_held(const PM& pm) {
  // Every held record is a write of the store, maybe of this very pass: its
  // frame waits for every durable write made so far.
  socket.send_durable_frame(pm_message(pm).frame(), server.durability().durable_writes());
}

void User::deliver_pm(const PM& pm) {
  if (replay_at_ < replay_.size())
    replay_.push_back(pm.id);  // after the replay under way, in order of arrival
  else
    send_held(pm);
}

void User::replay_acked(int32_t id) {
  if (replay_at_ == replay_.size()) return;
  const auto from = replay_.begin() + static_cast<std::ptrdiff_t>(replay_at_);
  replay_.erase(std::remove(from, replay_.end(), id), replay_.end());
}

void User::feed_replay() {
  // The frames queued here may be written at once, and writing calls this
  // again: the outer call goes on with the loop.
  if (feeding_replay_ || replay_at_ == replay_.size()) return;
  feeding_replay_ = true;
  while (replay_at_ < replay_.size() && socket.pending_output() < defines::replay_window &&
         socket.takes_output()) {
    // A record acknowledged before it was replayed (its id guessed) is gone.
    const PM* pm = server.network().pms().get_pm(replay_[replay_at_++]);
    if (pm && pm->to == name) send_held(*pm);
  }
  if (replay_at_ == replay_.size()) {
    std::vector<int32_t>().swap(replay_);
    replay_at_ = 0;
  }
  // Told of each write while the replay is under way, and only then.
  socket.set_notify_written(replay_at_ < replay_.size());
  feeding_replay_ = false;
}

// --- Privileges ---

std::string User::print_privileges() const {
  return privileges <= 0 ? std::string("None") : print_length(privileges);
}

void User::add_privileges(int32_t seconds) {
  privileges = clamp32(std::max<int64_t>(0, static_cast<int64_t>(privileges) + seconds));
  server.db.user_update_field(name, "privileges", privileges);
}

void User::update_privileges() {
  const int64_t now = zclock::now_s();
  const int64_t left = static_cast<int64_t>(privileges) - (now - privileges_updated_at);
  privileges = clamp32(std::max<int64_t>(0, left));
  privileges_updated_at = now;
  server.db.user_update_field(name, "privileges", privileges);
}

int32_t User::get_privileges() {
  update_privileges();
  return privileges;
}

// --- Interests ---

void User::add_thing_he_likes(std::string_view item) {
  add_entry(liked_things, server.network().registry().index().likers, item);
}

void User::del_thing_he_likes(std::string_view item) {
  remove_entry(liked_things, server.network().registry().index().likers, item);
}

void User::add_thing_he_hates(std::string_view item) {
  add_entry(hated_things, server.network().registry().index().haters, item);
}

void User::del_thing_he_hates(std::string_view item) {
  remove_entry(hated_things, server.network().registry().index().haters, item);
}

IntMap User::get_recommendations() {
  return recommendations(*this, server.network().registry().index());
}

IntMap User::get_similar_users() {
  return similar_users(*this, server.network().registry().index());
}

IntMap User::get_item_recommendations(std::string_view item) {
  return item_recommendations(*this, server.network().registry().index(), item);
}

std::vector<std::string> User::get_item_similar_users(std::string_view item) {
  return item_similar_users(*this, server.network().registry().index(), item);
}

// --- Watch relation ---

std::string User::list_watching() {
  std::string out;
  for (const auto& [n, u] : watching()) {
    out += u->name;
    out += ' ';
  }
  return out;
}

std::string User::list_watched_by() {
  std::string out;
  for (User* u : watched_by()) {
    out += u->name;
    out += ' ';
  }
  return out;
}

void User::send_to_watching(const Message& message) {
  std::vector<User*> to = watched_by();
  if (to.empty()) return;
  auto frame = message.frame();
  for (User* u : to) u->send_frame(frame);
}

void User::watch(std::string_view n) {
  add_entry(watch_list, server.network().registry().index().watchers_of, n);
}

void User::unwatch(std::string_view n) {
  remove_entry(watch_list, server.network().registry().index().watchers_of, n);
}

std::vector<User*> User::watched_by() {
  std::vector<User*> out;
  if (!server.find_user(name)) return out;
  UserIndex& idx = server.network().registry().index();
  const uint64_t stamp = ++idx.stamp;
  auto take = [&](const std::unordered_set<User*>& who) {
    for (User* u : who) {
      if (u->mark == stamp) continue;
      u->mark = stamp;
      out.push_back(u);
    }
  };
  if (auto w = idx.watchers_of.find(name); w != idx.watchers_of.end()) take(w->second);
  const auto& member_of = server.network().rooms().member_of();
  if (auto m = member_of.find(name); m != member_of.end()) {
    for (Room* r : m->second)
      if (auto h = idx.holders_of.find(r->name); h != idx.holders_of.end()) take(h->second);
  }
  return out;
}

NameMap<User*> User::watching() {
  NameMap<User*> out;
  for (const std::string& n : watch_list)
    if (User* u = server.get_user(n)) out.insert_or_assign(n, u);
  for (Room* r : joined_rooms())
    for (User* u : r->users()) out.insert_or_assign(u->name, u);
  return out;
}

void User::join_room(std::string_view room) {
  add_entry(rooms, server.network().registry().index().holders_of, room);
}

void User::leave_room(std::string_view room) {
  remove_entry(rooms, server.network().registry().index().holders_of, room);
}

std::vector<Room*> User::joined_rooms() {
  std::vector<Room*> out;
  for (const std::string& r : rooms)
    if (Room* room = server.network().rooms().get_room(r)) out.push_back(room);
  return out;
}

// --- End of presence ---

void User::exit() {
  if (!logged_in) return;
  update_privileges();
  leave();
  if (!name.empty()) {
    print_line("User " + std::string(defines::blue) + defines::visible(name) +
               std::string(defines::black) + " has quit.");
  }
}

void User::take_back_login() {
  if (logged_in) leave();
}

void User::leave() {
  // By name: leaving may destroy a room, and only that room.
  std::vector<std::string> names;
  for (Room* r : joined_rooms()) names.push_back(r->name);
  for (const std::string& r : names)
    if (Room* room = server.network().rooms().get_room(r)) room->leave(*this);
  logged_in = false;
  metrics::values.connections_logged_in.add(-1);
  std::vector<int32_t>().swap(replay_);  // a later login replays afresh
  replay_at_ = 0;
  socket.set_notify_written(false);
  set_status(Offline);
}

void User::replace_output(std::shared_ptr<const std::string> frame) {
  std::vector<int32_t>().swap(replay_);
  replay_at_ = 0;
  socket.set_notify_written(false);
  socket.replace_output(std::move(frame));
}

// --- The connection ---

void User::send_message(const Message& message) {
  send_frame(message.frame());
}

void User::send_frame_to_each(std::span<User* const> users,
                              const std::shared_ptr<const std::string>& frame) {
  // Two steps ahead: the marks and the queue of the eighth recipient on, and
  // the slot the frame goes to of the fourth, whose queue came in by now.
  constexpr std::size_t far = 8, near = 4;
  const std::size_t n = users.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + far < n) users[i + far]->socket.prefetch();
    if (i + near < n) users[i + near]->socket.prefetch_slot();
    users[i]->socket.send_frame(frame);
  }
}

User::Held User::note_length(uint64_t before, Held h) {
  if (socket.input().lengths_accepted() != before) last_message_at = zclock::now_ms();
  return h;
}

bool User::needs_service() {
  if (socket.input().ended() || socket.write_error()) return true;
  const uint64_t before = socket.input().lengths_accepted();
  return note_length(before, socket.held(server.max_message_size)) != Held::Nothing;
}

bool User::handle_frame() {
  bool keep = true;
  try {
    keep = proc_message(InStream{socket.frame_body(), 0});
  } catch (const std::exception& e) {
    // A failed request ends itself, not the connection or the server.
    print_line(error_line(e));
  }
  socket.pop_frame();
  return keep;
}

bool User::recv_message() {
  if (socket.write_error()) return false;
  const FrameReader& in = socket.input();
  const uint64_t before = in.lengths_accepted();
  const Held h = note_length(
      before,
      socket.read({server.sessions().scratch(), Sessions::scratch_size}, server.max_message_size));
  switch (h) {
    case Held::BadLength:
      return false;
    case Held::Frame:
      return handle_frame();
    case Held::Nothing:
      break;
  }
  if (!in.ended()) return true;
  if (const std::string cut = socket.cut_short_line(); !cut.empty()) print_err_line(cut);
  return false;
}

void User::deliver(std::string_view body) {
  // The connection may take the frame in at once, accepting its length
  // here rather than in recv_message.
  const uint64_t before = socket.input().lengths_accepted();
  socket.deliver(body, server.max_message_size);
  note_length(before, Held::Nothing);
}

// --- The dispatcher ---

bool User::proc_message(InStream body) {
  return requests::dispatch(*this, body);
}

bool User::may_join(std::string_view room) {
  const Rooms& rooms = server.network().rooms();
  auto in = rooms.member_of().find(name);
  if (in == rooms.member_of().end() || in->second.size() < defines::max_rooms_per_user) return true;
  if (const Room* r = rooms.get_room(room); r && r->find_user(name)) return true;  // a rejoin
  if (!told_room_bound_)
    print_line(defines::visible(name) + " : already in " +
               std::to_string(defines::max_rooms_per_user) + " rooms, further joins ignored");
  told_room_bound_ = true;
  return false;
}

// --- The login handshake ---

bool User::login(ULogin& request) {
  const std::string motd = server.get_motd(request.user, request.version);
  // A connection ended under one name and logging in again under another
  // drops its earlier registration first: the registry keeps one entry per
  // User, and none for a connection that has closed.
  if (registered && name != request.user) server.del_user(*this);
  name = request.user;
  password = request.password;
  client_version = request.version;
  send_message(SLogin(1, motd, ip, password));
  logged_in = true;
  metrics::values.connections_logged_in.add(1);
  server.sessions().admitted(*this);
  if (!server.db.get_user(name, password, speed, download_number, shared_files, shared_folders,
                          privileges))
    throw std::runtime_error("User " + name + " does not exist.");
  privileges_updated_at = zclock::now_s();
  if (server.network().admins().count(name) != 0) admin = true;
  if (admin) print_line(defines::visible(name) + " is an admin.");
  server.add_user(*this);
  send_message(SRoomList(server.network().rooms().room_stats()));
  set_status(Online);
  // The held messages go out as the client reads them: queued all at once,
  // a large store would end its own recipient as a slow consumer.
  std::vector<int32_t>().swap(replay_);
  replay_at_ = 0;
  for (const PM* pm : server.network().pms().get_pms_for(name)) replay_.push_back(pm->id);
  feed_replay();
  return true;
}
