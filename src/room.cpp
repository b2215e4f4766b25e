#include "room.h"

#include <algorithm>

#include "client.h"
#include "defines.h"
#include "fanout.h"
#include "metrics.h"
#include "registry.h"

// Invariants of Rooms and the Rooms of each Room:
// - a room is in room_list_ from its first join until its last member leaves;
//   a listed room without members exists only while the join that created it
//   found its user unregistered, and goes at the next leave on it;
// - `name` is a member of room r exactly when r is in member_of_[name]; a
//   name without rooms has no entry there;
// - every member name is registered: only registered users join, and a user
//   leaves every room before its registration can go (exit comes first);
// - members maps each member name to the User registered under it: a User
//   joins under its own name while registered, and leaves every room (exit)
//   before a relogin, a kill or a close can take the name from it;
// - while recipients_known_, audience_ holds users(): join and leave, the
//   only places that change members, clear it;
// - a room's rooms_ is the Rooms that lists it.

// --- Rooms ---

Rooms::Rooms(const Registry& registry, FanOut& own_sockets)
    : registry_(registry), own_sockets_(own_sockets) {}

void Rooms::clear() {
  member_of_.clear();
  room_list_.clear();
  told_bound_.clear();
}

bool Rooms::may_join(const User& user, std::string_view room) {
  auto in = member_of_.find(user.name);
  if (in == member_of_.end() || in->second.size() < defines::max_rooms_per_user) return true;
  if (const Room* r = get_room(room); r && r->find_user(user.name)) return true;  // a rejoin
  if (told_bound_.insert(&user).second)
    print_line(defines::visible(user.name) + " : already in " +
               std::to_string(defines::max_rooms_per_user) + " rooms, further joins ignored");
  return false;
}

std::vector<std::string> Rooms::room_names() const {
  std::vector<std::string> out;
  out.reserve(room_list_.size());
  for (const auto& [n, r] : room_list_) out.push_back(n);
  return out;
}

std::vector<Room*> Rooms::rooms() const {
  std::vector<Room*> out;
  out.reserve(room_list_.size());
  for (const auto& [n, r] : room_list_) out.push_back(r.get());
  return out;
}

Room* Rooms::get_room(std::string_view name) const {
  auto it = room_list_.find(name);
  return it == room_list_.end() ? nullptr : it->second.get();
}

IntMap Rooms::room_stats() const {
  IntMap out;
  out.reserve(room_list_.size());
  for (const auto& [n, r] : room_list_) out.emplace(n, r->nb_users());
  return out;
}

void Rooms::join_room(std::string_view name, User& user) {
  auto it = room_list_.find(name);
  if (it == room_list_.end())
    it = room_list_.emplace(std::string(name), std::make_unique<Room>(name, user.server, *this))
             .first;
  it->second->join(user);
}

// --- One room ---

Room::Room(std::string_view name, Server& server, Rooms& rooms)
    : server(server), name(name), rooms_(rooms) {}

void Room::send_to_all(const Message& message) {
  const auto frame = message.frame();
  // Queuing a frame never changes a room's members, so the list stays as it
  // is while the frame goes to each.
  if (!recipients_known_) {
    audience_.assign(users(), rooms_.own_sockets_);
    recipients_known_ = true;
  }
  audience_.send(frame);
}

void Room::say(std::string_view user, std::string_view text) {
  if (!find_user(user)) return;
  metrics::values.room_lines.inc();
  send_to_all(SSayChatroom(name, user, text));
}

NameMap<User*> Room::get_users() {
  NameMap<User*> out;
  for (User* u : users()) out.emplace(u->name, u);
  return out;
}

std::vector<std::string> Room::user_names() const {
  std::vector<std::string> out;
  out.reserve(members.size());
  for (const auto& [n, u] : members) out.push_back(n);
  return out;
}

std::vector<User*> Room::users() {
  std::vector<User*> out;
  out.reserve(members.size());
  for (const auto& [n, u] : members) out.push_back(u);
  return out;
}

template <class F>
IntMap Room::stat(F value) {
  IntMap out;
  out.reserve(members.size());
  for (User* u : users()) out.emplace(u->name, value(*u));
  return out;
}

IntMap Room::statuses() {
  return stat([](const User& u) { return u.status; });
}
IntMap Room::speeds() {
  return stat([](const User& u) { return u.speed; });
}
IntMap Room::download_numbers() {
  return stat([](const User& u) { return u.download_number; });
}
IntMap Room::somethings() {
  return stat([](const User& u) { return u.something; });
}
IntMap Room::shared_files() {
  return stat([](const User& u) { return u.shared_files; });
}
IntMap Room::shared_folders() {
  return stat([](const User& u) { return u.shared_folders; });
}
IntMap Room::slots_full() {
  return stat([](const User& u) { return u.slots_full; });
}

bool Room::find_user(const User& user) const {
  return find_user(user.name);
}

void Room::join(User& user) {
  if (!rooms_.registry_.holds(user)) return;
  const auto [m, joined] = members.try_emplace(user.name, &user);
  if (joined) rooms_.member_of_[user.name].push_back(this);
  m->second = &user;
  recipients_known_ = false;

  // The member table lists the registered members, so that every name it
  // carries has its seven values (every member is registered in any case).
  std::vector<std::string> names;
  for (User* u : users()) names.push_back(u->name);
  user.send_message(SJoinRoom(name, names, statuses(), speeds(), download_numbers(), somethings(),
                              shared_files(), shared_folders(), slots_full()));
  user.send_message(SRoomTicker(name, ticker_texts));
  user.join_room(name);
  send_to_all(SUserJoinedRoom(name, user.name, user.status, user.speed, user.download_number,
                              user.something, user.shared_files, user.shared_folders,
                              user.slots_full));
  if (members.size() == 1 && rooms_.listed_) rooms_.listed_();
}

void Room::leave(User& user) {
  auto m = members.find(user.name);
  if (m != members.end()) {
    members.erase(m);
    recipients_known_ = false;
    auto mo = rooms_.member_of_.find(user.name);
    if (mo != rooms_.member_of_.end()) {
      auto& v = mo->second;
      v.erase(std::remove(v.begin(), v.end(), this), v.end());
      if (v.empty()) rooms_.member_of_.erase(mo);
    }
    send_to_all(SUserLeftRoom(user.name, name));
    del_ticker(user.name);
  }
  if (members.empty()) {
    std::string key = name;  // erasing destroys this room, name included
    rooms_.room_list_.erase(key);
  }
}

void Room::add_ticker(std::string_view user, std::string_view text) {
  if (text.empty()) {
    del_ticker(user);
    return;
  }
  ticker_texts.insert_or_assign(std::string(user), std::string(text));
  send_to_all(SRoomTickerAdd(name, user, text));
}

void Room::del_ticker(std::string_view user) {
  auto it = ticker_texts.find(std::string(user));
  if (it == ticker_texts.end()) return;
  ticker_texts.erase(it);
  send_to_all(SRoomTickerRemove(name, user));
}
