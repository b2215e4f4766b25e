// Public chat rooms: Rooms, the rooms of one network with membership by
// name, and Room, one room's chat lines, member statistics and tickers. A
// room's lines reach its members through the network's fan-out targets
// (module fanout). The class-wide operations of Room reach the rooms of the
// current network, for callers that have no network at hand: they are
// defined in network.cpp, with the current network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "basics.h"
#include "fanout.h"
#include "messages.h"

class Registry;
class Rooms;
class Server;
class User;

class Room {
 public:
  // A room named `name` of `server`, one of `rooms`, not yet listed:
  // Rooms::join_room lists it.
  Room(std::string_view name, Server& server, Rooms& rooms);
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  Server& server;
  std::string name;
  // Member name -> its User, so that a line to the room reaches the members
  // without a look-up by name. The User is the one the registry holds under
  // that name for as long as the name is a member. Changed only by join and
  // leave.
  NameMap<User*> members;
  StringMap ticker_texts;  // user name -> ticker, members or not

  // --- The rooms of the current network (Rooms) ---
  // The operations of the same names of the current network's rooms; they
  // throw std::logic_error without a current network (module network).
  static int32_t nb_rooms();
  static std::vector<std::string> room_names();
  static std::vector<Room*> rooms();
  static bool find_room(std::string_view name);
  static Room* get_room(std::string_view name);
  static IntMap room_stats();
  static void join_room(std::string_view name, User& user);

  // --- One room ---
  // The message's frame, encoded once, to every member.
  void send_to_all(const Message& message);
  // A chat line from a member to every member; nothing from a non-member.
  void say(std::string_view user, std::string_view text);
  // The number of member names.
  int32_t nb_users() const { return static_cast<int32_t>(members.size()); }
  // users() keyed by their names.
  NameMap<User*> get_users();
  // The member names.
  std::vector<std::string> user_names() const;
  // The User of every member, in the members' order.
  std::vector<User*> users();
  // The statistics family: the name of every User of users() with one of its
  // values, read now; the seven columns of a joiner's member table.
  IntMap statuses();
  IntMap speeds();
  IntMap download_numbers();
  IntMap somethings();
  IntMap shared_files();
  IntMap shared_folders();
  IntMap slots_full();
  // Whether the name (the user's name) is a member.
  bool find_user(const User& user) const;
  bool find_user(std::string_view name) const { return members.find(name) != members.end(); }
  // A registered user joins: SJoinRoom and SRoomTicker to it, the name to its
  // rooms set, SUserJoinedRoom to every member, and the rooms' owner is told
  // when it is the first member (Rooms::on_listed: the room list goes to
  // everybody, throttled). A repeated join repeats the messages.
  void join(User& user);
  // A member leaves: SUserLeftRoom to the others, then its ticker goes. A room
  // left without members is destroyed: `this` is gone when leave returns.
  void leave(User& user);
  // The tickers: user name -> text, members or not.
  int32_t nb_tickers() const { return static_cast<int32_t>(ticker_texts.size()); }
  const StringMap& tickers() const { return ticker_texts; }
  // Sets a ticker and tells the members (even when unchanged); an empty text
  // is del_ticker.
  void add_ticker(std::string_view user, std::string_view text);
  // Removes the user's ticker and tells the members; nothing without one.
  void del_ticker(std::string_view user);

 private:
  Rooms& rooms_;  // the registry that lists this room
  // One entry per User of users(): its name and value(user).
  template <class F>
  IntMap stat(F value);

  // users(), by the target that reaches each, kept from one line to the next
  // while the members stay the same: walking the members' table node by node
  // costs a cache miss per member.
  Audience audience_;
  bool recipients_known_ = false;
};

// The rooms of one network, by name, and which rooms each member name is in.
class Rooms {
 public:
  // No rooms; only users `registry` holds join, and the lines reach the
  // users whose connections have no target of their own through
  // `own_sockets`. Both outlive the rooms.
  Rooms(const Registry& registry, FanOut& own_sockets);
  Rooms(const Rooms&) = delete;
  Rooms& operator=(const Rooms&) = delete;

  // Every room by name; owns them. A room is listed from its creation until
  // its last member leaves.
  const NameMap<std::unique_ptr<Room>>& room_list() const { return room_list_; }
  // Member name -> the rooms where it is a member. Changes in join and leave
  // only; kept for the watch relation.
  const NameMap<std::vector<Room*>>& member_of() const { return member_of_; }

  int32_t nb_rooms() const { return static_cast<int32_t>(room_list_.size()); }
  // The keys (the rooms) of room_list, in its order.
  std::vector<std::string> room_names() const;
  std::vector<Room*> rooms() const;
  bool find_room(std::string_view name) const { return room_list_.find(name) != room_list_.end(); }
  // The room of that name, or null.
  Room* get_room(std::string_view name) const;
  // Room name -> number of members, for every room.
  IntMap room_stats() const;
  // Creates the room when missing (a room of user.server), then join(user).
  void join_room(std::string_view name, User& user);
  // Whether a join of `room` by `user` stays within
  // defines::max_rooms_per_user (a rejoin always does); prints one line the
  // first time on `user`'s connection that it does not.
  bool may_join(const User& user, std::string_view room);
  // `user`'s connection is closing: what is kept of it goes. REQUIRES:
  // called before the User goes.
  void forget(const User& user) { told_bound_.erase(&user); }
  // Drops every room without telling anyone (a server that ends).
  void clear();
  // `f` is called each time a room gets its first member.
  void on_listed(std::function<void()> f) { listed_ = std::move(f); }

 private:
  // Room::join and Room::leave keep member_of_ and list and unlist rooms.
  friend class Room;
  const Registry& registry_;
  FanOut& own_sockets_;
  std::function<void()> listed_;
  NameMap<std::unique_ptr<Room>> room_list_;
  NameMap<std::vector<Room*>> member_of_;
  // The users told by may_join that they are at the bound.
  std::unordered_set<const User*> told_bound_;
};
