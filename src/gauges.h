// The gauges of the metrics (connections by state, users, rooms, held
// messages and connections, kept writes, bans): published by the loop, on a
// timer of its own, at most every metrics::publish_ms, only while something
// scrapes them and only after a pass that may have changed them, so that the
// wait of a server with nothing to do is not cut short.
#pragma once

#include <cstdint>
#include <functional>

#include "loop.h"

class Gauges {
 public:
  // `set` gives every gauge its value now; `timers` is the loop's, which
  // outlives this.
  Gauges(TimerHeap& timers, std::function<void()> set);

  // A pass has run: what the gauges show may have changed.
  void pass_ran() { stale_ = true; }
  // Before a pass's timers run: the publish is timed when it is wanted.
  void sync();

 private:
  // Publishes the gauges when they are on, stale and metrics::publish_ms
  // have passed since the last time; the ms until they are due (-1: not
  // waited for).
  int64_t publish(int64_t now);

  TimerHeap& timers_;
  std::function<void()> set_;
  int64_t at_ = 0;     // when they were last published (zclock::mono_ms)
  bool stale_ = true;  // a pass has run since
  Timer timer_;        // while stale_ and the metrics are on
};
