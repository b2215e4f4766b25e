#include "defines.h"

#include <ctime>

namespace zclock {
namespace {
// The clock is read by the single server thread only.
bool test_clock = false;
int64_t test_ms = 0;
}  // namespace

int64_t now_ms() {
  if (test_clock) return test_ms;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t now_s() {
  return now_ms() / 1000;
}

void set_ms(int64_t ms) {
  test_clock = true;
  test_ms = ms;
}

void advance_ms(int64_t ms) {
  test_ms += ms;
}

void use_real() {
  test_clock = false;
}

}  // namespace zclock
