// Writing on several threads, below the server: the pool gives every item of
// a batch out once, to one range, and returns only when all are done; a
// queue written off the loop's thread stays as it is, every frame pointer
// included, until it is settled; the thread count and its override.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "basics.h"
#include "client.h"
#include "writers.h"

namespace {

TEST(WriterPool, EveryItemRunsOnceAndAllAreDoneWhenRunReturns) {
  struct Case {
    int threads;
    std::size_t n;
  };
  const Case cases[] = {{1, 0}, {1, 7}, {2, 1}, {4, 3}, {4, 4}, {4, 1000}, {3, 4097}, {8, 50}};
  for (const Case& c : cases) {
    WriterPool pool(c.threads);
    EXPECT_EQ(pool.threads(), std::max(1, c.threads));
    // Batches one after another on the same pool: none leaks into the next.
    for (int round = 0; round < 20; ++round) {
      std::vector<int> runs(c.n, 0);  // each item written by the one range that has it
      std::atomic<int> ranges{0};
      pool.run(c.n, [&](std::size_t begin, std::size_t end) {
        ASSERT_LT(begin, end);
        ASSERT_LE(end, c.n);
        ranges.fetch_add(1, std::memory_order_relaxed);
        for (std::size_t i = begin; i < end; ++i) ++runs[i];
      });
      for (std::size_t i = 0; i < c.n; ++i)
        ASSERT_EQ(runs[i], 1) << c.threads << " threads, " << c.n << " items, item " << i;
      if (c.n == 0) {
        EXPECT_EQ(ranges.load(), 0);
      }
    }
  }
}

TEST(WriterPool, TheThreadCountComesFromTheOverrideOrTheCores) {
  const char* saved = std::getenv("ZANDRELO_WRITE_THREADS");
  const std::string keep = saved ? saved : "";
  ::unsetenv("ZANDRELO_WRITE_THREADS");
  const int cores = default_write_threads(1 << 20);
  EXPECT_GE(cores, 1);
  EXPECT_EQ(default_write_threads(2), std::min(cores, 2));
  EXPECT_EQ(default_write_threads(0), 1);
  struct Case {
    const char* value;
    int expected;  // 0: as without the variable
  };
  const Case cases[] = {{"1", 1},  {"3", 3}, {"12", 12}, {"1000", 64}, {"0", 0},
                        {"-2", 0}, {"", 0},  {"2x", 0},  {"x", 0},     {" 2", 0}};
  for (const Case& c : cases) {
    ::setenv("ZANDRELO_WRITE_THREADS", c.value, 1);
    EXPECT_EQ(default_write_threads(2), c.expected ? c.expected : std::min(cores, 2))
        << "'" << c.value << "'";
  }
  if (saved)
    ::setenv("ZANDRELO_WRITE_THREADS", keep.c_str(), 1);
  else
    ::unsetenv("ZANDRELO_WRITE_THREADS");
}

// A connected pair of stream sockets with small buffers, both non-blocking.
struct Pair {
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    out.reset(sv[0]);
    in.reset(sv[1]);
    int size = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  std::string read_all() {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(in.get(), buf, sizeof buf)) > 0)
      got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
  Fd out, in;
};

TEST(FrameQueue, WritingOffTheLoopLeavesTheQueueAndItsFramesToSettle) {
  // Frames shared by many queues, as a broadcast queues them.
  std::vector<std::shared_ptr<const std::string>> frames;
  std::string all;
  for (int i = 0; i < 64; ++i) {
    frames.push_back(
        std::make_shared<const std::string>(1500 + i, static_cast<char>('a' + i % 26)));
    all += *frames.back();
  }
  constexpr int queues = 16;
  std::vector<Pair> pairs(queues);
  std::vector<FrameQueue> qs(queues);
  for (auto& q : qs)
    for (const auto& f : frames) q.push(std::shared_ptr<const std::string>(f));
  std::vector<std::string> got(queues);
  WriterPool pool(4);
  for (int round = 0; round < 10000; ++round) {
    std::vector<long> counts;
    for (const auto& f : frames) counts.push_back(f.use_count());
    std::vector<std::size_t> before, written(queues, 0);
    for (const auto& q : qs) before.push_back(q.bytes());
    std::vector<FrameQueue::Wrote> wrote(queues);
    std::vector<int> errs(queues, 0);
    pool.run(queues, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        wrote[i] = qs[i].send(pairs[i].out.get(), &errs[i], &written[i]);
    });
    // No thread took or dropped a reference, or changed a queue, while writing.
    for (std::size_t f = 0; f < frames.size(); ++f) ASSERT_EQ(frames[f].use_count(), counts[f]);
    bool done = true;
    for (int i = 0; i < queues; ++i) {
      ASSERT_NE(wrote[i], FrameQueue::Wrote::Failed) << errs[i];
      ASSERT_EQ(qs[i].bytes(), before[i]);
      ASSERT_LE(written[i], before[i]);
      qs[i].settle(written[i]);
      got[i] += pairs[i].read_all();
      done = done && qs[i].empty();
    }
    if (done) break;
  }
  // Settled, the queues hold nothing, and each reader has every frame whole.
  for (const auto& f : frames) EXPECT_EQ(f.use_count(), 1);
  for (int i = 0; i < queues; ++i) {
    EXPECT_EQ(qs[i].buffer_bytes(), 0u);
    EXPECT_EQ(got[i], all) << "queue " << i;
  }
}

}  // namespace
