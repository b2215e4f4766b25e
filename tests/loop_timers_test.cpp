// The event loop's timers: one heap holds every deadline of a role, and the
// order they fire in is the order things happen in. Cases are scripts of
// arming, moving, cancelling and running, some timers acting on others as
// they fire; then the heap against a plain model under many random changes;
// then the loop's clock, the test clock set back and forward; and the
// loop's descriptors and its ready list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "defines.h"
#include "loop.h"

namespace {

// One step of a script: arm (or move) a timer, cancel it, or run the heap.
struct Step {
  enum Op { arm, cancel, run } op;
  char timer;  // 'a'..'e'; unused by run
  int64_t at;  // the deadline armed, or the time run at
};
// What a timer does when it fires, besides being written down.
struct Action {
  char when;  // the timer that fires
  Step::Op op;
  char timer;
  int64_t at;
};
struct Case {
  const char* name;
  std::vector<Action> actions;
  std::vector<Step> steps;
  // The timers fired, one group per run, each group ended by '|'.
  std::string fired;
};

const Case cases[] = {
    {"fired in deadline order whatever the order of arming",
     {},
     {{Step::arm, 'c', 30}, {Step::arm, 'a', 10}, {Step::arm, 'b', 20}, {Step::run, 0, 30}},
     "abc|"},
    {"only the due ones fire, each once",
     {},
     {{Step::arm, 'a', 10},
      {Step::arm, 'b', 20},
      {Step::run, 0, 9},
      {Step::run, 0, 15},
      {Step::run, 0, 25},
      {Step::run, 0, 100}},
     "|a|b||"},
    {"equal deadlines fire in the order they were armed",
     {},
     {{Step::arm, 'b', 10},
      {Step::arm, 'a', 10},
      {Step::arm, 'd', 10},
      {Step::arm, 'c', 10},
      {Step::run, 0, 10}},
     "badc|"},
    {"moving a timer counts as arming it again",
     {},
     {{Step::arm, 'a', 10}, {Step::arm, 'b', 10}, {Step::arm, 'a', 10}, {Step::run, 0, 10}},
     "ba|"},
    {"moved later and earlier",
     {},
     {{Step::arm, 'a', 10},
      {Step::arm, 'b', 20},
      {Step::arm, 'c', 30},
      {Step::arm, 'a', 40},
      {Step::arm, 'c', 5},
      {Step::run, 0, 25},
      {Step::run, 0, 40}},
     "cb|a|"},
    {"a cancelled timer never fires; cancelling one not armed does nothing",
     {},
     {{Step::arm, 'a', 10},
      {Step::arm, 'b', 20},
      {Step::arm, 'c', 30},
      {Step::cancel, 'b', 0},
      {Step::cancel, 'b', 0},
      {Step::cancel, 'd', 0},
      {Step::run, 0, 30}},
     "ac|"},
    {"removed from inside a callback though due in the same run",
     {{'a', Step::cancel, 'b', 0}},
     {{Step::arm, 'a', 10}, {Step::arm, 'b', 10}, {Step::arm, 'c', 10}, {Step::run, 0, 10}},
     "ac|"},
    {"a callback cancelling its own timer, disarmed already, changes nothing",
     {{'a', Step::cancel, 'a', 0}},
     {{Step::arm, 'a', 10}, {Step::run, 0, 10}, {Step::run, 0, 20}},
     "a||"},
    {"moved from inside a callback to later",
     {{'a', Step::arm, 'b', 50}},
     {{Step::arm, 'a', 10}, {Step::arm, 'b', 20}, {Step::run, 0, 30}, {Step::run, 0, 50}},
     "a|b|"},
    {"a callback re-arming itself for now fires at the next run, not this one",
     {{'a', Step::arm, 'a', 10}},
     {{Step::arm, 'a', 10}, {Step::run, 0, 10}, {Step::run, 0, 10}},
     "a|a|"},
    {"one armed from a callback and due waits for the next run, behind none of the others",
     {{'a', Step::arm, 'd', 5}},
     {{Step::arm, 'a', 10},
      {Step::arm, 'b', 10},
      {Step::arm, 'c', 20},
      {Step::run, 0, 20},
      {Step::run, 0, 20}},
     "abc|d|"},
    {"one armed from a callback and cancelled by a later one never fires",
     {{'a', Step::arm, 'd', 5}, {'b', Step::cancel, 'd', 0}},
     {{Step::arm, 'a', 10}, {Step::arm, 'b', 10}, {Step::run, 0, 10}, {Step::run, 0, 10}},
     "ab||"},
};

// A case is shown by its name when it fails.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class TimerScript : public ::testing::TestWithParam<Case> {};

TEST_P(TimerScript, FiresAsTheScriptSays) {
  const Case& c = GetParam();
  TimerHeap heap;
  std::map<char, std::unique_ptr<Timer>> timers;
  std::string fired;
  const auto timer = [&](char name) -> Timer& {
    auto& t = timers[name];
    if (!t) t = std::make_unique<Timer>();
    return *t;
  };
  const auto apply = [&](Step::Op op, char name, int64_t at) {
    if (op == Step::arm) heap.arm(timer(name), at);
    if (op == Step::cancel) heap.cancel(timer(name));
  };
  for (char name = 'a'; name <= 'e'; ++name)
    timer(name).on_fire([&, name] {
      EXPECT_FALSE(timer(name).armed()) << name << " still armed in its own callback";
      fired.push_back(name);
      for (const Action& a : c.actions)
        if (a.when == name) apply(a.op, a.timer, a.at);
    });
  for (const Step& s : c.steps) {
    if (s.op == Step::run) {
      heap.run(s.at);
      fired.push_back('|');
    } else {
      apply(s.op, s.timer, s.at);
    }
  }
  EXPECT_EQ(fired, c.fired);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerScript, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) n.push_back(*p);
                           return n;
                         });

// Many timers armed, moved and cancelled at random, and runs at growing
// times: what fires, and in what order, is what a sorted model says.
TEST(TimerHeapModel, AgreesWithASortedModelUnderRandomChanges) {
  constexpr int count = 200;
  std::mt19937 random(20270104);
  TimerHeap heap;
  std::vector<std::unique_ptr<Timer>> timers;
  std::vector<int> fired;
  for (int i = 0; i < count; ++i) {
    timers.push_back(std::make_unique<Timer>());
    timers.back()->on_fire([&fired, i] { fired.push_back(i); });
  }
  // The model: (deadline, order armed) -> timer, and each timer's key.
  std::map<std::pair<int64_t, uint64_t>, int> model;
  std::map<int, std::pair<int64_t, uint64_t>> key;
  uint64_t order = 0;
  int64_t now = 0;
  for (int round = 0; round < 2000; ++round) {
    const int i = static_cast<int>(random() % count);
    switch (random() % 4) {
      case 0:
      case 1: {
        const int64_t due = now + static_cast<int64_t>(random() % 100) - 10;
        heap.arm(*timers[i], due);
        if (key.count(i)) model.erase(key[i]);
        key[i] = {due, ++order};
        model[key[i]] = i;
        break;
      }
      case 2:
        heap.cancel(*timers[i]);
        if (key.count(i)) model.erase(key[i]);
        key.erase(i);
        break;
      default: {
        now += static_cast<int64_t>(random() % 20);
        fired.clear();
        heap.run(now);
        std::vector<int> expected;
        while (!model.empty() && model.begin()->first.first <= now) {
          expected.push_back(model.begin()->second);
          key.erase(model.begin()->second);
          model.erase(model.begin());
        }
        ASSERT_EQ(fired, expected) << "run at " << now << ", round " << round;
      }
    }
    ASSERT_EQ(heap.size(), model.size());
    if (model.empty())
      ASSERT_FALSE(heap.next().has_value());
    else
      ASSERT_EQ(heap.next(), model.begin()->first.first);
    for (const auto& [i, k] : key)
      ASSERT_TRUE(timers[i]->armed() && timers[i]->deadline() == k.first);
  }
}

// A timer that goes away leaves the heap; a heap that goes away leaves its
// timers disarmed.
TEST(TimerHeapModel, ATimerOrAHeapThatGoesAwayLeavesTheOther) {
  Timer kept;
  bool fired = false;
  kept.on_fire([&] { fired = true; });
  {
    TimerHeap heap;
    {
      Timer gone;
      heap.arm(gone, 5);
    }
    heap.arm(kept, 10);
    EXPECT_EQ(heap.size(), 1u);
    EXPECT_EQ(heap.next(), 10);
    heap.run(10);
    EXPECT_TRUE(fired);
    heap.arm(kept, 20);
  }
  EXPECT_FALSE(kept.armed());
}

class LoopClock : public ::testing::Test {
 protected:
  void SetUp() override { zclock::set_ms(1'000'000); }
  void TearDown() override { zclock::use_real(); }
};

// The loop's timers and its wait are read on the project's clock: a test
// clock set back holds a deadline off, one set forward brings it.
TEST_F(LoopClock, DeadlinesFollowTheClockSetBackAndForward) {
  EventLoop loop(8);
  std::string fired;
  Timer a([&] { fired += 'a'; });
  Timer b([&] { fired += 'b'; });
  loop.timers().arm(a, 1'000'500);
  loop.timers().arm(b, 1'000'200);
  struct {
    const char* what;
    int64_t clock;
    int64_t max_wait;
    int bound;
    const char* fired;
  } const steps[] = {
      {"before either", 1'000'000, 10'000, 200, ""},
      {"the longest wait asked for is kept", 1'000'000, 50, 50, ""},
      {"set back: the wait grows, nothing fires", 999'000, 10'000, 1'200, ""},
      {"forward past the first", 1'000'300, 10'000, 200, "b"},
      {"back again: the one left waits", 1'000'100, 10'000, 400, "b"},
      {"forward past both", 1'002'000, 10'000, 10'000, "ba"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    zclock::set_ms(s.clock);
    loop.run_timers();
    EXPECT_EQ(loop.wait_bound(s.max_wait), s.bound);
    EXPECT_EQ(fired, s.fired);
  }
  // A deadline already past bounds the wait to nothing.
  loop.timers().arm(a, 1'001'000);
  EXPECT_EQ(loop.wait_bound(10'000), 0);
}

// Descriptors: each readiness reaches its watcher; one removed by an
// earlier watcher in the same dispatch is not handed its event.
TEST(LoopDescriptors, EventsReachTheirWatchersAndNoneAfterRemoval) {
  struct Pipe {
    Fd r, w;
    Pipe() {
      int p[2];
      EXPECT_EQ(::pipe(p), 0);
      r.reset(p[0]);
      w.reset(p[1]);
    }
  } one, two;
  EventLoop loop(8);
  struct Recorder : EventLoop::Watcher {
    std::vector<int> seen;
    EventLoop* loop = nullptr;
    int remove_on_ready = -1;
    void ready(int fd, uint32_t) override {
      seen.push_back(fd);
      if (remove_on_ready >= 0) loop->remove(remove_on_ready);
    }
  } first, second;
  ASSERT_TRUE(loop.add(one.r.get(), EPOLLIN, first));
  ASSERT_TRUE(loop.add(two.r.get(), EPOLLIN, second));
  EXPECT_FALSE(loop.add(two.r.get(), EPOLLIN, second)) << "added twice";
  EXPECT_TRUE(loop.watched(two.r.get()));
  ASSERT_EQ(::write(one.w.get(), "x", 1), 1);
  ASSERT_EQ(::write(two.w.get(), "x", 1), 1);
  // Both ready: whichever is handed out first removes the other.
  first.loop = second.loop = &loop;
  first.remove_on_ready = two.r.get();
  second.remove_on_ready = one.r.get();
  ASSERT_EQ(loop.wait(1000), 2);
  loop.dispatch();
  EXPECT_EQ(first.seen.size() + second.seen.size(), 1u);
  EXPECT_FALSE(loop.watched(one.r.get()) && loop.watched(two.r.get()));
  // Nothing is handed out twice, and a removed descriptor is not waited for.
  loop.dispatch();
  EXPECT_EQ(first.seen.size() + second.seen.size(), 1u);
  EXPECT_EQ(loop.wait(0), 1);
  EXPECT_FALSE(loop.modify(999, EPOLLIN));
}

// The ready list: each item once, in the order put on, and what is put on
// while it is drained waits for the next drain.
TEST(LoopReadyList, EachItemOnceInOrderAndWhatDrainingAddsWaits) {
  struct Item {
    char name;
    bool on = false;
  } a{'a'}, b{'b'}, c{'c'};
  ReadyList<Item> list(&Item::on);
  bool again = true;  // a puts itself back on once, as it is handed out
  const auto drained = [&] {
    std::string out;
    list.drain([&](Item& i) {
      EXPECT_FALSE(i.on) << i.name << " still marked while handed out";
      out.push_back(i.name);
      if (i.name == 'a' && again) list.push(a);
      again = again && i.name != 'a';
    });
    return out;
  };
  list.push(b);
  list.push(a);
  list.push(b);
  list.push(c);
  EXPECT_EQ(list.size(), 3u);
  list.erase(c);
  list.erase(c);
  EXPECT_FALSE(c.on);
  EXPECT_EQ(drained(), "ba");
  EXPECT_TRUE(list.contains(a));
  EXPECT_EQ(drained(), "a");
  EXPECT_TRUE(list.empty());
  list.push(c);
  list.clear();
  EXPECT_FALSE(c.on);
  EXPECT_EQ(drained(), "");
}

}  // namespace
