// The presence, peer, search and statistics requests, end to end.
#include <array>
#include <limits>

#include "support/test_client.h"

namespace {

using DispatchTest = ServerTest;

// The five values of a statistics reply, in wire order after the name.
using Stats = std::array<int32_t, 5>;
// Gathers the five numbers so that one EXPECT_EQ checks them together. Files come fourth and
// folders fifth, the reverse of the argument order of USharedFoldersFiles.
Stats stats(const SGetUserStats& m) {
  return {m.speed, m.download_number, m.something, m.shared_files, m.shared_folders};
}

TEST_F(DispatchTest, PeerAddressOfOnlineAndOfflineNames) {
  TestClient& alice = login("alice");
  TestClient& bob = login("bob");
  bob.send(UGetPeerAddress("alice"));
  auto a = expect<SGetPeerAddress>(bob);
  EXPECT_EQ(a->user, "alice");
  EXPECT_EQ(a->ip, 0x7F000001);
  EXPECT_EQ(a->port, 0);
  alice.send(USetWaitPort(2234));
  // The two clients use separate connections, so alice's port has to be processed before bob asks
  // again. Without this the reply could still carry port 0.
  settle();
  bob.send(UGetPeerAddress("alice"));
  EXPECT_EQ(expect<SGetPeerAddress>(bob)->port, 2234);
  // An unknown name is still answered, with the name echoed and address and port both zero.
  bob.send(UGetPeerAddress("nobody"));
  auto n = expect<SGetPeerAddress>(bob);
  EXPECT_EQ(n->user, "nobody");
  EXPECT_EQ(n->ip, 0);
  EXPECT_EQ(n->port, 0);
  expect_nothing(alice);
}

TEST_F(DispatchTest, UserExistsAnswersUnderCodeFiveForBothCodes) {
  // Logging in leaves an account for alice in the store, and closing takes her offline, so the
  // replies below describe a known user who is not connected.
  login("alice").close();
  settle();
  TestClient& bob = login("bob");
  for (bool old_code : {false, true}) {
    SCOPED_TRACE(old_code);
    if (old_code)
      bob.send(UAddUser("alice"));
    else
      bob.send(UUserExists("alice"));
    auto e = expect<SUserExists>(bob);
    EXPECT_EQ(e->user, "alice");
    EXPECT_EQ(e->exists, 1);
    auto st = expect<SGetUserStats>(bob);
    EXPECT_EQ(st->user, "alice");
    // The third value is 1789 for an account that is offline, as in StatisticsComeFromTheStore,
    // but 0 for a user who is logged in, as in SharedCountsAreStoredAndToldToTheWatchers.
    EXPECT_EQ(stats(*st), (Stats{0, 0, 1789, 0, 0}));
  }
  // Either code puts the name on the asker's watch list, and asking twice leaves a single entry.
  EXPECT_EQ(server->get_user("bob")->watch_list, (NameSet{"alice"}));
  // The asker now hears of alice's status changes.
  login("alice");
  auto s = expect<SGetUserStatus>(bob);
  EXPECT_EQ(s->user, "alice");
  EXPECT_EQ(s->status, Online);
}

TEST_F(DispatchTest, UserExistsOfTheReservedNameAndOfNobody) {
  TestClient& bob = login("bob");
  // The reserved name exists although nobody has logged in under it, and its statistics are all
  // zero.
  bob.send(UUserExists("server"));
  EXPECT_EQ(expect<SUserExists>(bob)->exists, 1);
  auto st = expect<SGetUserStats>(bob);
  EXPECT_EQ(st->user, "server");
  EXPECT_EQ(stats(*st), (Stats{0, 0, 0, 0, 0}));
  bob.send(UUserExists("nobody"));
  auto e = expect<SUserExists>(bob);
  EXPECT_EQ(e->user, "nobody");
  EXPECT_EQ(e->exists, 0);
  // A negative answer stands alone: no statistics reply follows it.
  expect_nothing(bob);
  // Neither request left a watch entry, so the reserved name is not watched even though it was
  // reported to exist.
  EXPECT_TRUE(server->get_user("bob")->watch_list.empty());
}

TEST_F(DispatchTest, GetUserStatusInItsOrderOfTests) {
  login("offline").close();
  TestClient& away = login("away");
  away.send(USetStatus(Away));
  settle();
  TestClient& bob = login("bob");
  const struct {
    const char* name;
    int32_t status;
  } known[] = {{"away", Away}, {"offline", Offline}, {"server", Online}, {"bob", Online}};
  for (const auto& k : known) {
    bob.send(UGetUserStatus(k.name));
    auto s = expect<SGetUserStatus>(bob);
    EXPECT_EQ(s->user, k.name);
    EXPECT_EQ(s->status, k.status) << k.name;
  }
  // For an unknown name the reply is of another type: a negative SUserExists in place of a status.
  bob.send(UGetUserStatus("nobody"));
  auto e = expect<SUserExists>(bob);
  EXPECT_EQ(e->user, "nobody");
  EXPECT_EQ(e->exists, 0);
}

TEST_F(DispatchTest, ConnectToPeerIntroducesTheAskerToTheTarget) {
  TestClient& alice = login("alice");
  TestClient& bob = login("bob");
  alice.send(USetWaitPort(2234));
  // Both requests travel on alice's own connection and are handled in order, so the port is known
  // here without a settle between them. The address and port bob receives are those of alice, the
  // asker; type and token pass through unchanged.
  alice.send(UConnectToPeer(7, "bob", "P"));
  auto c = expect<SConnectToPeer>(bob);
  EXPECT_EQ(c->user, "alice");
  EXPECT_EQ(c->type, "P");
  EXPECT_EQ(c->ip, 0x7F000001);
  EXPECT_EQ(c->port, 2234);
  EXPECT_EQ(c->token, 7);
  alice.send(UConnectToPeer(8, "nobody", "F"));
  expect_nothing(alice);
  expect_nothing(bob);
}

TEST_F(DispatchTest, ASearchReachesEveryLoggedInUserAndNoOneElse) {
  TestClient& alice = login("alice");
  TestClient& bob = login("bob");
  TestClient& anonymous = connect();
  alice.send(UFileSearch(42, "some song"));
  // The searcher is among the receivers of her own search.
  for (TestClient* c : {&alice, &bob}) {
    auto s = expect<SFileSearch>(*c);
    EXPECT_EQ(s->user, "alice");
    EXPECT_EQ(s->token, 42);
    EXPECT_EQ(s->text, "some song");
  }
  expect_nothing(anonymous);
}

TEST_F(DispatchTest, SharedCountsAreStoredAndToldToTheWatchers) {
  TestClient& carol = login("carol");
  TestClient& watcher = login("watcher");
  watcher.send(UUserExists("carol"));
  // Discards the replies to the watch request, so that the next statistics frame can only come
  // from carol's report.
  drain(watcher);
  carol.send(USharedFoldersFiles(3, 120));
  auto st = expect<SGetUserStats>(watcher);
  EXPECT_EQ(st->user, "carol");
  EXPECT_EQ(stats(*st), (Stats{0, 0, 0, 120, 3}));
  expect_nothing(watcher);
  expect_nothing(carol);
  int32_t sp, dl, so, fi, fo;
  // Reads the row itself: the counts must reach the store as well as the watchers.
  ASSERT_TRUE(server->db.get_user("carol", sp, dl, so, fi, fo));
  EXPECT_EQ(fi, 120);
  EXPECT_EQ(fo, 3);
}

TEST_F(DispatchTest, SpeedReportsAreAveraged) {
  TestClient& carol = login("carol");
  TestClient& watcher = login("watcher");
  watcher.send(UUserExists("carol"));
  drain(watcher);
  // Each report is weighted by the count so far, as (speed * count + report) / (count + 1): (0 * 0
  // + 100) / 1 = 100, (100 * 1 + 200) / 2 = 150, (150 * 2 + 301) / 3 = 200, the remainder dropped.
  const int32_t expected[] = {100, 150, 200};
  const int32_t reports[] = {100, 200, 301};
  for (int i = 0; i < 3; ++i) {
    // Anyone may report a speed for anyone.
    watcher.send(USendSpeed("carol", reports[i]));
    auto st = expect<SGetUserStats>(watcher);
    EXPECT_EQ(st->speed, expected[i]);
    EXPECT_EQ(st->download_number, i + 1);
  }
  int32_t sp, dl, so, fi, fo;
  ASSERT_TRUE(server->db.get_user("carol", sp, dl, so, fi, fo));
  EXPECT_EQ(sp, 200);
  EXPECT_EQ(dl, 0);  // the count is not stored
  // A report for an unknown name is dropped without a reply.
  watcher.send(USendSpeed("nobody", 5));
  expect_nothing(watcher);
  expect_nothing(carol);
}

// Signed overflow is undefined in C++, and dividing the minimum by -1 traps on x86, so calc_speed
// has to produce these wrapped results deliberately. The fields are set directly because such
// counts cannot practically be reached through requests.
TEST_F(DispatchTest, SpeedArithmeticWrapsAroundAt32Bits) {
  login("carol");
  User* u = server->get_user("carol");
  const int32_t max = std::numeric_limits<int32_t>::max();
  const int32_t min = std::numeric_limits<int32_t>::min();
  const struct {
    int32_t speed, count, report, speed_after, count_after;
  } cases[] = {
      {0, 0, 77, 77, 1},
      // (max * 3 + 5) wraps to 2147483650 - 2^32 = -2147483646; / 4 = -536870911.
      {max, 3, 5, -536870911, 4},
      // The count itself wraps; (max * max + 1) wraps to 2; 2 / min = 0.
      {max, max, 1, 0, min},
      // A stored count of -1 would divide by zero: the report starts over.
      {9, -1, 42, 42, 0},
      // min / -1 does not fit: the quotient wraps.
      {0, -2, min, min, -1},
  };
  for (const auto& c : cases) {
    u->speed = c.speed;
    u->download_number = c.count;
    u->calc_speed(c.report);
    EXPECT_EQ(u->speed, c.speed_after) << c.speed << " " << c.count << " " << c.report;
    EXPECT_EQ(u->download_number, c.count_after);
  }
}

TEST_F(DispatchTest, StatisticsComeFromTheStore) {
  login("carol").close();
  settle();
  // Written after carol has left, so these numbers can only reach the reply through the store.
  server->db.user_update_field("carol", "speed", 11);
  server->db.user_update_field("carol", "files", 22);
  server->db.user_update_field("carol", "folders", 33);
  TestClient& bob = login("bob");
  bob.send(UGetUserStats("carol"));
  auto st = expect<SGetUserStats>(bob);
  EXPECT_EQ(st->user, "carol");
  EXPECT_EQ(stats(*st), (Stats{11, 0, 1789, 22, 33}));
  // Unlike a status request, this one answers an unknown name with a reply of its usual type,
  // filled with zeros.
  bob.send(UGetUserStats("nobody"));
  auto z = expect<SGetUserStats>(bob);
  EXPECT_EQ(z->user, "nobody");
  EXPECT_EQ(stats(*z), (Stats{0, 0, 0, 0, 0}));
}

TEST_F(DispatchTest, CantConnectToPeerPassesTheTokenOn) {
  TestClient& alice = login("alice");
  TestClient& bob = login("bob");
  alice.send(UCantConnectToPeer(99, "bob"));
  Frame f = next(bob);
  EXPECT_EQ(f.code, codes::CantConnectToPeer);
  std::string token;
  send_int(token, 99);
  // Comparing the whole body shows that the token is all that is passed on; the name of the sender
  // is not included.
  EXPECT_EQ(f.body, token);
  alice.send(UCantConnectToPeer(5, "nobody"));
  expect_nothing(alice);
  expect_nothing(bob);
}

TEST_F(DispatchTest, AnyStatusValueIsTakenAndTold) {
  TestClient& alice = login("alice");
  TestClient& bob = login("bob");
  bob.send(UUserExists("alice"));
  drain(bob);
  // 7 and -3 are neither Away nor Online, yet they are stored and told unchanged: the status is
  // not checked against a range.
  for (int32_t s : {int32_t{Away}, 7, -3, int32_t{Online}}) {
    alice.send(USetStatus(s));
    EXPECT_EQ(expect<SGetUserStatus>(bob)->status, s);
    EXPECT_EQ(server->get_user("alice")->status, s);
  }
  expect_nothing(alice);
}

TEST_F(DispatchTest, MissingFieldsReadAsZeroAndEmpty) {
  TestClient& bob = login("bob");
  // Empties the lines collected so far, so that the count below covers this request alone.
  err_lines();
  bob.send_code(codes::GetPeerAddress);
  auto a = expect<SGetPeerAddress>(bob);
  EXPECT_EQ(a->user, "");
  EXPECT_EQ(err_lines().size(), 1u);
  // Bytes after the last field change nothing.
  std::string body = body_of(codes::SetWaitPort);
  send_int(body, 4000);
  body += "trailing";
  bob.send_raw(frame_of(body));
  // This request has no reply to wait for, so the server must be run before its state is read.
  settle();
  EXPECT_EQ(server->get_user("bob")->port, 4000);
}

TEST_F(DispatchTest, AdminMessageIsForAdministratorsAndReachesEveryLoggedInUser) {
  make_admin("root");
  TestClient& root = login("root");
  TestClient& plain = login("plain");
  TestClient& anonymous = connect();
  plain.send(UAdminMessage("not allowed"));
  // The refusal is silent: the sender gets no error, and the administrator hears nothing of it.
  expect_nothing(plain);
  expect_nothing(root);
  root.send(UAdminMessage("maintenance at noon"));
  for (TestClient* c : {&root, &plain}) {
    EXPECT_EQ(expect<SAdminMessage>(*c)->message, "maintenance at noon");
    // One copy each, the sending administrator included.
    expect_nothing(*c);
  }
  expect_nothing(anonymous);
}

TEST_F(DispatchTest, AdministratorOnlyRequestsFromOthersAreNotEvenDecoded) {
  TestClient& plain = login("plain");
  err_lines();
  // Bodies that would print decoding lines if they were read.
  plain.send_code(codes::AdminMessage);
  // Both frames carry a code and no fields. Decoding a missing field prints a line, as
  // MissingFieldsReadAsZeroAndEmpty shows, so an empty err_lines means the permission test came
  // before any decoding.
  plain.send_code(codes::AddToPrivileged);
  expect_nothing(plain);
  EXPECT_TRUE(err_lines().empty());
}

}  // namespace
