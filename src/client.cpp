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

// Invariant of the user: while the registry maps its name to it, every name
// in watch_list, rooms, liked_things and hated_things has this User in the
// matching index set (Registry::add_entry, remove_entry).

namespace {

int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

User::User(Server& server, ConnectionHost& host, std::unique_ptr<Transport> transport, int key,
           int32_t ip)
    : ip(ip),
      connected_at(zclock::now_ms()),
      last_message_at(connected_at),
      socket(host, std::move(transport), key),
      server(server) {}

std::string display_name(const User& u) {
  return u.name.empty() ? ip_text(static_cast<uint32_t>(u.ip)) : u.name;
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

// --- Private messages ---

void User::send_pm(const PM& pm) {
  send_message(pm_message(pm));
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
  server.network().registry().add_entry(*this, liked_things, server.network().registry().index().likers, item);
}

void User::del_thing_he_likes(std::string_view item) {
  server.network().registry().remove_entry(*this, liked_things, server.network().registry().index().likers, item);
}

void User::add_thing_he_hates(std::string_view item) {
  server.network().registry().add_entry(*this, hated_things, server.network().registry().index().haters, item);
}

void User::del_thing_he_hates(std::string_view item) {
  server.network().registry().remove_entry(*this, hated_things, server.network().registry().index().haters, item);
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
  for (User* u : to) u->socket.send_frame(frame);
}

void User::watch(std::string_view n) {
  server.network().registry().add_entry(*this, watch_list, server.network().registry().index().watchers_of, n);
}

void User::unwatch(std::string_view n) {
  server.network().registry().remove_entry(*this, watch_list, server.network().registry().index().watchers_of, n);
}

std::vector<User*> User::watched_by() {
  std::vector<User*> out;
  if (!server.find_user(name)) return out;
  const UserIndex& idx = server.network().registry().index();
  // Each set names a watcher once; one in two of them (its watch list and
  // a room, or two rooms) is kept once by sorting what was gathered, which
  // reads none of the watchers themselves.
  std::size_t sets = 0;
  auto take = [&](const std::unordered_set<User*>& who) {
    out.insert(out.end(), who.begin(), who.end());
    ++sets;
  };
  if (auto w = idx.watchers_of.find(name); w != idx.watchers_of.end()) take(w->second);
  const auto& member_of = server.network().rooms().member_of();
  if (auto m = member_of.find(name); m != member_of.end()) {
    for (Room* r : m->second)
      if (auto h = idx.holders_of.find(r->name); h != idx.holders_of.end()) take(h->second);
  }
  if (sets > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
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
  server.network().registry().add_entry(*this, rooms, server.network().registry().index().holders_of, room);
}

void User::leave_room(std::string_view room) {
  server.network().registry().remove_entry(*this, rooms, server.network().registry().index().holders_of, room);
}

std::vector<Room*> User::joined_rooms() {
  std::vector<Room*> out;
  for (const std::string& r : rooms)
    if (Room* room = server.network().rooms().get_room(r)) out.push_back(room);
  return out;
}

// --- End of presence ---

namespace {

// Leaves the rooms, offline for the watchers: the end of a presence.
void leave(User& u) {
  // By name: leaving may destroy a room, and only that room.
  std::vector<std::string> names;
  for (Room* r : u.joined_rooms()) names.push_back(r->name);
  Rooms& rooms = u.server.network().rooms();
  for (const std::string& r : names)
    if (Room* room = rooms.get_room(r)) room->leave(u);
  u.logged_in = false;
  metrics::values.connections_logged_in.add(-1);
  u.server.network().pms().replays().end(u);  // a later login replays afresh
  u.set_status(Offline);
}

using Held = FrameReader::Held;

// Sets last_message_at when the reader has accepted a frame length since
// `before` (a count of lengths_accepted()); passes `h` on.
Held note_length(User& u, uint64_t before, Held h) {
  if (u.socket.input().lengths_accepted() != before) u.last_message_at = zclock::now_ms();
  return h;
}

// Hands the whole current frame to proc_message, then drops it; its result.
bool handle_frame(User& u) {
  bool keep = true;
  try {
    keep = u.proc_message(InStream{u.socket.frame_body(), 0});
  } catch (const std::exception& e) {
    // A failed request ends itself, not the connection or the server.
    print_line(error_line(e));
  }
  u.socket.pop_frame();
  return keep;
}

}  // namespace

void User::exit() {
  if (!logged_in) return;
  update_privileges();
  leave(*this);
  if (!name.empty()) {
    print_line("User " + std::string(defines::blue) + defines::visible(name) +
               std::string(defines::black) + " has quit.");
  }
}

void take_back_login(User& u) {
  if (u.logged_in) leave(u);
}

void replace_output(User& u, std::shared_ptr<const std::string> frame) {
  u.server.network().pms().replays().end(u);
  u.socket.replace_output(std::move(frame));
}

// --- The connection ---

void User::send_message(const Message& message) {
  socket.send_frame(message.frame());
}

void send_frame_to_each(std::span<User* const> users,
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

bool needs_service(User& u) {
  Connection& c = u.socket;
  if (c.input().ended() || c.write_error()) return true;
  const uint64_t before = c.input().lengths_accepted();
  return note_length(u, before, c.held(u.server.max_message_size)) != Held::Nothing;
}

bool User::recv_message() {
  if (socket.write_error()) return false;
  const FrameReader& in = socket.input();
  const uint64_t before = in.lengths_accepted();
  const Held h = note_length(
      *this, before,
      socket.read({server.sessions().scratch(), Sessions::scratch_size}, server.max_message_size));
  switch (h) {
    case Held::BadLength:
      return false;
    case Held::Frame:
      return handle_frame(*this);
    case Held::Nothing:
      break;
  }
  if (!in.ended()) return true;
  if (const std::string cut = socket.cut_short_line(); !cut.empty()) print_err_line(cut);
  return false;
}

void deliver(User& u, std::string_view body) {
  // The connection may take the frame in at once, accepting its length
  // here rather than in recv_message.
  const uint64_t before = u.socket.input().lengths_accepted();
  u.socket.deliver(body, u.server.max_message_size);
  note_length(u, before, Held::Nothing);
}

// --- The dispatcher ---

bool User::proc_message(InStream body) {
  return requests::dispatch(*this, body);
}

// --- The login handshake ---

bool User::login(ULogin& request) {
  const std::string motd = server.get_motd(request.user, request.version);
  // A connection ended under one name and logging in again under another
  // drops its earlier registration first: the registry keeps one entry per
  // User, and none for a connection that has closed.
  if (name != request.user && server.network().registry().holds(*this)) server.del_user(*this);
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
  server.network().pms().replays().begin(*this);
  return true;
}
