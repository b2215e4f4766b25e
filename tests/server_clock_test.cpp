// The system time set back or forward while the server runs: every duration
// the server measures (the login timeout, an address's ban, the delivery
// budget's hold) keeps its length, since only the monotonic clock measures
// them. The test clock's wall time is moved apart from its monotonic time,
// as an operator setting the clock does.
#include "support/test_client.h"

namespace {

class ClockTest : public ServerTest {};

constexpr int64_t hour_ms = 60 * 60 * 1000;

TEST_F(ClockTest, DurationsKeepTheirLengthWhenTheSystemTimeIsSet) {
  for (const int64_t shift : {-2 * hour_ms, 2 * hour_ms}) {
    SCOPED_TRACE(shift < 0 ? "set back" : "set forward");
    // The login timeout.
    TestClient& idle = connect();
    zclock::shift_wall_ms(shift);
    settle();
    zclock::advance_ms(defines::login_timeout_ms - 1);
    settle();
    idle.pump();
    EXPECT_FALSE(idle.ended()) << "closed before its time";
    zclock::advance_ms(1);
    EXPECT_TRUE(ended_by_server(idle));

    // An address's ban.
    login("bob", "right").close();
    settle();
    for (int i = 0; i < defines::login_failure_limit; ++i) {
      TestClient& c = connect("127.0.0.2");
      c.send(ULogin("bob", "wrong", 157));
      EXPECT_EQ(expect<SLogin>(c)->message, "Bad password");
    }
    zclock::shift_wall_ms(shift);
    auto attempt = [&] {
      TestClient& c = connect("127.0.0.2");
      c.send(ULogin("bob", "right", 157));
      return expect<SLogin>(c)->success;
    };
    EXPECT_EQ(attempt(), 0) << "the ban ended early";
    zclock::advance_ms(defines::login_ban_ms);
    EXPECT_EQ(attempt(), 1) << "the ban did not end";
    clients.clear();
    settle();
    out_lines();
  }
}

// The whole process stopped for longer than any silence rule (a paused
// process, a swapped machine): when it runs again its clients are served as
// before, and through a front end neither side takes the time it did not
// run for the other's silence.
TEST_F(ClockTest, AStallOfTheProcessEndsNobody) {
  TestClient& alice = login("alice");
  TestClient& bob = login("bob");
  for (TestClient* c : {&alice, &bob}) c->send(UJoinRoom("r"));
  settle();
  drain(alice);
  drain(bob);
  out_lines();
  for (const int64_t stall : {4'000, 60'000}) {
    SCOPED_TRACE(stall);
    zclock::advance_ms(stall);
    alice.send(USayChatroom("r", "still here"));
    for (TestClient* c : {&alice, &bob}) {
      auto said = expect<SSayChatroom>(*c);
      EXPECT_EQ(said->user, "alice");
      EXPECT_EQ(said->message, "still here");
      expect_nothing(*c);
    }
    EXPECT_EQ(out_lines(), std::vector<std::string>{});
  }
}

TEST_F(ClockTest, AHeldConnectionIsReadAgainAfterItsHoldWhateverTheSystemTime) {
  server->sessions().budget().per_second = 1000;
  server->sessions().budget().burst = 100;
  TestClient& flood = login("flood");
  TestClient& a = login("a");
  TestClient& b = login("b");
  settle();
  for (TestClient* c : {&flood, &a, &b}) drain(*c);
  // Contended: b asks something every 10 ms. The flooder's burst goes
  // through, then it is held.
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += *UFileSearch(i, "needle").frame();
  b.send(UGetUserStatus("flood"));
  flood.send_raw(bytes);
  settle();
  a.pump();
  int relayed = 0;
  auto count = [&] {
    a.pump();
    while (auto f = a.take()) relayed += f->code == SFileSearch::wire_code;
  };
  count();
  const int burst = relayed;
  zclock::shift_wall_ms(-2 * hour_ms);
  for (int step = 0; step < 10; ++step) {
    zclock::advance_ms(10);
    b.send(UGetUserStatus("flood"));
    settle();
    count();
  }
  // 100 ms of a 1000 a second budget, 3 deliveries a search: about 33 more,
  // though the wall clock went back two hours.
  EXPECT_GE(relayed - burst, 25);
}

}  // namespace
