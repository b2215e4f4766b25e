// Fuzz target for the whole dispatcher: a fresh in-process server on a new
// store, three connections logged in as a0 (an administrator), a1 and a2,
// then a sequence of steps read from the input. A step is a request from one
// connection (every request code, with names, rooms, items and texts drawn
// from small pools so that the users meet, or from the input), a raw frame,
// a new connection in place of an old one, or the clock moving on with the
// pings and a settings reload. After every step the server runs until it
// settles, and the checks below must hold:
// - every connection receives whole frames of known codes;
// - the registry and the connections agree (name, registered flag);
// - the indexes (watchers, room holders, likers, haters) hold exactly the
//   registered users whose lists name the key, and nothing else;
// - every listed room has members, each with the User registered under its
//   name, and the member-of map matches the rooms.
//
// clang-format off
// fuzz-sources: src/server.cpp src/client.cpp src/network.cpp src/room.cpp src/pm.cpp src/login_limit.cpp src/writers.cpp
// fuzz-sources: src/connection.cpp src/requests.cpp src/registry.cpp src/output.cpp src/budget.cpp
// fuzz-sources: src/messages.cpp src/message_codes.cpp src/defines.cpp src/basics.cpp
// fuzz-sources: src/db.cpp src/sqlite3_imp.cpp src/metrics.cpp src/metrics_endpoint.cpp
// fuzz-sources: src/admin.cpp src/daemon.cpp src/login.cpp src/sessions.cpp src/durability.cpp
// fuzz-sources: src/gauges.cpp src/signals.cpp src/fanout.cpp
// fuzz-sources: src/fronts.cpp src/gather.cpp src/broker.cpp src/relay.cpp src/listener.cpp src/loop.cpp
// fuzz-libs: -lsqlite3 -lcrypto -lprometheus-cpp-pull -lprometheus-cpp-core -lnats
// fuzz-flags: -close_fd_mask=3 -max_len=2048
// clang-format on
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>

#include "fuzz_server.h"

namespace {

// Reads the input front to back; past its end every value is 0 or empty.
class Reader {
 public:
  Reader(const uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool done() const { return at_ >= n_; }
  uint8_t byte() { return at_ < n_ ? d_[at_++] : 0; }
  std::string bytes(std::size_t n) {
    n = std::min(n, n_ - std::min(at_, n_));
    std::string s(reinterpret_cast<const char*>(d_) + at_, n);
    at_ += n;
    return s;
  }
  int32_t i32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
    return static_cast<int32_t>(v);
  }

  // A value from a pool, or (for the last few byte values) from the input.
  template <std::size_t N>
  std::string pick(const std::array<std::string_view, N>& pool) {
    const uint8_t k = byte();
    if (k >= 0xF0) return bytes(k & 0x0F);
    return std::string(pool[k % N]);
  }
  int32_t number() {
    // clang-format off
    static constexpr std::array<int32_t, 12> pool = {
        0, 1, -1, 2, 3, 100, 86400, 2240, std::numeric_limits<int32_t>::max(),
        std::numeric_limits<int32_t>::min(), 1 << 30, -86400};
    // clang-format on
    const uint8_t k = byte();
    if (k >= 0xF0) return i32();
    return pool[k % pool.size()];
  }

 private:
  const uint8_t* d_;
  std::size_t n_;
  std::size_t at_ = 0;
};

// Names that meet: the three users, an unknown one, the server's name, case
// variants, and names the name rule refuses.
// clang-format off
constexpr std::array<std::string_view, 11> kNames = {
    "a1", "a2", "a0", "a3", "server", "A1", "", "x y", "bad\x01", "\xc3\x28", "a\xc2\xa0"};
constexpr std::array<std::string_view, 8> kRooms = {
    "r", "s", "lobby", "R", "", "bad\n", "\xff", "\xe2\x80\x8b"};
constexpr std::array<std::string_view, 5> kItems = {"jazz", "rock", "noise", "", "JAZZ"};
constexpr std::array<std::string_view, 8> kTexts = {
    "hi", "", "%username%", "pw", "P", "F", "a much longer line of chat text",
    std::string_view("\0x", 2)};
// Administration commands, well formed and not.
constexpr std::array<std::string_view, 28> kCommands = {
    "help", "nbusers", "users", "info a1", "info", "killall", "kill a1", "kill a2", "kill",
    "ban a2", "unban a2", "ban", "addadmin a1", "deladmin a0", "deladmin a1", "admins", "rooms",
    "addprivileges 2 a1", "addprivileges x a1", "addprivileges -3 a2",
    "addprivileges 99999999 a1", "addprivileges 1", "message hi all", "message", "uptime",
    "reload", "info a0", "nosuchcommand"};
constexpr std::array<int32_t, 9> kLimits = {16384, 0, 3, 4, 100, 65536, 70000, 1 << 20, -1};
// clang-format on

std::string fuzz_code(int32_t code) {
  std::string b;
  send_int(b, code);
  return b;
}

// One request of every code the server reads, with fields from the pools.
std::string request(Reader& in) {
  switch (in.byte() % 36) {
    case 0: {
      // Arguments are read one by one: their order of evaluation is unspecified.
      const std::string user = in.pick(kNames);
      const std::string password = in.pick(kTexts);
      return std::string(ULogin(user, password, in.number()).toBytes());
    }
    case 1:
      return std::string(USetWaitPort(in.number()).toBytes());
    case 2:
      return std::string(UGetPeerAddress(in.pick(kNames)).toBytes());
    case 3:
      return std::string(UUserExists(in.pick(kNames)).toBytes());
    case 4:
      return std::string(UAddUser(in.pick(kNames)).toBytes());
    case 5:
      return std::string(UGetUserStatus(in.pick(kNames)).toBytes());
    case 6: {
      const std::string room = in.pick(kRooms);
      return std::string(USayChatroom(room, in.pick(kTexts)).toBytes());
    }
    case 7:
      return std::string(UJoinRoom(in.pick(kRooms)).toBytes());
    case 8:
      return std::string(ULeaveRoom(in.pick(kRooms)).toBytes());
    case 9: {
      const int32_t token = in.number();
      const std::string user = in.pick(kNames);
      return std::string(UConnectToPeer(token, user, in.pick(kTexts)).toBytes());
    }
    case 10: {
      // Half of the private messages go to the server's name: commands.
      if (in.byte() & 1) return std::string(UMessageUser("server", in.pick(kCommands)).toBytes());
      const std::string user = in.pick(kNames);
      return std::string(UMessageUser(user, in.pick(kTexts)).toBytes());
    }
    case 11:
      return std::string(UMessageAcked(in.number()).toBytes());
    case 12: {
      const int32_t token = in.number();
      return std::string(UFileSearch(token, in.pick(kTexts)).toBytes());
    }
    case 13:
      return std::string(USetStatus(in.number()).toBytes());
    case 14: {
      const std::string user = in.pick(kNames);
      return std::string(USendSpeed(user, in.number()).toBytes());
    }
    case 15: {
      const int32_t folders = in.number();
      return std::string(USharedFoldersFiles(folders, in.number()).toBytes());
    }
    case 16:
      return std::string(UGetUserStats(in.pick(kNames)).toBytes());
    case 17:
      return std::string(UAdminMessage(in.pick(kTexts)).toBytes());
    case 18: {
      const int32_t token = in.number();
      return std::string(UCantConnectToPeer(token, in.pick(kNames)).toBytes());
    }
    case 19: {
      const std::string room = in.pick(kRooms);
      return std::string(USetRoomTicker(room, in.pick(kTexts)).toBytes());
    }
    case 20:
      return std::string(UAddThingILike(in.pick(kItems)).toBytes());
    case 21:
      return std::string(URemoveThingILike(in.pick(kItems)).toBytes());
    case 22:
      return std::string(UAddThingIHate(in.pick(kItems)).toBytes());
    case 23:
      return std::string(URemoveThingIHate(in.pick(kItems)).toBytes());
    case 24:
      return std::string(UGetItemRecommendations(in.pick(kItems)).toBytes());
    case 25:
      return std::string(UItemSimilarUsers(in.pick(kItems)).toBytes());
    case 26: {
      const std::string user = in.pick(kNames);
      return std::string(UAddToPrivileged(user, in.number()).toBytes());
    }
    case 27:
      return std::string(UUserPrivileges(in.pick(kNames)).toBytes());
    case 28: {
      const std::string user = in.pick(kNames);
      return std::string(UGivePrivileges(user, in.number()).toBytes());
    }
    // Requests made of the code alone.
    case 29:
      return fuzz_code(codes::ServerPing);
    case 30:
      return fuzz_code(codes::GetRecommendations);
    case 31:
      return fuzz_code(codes::GlobalRecommendations);
    case 32:
      return fuzz_code(codes::SimilarUsers);
    case 33:
      return fuzz_code(codes::RoomList);
    case 34:
      return fuzz_code(codes::CheckPrivileges);
    default: {
      // Any code, any body.
      std::string b;
      send_int(b, in.i32());
      return b + in.bytes(in.byte() % 32);
    }
  }
}

void check_registry(Server& s) {
  std::unordered_set<const User*> live;
  for (const auto& [fd, u] : s.sockets) {
    if (u->socket.fd() != fd) fuzz::fail("a connection is filed under another descriptor");
    live.insert(u.get());
  }
  for (const auto& [name, u] : s.network().registry().by_name()) {
    if (!live.count(u)) fuzz::fail("the registry names a dropped connection");
    if (u->name != name) fuzz::fail("registry entry and user disagree");
  }

  // The indexes: each key holds exactly the registered users whose list names it.
  const auto check_index = [&](const NameMap<std::unordered_set<User*>>& index, auto list_of,
                               const char* what) {
    for (const auto& [key, users] : index)
      for (User* u : users) {
        if (!live.count(u)) fuzz::fail(std::string(what) + " index holds a dropped connection");
        if (!s.network().registry().holds(*u))
          fuzz::fail(std::string(what) + " index holds an unregistered user");
        const NameSet& l = list_of(*u);
        if (l.find(key) == l.end()) fuzz::fail(std::string(what) + " index holds a stale entry");
      }
    for (const auto& [name, u] : s.network().registry().by_name())
      for (const std::string& key : list_of(*u)) {
        auto it = index.find(key);
        if (it == index.end() || !it->second.count(u))
          fuzz::fail(std::string(what) + " index misses an entry");
      }
  };
  check_index(
      s.network().registry().index().watchers_of,
      [](const User& u) -> const NameSet& { return u.watch_list; }, "watchers");
  check_index(
      s.network().registry().index().holders_of,
      [](const User& u) -> const NameSet& { return u.rooms; }, "room holders");
  check_index(
      s.network().registry().index().likers,
      [](const User& u) -> const NameSet& { return u.liked_things; }, "likers");
  check_index(
      s.network().registry().index().haters,
      [](const User& u) -> const NameSet& { return u.hated_things; }, "haters");

  // Rooms: listed only with members; member_of is the transpose of members.
  const Rooms& listed = s.network().rooms();
  std::unordered_set<const Room*> rooms;
  for (const auto& [name, r] : listed.room_list()) {
    if (r->name != name) fuzz::fail("a room is listed under another name");
    if (r->members.empty()) fuzz::fail("a room without members is still listed");
    rooms.insert(r.get());
    for (const auto& [m, u] : r->members) {
      if (u != s.get_user(m))
        fuzz::fail("a member's User is not the one registered under its name");
      auto it = listed.member_of().find(m);
      if (it == listed.member_of().end() ||
          std::find(it->second.begin(), it->second.end(), r.get()) == it->second.end())
        fuzz::fail("member_of misses a membership");
    }
  }
  for (const auto& [m, list] : listed.member_of())
    for (const Room* r : list) {
      if (!rooms.count(r)) fuzz::fail("member_of names a destroyed room");
      if (!r->find_user(m)) fuzz::fail("member_of names a room the user is not in");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  fuzz::Harness h;
  Server& s = *h.server;
  s.db.add_admin("a0", 0);
  s.config(true);

  std::array<fuzz::Conn*, 3> conn{};
  std::array<std::size_t, 3> checked{};
  for (int i = 0; i < 3; ++i) {
    conn[i] = &h.connect();
    h.send_all(*conn[i], *ULogin("a" + std::to_string(i), "pw", 157).frame());
    h.settle();
  }

  const auto check = [&] {
    for (int i = 0; i < 3; ++i)
      checked[i] = fuzz::check_frames(conn[i]->received, checked[i], true);
    check_registry(s);
  };
  check();

  for (int steps = 0; !in.done() && steps < 200; ++steps) {
    const uint8_t op = in.byte();
    const int who = (op & 3) % 3;
    fuzz::Conn& c = *conn[who];
    switch ((op >> 2) % 8) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: {
        std::string body = request(in);
        std::string frame;
        send_int(frame, static_cast<int32_t>(body.size()));
        h.send_all(c, frame + body);
        break;
      }
      case 5: {
        // A raw frame, its length as given.
        std::string frame;
        send_int(frame, in.i32());
        h.send_all(c, frame + in.bytes(in.byte() % 64));
        break;
      }
      case 6: {
        // The connection is replaced by a new one, which logs in (or not).
        c.close();
        h.settle();
        conn[who] = &h.connect();
        checked[who] = 0;
        if (in.byte() & 1) {
          h.send_all(*conn[who], *ULogin(in.pick(kNames), "pw", 157).frame());
        }
        break;
      }
      default: {
        // Time passes: privilege count-downs, idle pings and a reload of the
        // settings, which may have been changed in the store.
        zclock::advance_ms(static_cast<int64_t>(in.byte()) * 60'000);
        switch (in.byte() % 4) {
          case 0:
            s.send_pings();
            break;
          case 1:
            // Limits from none to above the read buffer, but not the huge
            // ones: a frame announced under such a limit is set aside at
            // its length, as it should be, and would only exhaust memory.
            s.db.conf_set_field("max_message_size", kLimits[in.byte() % kLimits.size()]);
            break;
          case 2:
            s.db.conf_set_field("max_offline_pms", in.number());
            break;
          default:
            s.db.conf_set_field("motd", in.pick(kTexts));
            break;
        }
        s.config(true);
        break;
      }
    }
    h.settle();
    check();
  }
  return 0;
}
