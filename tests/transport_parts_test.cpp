// The two parts of a connection's transport on their own, without sockets:
// FrameQueue (whole frames, offsets, shedding written slots, the cap that
// leaves out the largest frame) and FrameReader (framing at every cut, the
// length check before the body, the large-body buffer).
#include <sys/uio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "login_limit.h"
#include "messages.h"

namespace {

using Frame = std::shared_ptr<const std::string>;

Frame frame(std::size_t size, char fill) {
  return std::make_shared<const std::string>(size, fill);
}

// What gather() points at, as one string.
std::string gathered(const FrameQueue& q) {
  iovec iov[64];
  const int n = q.gather(iov, 64);
  std::string out;
  for (int i = 0; i < n; ++i) out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  return out;
}

std::string wire(int32_t len) {
  std::string out;
  send_int(out, len);
  return out;
}

// A frame's bytes: its length, then the body.
std::string framed(std::string_view body) {
  return wire(static_cast<int32_t>(body.size())) + std::string(body);
}

// --- FrameQueue ---

TEST(FrameQueue, WritesInAnyPiecesGiveTheFramesWholeAndInOrder) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    FrameQueue q;
    std::string all, written;
    std::uniform_int_distribution<std::size_t> size(1, 40);
    for (int i = 0; i < 30; ++i) {
      const std::size_t n = size(rng);
      auto f = frame(n, static_cast<char>('a' + i % 26));
      all += *f;
      q.push(std::move(f));
    }
    ASSERT_EQ(q.bytes(), all.size());
    while (!q.empty()) {
      const std::string rest = gathered(q);
      ASSERT_EQ(rest.size(), q.bytes());
      ASSERT_EQ(written + rest, all) << "round " << round;
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, rest.size())(rng);
      written += rest.substr(0, n);
      q.advance(n);
      if (rng() % 3 == 0) q.shed_written();
    }
    EXPECT_EQ(written, all);
    EXPECT_EQ(q.bytes(), 0u);
  }
}

TEST(FrameQueue, AFramePartlyWrittenResumesAtItsOffset) {
  FrameQueue q;
  q.push(std::make_shared<const std::string>("abc"));
  q.push(std::make_shared<const std::string>("defgh"));
  q.push(std::make_shared<const std::string>("ij"));
  q.advance(4);  // "abc" and the "d" of the second
  iovec iov[8];
  ASSERT_EQ(q.gather(iov, 8), 2);
  EXPECT_EQ(std::string_view(static_cast<const char*>(iov[0].iov_base), iov[0].iov_len), "efgh");
  EXPECT_EQ(q.bytes(), 6u);
  // No more entries than asked for.
  EXPECT_EQ(q.gather(iov, 1), 1);
  EXPECT_EQ(iov[0].iov_len, 4u);
}

TEST(FrameQueue, DroppingWhatIsNotBegunFinishesAFrameWrittenInPart) {
  struct Case {
    std::size_t written;  // bytes of "abc" "defgh" "ij" already taken
    std::string kept;     // what the peer still reads before the new frame
  };
  for (const Case& c : {Case{0, ""}, Case{3, ""}, Case{4, "efgh"}, Case{9, "j"}}) {
    SCOPED_TRACE("written " + std::to_string(c.written));
    FrameQueue q;
    q.push(std::make_shared<const std::string>("abc"));
    q.push(std::make_shared<const std::string>("defgh"));
    q.push(std::make_shared<const std::string>("ij"));
    q.advance(c.written);
    q.drop_unstarted();
    EXPECT_EQ(gathered(q), c.kept);
    EXPECT_EQ(q.bytes(), c.kept.size());
    q.push(std::make_shared<const std::string>("NEW"));
    EXPECT_EQ(gathered(q), c.kept + "NEW");
    q.advance(q.bytes());
    EXPECT_TRUE(q.empty());
  }
}

TEST(FrameQueue, WrittenSlotsGoOnceTheyAreHalfTheQueue) {
  FrameQueue q;
  for (int i = 0; i < 10; ++i) q.push(frame(10, static_cast<char>('0' + i)));
  const std::string before = gathered(q);
  q.advance(40);  // four frames written: under half the slots
  q.shed_written();
  EXPECT_EQ(q.slots(), 10u);
  q.advance(13);  // a fifth, and three bytes of the sixth
  q.shed_written();
  EXPECT_EQ(q.slots(), 5u);
  EXPECT_EQ(gathered(q), before.substr(53));
  EXPECT_EQ(q.bytes(), 47u);
  q.advance(47);
  EXPECT_TRUE(q.empty());
}

// The cap counts every unsent byte except those of the largest frame
// waiting, whether that frame is the first (counted from its offset) or one
// behind it, and wherever it sat before the first went.
TEST(FrameQueue, TheCapLeavesOutTheLargestFrameWaiting) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
    std::size_t written;
    bool over;
  };
  const std::size_t cap = 100;
  const Case cases[] = {
      {"one frame far beyond the cap", {1000}, 0, false},
      {"the rest exactly at the cap", {150, 60, 40}, 0, false},
      {"one byte past it", {150, 60, 41}, 0, true},
      {"the largest is behind the first", {60, 41, 150}, 0, true},
      {"the largest behind, the rest at the cap", {60, 40, 150}, 0, false},
      {"the first counts from its offset", {150, 80, 80}, 100, true},
      {"the largest went: the next largest is left out", {10, 300, 50, 51, 99}, 310, true},
      {"the largest went, the rest at the cap", {10, 300, 50, 50, 99}, 310, false},
  };
  for (const Case& c : cases) {
    FrameQueue q;
    for (std::size_t s : c.sizes) q.push(frame(s, 'x'));
    q.advance(c.written);
    EXPECT_EQ(q.over_cap(cap), c.over) << c.what;
  }
}

TEST(FrameQueue, TheLargestBehindTheFirstFollowsPushesAfterAWrite) {
  FrameQueue q;
  q.push(frame(500, 'a'));
  q.push(frame(10, 'b'));
  q.advance(500);  // the 10-byte frame now leads
  EXPECT_FALSE(q.over_cap(100));
  q.push(frame(200, 'c'));
  q.push(frame(95, 'd'));
  EXPECT_FALSE(q.over_cap(105));  // 10 + 95 left once the 200 is set aside
  EXPECT_TRUE(q.over_cap(104));
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_EQ(q.buffer_bytes(), 0u);
  q.push(frame(300, 'e'));  // alone again: never over by itself
  EXPECT_FALSE(q.over_cap(100));
}

// --- FrameReader ---

constexpr int32_t max_body = 1000;

// Feeds `stream` in pieces of `piece` bytes, handling every whole frame as
// soon as it is held; the bodies handled.
std::vector<std::string> read_in_pieces(std::string_view stream, std::size_t piece) {
  FrameReader r;
  std::vector<std::string> bodies;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    r.append(stream.substr(at, piece), max_body);
    while (r.held(max_body) == FrameReader::Held::Frame) {
      bodies.emplace_back(r.frame_body());
      r.pop_frame();
    }
  }
  EXPECT_EQ(r.held(max_body), FrameReader::Held::Nothing);
  EXPECT_EQ(r.buffer_bytes(), 0u) << "a reader with nothing held keeps a buffer";
  return bodies;
}

TEST(FrameReader, FramesComeOutTheSameWhereverTheStreamIsCut) {
  const std::vector<std::string> bodies = {"", "a", std::string(300, 'b'), "cdef", ""};
  std::string stream;
  for (const std::string& b : bodies) stream += framed(b);
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7},
                            std::size_t{100}, stream.size()})
    EXPECT_EQ(read_in_pieces(stream, piece), bodies) << "pieces of " << piece;
}

TEST(FrameReader, EachLengthIsAcceptedOnceWhenItsBytesAreThere) {
  FrameReader r;
  r.append(framed("xy").substr(0, 3), max_body);
  EXPECT_EQ(r.held(max_body), FrameReader::Held::Nothing);
  EXPECT_FALSE(r.length_accepted());
  r.append(framed("xy").substr(3, 2), max_body);
  EXPECT_EQ(r.held(max_body), FrameReader::Held::Nothing);
  EXPECT_EQ(r.held(max_body), FrameReader::Held::Nothing);
  EXPECT_EQ(r.lengths_accepted(), 1u);
  EXPECT_EQ(r.frame_length(), 2);
  EXPECT_EQ(r.body_bytes_held(), 1u);
  r.append("y", max_body);
  ASSERT_EQ(r.held(max_body), FrameReader::Held::Frame);
  EXPECT_EQ(r.frame_body(), "xy");
  r.pop_frame();
  EXPECT_FALSE(r.length_accepted());
  EXPECT_EQ(r.lengths_accepted(), 1u);
}

TEST(FrameReader, ABadLengthKeepsNoneOfTheBody) {
  for (int32_t len : {-1, max_body + 1, INT32_MIN}) {
    for (std::size_t split : {std::size_t{0}, std::size_t{2}}) {
      FrameReader r;
      const std::string bytes = wire(len) + std::string(50, 'z');
      if (split > 0) r.append(bytes.substr(0, split), max_body);
      r.append(bytes.substr(split), max_body);
      EXPECT_EQ(r.held(max_body), FrameReader::Held::BadLength) << len;
      EXPECT_EQ(r.body_bytes_held(), 0u) << len;
    }
  }
  // The bound itself is a good length.
  FrameReader r;
  r.append(wire(max_body), max_body);
  EXPECT_EQ(r.held(max_body), FrameReader::Held::Nothing);
  EXPECT_TRUE(r.length_accepted());
}

TEST(FrameReader, ALargeBodysBufferGrowsWithWhatHasArrived) {
  constexpr std::size_t scratch = 64;
  const std::string body(900, 'q');
  const std::string bytes = framed(body) + framed("next");
  FrameReader r;
  r.append(bytes.substr(0, 10), max_body);  // the length and 6 body bytes
  EXPECT_EQ(r.held(max_body), FrameReader::Held::Nothing);
  std::size_t at = 10;
  std::span<char> room;
  std::size_t steps = 0, last = 0;
  while (!(room = r.body_room(scratch)).empty()) {
    // Never more than twice what has arrived (or the first step), never
    // beyond the frame, and larger only once the room is full.
    EXPECT_LE(r.buffer_bytes(), std::max(2 * at, 2 * scratch)) << "at " << at;
    EXPECT_LE(at + room.size(), 4 + body.size());
    if (r.buffer_bytes() != last) ++steps;
    last = r.buffer_bytes();
    const std::size_t n = std::min<std::size_t>(room.size(), 37);
    bytes.copy(room.data(), n, at);
    r.commit(n);
    at += n;
  }
  EXPECT_EQ(steps, 4u);  // 128, 256, 512, then the frame's 904
  ASSERT_EQ(r.held(max_body), FrameReader::Held::Frame);
  EXPECT_EQ(r.frame_body(), body);
  r.pop_frame();
  EXPECT_EQ(r.buffer_bytes(), 0u);
  // Small frames go through the scratch buffer.
  EXPECT_TRUE(r.body_room(scratch).empty());
  r.append(bytes.substr(at), max_body);
  ASSERT_EQ(r.held(max_body), FrameReader::Held::Frame);
  EXPECT_EQ(r.frame_body(), "next");
}

TEST(FrameReader, TheEndOfTheStreamIsKept) {
  FrameReader r;
  EXPECT_FALSE(r.ended());
  r.end();
  EXPECT_TRUE(r.ended());
  // An ended reader holds nothing new and does not read.
  EXPECT_EQ(r.fill(-1, {}, max_body), FrameReader::Held::Nothing);
}

// --- A carried connection's delivered frames ---

// A host that takes everything and decides nothing.
struct IdleHost final : ConnectionHost {
  void queued(Connection&) override {}
  void doomed(Connection&, std::size_t) override {}
  void write_failed(Connection&, int) override {}
  void want_write(Connection&, bool) override {}
  uint64_t commit_before_output() override { return 0; }
  void waiting_for_store(Connection&) override {}
  void written(Connection&) override {}
  int32_t max_body() const override { return defines::max_message_size; }
  std::span<char> read_buffer() override { return {}; }
};

// Frames handed in, and nothing else: no output leaves, no one is told.
struct HandedIn final : CarriedTransport {
  void flush(Connection&, bool) override {}
  std::string address_text(uint32_t) const override { return {}; }
  AddressOrigin origin() const override { return AddressOrigin::front_end; }
  void closing(Connection&, bool) override {}
};

TEST(CarriedInput, FramesComeOutInOrderAndAQueueThatNeverDrainsStaysSmall) {
  IdleHost host;
  Connection c(host, std::make_unique<HandedIn>(), -2);
  // A peer that always keeps a few frames ahead of the one handled: the
  // queue is never empty, for a hundred thousand frames.
  constexpr int ahead = 8, total = 100'000;
  int delivered = 0, taken = 0;
  std::size_t most = 0;
  while (delivered < ahead) c.deliver("f" + std::to_string(delivered++), max_body);
  while (taken < total) {
    ASSERT_EQ(c.held(max_body), Connection::Held::Frame);
    ASSERT_EQ(c.frame_body(), "f" + std::to_string(taken));
    c.pop_frame();
    ++taken;
    if (delivered < total) c.deliver("f" + std::to_string(delivered++), max_body);
    most = std::max(most, c.buffer_bytes());
  }
  EXPECT_EQ(c.held(max_body), Connection::Held::Nothing);
  // Slots of frames taken do not pile up: memory for a few frames, not for
  // every frame that passed.
  EXPECT_LT(most, 4096u);
  EXPECT_EQ(c.buffer_bytes(), 0u);
}

TEST(CarriedInput, ADoomedConnectionKeepsNothingMoreOfWhatItIsSent) {
  IdleHost host;
  Connection c(host, std::make_unique<HandedIn>(), -2);
  c.deliver("first", max_body);
  c.deliver("second", max_body);
  const std::size_t held = c.input_held();
  c.set_doomed();
  for (int i = 0; i < 1000; ++i) c.deliver(std::string(500, 'x'), max_body);
  EXPECT_EQ(c.input_held(), held);
}

}  // namespace
