// The grouping of a pass's frames to a front end's connections: one group
// per distinct run of frames, its connections in the order they were added;
// a broadcast exactly when a group's connections are the link's logged-in
// ones; every connection's frames whole and in order; frames whose hashes
// collide never merged, in a table that grows during a gathering and is
// reused from one to the next.
#include <gtest/gtest.h>

#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gather.h"

namespace {

// Frames by number: f[0], f[1], ... in buffers of their own; a frame's
// prefix is another frame at the same place.
struct Pool {
  std::vector<std::string> bytes{"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
  iovec frame(int k) const {
    return {const_cast<char*>(bytes[static_cast<std::size_t>(k)].data()),
            bytes[static_cast<std::size_t>(k)].size()};
  }
  // The first two bytes of frame 0: where frame 0 is, shorter.
  iovec prefix() const { return {const_cast<char*>(bytes[0].data()), 2}; }
};

constexpr int prefix_of_0 = -1;  // stands for Pool::prefix() in a case

struct Conn {
  relay::ConnId id;
  std::vector<int> frames;
  bool logged_in;
};

struct Expected {
  std::vector<int> frames;
  std::vector<relay::ConnId> ids;
  bool everyone;
};

struct Case {
  const char* what;
  std::size_t logged_in;  // the link's logged-in connections
  std::vector<Conn> conns;
  std::vector<Expected> groups;
};

uint64_t colliding(std::span<const iovec>) {
  return 42;
}

std::vector<iovec> frames_of(const Pool& pool, const std::vector<int>& ks) {
  std::vector<iovec> v;
  for (int k : ks) v.push_back(k == prefix_of_0 ? pool.prefix() : pool.frame(k));
  return v;
}

bool same(const iovec& a, const iovec& b) {
  return a.iov_base == b.iov_base && a.iov_len == b.iov_len;
}

// What every gathering holds to, whatever its connections: each connection
// that had frames is in exactly one group, whose frames are its own, whole
// and in their order; the connections of a group are in the order added;
// no two groups have the same frames; groups are in the order of their
// first connection.
void expect_kept(const Gathering& g, const Pool& pool, const std::vector<Conn>& conns) {
  std::map<relay::ConnId, std::size_t> at;  // a connection's place in `conns`
  for (std::size_t i = 0; i < conns.size(); ++i) at[conns[i].id] = i;
  std::map<relay::ConnId, int> seen;
  std::size_t last_first = 0;
  for (std::size_t k = 0; k < g.groups(); ++k) {
    const Gathering::Group gr = g.group(k);
    ASSERT_FALSE(gr.ids.empty());
    ASSERT_FALSE(gr.frames.empty());
    for (std::size_t i = 0; i < gr.ids.size(); ++i) {
      const Conn& c = conns[at.at(gr.ids[i])];
      ++seen[c.id];
      if (i > 0) {
        EXPECT_LT(at.at(gr.ids[i - 1]), at.at(gr.ids[i])) << "group " << k;
      }
      const std::vector<iovec> own = frames_of(pool, c.frames);
      ASSERT_EQ(own.size(), gr.frames.size()) << "connection " << c.id;
      for (std::size_t j = 0; j < own.size(); ++j)
        EXPECT_TRUE(same(own[j], gr.frames[j])) << "connection " << c.id << " frame " << j;
    }
    if (k > 0) {
      EXPECT_LT(last_first, at.at(gr.ids[0])) << "group " << k;
    }
    last_first = at.at(gr.ids[0]);
    for (std::size_t l = 0; l < k; ++l) {
      const Gathering::Group other = g.group(l);
      EXPECT_FALSE(other.frames.size() == gr.frames.size() &&
                   std::equal(other.frames.begin(), other.frames.end(), gr.frames.begin(), same))
          << "groups " << l << " and " << k << " have the same frames";
    }
  }
  for (const Conn& c : conns)
    EXPECT_EQ(seen[c.id], c.frames.empty() ? 0 : 1) << "connection " << c.id;
}

const std::vector<Case> cases = {
    {"an empty pass", 0, {}, {}},
    {"connections with nothing queued", 1, {{1, {}, true}, {2, {}, false}}, {}},
    {"one frame to several, in the order queued",
     0,
     {{7, {0}, false}, {3, {0}, false}, {5, {0}, false}},
     {{{0}, {7, 3, 5}, false}}},
    {"distinct frames apart, each group where its first connection was",
     0,
     {{1, {1}, false}, {2, {0}, false}, {3, {1}, false}, {4, {2}, false}, {5, {0}, false}},
     {{{1}, {1, 3}, false}, {{0}, {2, 5}, false}, {{2}, {4}, false}}},
    {"runs of frames group only when whole and in the same order",
     0,
     {{1, {0, 1}, false},
      {2, {0}, false},
      {3, {0, 1}, false},
      {4, {1, 0}, false},
      {5, {0, 1, 2}, false}},
     {{{0, 1}, {1, 3}, false}, {{0}, {2}, false}, {{1, 0}, {4}, false}, {{0, 1, 2}, {5}, false}}},
    {"a frame and its prefix at the same place are different frames",
     0,
     {{1, {0}, false}, {2, {prefix_of_0}, false}, {3, {0}, false}},
     {{{0}, {1, 3}, false}, {{prefix_of_0}, {2}, false}}},
    {"to exactly the logged-in connections: a broadcast",
     3,
     {{1, {0}, true}, {2, {0}, true}, {3, {0}, true}, {4, {1}, false}},
     {{{0}, {1, 2, 3}, true}, {{1}, {4}, false}}},
    {"the logged-in connections and one more: not a broadcast",
     3,
     {{1, {0}, true}, {2, {0}, false}, {3, {0}, true}, {4, {0}, true}},
     {{{0}, {1, 2, 3, 4}, false}}},
    {"all logged-in connections but one: not a broadcast",
     3,
     {{1, {0}, true}, {2, {0}, true}, {3, {1}, true}},
     {{{0}, {1, 2}, false}, {{1}, {3}, false}}},
    {"as many as are logged in, one of them not: not a broadcast",
     2,
     {{1, {0}, true}, {2, {0}, false}, {3, {1}, true}},
     {{{0}, {1, 2}, false}, {{1}, {3}, false}}},
    {"none logged in: never a broadcast", 0, {{1, {0}, false}}, {{{0}, {1}, false}}},
    {"logged-in connections with another run each: no broadcast",
     2,
     {{1, {0, 1}, true}, {2, {0}, true}},
     {{{0, 1}, {1}, false}, {{0}, {2}, false}}},
};

void run_case(Gathering& g, const Pool& pool, const Case& c) {
  SCOPED_TRACE(c.what);
  g.begin(c.conns.size(), c.logged_in);
  for (const Conn& conn : c.conns) {
    const std::vector<iovec> f = frames_of(pool, conn.frames);
    g.add(f, conn.id, conn.logged_in);
  }
  ASSERT_EQ(g.groups(), c.groups.size());
  for (std::size_t k = 0; k < c.groups.size(); ++k) {
    const Gathering::Group gr = g.group(k);
    const Expected& want = c.groups[k];
    const std::vector<iovec> wf = frames_of(pool, want.frames);
    ASSERT_EQ(gr.frames.size(), wf.size()) << "group " << k;
    for (std::size_t j = 0; j < wf.size(); ++j)
      EXPECT_TRUE(same(gr.frames[j], wf[j])) << "group " << k << " frame " << j;
    EXPECT_EQ(std::vector<relay::ConnId>(gr.ids.begin(), gr.ids.end()), want.ids) << "group " << k;
    EXPECT_EQ(gr.everyone, want.everyone) << "group " << k;
  }
  expect_kept(g, pool, c.conns);
}

// Every case with the hash used and with one under which all frames
// collide; then all of them again on the same Gathering, one gathering
// after another, so that nothing of one leaks into the next.
TEST(GatheringTest, GroupsEachPassByItsFrames) {
  const Pool pool;
  for (Gathering::Hash hash : {&Gathering::frames_hash, &colliding}) {
    SCOPED_TRACE(hash == &colliding ? "colliding hash" : "frames hash");
    for (const Case& c : cases) {
      Gathering fresh(hash);
      run_case(fresh, pool, c);
    }
    Gathering reused(hash);
    for (int round = 0; round < 2; ++round)
      for (const Case& c : cases) run_case(reused, pool, c);
  }
}

// Many connections, sized for far fewer so that the table grows while the
// groups are made, over passes of one Gathering: the groups hold what each
// connection was queued, whatever the hash.
TEST(GatheringTest, ManyConnectionsPastTheTableSize) {
  const Pool pool;
  for (Gathering::Hash hash : {&Gathering::frames_hash, &colliding}) {
    SCOPED_TRACE(hash == &colliding ? "colliding hash" : "frames hash");
    Gathering g(hash);
    uint32_t seed = 12345;
    const auto next = [&] {
      seed = seed * 1103515245u + 12345u;
      return static_cast<int>((seed >> 16) % 6);
    };
    for (std::size_t pass = 0; pass < 4; ++pass) {
      std::vector<Conn> conns;
      const std::size_t n = pass == 3 ? 600 : pass % 2 ? 300 : 40;
      std::size_t logged = 0;
      for (std::size_t i = 0; i < n; ++i) {
        Conn c{1000 * pass + i, {}, i % 3 != 0};
        for (int len = next() % 5; len > 0; --len) c.frames.push_back(next());
        logged += c.logged_in;
        conns.push_back(c);
      }
      g.begin(pass == 3 ? 1 : n / 8, logged);
      for (const Conn& c : conns) g.add(frames_of(pool, c.frames), c.id, c.logged_in);
      // One group per distinct run, as a map of runs counts them.
      std::map<std::vector<int>, int> runs;
      for (const Conn& c : conns)
        if (!c.frames.empty()) ++runs[c.frames];
      EXPECT_EQ(g.groups(), runs.size()) << "pass " << pass;
      expect_kept(g, pool, conns);
    }
  }
}

}  // namespace
