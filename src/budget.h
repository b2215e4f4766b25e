// The delivery budget: each connection may cause about delivery_budget
// deliveries (frames queued to anyone) a second, with a burst of
// delivery_burst, while others are asking something too. A connection past
// its burst is not read until its charge has decayed back to it, so one
// client's searches or room lines cannot fill everyone's queues and stall
// the answers to the others; it loses nothing, it is only read later. A
// client alone on the server is never paced: there is nobody to protect.
// A connection whose own unsent output is past half the slow-consumer cap
// is not read either, until it drains: it slows itself down instead of
// growing its queue to the cap.
//
// This module decides; the loop keeps the list of held connections and
// tells epoll.
#pragma once

#include <cstddef>
#include <cstdint>

#include "defines.h"

// What the budget keeps of one connection.
struct Charge {
  int64_t left = 0;           // deliveries charged and not yet decayed, as of charged_at
  int64_t charged_at = 0;     // ms (zclock::now_ms)
  int64_t read_again_at = 0;  // while held for the budget: not read before this
  bool held = false;          // not read; on the loop's held list
  bool out_of_epoll = false;  // the peer hung up while held: out of the wait set
};

class Budget {
 public:
  // Deliveries a second and the burst; tests lower them.
  int64_t per_second = defines::delivery_budget;
  int64_t burst = defines::delivery_burst;

  // A request from connection `id` was handled at `now_ms` and queued
  // `reach` frames in all: charged to it, and the contention it shows noted.
  void charge(Charge& c, int id, uint64_t reach, int64_t now_ms);
  // Whether the connection `id` with `c` and `pending` unsent bytes must
  // not be read at `now_ms`: its charge (decayed to now) is past the burst
  // while another connection has asked something within
  // defines::contention_window_ms, or its output is past half the cap.
  // When it must not, sets c.read_again_at and c.held.
  bool hold(Charge& c, int id, std::size_t pending, int64_t now_ms);
  // Whether a held connection may be read again at `now_ms`; otherwise
  // `due_ms` is the wait before it should be looked at again.
  static bool may_resume(const Charge& c, std::size_t pending, int64_t now_ms, int64_t& due_ms);
  // Whether `pending` unsent bytes are few enough for a held connection to
  // be read again (half the cap); a connection past it waits for its output
  // to drain, which no deadline tells.
  static bool output_drained(std::size_t pending);

 private:
  // How soon a connection held for its output is looked at again: the
  // output drains through the flushes, which no timer sees.
  static constexpr int64_t drain_look_ms = 10;

  // The connection read last and when, and when another connection was
  // read before it.
  int last_requester_ = -1;
  int64_t last_request_at_ = 0;
  int64_t other_request_at_ = 0;
};
