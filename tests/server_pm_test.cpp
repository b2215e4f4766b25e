// Private messages: delivery, holding until acknowledged, the offline limit,
// replay at login, ids, and the administrators' command path.
#include "admin.h"
#include "support/test_client.h"

namespace {

using PmTest = ServerTest;

TEST_F(PmTest, AMessageToAnOnlineUserIsDeliveredAndHeldUntilAcknowledged) {
  TestClient& alice = login("alice");
  TestClient& bob = login("bob");
  zclock::advance_ms(2500);
  alice.send(UMessageUser("bob", "hi bob"));
  auto m = expect<SMessageUser>(bob);
  EXPECT_EQ(m->user, "alice");
  EXPECT_EQ(m->message, "hi bob");
  EXPECT_EQ(m->timestamp, start_ms / 1000 + 2);
  expect_nothing(alice);
  ASSERT_TRUE(PM::find_pm(m->id));
  EXPECT_EQ(PM::get_pm(m->id)->to, "bob");
  // Acknowledged by someone else, it stays.
  alice.send(UMessageAcked(m->id));
  settle();
  EXPECT_TRUE(PM::find_pm(m->id));
  bob.send(UMessageAcked(m->id));
  bob.send(UMessageAcked(12345));
  settle();
  EXPECT_FALSE(PM::find_pm(m->id));
  EXPECT_EQ(PM::nb_messages("bob"), 0);
  expect_nothing(bob);
}

TEST_F(PmTest, TheTimestampKeepsItsLow32Bits) {
  zclock::set_ms((int64_t{1} << 32) * 1000 + 5'000);
  TestClient& alice = login("alice");
  TestClient& bob = login("bob");
  alice.send(UMessageUser("bob", "late"));
  EXPECT_EQ(expect<SMessageUser>(bob)->timestamp, 5);
  (void)alice;
}

TEST_F(PmTest, OfflineRecipientsAreHeldUpToTheLimit) {
  login("bob").close();
  settle();
  TestClient& alice = login("alice");
  for (int i = 0; i < 16; ++i) {
    zclock::advance_ms(1000);
    alice.send(UMessageUser("bob", "m" + std::to_string(i)));
  }
  settle();
  EXPECT_EQ(PM::nb_messages("bob"), 15);
  // At login: the reply, the room list, then every held message in order.
  TestClient& bob = connect();
  bob.send(ULogin("bob", "pw", 1));
  expect<SLogin>(bob);
  expect<SRoomList>(bob);
  std::vector<int32_t> ids;
  for (int i = 0; i < 15; ++i) {
    auto m = expect<SMessageUser>(bob);
    EXPECT_EQ(m->message, "m" + std::to_string(i));
    ids.push_back(m->id);
  }
  expect_nothing(bob);
  for (int i = 0; i < 5; ++i) bob.send(UMessageAcked(ids[i]));
  settle();
  EXPECT_EQ(PM::nb_messages("bob"), 10);
  bob.close();
  settle();
  for (int i = 0; i < 6; ++i) alice.send(UMessageUser("bob", "later" + std::to_string(i)));
  settle();
  EXPECT_EQ(PM::nb_messages("bob"), 15);
  EXPECT_EQ(PM::nb_pms_for("bob"), 15);
}

TEST_F(PmTest, TheLimitCountsOnlyOfflineStoringAndComesFromTheSettings) {
  set_conf("max_offline_pms", 2);
  TestClient& alice = login("alice");
  TestClient& bob = login("bob");
  for (int i = 0; i < 4; ++i) alice.send(UMessageUser("bob", "online"));
  settle();
  EXPECT_EQ(PM::nb_messages("bob"), 4);  // held whatever the count
  // Ended but still registered counts as online.
  server->get_user("bob")->exit();
  drain(bob);
  alice.send(UMessageUser("bob", "ended"));
  EXPECT_EQ(expect<SMessageUser>(bob)->message, "ended");
  EXPECT_EQ(PM::nb_messages("bob"), 5);
  bob.close();
  settle();
  alice.send(UMessageUser("bob", "offline"));
  settle();
  EXPECT_EQ(PM::nb_messages("bob"), 5);  // already past the limit: dropped
}

TEST_F(PmTest, AMessageToNoAccountIsDropped) {
  TestClient& alice = login("alice");
  alice.send(UMessageUser("nobody", "hello?"));
  alice.send(UMessageUser("server", "hello server"));  // not an administrator
  expect_nothing(alice);
  EXPECT_EQ(server->network().pms().size(), 0u);
}

TEST_F(PmTest, UnacknowledgedMessagesAreReplayedAtEveryLogin) {
  login("bob").close();
  settle();
  TestClient& alice = login("alice");
  for (const char* t : {"one", "two", "three"}) alice.send(UMessageUser("bob", t));
  settle();
  for (int round = 0; round < 2; ++round) {
    TestClient& bob = login("bob");
    for (const char* t : {"one", "two", "three"}) EXPECT_EQ(expect<SMessageUser>(bob)->message, t);
    expect_nothing(bob);
    bob.close();
    settle();
  }
}

TEST_F(PmTest, ReplayIsInTheOrderOfArrivalNotOfIds) {
  login("bob").close();
  settle();
  PM::add_pm(PM("c0", "x", "carol"));  // id 0
  PM::add_pm(PM("c1", "x", "carol"));  // id 1
  zclock::advance_ms(1000);
  PM::add_pm(PM("early", "x", "bob"));  // id 2
  PM::del_pm(0);
  PM::del_pm(1);
  zclock::advance_ms(1000);
  PM::add_pm(PM("late", "x", "bob"));      // id 1: a later message with a smaller id
  PM::add_pm(PM("late too", "x", "bob"));  // id 3, same second
  std::vector<std::string> order;
  for (const PM* p : PM::get_pms_for("bob")) order.push_back(p->message);
  const std::vector<std::string> expected = {"early", "late", "late too"};
  EXPECT_EQ(order, expected);
  TestClient& bob = login("bob");
  for (const std::string& t : expected) EXPECT_EQ(expect<SMessageUser>(bob)->message, t);
  EXPECT_EQ(PM::get_pm(1)->message, "late");
}

// Ids are reused and timestamps have whole seconds of a clock that may be
// set back, so neither gives the order of arrival: within one second a later
// message can get a smaller id, and after the clock is set back an earlier
// timestamp. Held messages come back in the order they came, at a login and
// after a restart.
TEST_F(PmTest, HeldMessagesComeBackInTheOrderTheyCame) {
  login("bob").close();
  TestClient& alice = login("alice");
  TestClient& carol = login("carol");
  alice.send(UMessageUser("carol", "c0"));
  alice.send(UMessageUser("carol", "c1"));
  auto c0 = expect<SMessageUser>(carol);
  auto c1 = expect<SMessageUser>(carol);
  alice.send(UMessageUser("bob", "a"));  // held for the offline bob
  settle();
  carol.send(UMessageAcked(c0->id));
  carol.send(UMessageAcked(c1->id));
  settle();
  alice.send(UMessageUser("bob", "b"));  // the same second, a freed, smaller id
  settle();
  zclock::set_ms(start_ms - 10'000);
  alice.send(UMessageUser("bob", "c"));  // an earlier timestamp
  settle();
  ASSERT_LT(PM::get_pms_for("bob").at(1)->id, PM::get_pms_for("bob").at(0)->id);
  const std::vector<std::string> order = {"a", "b", "c"};
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "at a login");
    if (restarted) {
      clients.clear();
      server.reset();
      restart_server();
      out_lines();
    }
    TestClient& bob = login("bob");
    for (const std::string& t : order) EXPECT_EQ(expect<SMessageUser>(bob)->message, t);
    expect_nothing(bob);
    bob.close();
    settle();
  }
  // A message after the restart comes after them all.
  login("alice").send(UMessageUser("bob", "d"));
  settle();
  TestClient& bob = login("bob");
  for (const char* t : {"a", "b", "c", "d"}) EXPECT_EQ(expect<SMessageUser>(bob)->message, t);
}

TEST_F(PmTest, IdsStartFromTheNumberHeldAndSkipTakenOnes) {
  const std::string to = "bob";
  for (int i = 0; i < 3; ++i) PM::add_pm(PM("m", "a", to));
  EXPECT_TRUE(PM::find_pm(0) && PM::find_pm(1) && PM::find_pm(2));
  PM::del_pm(1);
  PM third("n", "a", to);
  EXPECT_EQ(third.id, 3);  // two held, and 2 is taken
  PM::add_pm(third);
  PM::del_pm(0);
  PM::del_pm(2);
  EXPECT_EQ(PM("o", "a", to).id, 1);
  // A record that is never stored consumes nothing.
  EXPECT_EQ(PM("p", "a", to).id, 1);
  EXPECT_EQ(PM::nb_messages(to), 1);
  PM::del_pm(77);
  EXPECT_EQ(PM::nb_messages(to), 1);
}

TEST_F(PmTest, AnAdministratorsMessageToTheServerIsACommandNotAMessage) {
  make_admin("root");
  TestClient& root = login("root");
  TestClient& other = login("other");
  root.send(UMessageUser("server", "nbusers"));
  settle();
  EXPECT_EQ(server->network().pms().size(), 0u);
  expect_nothing(other);
  (void)root;
}

TEST_F(PmTest, AnAdministratorsReplyComesFromTheServerNameAndIsNotHeld) {
  TestClient& root = login("root");
  admin::adminpm(*server, *server->get_user("root"), "3 connected users.");
  auto m = expect<SMessageUser>(root);
  EXPECT_EQ(m->user, "server");
  EXPECT_EQ(m->message, "3 connected users.");
  EXPECT_EQ(m->timestamp, start_ms / 1000);
  EXPECT_EQ(server->network().pms().size(), 0u);
}

}  // namespace
