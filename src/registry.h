// The registry of logged-in users (name -> User, references only), the
// indexes over them kept true as things happen, the list every broadcast
// goes to, and what is computed from the indexes: the global and personal
// recommendations and the users of similar taste.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "basics.h"
#include "fanout.h"
#include "messages.h"

class User;

// Indexes over the registry's population (the User objects that the registry
// maps to, ended ones included), kept true by Registry::add, Registry::del
// and the entries a registered user adds and removes (Registry::add_entry,
// remove_entry). Room membership by name is Rooms::member_of
// (module room).
struct UserIndex {
  // Watched name -> registered users whose watch list holds that name.
  NameMap<std::unordered_set<User*>> watchers_of;
  // Room name -> registered users whose rooms set names that room.
  NameMap<std::unordered_set<User*>> holders_of;
  // Item -> registered users who like it / hate it. The size of a likers set
  // is the item's count in the global recommendations.
  NameMap<std::unordered_set<User*>> likers;
  NameMap<std::unordered_set<User*>> haters;
  // Enters (removes) every entry of `u`: its watch list, rooms and items.
  void add(User& u);
  void remove(User& u);
  static void link(NameMap<std::unordered_set<User*>>& m, std::string_view key, User* u);
  static void unlink(NameMap<std::unordered_set<User*>>& m, std::string_view key, User* u);
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Name -> the User registered under it. A User is registered under one
  // name at most: its own `name`.
  const NameMap<User*>& by_name() const { return users_by_name_; }
  UserIndex& index() { return index_; }
  const UserIndex& index() const { return index_; }

  int32_t size() const { return static_cast<int32_t>(users_by_name_.size()); }
  bool find(std::string_view name) const {
    return users_by_name_.find(name) != users_by_name_.end();
  }
  // The User registered under `name`, or null.
  User* get(std::string_view name) const;
  // The names and the Users, in the map's order.
  std::vector<std::string> names() const;
  std::vector<User*> users() const;
  // Registers `user` under its name, replacing (and taking out of the
  // indexes) any other User registered under it; the transports of both are
  // told (Transport::registered, unregistered).
  void add(User& user);
  // Removes the registration of `user` when the name is registered to this
  // very User, and tells its transport.
  void del(User& user);
  // Whether `user` is registered: its name maps to this very User.
  bool holds(const User& user) const;
  // Adds `key` to `set`, one of `user`'s own sets (nothing when present),
  // and, while `user` is registered, `user` under `key` in `index`, the
  // index that mirrors that set.
  void add_entry(User& user, NameSet& set, NameMap<std::unordered_set<User*>>& index,
                 std::string_view key);
  // Removes `key` from the set and the index; nothing when absent.
  void remove_entry(User& user, NameSet& set, NameMap<std::unordered_set<User*>>& index,
                    std::string_view key);
  // One frame, encoded once, to every registered user whose connection is
  // the server's own; those of front ends are reached through them
  // (Network::broadcast).
  void send_frame_to_all(const std::shared_ptr<const std::string>& frame);
  // Forgets every registration and index entry (the Users stay).
  void clear();

 private:
  NameMap<User*> users_by_name_;
  UserIndex index_;
  std::vector<User*> everyone_;  // users(), kept from one broadcast to the next
  bool everyone_known_ = false;  // everyone_ is up to date
};

// The fan-out target of the server's own sockets: the registered users
// whose connections have no target of their own, each queued to by itself.
class OwnSockets final : public FanOut {
 public:
  // `registry` outlives the target.
  explicit OwnSockets(Registry& registry) : registry_(registry) {}
  // Registry::send_frame_to_all.
  void broadcast(const std::shared_ptr<const std::string>& frame) override;
  // Unused: every user is reached by itself.
  uint64_t key_of(const User& u) const override {
    (void)u;
    return 0;
  }
  // send_frame_to_each (module client).
  void send_to(std::span<User* const> users, std::span<const uint64_t> keys,
               const std::shared_ptr<const std::string>& frame) override;

 private:
  Registry& registry_;
};

// --- What the indexes give ---

// Every item some registered user likes, with the number of such users.
IntMap global_recommendations(const UserIndex& index);
// Items liked by users whose tastes agree with `user`'s, each with the summed
// agreement weight; the weight of each other user is computed in `user`'s own
// set order.
IntMap recommendations(const User& user, const UserIndex& index);
// Other users with an agreement weight above 0, with that weight.
IntMap similar_users(const User& user, const UserIndex& index);
// For each other user who likes `item` and does not hate it, +1 to every
// item it likes.
IntMap item_recommendations(const User& user, const UserIndex& index, std::string_view item);
// The other users who like `item`.
std::vector<std::string> item_similar_users(const User& user, const UserIndex& index,
                                            std::string_view item);
