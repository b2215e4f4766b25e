// The state of one network, as the request handlers and administrators'
// commands see it: who is online (the registry), the rooms, the held private
// messages, the administrators and the settings the handlers read, over one
// store. A Server owns one; two servers in one process share none of it.
//
// The class-wide operations of Room and PM (Room::get_room, PM::add_pm, …)
// reach the current network: the one whose server last began a pass or was
// made. So do the operations of User that read or change the network's
// state (its indexes, watchers, rooms, statistics and presence), defined
// in network.cpp: a User knows its server, which is above this module. The
// server, the handlers and the commands use their own network.
//
// Broadcasts and room lines leave through the network's fan-out targets
// (module fanout): the server's own sockets, and one per front end served.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "basics.h"
#include "db.h"
#include "fanout.h"
#include "loop.h"
#include "pm.h"
#include "registry.h"
#include "room.h"

class User;

// The room list sent to every registered user because a room got its first
// member, throttled so that the room list's share of the output stays
// bounded however many users there are and however often rooms are made:
// at once when none went out within the interval of the last one, else once
// at the interval's end, with the list as it is then, however many asked in
// between. The interval grows with what the last one cost in all (see
// defines::room_list_rate).
class RoomListThrottle {
 public:
  // `broadcast` sends the room list to everyone and returns what that cost
  // in all (bytes times recipients). `timers` must outlive the throttle.
  RoomListThrottle(TimerHeap& timers, std::function<int64_t()> broadcast);
  RoomListThrottle(const RoomListThrottle&) = delete;
  RoomListThrottle& operator=(const RoomListThrottle&) = delete;

  // A room got its first member.
  void changed();

 private:
  void send();

  TimerHeap& timers_;
  std::function<int64_t()> broadcast_;
  int64_t sent_at_ = 0;              // when the last one went out (zclock::mono_ms)
  int64_t interval_ = 0;             // ms before the next may go out
  bool pending_ = false;             // one is due at the interval's end
  Timer timer_{[this] { send(); }};  // armed exactly while pending_
};

class Network {
 public:
  // What the handlers read of the store's settings, loaded by
  // Server::config.
  struct Settings {
    std::string motd;             // message-of-the-day template
    std::string server_user;      // the server's reserved user name
    int32_t max_offline_pms = 0;  // most private messages held for an offline recipient
  };

  // A network without users, rooms, held messages or administrators, over
  // `db`; `timers` (the loop's) times its room list. Both outlive it.
  Network(Sdb& db, TimerHeap& timers);
  // No longer current, if it was.
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  Sdb& db() { return db_; }
  Settings& settings() { return settings_; }
  const Settings& settings() const { return settings_; }
  // The administrator names.
  NameSet& admins() { return admins_; }
  const NameSet& admins() const { return admins_; }
  // The logged-in users and their indexes (module registry).
  Registry& registry() { return registry_; }
  const Registry& registry() const { return registry_; }
  // The rooms (module room).
  Rooms& rooms() { return rooms_; }
  const Rooms& rooms() const { return rooms_; }
  // The held private messages (module pm).
  HeldPms& pms() { return pms_; }
  const HeldPms& pms() const { return pms_; }

  // The target of the users on the server's own sockets (the registry's).
  FanOut& own_sockets() { return own_sockets_; }
  // Another target (a front end) that broadcasts reach, from now until
  // remove_target. REQUIRES: `t` outlives its addition, and is not added
  // twice.
  void add_target(FanOut& t) { targets_.push_back(&t); }
  void remove_target(FanOut& t);
  // One frame, encoded once, to every registered user: through each target
  // once, the server's own sockets first.
  void broadcast(const std::shared_ptr<const std::string>& frame);

  // A connection's first login was accepted (User::login): `f` is told,
  // so that whoever holds the connections stops waiting for one.
  void on_admitted(std::function<void(User&)> f) { admitted_ = std::move(f); }
  void admitted(User& u) {
    if (admitted_) admitted_(u);
  }

  // The network the class-wide operations of Room and PM reach; throws
  // std::logic_error when there is none (no server made, or it ended).
  static Network& current();
  // Makes this network the current one.
  void make_current() { current_ = this; }

 private:
  static Network* current_;
  Sdb& db_;
  Settings settings_;
  NameSet admins_;
  Registry registry_;
  OwnSockets own_sockets_{registry_};
  Rooms rooms_{registry_, own_sockets_};
  HeldPms pms_;
  std::vector<FanOut*> targets_;  // besides own_sockets_, in order of addition
  std::function<void(User&)> admitted_;
  // Encoded once; what it cost in all sets the throttle's next interval.
  RoomListThrottle room_list_;
};
