#include "network.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client.h"
#include "defines.h"
#include "messages.h"
#include "metrics.h"

// Invariant: current_ is null or a network that exists (a network's end
// clears it).

Network* Network::current_ = nullptr;

Network::Network(Sdb& db, TimerHeap& timers)
    : db_(db), room_list_(timers, [this] {
        auto frame = SRoomList(rooms_.room_stats()).frame();
        broadcast(frame);
        return static_cast<int64_t>(frame->size()) * registry_.size();
      }) {
  rooms_.on_listed([this] { room_list_.changed(); });
}

Network::~Network() {
  if (current_ == this) current_ = nullptr;
}

Network& Network::current() {
  if (!current_) throw std::logic_error("No server is running in this process");
  return *current_;
}

void Network::remove_target(FanOut& t) {
  targets_.erase(std::remove(targets_.begin(), targets_.end(), &t), targets_.end());
}

void Network::broadcast(const std::shared_ptr<const std::string>& frame) {
  own_sockets_.broadcast(frame);
  for (FanOut* t : targets_) t->broadcast(frame);
}

// --- The current network's rooms ---

int32_t Room::nb_rooms() {
  return Network::current().rooms().nb_rooms();
}
std::vector<std::string> Room::room_names() {
  return Network::current().rooms().room_names();
}
std::vector<Room*> Room::rooms() {
  return Network::current().rooms().rooms();
}
bool Room::find_room(std::string_view name) {
  return Network::current().rooms().find_room(name);
}
Room* Room::get_room(std::string_view name) {
  return Network::current().rooms().get_room(name);
}
IntMap Room::room_stats() {
  return Network::current().rooms().room_stats();
}
void Room::join_room(std::string_view name, User& user) {
  Network::current().rooms().join_room(name, user);
}

// --- The current network's held messages ---

PM::PM(std::string_view message, std::string_view from, std::string_view to)
    : PM(Network::current().pms().make(message, from, to)) {}

int32_t PM::new_id() {
  return Network::current().pms().new_id();
}
void PM::add_pm(const PM& pm) {
  Network::current().pms().add_pm(pm);
}
void PM::del_pm(int32_t id) {
  Network::current().pms().del_pm(id);
}
bool PM::find_pm(int32_t id) {
  return Network::current().pms().find_pm(id);
}
const PM* PM::get_pm(int32_t id) {
  return Network::current().pms().get_pm(id);
}
int32_t PM::nb_messages(std::string_view to) {
  return Network::current().pms().nb_messages(to);
}
std::vector<const PM*> PM::get_pms_for(std::string_view to) {
  return Network::current().pms().get_pms_for(to);
}
void PM::load(Sdb& db) {
  Network::current().pms().load(db);
}

// --- The operations of User that read or change the network's state ---

// Each reaches the current network (Network::current): the user's own,
// since its server made the network current when it began the pass under
// way (or, before its first pass, when it was made), and servers of one
// process run one at a time.

namespace {

int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

Registry& registry() {
  return Network::current().registry();
}

}  // namespace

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
  Network::current().db().user_update_field(name, "speed", speed);
}

void User::set_shared_files(int32_t count) {
  shared_files = count;
  Network::current().db().user_update_field(name, "files", count);
}

void User::set_shared_folders(int32_t count) {
  shared_folders = count;
  Network::current().db().user_update_field(name, "folders", count);
}

void User::set_status(int32_t s) {
  status = s;
  send_to_watching(SGetUserStatus(name, s));
}

// --- Privileges ---

void User::add_privileges(int32_t seconds) {
  privileges = clamp32(std::max<int64_t>(0, static_cast<int64_t>(privileges) + seconds));
  Network::current().db().user_update_field(name, "privileges", privileges);
}

void User::update_privileges() {
  const int64_t now = zclock::now_s();
  const int64_t left = static_cast<int64_t>(privileges) - (now - privileges_updated_at);
  privileges = clamp32(std::max<int64_t>(0, left));
  privileges_updated_at = now;
  Network::current().db().user_update_field(name, "privileges", privileges);
}

int32_t User::get_privileges() {
  update_privileges();
  return privileges;
}

// --- Interests ---

void User::add_thing_he_likes(std::string_view item) {
  registry().add_entry(*this, liked_things, registry().index().likers, item);
}

void User::del_thing_he_likes(std::string_view item) {
  registry().remove_entry(*this, liked_things, registry().index().likers, item);
}

void User::add_thing_he_hates(std::string_view item) {
  registry().add_entry(*this, hated_things, registry().index().haters, item);
}

void User::del_thing_he_hates(std::string_view item) {
  registry().remove_entry(*this, hated_things, registry().index().haters, item);
}

IntMap User::get_recommendations() {
  return recommendations(*this, registry().index());
}

IntMap User::get_similar_users() {
  return similar_users(*this, registry().index());
}

IntMap User::get_item_recommendations(std::string_view item) {
  return item_recommendations(*this, registry().index(), item);
}

std::vector<std::string> User::get_item_similar_users(std::string_view item) {
  return item_similar_users(*this, registry().index(), item);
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
  registry().add_entry(*this, watch_list, registry().index().watchers_of, n);
}

void User::unwatch(std::string_view n) {
  registry().remove_entry(*this, watch_list, registry().index().watchers_of, n);
}

std::vector<User*> User::watched_by() {
  std::vector<User*> out;
  Network& net = Network::current();
  if (!net.registry().find(name)) return out;
  const UserIndex& idx = net.registry().index();
  // Each set names a watcher once; one in two of them (its watch list and
  // a room, or two rooms) is kept once by sorting what was gathered, which
  // reads none of the watchers themselves.
  std::size_t sets = 0;
  auto take = [&](const std::unordered_set<User*>& who) {
    out.insert(out.end(), who.begin(), who.end());
    ++sets;
  };
  if (auto w = idx.watchers_of.find(name); w != idx.watchers_of.end()) take(w->second);
  const auto& member_of = net.rooms().member_of();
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
    if (User* u = registry().get(n)) out.insert_or_assign(n, u);
  for (Room* r : joined_rooms())
    for (User* u : r->users()) out.insert_or_assign(u->name, u);
  return out;
}

void User::join_room(std::string_view room) {
  registry().add_entry(*this, rooms, registry().index().holders_of, room);
}

void User::leave_room(std::string_view room) {
  registry().remove_entry(*this, rooms, registry().index().holders_of, room);
}

// --- Rooms ---

std::vector<Room*> User::joined_rooms() {
  std::vector<Room*> out;
  for (const std::string& r : rooms)
    if (Room* room = Network::current().rooms().get_room(r)) out.push_back(room);
  return out;
}

// --- End of presence ---

namespace {

// Leaves the rooms, offline for the watchers: the end of a presence.
void leave(User& u) {
  // By name: leaving may destroy a room, and only that room.
  std::vector<std::string> names;
  for (Room* r : u.joined_rooms()) names.push_back(r->name);
  Rooms& rooms = Network::current().rooms();
  for (const std::string& r : names)
    if (Room* room = rooms.get_room(r)) room->leave(u);
  u.logged_in = false;
  metrics::values.connections_logged_in.add(-1);
  Network::current().pms().replays().end(u);  // a later login replays afresh
  u.set_status(Offline);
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
  Network::current().pms().replays().end(u);
  u.socket.replace_output(std::move(frame));
}

RoomListThrottle::RoomListThrottle(TimerHeap& timers, std::function<int64_t()> broadcast)
    : timers_(timers), broadcast_(std::move(broadcast)) {}

void RoomListThrottle::changed() {
  if (pending_) return;  // the broadcast due will carry this change too
  if (zclock::mono_ms() - sent_at_ >= interval_) {
    send();
  } else {
    pending_ = true;
    timers_.arm(timer_, sent_at_ + interval_);
  }
}

void RoomListThrottle::send() {
  const int64_t total = broadcast_();
  interval_ = std::max(defines::room_list_min_interval_ms, total * 1000 / defines::room_list_rate);
  sent_at_ = zclock::mono_ms();
  pending_ = false;
  timers_.cancel(timer_);
}
