// The delivery budget and the half-cap rule as clients see them: a client
// whose requests cause more deliveries than its budget is read at the
// budget's pace, in order and without a loss, while the others are served
// at once; a client that floods and does not read is no longer read while
// its own output passes half the slow-consumer cap, and is not cut.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "support/test_client.h"

namespace {

class BudgetTest : public ServerTest {
 protected:
  // Sends `count` searches from `c` at once, their tokens from `first` on.
  static void send_searches(TestClient& c, int first, int count) {
    std::string bytes;
    for (int i = first; i < first + count; ++i) bytes += *UFileSearch(i, "needle").frame();
    c.send_raw(bytes);
  }
  // Takes every search that has arrived at `c` (passes run meanwhile), and
  // checks their tokens continue `tokens` in order.
  static void take_searches(TestClient& c, std::vector<int32_t>& tokens) {
    c.pump();
    while (auto f = c.take()) {
      ASSERT_EQ(f->code, SFileSearch::wire_code);
      SFileSearch s(f->stream());
      EXPECT_EQ(s.user, "flood");
      EXPECT_EQ(s.token, static_cast<int32_t>(tokens.size())) << "out of order or lost";
      tokens.push_back(s.token);
    }
  }
};

TEST_F(BudgetTest, AFlooderIsReadAtItsBudgetsPaceAndLosesNothing) {
  // Three users online: each search costs 3 deliveries.
  server->sessions().budget().per_second = 1000;  // per second
  server->sessions().budget().burst = 100;
  TestClient& flood = login("flood");
  TestClient& a = login("a");
  TestClient& b = login("b");
  settle();
  for (TestClient* c : {&flood, &a, &b}) drain(*c);
  out_lines();
  constexpr int searches = 200;
  std::string bytes;
  for (int i = 0; i < searches; ++i) bytes += *UFileSearch(i, "needle").frame();
  flood.send_raw(bytes);

  // With the clock still, the burst goes through and then nothing.
  settle();
  std::vector<int32_t> at_a, at_b, at_flood;
  take_searches(a, at_a);
  const std::size_t burst = at_a.size();
  EXPECT_GE(burst, 30u);
  EXPECT_LE(burst, 35u);
  settle();
  take_searches(a, at_a);
  EXPECT_EQ(at_a.size(), burst);

  // The others are not held behind the flooder.
  a.send(UGetUserStatus("b"));
  auto status = expect<SGetUserStatus>(a);
  EXPECT_EQ(status->user, "b");

  // 30 ms decay 30 deliveries: about ten more searches.
  zclock::advance_ms(30);
  settle();
  take_searches(a, at_a);
  EXPECT_GE(at_a.size(), burst + 9);
  EXPECT_LE(at_a.size(), burst + 11);

  // As time passes every search is relayed, in order, to everyone.
  for (int step = 0; step < 100 && at_b.size() < searches; ++step) {
    zclock::advance_ms(100);
    settle();
    take_searches(a, at_a);
    take_searches(b, at_b);
    take_searches(flood, at_flood);
  }
  EXPECT_EQ(at_a.size(), static_cast<std::size_t>(searches));
  EXPECT_EQ(at_b.size(), static_cast<std::size_t>(searches));
  EXPECT_EQ(at_flood.size(), static_cast<std::size_t>(searches));
  EXPECT_EQ(out_lines(), std::vector<std::string>{});
}

TEST_F(BudgetTest, AClientAloneIsNotPacedUntilAnotherSendsARequest) {
  server->sessions().budget().per_second = 1000;
  server->sessions().budget().burst = 100;
  TestClient& flood = login("flood");
  TestClient& a = login("a");
  settle();
  drain(a);
  drain(flood);
  out_lines();
  // A second after the last request of anyone else, nobody waits behind it.
  zclock::advance_ms(defines::contention_window_ms);
  constexpr int searches = 200;
  std::string bytes;
  for (int i = 0; i < searches; ++i) bytes += *UFileSearch(i, "needle").frame();
  flood.send_raw(bytes);
  settle();
  std::vector<int32_t> at_a;
  take_searches(a, at_a);
  EXPECT_EQ(at_a.size(), static_cast<std::size_t>(searches));
  // Once another client sends a request, the flooder's charge counts again.
  a.send(UGetUserStatus("flood"));
  expect<SGetUserStatus>(a);
  std::string more;
  for (int i = searches; i < 2 * searches; ++i) more += *UFileSearch(i, "needle").frame();
  flood.send_raw(more);
  settle();
  take_searches(a, at_a);
  EXPECT_LT(at_a.size(), static_cast<std::size_t>(searches) + 10);
}

TEST_F(BudgetTest, AClientThatWasAloneIsPacedNotFrozenOnceAnotherComes) {
  server->sessions().budget().per_second = 1000;
  server->sessions().budget().burst = 100;
  TestClient& flood = login("flood");
  TestClient& a = login("a");
  settle();
  drain(a);
  drain(flood);
  zclock::advance_ms(defines::contention_window_ms);
  // Alone, 300 searches of 2 deliveries each all go through.
  constexpr int alone = 300;
  send_searches(flood, 0, alone);
  settle();
  std::vector<int32_t> at_a;
  take_searches(a, at_a);
  ASSERT_EQ(at_a.size(), static_cast<std::size_t>(alone));
  // Another client comes and asks something every 10 ms: from then on the
  // flooder is paced at its budget, from its burst, and not held for the
  // half second its whole charge would take to decay.
  TestClient& b = login("b");
  send_searches(flood, alone, 200);
  for (int step = 0; step < 10; ++step) {
    zclock::advance_ms(10);
    b.send(UGetUserStatus("flood"));
    settle();
    take_searches(a, at_a);
  }
  // 100 ms of a 1000 a second budget, 3 deliveries a search now: about 33.
  EXPECT_GE(at_a.size(), static_cast<std::size_t>(alone + 25));
  EXPECT_LE(at_a.size(), static_cast<std::size_t>(alone + 45));
}

TEST_F(BudgetTest, AFlooderThatDoesNotReadIsHeldAtHalfTheCapAndNotCut) {
  SKIP_THROUGH_FRONT("it shrinks the buffers of the server's own socket");
  TestClient& f = login("f");
  f.send(UJoinRoom("r"));
  settle();
  drain(f);
  User& u = *server->get_user("f");
  // Small buffers on both sides, so that the queue is what grows.
  int small = 16 * 1024;
  ASSERT_EQ(setsockopt(u.socket.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(u.socket.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(f.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(f.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  out_lines();

  // 12 MiB of lines, each echoed to its sender, more than the whole cap.
  constexpr int lines = 1536;
  const std::size_t line_size = 8 * 1024;
  std::string bytes;
  for (int i = 0; i < lines; ++i) {
    std::string text = std::to_string(i) + ":";
    text.resize(line_size, 'x');
    bytes += *USayChatroom("r", text).frame();
  }
  std::string_view rest = bytes;
  std::size_t peak = 0;
  // Until the server has taken nothing for 200 ms.
  using clock = std::chrono::steady_clock;
  for (auto progress_at = clock::now();
       !rest.empty() && clock::now() - progress_at < std::chrono::milliseconds(200);) {
    const std::size_t n = f.send_some(rest);
    rest.remove_prefix(n);
    pass(1);
    peak = std::max(peak, u.socket.pending_output());
    if (n > 0) progress_at = clock::now();
  }
  // The writer is stopped by TCP, not by the cap.
  ASSERT_FALSE(rest.empty()) << "the server kept reading";
  const std::size_t frame = SSayChatroom("r", "f", std::string(line_size, 'x')).frame()->size();
  EXPECT_LE(peak, defines::max_pending_output / 2 + frame);
  EXPECT_GT(peak, defines::max_pending_output / 4);

  // Once it reads, everything comes back in order and it was never cut. The
  // test clock moves a millisecond a pass, so that the batched flush is due
  // in every pass; the wait is bounded by wall time.
  int next = 0;
  for (const auto end = clock::now() + std::chrono::seconds(60);
       next < lines && clock::now() < end;) {
    if (!rest.empty()) rest.remove_prefix(f.send_some(rest));
    zclock::advance_ms(1);
    pass(0);
    f.pump();
    while (auto fr = f.take()) {
      ASSERT_EQ(fr->code, SSayChatroom::wire_code);
      SSayChatroom said(fr->stream());
      ASSERT_EQ(said.message.substr(0, said.message.find(':')), std::to_string(next));
      ++next;
    }
  }
  EXPECT_EQ(next, lines);
  EXPECT_TRUE(server->find_user("f"));
  EXPECT_EQ(out_lines(), std::vector<std::string>{});
}

}  // namespace
