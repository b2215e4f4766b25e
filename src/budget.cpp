#include "budget.h"

#include <algorithm>

void Budget::charge(Charge& c, int id, uint64_t reach, int64_t now_ms) {
  c.left += static_cast<int64_t>(reach);
  if (id != last_requester_) {
    last_requester_ = id;
    other_request_at_ = last_request_at_;
  }
  last_request_at_ = now_ms;
}

bool Budget::hold(Charge& c, int id, std::size_t pending, int64_t now) {
  if (now > c.charged_at) {
    // Decay by whole deliveries; the remainder waits for the next look.
    const int64_t decayed = (now - c.charged_at) * per_second / 1000;
    if (decayed > 0 || c.left == 0) {
      c.left = std::max<int64_t>(0, c.left - decayed);
      c.charged_at = now;
    }
  }
  // Pacing a client protects the others; while no other connection has
  // sent a request for a while there is nobody to protect, and a lone
  // client has the loop to itself.
  const int64_t others_at = id == last_requester_ ? other_request_at_ : last_request_at_;
  const bool contended = now - others_at < defines::contention_window_ms;
  // Alone, a client's charge stops at the burst: once others come it is
  // paced from there, not frozen for as long as it was alone.
  if (!contended) c.left = std::min(c.left, burst);
  const bool over_budget = contended && c.left > burst;
  // A client that floods and does not read slows itself down instead of
  // growing its queue up to the cap.
  const bool output_full = pending > defines::max_pending_output / 2;
  if (!over_budget && !output_full) return false;
  c.read_again_at =
      over_budget ? now + ((c.left - burst) * 1000 + per_second - 1) / per_second : now;
  c.held = true;
  return true;
}

bool Budget::output_drained(std::size_t pending) {
  return pending <= defines::max_pending_output / 2;
}

bool Budget::may_resume(const Charge& c, std::size_t pending, int64_t now, int64_t& due_ms) {
  const bool output_ok = output_drained(pending);
  if (c.read_again_at <= now && output_ok) return true;
  due_ms = output_ok ? c.read_again_at - now : drain_look_ms;
  return false;
}
