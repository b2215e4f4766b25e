// Replies first and the flush slices as clients see them: the answer to a
// connection's own request is written in the pass that handled it, however
// much broadcast traffic waits for the batched flush, and a batched flush
// that stops at its slice goes on in the next pass with the connections it
// did not reach, before any that became dirty after them. The test clock
// stands still, so the batched flush runs only when the loop would block,
// and passes are counted, not timed. A flush is cut only while somebody
// waits for an answer: one with nothing but a broadcast behind it goes whole,
// unless the output rolls.
#include <poll.h>

#include "support/test_client.h"

namespace {

class FlushTest : public ServerTest {
 protected:
  static constexpr int receivers = 80;

  // Whether the server has written anything to `c` yet (no waiting).
  static bool readable(const TestClient& c) {
    pollfd p{c.fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

  void SetUp() override {
    ServerTest::SetUp();
    SKIP_THROUGH_FRONT("these count the passes that flush the server's own sockets");
    sender = &login("sender");
    pinger = &login("pinger");
    for (int i = 0; i < receivers; ++i) r.push_back(&login("r" + std::to_string(i)));
    settle();
    drain(*sender);
    drain(*pinger);
    for (TestClient* c : r) drain(*c);
  }

  // Every receiver and the sender in one room, then no request for longer
  // than a slice waits for an answer: what follows is broadcasts alone.
  void everyone_in_one_room_then_nobody_asks() {
    for (TestClient* c : r) c->send(UJoinRoom("room"));
    sender->send(UJoinRoom("room"));
    settle();
    for (TestClient* c : r) drain(*c);
    drain(*sender);
    zclock::advance_ms(Output::slice_need_ms + 1);
  }

  // The sender's private message to `to`, as bytes.
  static std::string pm(std::string_view to, std::string_view text) {
    return *UMessageUser(to, text).frame();
  }

  TestClient* sender = nullptr;
  TestClient* pinger = nullptr;
  std::vector<TestClient*> r;
};

TEST_F(FlushTest, APingIsAnsweredInThePassThatHandledItBehindABacklogToOthers) {
  // A message to the pinger first, then one to every receiver: the handler
  // takes one frame of the sender per pass, and the clock does not move, so
  // all of it stays queued while the sender still has frames: more
  // connections than a short batched flush would write.
  const std::string text(512, 'b');
  std::string bytes = pm("pinger", "before");
  for (int i = 0; i < receivers; ++i) bytes += pm("r" + std::to_string(i), text);
  sender->send_raw(bytes);
  for (int i = 0; i < receivers - 8; ++i) pass(0);
  ASSERT_GE(receivers - 8, static_cast<int>(Output::reply_backlog_min));
  for (TestClient* c : r) ASSERT_FALSE(readable(*c)) << "the backlog was written early";
  ASSERT_FALSE(readable(*pinger));

  pinger->send_code(codes::ServerPing);
  pass(0);
  // The pinger's whole queue went at the end of that pass, in its order.
  ASSERT_TRUE(readable(*pinger)) << "the reply waits behind the others' traffic";
  pinger->pump();
  auto first = pinger->take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code, SMessageUser::wire_code);
  EXPECT_EQ(SMessageUser(first->stream()).message, "before");
  auto second = pinger->take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code, codes::ServerPing);
  // The broadcast traffic to the others still waits for the batched flush.
  for (TestClient* c : r) EXPECT_FALSE(readable(*c));

  settle();
  for (int i = 0; i < receivers; ++i) {
    auto m = expect<SMessageUser>(*r[i]);
    EXPECT_EQ(m->user, "sender");
    EXPECT_EQ(m->message, text);
  }
}

TEST_F(FlushTest, ABoundedFlushResumesWithTheOldestAndLosesNothing) {
  // One group per flush: a slice that is over at its first look at the
  // clock. On the loop alone a group is flush_group connections; on four
  // threads, four of them (and the flush is written in parallel).
  server->sessions().output().flush_slice_ms = 0;
  for (const int threads : {1, 4}) {
    SCOPED_TRACE("write threads: " + std::to_string(threads));
    server->sessions().output().write_threads = threads;
    const std::size_t group = Output::flush_group * static_cast<std::size_t>(threads);
    std::string bytes;
    for (int i = 0; i < receivers; ++i) bytes += pm("r" + std::to_string(i), "first");
    sender->send_raw(bytes);
    for (int i = 0; i < receivers; ++i) pass(0);
    for (TestClient* c : r) ASSERT_FALSE(readable(*c));

    // The first flush is cut after one group, in the order the queues
    // became dirty.
    pass(0);
    for (int i = 0; i < receivers; ++i)
      EXPECT_EQ(readable(*r[i]), static_cast<std::size_t>(i) < group) << "receiver " << i;
    for (std::size_t i = 0; i < group; ++i) {
      r[i]->pump();
      auto f = r[i]->take();
      ASSERT_TRUE(f);
      EXPECT_EQ(SMessageUser(f->stream()).message, "first");
    }

    // A connection that becomes dirty now goes after every one left over.
    sender->send_raw(pm("r0", "second"));
    std::vector<int> arrived_at(receivers, -1);  // the pass of each first message
    int second_at = -1;
    for (int p = 1; p <= 200 && second_at < 0; ++p) {
      pass(0);
      std::size_t newly = 0;
      for (int i = 0; i < receivers; ++i) {
        r[i]->pump();
        if (arrived_at[i] < 0 && static_cast<std::size_t>(i) >= group && !r[i]->pending().empty()) {
          arrived_at[i] = p;
          ++newly;
        }
      }
      EXPECT_LE(newly, group) << "a flush wrote more than its slice";
      if (r[0]->pending().size() > 0) second_at = p;
    }
    ASSERT_GT(second_at, 0) << "the later message never went";
    for (int i = static_cast<int>(group) + 1; i < receivers; ++i)
      EXPECT_LE(arrived_at[i - 1], arrived_at[i])
          << "receiver " << i << " went before an older one";
    EXPECT_GE(second_at, arrived_at[receivers - 1]);
    if (receivers - group > group) {
      EXPECT_GT(arrived_at[receivers - 1], arrived_at[group]) << "the rest went in one flush";
    }

    // Everything arrives whole and once, in order on each connection.
    settle();
    for (int i = 0; i < receivers; ++i) {
      if (static_cast<std::size_t>(i) >= group) {
        EXPECT_EQ(expect<SMessageUser>(*r[i])->message, "first");
      }
      if (i == 0) {
        EXPECT_EQ(expect<SMessageUser>(*r[i])->message, "second");
      }
      expect_nothing(*r[i]);
    }
  }
}

TEST_F(FlushTest, AFlushIsWrittenWholeWhileNobodyWaitsForAnAnswer) {
  // Every receiver in one room; then nothing but the sender's room line,
  // a broadcast, for longer than a slice waits for an answer.
  server->sessions().output().flush_slice_ms = 0;
  everyone_in_one_room_then_nobody_asks();
  for (const int threads : {1, 4}) {
    SCOPED_TRACE("write threads: " + std::to_string(threads));
    server->sessions().output().write_threads = threads;
    sender->send(USayChatroom("room", "to all"));
    for (int p = 0; p < 4; ++p) pass(0);
    // The flush that wrote the first receiver wrote the last one too.
    for (int i = 0; i < receivers; ++i) {
      EXPECT_TRUE(readable(*r[i])) << "receiver " << i;
      EXPECT_EQ(expect<SSayChatroom>(*r[i])->message, "to all");
    }
    drain(*sender);
  }
}

TEST_F(FlushTest, ARollingOutputWritesInSlicesAndGoesOnAtTheEndOfThePass) {
  // The same broadcast with the output rolling, as a front end's is: it
  // goes in slices although nobody waits for an answer, and each pass
  // writes two of them, the one before the loop would block and the next at
  // the pass's end, with no pause between (the test clock stands still).
  server->sessions().output().flush_slice_ms = 0;
  server->sessions().output().rolling = true;
  everyone_in_one_room_then_nobody_asks();
  for (const int threads : {1, 4}) {
    SCOPED_TRACE("write threads: " + std::to_string(threads));
    server->sessions().output().write_threads = threads;
    const std::size_t group = Output::flush_group * static_cast<std::size_t>(threads);
    sender->send(USayChatroom("room", "to all"));
    // The pass that reads the line queues it everywhere and writes nothing.
    bool read = false;
    for (int p = 0; p < 50 && !read; ++p) {
      pass(0);
      read = server->sessions().output().dirty();
    }
    ASSERT_TRUE(read) << "the line was never read";
    // The sender has its echo among them.
    const std::size_t members = receivers + 1;
    std::size_t written = 0;
    for (int p = 1; written < members; ++p) {
      ASSERT_LE(p, receivers) << "the rest was never written";
      pass(0);
      std::size_t now = readable(*sender) ? 1 : 0;
      for (int i = 0; i < receivers; ++i) now += readable(*r[i]) ? 1 : 0;
      // Two slices: each at least a group of the loop alone (what is left
      // of a flush may be too few for the threads), at most a group.
      EXPECT_GE(now, std::min(members, written + 2 * Output::flush_group)) << "pass " << p;
      EXPECT_LE(now, written + 2 * group) << "pass " << p;
      written = now;
    }
    for (TestClient* c : r) EXPECT_EQ(expect<SSayChatroom>(*c)->message, "to all");
    EXPECT_EQ(expect<SSayChatroom>(*sender)->message, "to all");
  }
}

}  // namespace
