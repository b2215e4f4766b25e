// Who is told of a user's status and statistics: end-to-end cases, and a
// differential test of the indexes against the definition evaluated the slow
// way over random histories.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "support/test_client.h"

namespace {

using WatchTest = ServerTest;

TEST_F(WatchTest, AskingWhetherAUserExistsMeansHearingOfIt) {
  login("alice").close();
  settle();
  TestClient& bob = login("bob");
  bob.send(UUserExists("alice"));
  drain(bob);
  // Offline now: alice's login is the first status bob hears.
  TestClient& alice = login("alice");
  auto on = expect<SGetUserStatus>(bob);
  EXPECT_EQ(on->user, "alice");
  EXPECT_EQ(on->status, Online);
  alice.send(USetStatus(Away));
  EXPECT_EQ(expect<SGetUserStatus>(bob)->status, Away);
  alice.close();
  EXPECT_EQ(expect<SGetUserStatus>(bob)->status, Offline);
  expect_nothing(bob);
}

TEST_F(WatchTest, RoomMatesHearOfEachOthersStatisticsThemselvesIncluded) {
  TestClient& carol = login("carol");
  TestClient& dave = login("dave");
  carol.send(UJoinRoom("r"));
  dave.send(UJoinRoom("r"));
  drain(carol);
  drain(dave);
  carol.send(USharedFoldersFiles(2, 40));
  for (TestClient* c : {&carol, &dave}) {
    auto st = expect<SGetUserStats>(*c);
    EXPECT_EQ(st->user, "carol");
    EXPECT_EQ(st->shared_files, 40);
    EXPECT_EQ(st->shared_folders, 2);
    expect_nothing(*c);
  }
}

TEST_F(WatchTest, NobodyWatchingMeansNothingSent) {
  TestClient& lone = login("lone");
  TestClient& other = login("other");
  lone.send(USetStatus(Away));
  lone.send(USharedFoldersFiles(1, 1));
  expect_nothing(lone);
  expect_nothing(other);
}

TEST_F(WatchTest, ADepartingRoomMateHearsTheLeaveNotTheStatus) {
  TestClient& alice = login("alice");
  TestClient& dave = login("dave");
  TestClient& fan = login("fan");
  fan.send(UUserExists("alice"));
  alice.send(UJoinRoom("r"));
  dave.send(UJoinRoom("r"));
  drain(alice);
  drain(dave);
  drain(fan);
  alice.close();
  EXPECT_EQ(expect<SUserLeftRoom>(dave)->user, "alice");
  expect_nothing(dave);
  auto off = expect<SGetUserStatus>(fan);
  EXPECT_EQ(off->user, "alice");
  EXPECT_EQ(off->status, Offline);
}

TEST_F(WatchTest, AStaleRoomNameStillShowsTheMembersOfARoomOfThatName) {
  // A user keeps a room's name after leaving it by disconnecting elsewhere;
  // here: carol's rooms set names r, r goes, then r is made again by dave.
  TestClient& carol = login("carol");
  carol.send(UJoinRoom("r"));
  settle();
  server->get_user("carol")->exit();  // leaves r (destroying it), keeps the name
  carol.send(ULogin("carol", "pw", 1));
  drain(carol);
  EXPECT_FALSE(Room::find_room("r") && Room::get_room("r")->find_user("carol"));
  TestClient& dave = login("dave");
  dave.send(UJoinRoom("r"));
  drain(dave);
  drain(carol);
  dave.send(USetStatus(Away));
  // carol is not a member, but her rooms set names r, which exists again.
  EXPECT_EQ(expect<SGetUserStatus>(carol)->status, Away);
  EXPECT_EQ(expect<SGetUserStatus>(dave)->status, Away);
}

// --- The differential test ---

class WatchDifferential : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    SKIP_THROUGH_FRONT("it finds a user's client by the port of the server's own socket");
  }
  // The definition: X's watchers are the registered users U whose watching()
  // (their watch list's registered names, then the registered members of
  // their existing rooms) has X's name.
  std::set<User*> by_definition(User& x) {
    std::set<User*> out;
    for (User* u : server->users())
      if (u->watching().count(x.name)) out.insert(u);
    return out;
  }

  static int local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  static int peer_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  TestClient* client_of(User* u) {
    const int p = peer_port(u->socket.fd());
    for (auto& c : clients)
      if (c->fd() >= 0 && local_port(c->fd()) == p) return c.get();
    return nullptr;
  }

  std::vector<TestClient*> open_clients() {
    std::vector<TestClient*> out;
    for (auto& c : clients)
      if (c->fd() >= 0 && !c->ended()) out.push_back(c.get());
    return out;
  }

  void drain_all() {
    settle();
    for (TestClient* c : open_clients()) {
      c->pump();
      while (c->take()) {
      }
    }
  }

  void check_all(int step) {
    // Every member of a room is held by the User registered under its name,
    // and the rooms and member_of agree both ways.
    const Rooms& rooms = server->network().rooms();
    std::size_t memberships = 0;
    for (const auto& [rn, r] : rooms.room_list()) {
      for (const auto& [m, u] : r->members) {
        ASSERT_EQ(u, server->get_user(m)) << "member " << m << " of " << rn << ", step " << step;
        ASSERT_TRUE(u->logged_in) << "member " << m << " of " << rn << ", step " << step;
        const auto mo = rooms.member_of().find(m);
        ASSERT_TRUE(mo != rooms.member_of().end() &&
                    std::count(mo->second.begin(), mo->second.end(), r.get()) == 1)
            << "member_of of " << m << ", step " << step;
        ++memberships;
      }
    }
    std::size_t listed = 0;
    for (const auto& [m, rs] : rooms.member_of()) listed += rs.size();
    ASSERT_EQ(listed, memberships) << "member_of names rooms without the member, step " << step;
    for (auto& [fd, u] : server->sockets) {
      std::vector<User*> got = u->watched_by();
      std::set<User*> indexed(got.begin(), got.end());
      ASSERT_EQ(indexed.size(), got.size()) << "a watcher listed twice, step " << step;
      ASSERT_EQ(indexed, by_definition(*u)) << "watchers of " << u->name << ", step " << step;
    }
  }
};

TEST_F(WatchDifferential, TheIndexesAgreeWithTheDefinition) {
  std::mt19937 rng(20240611);
  const std::vector<std::string> names = {"ann", "ben", "cat", "dan", "eve"};
  const std::vector<std::string> room_names = {"r1", "r2", "r3"};
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto any_name = [&] { return names[pick(names.size())]; };
  auto any_room = [&] { return room_names[pick(room_names.size())]; };
  int status_checks = 0;

  for (int step = 0; step < 400; ++step) {
    std::vector<TestClient*> open = open_clients();
    const std::size_t op = open.empty() ? 0 : pick(10);
    TestClient* c = open.empty() ? nullptr : open[pick(open.size())];
    switch (op) {
      case 0:  // a new connection logs in (a relogin when the name is taken)
        if (open.size() < 8) connect().send(ULogin(any_name(), "pw", 1));
        break;
      case 1:  // an open connection logs in again (ended ones are served)
        c->send(ULogin(any_name(), "pw", 2));
        break;
      case 2:
        c->send(UUserExists(any_name()));
        break;
      case 3:  // a status change: checked against the deliveries as well
      {
        drain_all();
        User* x = nullptr;
        for (auto& [fd, u] : server->sockets)
          if (client_of(u.get()) == c) x = u.get();
        if (!x || !x->logged_in) break;
        std::set<TestClient*> expected;
        for (User* w : by_definition(*x)) expected.insert(client_of(w));
        const int32_t s = static_cast<int32_t>(pick(3));
        c->send(USetStatus(s));
        settle();
        for (TestClient* o : open_clients()) {
          o->pump();
          bool told = false;
          while (auto f = o->take()) {
            if (f->code != codes::GetUserStatus) continue;
            SGetUserStatus m(f->stream());
            if (m.user == x->name && m.status == s) told = true;
          }
          EXPECT_EQ(told, expected.count(o) > 0) << "step " << step;
        }
        ++status_checks;
        break;
      }
      case 4:  // an administrator's kill
        if (User* u = server->get_user(any_name())) u->exit();
        break;
      case 5:
        c->close();
        break;
      case 6:
      case 7:
        c->send(UJoinRoom(any_room()));
        break;
      case 8:
        c->send(ULeaveRoom(any_room()));
        break;
      case 9:
        c->send(USharedFoldersFiles(1, step));
        break;
    }
    drain_all();
    check_all(step);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(status_checks, 20);
}

}  // namespace
