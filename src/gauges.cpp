#include "gauges.h"

#include <utility>

#include "metrics.h"

Gauges::Gauges(TimerHeap& timers, std::function<void()> set)
    : timers_(timers), set_(std::move(set)) {
  timer_.on_fire([this] {
    if (const int64_t due = publish(zclock::mono_ms()); due >= 0)
      timers_.arm(timer_, zclock::mono_ms() + due);
  });
}

void Gauges::sync() {
  if (stale_ && metrics::values.enabled() && !timer_.armed()) {
    const int64_t now = zclock::mono_ms();
    // A test clock set back before the last publish does not hold the next
    // one off.
    timers_.arm(timer_, now < at_ ? now : at_ + metrics::publish_ms);
  }
}

int64_t Gauges::publish(int64_t now) {
  if (!metrics::values.enabled() || !stale_) return -1;
  if (const int64_t since = now - at_; since >= 0 && since < metrics::publish_ms)
    return metrics::publish_ms - since;
  set_();
  at_ = now;
  stale_ = false;
  return -1;
}
