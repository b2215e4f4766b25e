#include "registry.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "client.h"

// Invariants of Registry:
// - index_ holds a User's entries exactly while users_by_name_ maps its
//   name to that User (holds);
// - while everyone_known_, everyone_ is users(): add and del, the only
//   places that change users_by_name_, clear it.

namespace {

int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

// --- UserIndex ---

void UserIndex::link(NameMap<std::unordered_set<User*>>& m, std::string_view key, User* u) {
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), std::unordered_set<User*>{}).first;
  it->second.insert(u);
}

void UserIndex::unlink(NameMap<std::unordered_set<User*>>& m, std::string_view key, User* u) {
  auto it = m.find(key);
  if (it == m.end()) return;
  it->second.erase(u);
  if (it->second.empty()) m.erase(it);
}

void UserIndex::add(User& u) {
  for (const std::string& n : u.watch_list) link(watchers_of, n, &u);
  for (const std::string& r : u.rooms) link(holders_of, r, &u);
  for (const std::string& t : u.liked_things) link(likers, t, &u);
  for (const std::string& t : u.hated_things) link(haters, t, &u);
}

void UserIndex::remove(User& u) {
  for (const std::string& n : u.watch_list) unlink(watchers_of, n, &u);
  for (const std::string& r : u.rooms) unlink(holders_of, r, &u);
  for (const std::string& t : u.liked_things) unlink(likers, t, &u);
  for (const std::string& t : u.hated_things) unlink(haters, t, &u);
}

// --- Registry ---

User* Registry::get(std::string_view name) const {
  auto it = users_by_name_.find(name);
  return it == users_by_name_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  out.reserve(users_by_name_.size());
  for (const auto& [n, u] : users_by_name_) out.push_back(n);
  return out;
}

std::vector<User*> Registry::users() const {
  std::vector<User*> out;
  out.reserve(users_by_name_.size());
  for (const auto& [n, u] : users_by_name_) out.push_back(u);
  return out;
}

void Registry::add(User& user) {
  auto [it, inserted] = users_by_name_.try_emplace(user.name, &user);
  everyone_known_ = false;
  if (!inserted && it->second != &user) {
    // One put out of the registry by this one is no longer registered: its
    // transport tells whoever keeps a list of them (a front end's
    // broadcasts reach exactly the users registered).
    User* old = it->second;
    old->socket.transport().unregistered(old->socket);
    index_.remove(*old);
    it->second = &user;
    index_.add(user);
  } else if (inserted) {
    index_.add(user);
  }
  user.socket.transport().registered(user.socket);
}

void Registry::del(User& user) {
  auto it = users_by_name_.find(user.name);
  if (it == users_by_name_.end() || it->second != &user) return;
  users_by_name_.erase(it);
  everyone_known_ = false;
  index_.remove(user);
  user.socket.transport().unregistered(user.socket);
}

bool Registry::holds(const User& user) const {
  auto it = users_by_name_.find(user.name);
  return it != users_by_name_.end() && it->second == &user;
}

void Registry::add_entry(User& user, NameSet& set, NameMap<std::unordered_set<User*>>& index,
                         std::string_view key) {
  if (set.find(key) != set.end()) return;
  set.emplace(key);
  if (holds(user)) UserIndex::link(index, key, &user);
}

void Registry::remove_entry(User& user, NameSet& set, NameMap<std::unordered_set<User*>>& index,
                            std::string_view key) {
  auto it = set.find(key);
  if (it == set.end()) return;
  // Unlinked first: `key` may be a view of the element erased.
  if (holds(user)) UserIndex::unlink(index, key, &user);
  set.erase(it);
}

void Registry::send_frame_to_all(const std::shared_ptr<const std::string>& frame) {
  // Queuing a frame never changes the registry, so the list stays as it is
  // while the frame goes to each.
  if (!everyone_known_) {
    everyone_.clear();
    for (const auto& [name, u] : users_by_name_)
      if (!u->socket.transport().fan_out()) everyone_.push_back(u);
    everyone_known_ = true;
  }
  send_frame_to_each(everyone_, frame);
}

// --- The server's own sockets ---

void OwnSockets::broadcast(const std::shared_ptr<const std::string>& frame) {
  registry_.send_frame_to_all(frame);
}

void OwnSockets::send_to(std::span<User* const> users, std::span<const uint64_t> keys,
                         const std::shared_ptr<const std::string>& frame) {
  (void)keys;  // each is queued to by itself
  send_frame_to_each(users, frame);
}

void Registry::clear() {
  users_by_name_.clear();
  index_ = UserIndex{};
  everyone_.clear();
  everyone_known_ = false;
}

// --- What the indexes give ---

IntMap global_recommendations(const UserIndex& index) {
  IntMap out;
  out.reserve(index.likers.size());
  for (const auto& [item, who] : index.likers)
    if (!who.empty()) out.emplace(item, static_cast<int32_t>(who.size()));
  return out;
}

namespace {

// The agreement weight of every other registered user that shares an item
// with `a`, as the definition computes it: a's liked items, then a's hated
// items, each in a's own set order; per item +1 for the same opinion, then -1
// for the opposite one unless the weight is 0. Only the users found through
// a's items can move away from 0, so only they are visited.
std::unordered_map<User*, int64_t> agreement(const User& a, const UserIndex& idx) {
  std::unordered_map<User*, int64_t> w;
  auto pass = [&](const NameSet& mine, const NameMap<std::unordered_set<User*>>& same,
                  const NameMap<std::unordered_set<User*>>& opposite) {
    for (const std::string& t : mine) {
      auto s = same.find(t);
      auto o = opposite.find(t);
      const std::unordered_set<User*>* opp = o == opposite.end() ? nullptr : &o->second;
      if (s != same.end()) {
        for (User* u : s->second) {
          if (u == &a) continue;
          int64_t& v = w[u];
          ++v;
          if (opp && opp->count(u) && v > 0) --v;
        }
      }
      if (opp) {
        const std::unordered_set<User*>* sm = s == same.end() ? nullptr : &s->second;
        for (User* u : *opp) {
          if (u == &a || (sm && sm->count(u))) continue;  // already done above
          auto e = w.find(u);
          if (e != w.end() && e->second > 0) --e->second;
        }
      }
    }
  };
  pass(a.liked_things, idx.likers, idx.haters);
  pass(a.hated_things, idx.haters, idx.likers);
  return w;
}

}  // namespace

IntMap recommendations(const User& user, const UserIndex& index) {
  std::unordered_map<std::string, int64_t> sums;
  for (const auto& [u, w] : agreement(user, index)) {
    if (w <= 0) continue;
    for (const std::string& t : u->liked_things) sums[t] += w;
  }
  IntMap out;
  out.reserve(sums.size());
  for (auto& [t, v] : sums) out.emplace(t, clamp32(v));
  return out;
}

IntMap similar_users(const User& user, const UserIndex& index) {
  IntMap out;
  for (const auto& [u, w] : agreement(user, index))
    if (w > 0) out.emplace(u->name, clamp32(w));
  return out;
}

IntMap item_recommendations(const User& user, const UserIndex& index, std::string_view item) {
  IntMap out;
  auto l = index.likers.find(item);
  if (l == index.likers.end()) return out;
  for (User* u : l->second) {
    if (u == &user || u->hates(item)) continue;
    for (const std::string& t : u->liked_things) ++out[t];
  }
  return out;
}

std::vector<std::string> item_similar_users(const User& user, const UserIndex& index,
                                            std::string_view item) {
  std::vector<std::string> out;
  auto l = index.likers.find(item);
  if (l == index.likers.end()) return out;
  for (User* u : l->second)
    if (u != &user) out.push_back(u->name);
  return out;
}
