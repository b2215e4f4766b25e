#include "output.h"

#include <algorithm>
#include <utility>

#include "defines.h"
#include "metrics.h"

// Invariants of Output:
// - a Connection is on dirty_ exactly when its on_dirty mark is set, and on
//   answered_ exactly when its answered mark is set;
// - flushing_ is empty between two flushes; a connection taken off dirty_ for
//   a write goes back on it (at its end) only by queuing more;
// - while flush_cut_, the connections first on dirty_ are those the cut
//   flush did not reach, oldest first.
// Every time here is of zclock::mono_us, but for the cost of a group on the
// threads, which is measured on zclock::work_ns: a test clock stands still.

Output::Output(std::function<uint64_t()> commit) : commit_(std::move(commit)) {}

Output::~Output() = default;

void Output::queued(Connection& c) {
  if (c.writable_wanted()) return;  // the socket is full; write readiness resumes it
  if (c.queued_output() >= flush_threshold)
    c.flush();
  else
    mark_dirty(c);
}

void Output::mark_dirty(Connection& c) {
  if (c.on_dirty()) return;
  if (dirty_.empty()) dirty_since_us_ = zclock::mono_us();
  c.set_on_dirty(true);
  dirty_.push_back(&c);
}

void Output::handled(Connection& c, uint64_t reach, bool holds_more) {
  // A request that reached many is a broadcast: what it queued on its own
  // connection (its echo) goes with the rest of it.
  if (reach > reply_reach_max) return;
  asked_at_us_ = zclock::mono_us();
  if (c.answered()) return;
  c.set_answered(true);
  answered_.push_back({&c, holds_more});
}

void Output::waiting_for_store(Connection& c) {
  if (c.on_waiting()) return;
  c.set_on_waiting(true);
  waiting_.push_back(&c);
}

void Output::store_caught_up() {
  std::vector<Connection*> list;
  list.swap(waiting_);
  for (Connection* c : list) {
    c->set_on_waiting(false);
    if (c->queued_output() > 0) mark_dirty(*c);
  }
}

void Output::forget(Connection& c) {
  if (c.on_waiting())
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), &c), waiting_.end());
  c.set_on_waiting(false);
  if (c.on_dirty()) dirty_.erase(std::remove(dirty_.begin(), dirty_.end(), &c), dirty_.end());
  if (c.answered())
    answered_.erase(std::remove_if(answered_.begin(), answered_.end(),
                                   [&](const Answered& a) { return a.c == &c; }),
                    answered_.end());
  c.set_on_dirty(false);
  c.set_answered(false);
}

void Output::take_dirty(std::vector<Connection*>& into) {
  into.clear();
  into.swap(dirty_);
  for (Connection* c : into) c->set_on_dirty(false);
}

void Output::forget_all() {
  for (Connection* c : dirty_) c->set_on_dirty(false);
  for (Connection* c : waiting_) c->set_on_waiting(false);
  for (const Answered& a : answered_) a.c->set_answered(false);
  dirty_.clear();
  waiting_.clear();
  answered_.clear();
}

void Output::end_of_pass() {
  flush_answered();
  if (rolling && flush_cut_ && !dirty_.empty()) {
    flush_all();
    return;
  }
  // Under continuous load the output waits about a millisecond, or as long
  // as the last flush took when that was longer: writing to many
  // connections costs far more than queuing to them, and flushing after
  // every frame would spend the loop on system calls of a few bytes each.
  // A flush stopped at its slice goes on after the same pause, counted from
  // its end, so the writes still carry as many frames as one whole flush
  // would have.
  const int64_t since = flush_cut_ ? last_flush_end_us_ : dirty_since_us_;
  if (!dirty_.empty() &&
      zclock::mono_us() - since >= std::max(min_flush_pause_us, last_flush_cost_us_))
    flush_all();
}

void Output::flush_answered() {
  // A client waits for the answer to its own request no longer than the
  // pass that handled it: broadcast traffic to others may be thousands of
  // queues long, and the batched flush would put the answer behind all of
  // it. A requester's whole queue goes, so its order is unchanged. Three
  // kinds wait for the batched flush all the same:
  // - a request that reached more than reply_reach_max queues is not on
  //   answered_: it is a broadcast, and its echo to its sender goes with it;
  // - a queue past reply_flush_max is bulk traffic, not an awaited answer,
  //   better written in fewer, larger writes (a client that sends large
  //   lines and reads slowly would otherwise get a small write every pass);
  // - a connection that still holds whole frames (a pipelining client) is
  //   written once it has none left: it waits for the answers to all of
  //   them, and one write per frame would spend the loop on system calls of
  //   a few bytes.
  // With fewer than reply_backlog_min connections waiting and no slice left
  // over, the batched flush is due within a millisecond and reaches every
  // one of them: writing the answers apart would only split it into more,
  // smaller writes (a pipelining pinger's replies one by one).
  const bool backlog = flush_cut_ || dirty_.size() >= reply_backlog_min;
  replies_.clear();
  for (const Answered& a : answered_) {
    Connection& c = *a.c;
    c.set_answered(false);
    if (!backlog) continue;
    if (c.on_dirty() && !a.holds_more && !c.writable_wanted() &&
        c.queued_output() <= reply_flush_max) {
      c.set_on_dirty(false);
      replies_.push_back(&c);
    }
  }
  answered_.clear();
  if (replies_.empty()) return;
  // Off the dirty list before writing: a write that queues more (the login
  // replay) puts its connection back at the end.
  dirty_.erase(std::remove_if(dirty_.begin(), dirty_.end(),
                              [](const Connection* c) { return !c->on_dirty(); }),
               dirty_.end());
  if (write_threads > 1 && replies_.size() >= parallel_flush_min) {
    // Many requesters at once (thousands of pingers) are written on the
    // writer threads like a batched flush; what the slice did not reach
    // waits for the batched flush.
    const std::size_t done = write_in_parallel(replies_, 0, zclock::mono_us());
    for (std::size_t i = done; i < replies_.size(); ++i) mark_dirty(*replies_[i]);
  } else {
    for (Connection* c : replies_) c->flush();
  }
  replies_.clear();
}

bool Output::answers_wanted() const {
  // Slices buy answers their place between writes to many; with nobody
  // asking anything (only broadcasts, whose senders wait for the whole of
  // them anyway) a flush goes whole, as batching wants.
  return zclock::mono_us() - asked_at_us_ <= slice_need_ms * 1000;
}

bool Output::slice_over(int64_t start_us) const {
  return zclock::mono_us() - start_us >= flush_slice_ms * 1000 && sliced();
}

void Output::flush_all() {
  metrics::Timer flush_timer(metrics::values.flush_seconds);
  const int64_t start = zclock::mono_us();
  // Both lists keep their memory: under load they fill up again at once.
  std::vector<Connection*>& list = flushing_;
  list.swap(dirty_);
  // The cost of a flush is the time writing took on all the threads that
  // wrote: a flush on four threads that lasted 1 ms is 4 ms of writing, and
  // the next waits as long, so that each write still carries as many frames
  // as when the loop writes alone.
  int64_t threads = 1;
  std::size_t done = 0;
  if (write_threads > 1 && list.size() >= parallel_flush_min) {
    done = write_in_parallel(list, 0, start);
    threads = write_threads;
  } else {
    for (; done < list.size(); ++done) {
      if (done > 0 && done % flush_group == 0 && slice_over(start)) break;
      Connection* c = list[done];
      c->set_on_dirty(false);
      c->flush();
    }
  }
  last_flush_end_us_ = zclock::mono_us();
  // Counted in whole milliseconds of the clock: a flush that ends in the
  // millisecond it began is followed by the shortest pause (counted finer,
  // flushes of a few hundred microseconds on several threads were followed
  // by pauses of several milliseconds).
  last_flush_cost_us_ = (last_flush_end_us_ / 1000 - start / 1000) * 1000 * threads;
  // The slice is over: the connections not reached are the oldest, and go
  // first in the next flush.
  flush_cut_ = done < list.size();
  if (flush_cut_)
    dirty_.insert(dirty_.begin(), list.begin() + static_cast<std::ptrdiff_t>(done), list.end());
  list.clear();
}

std::size_t Output::write_in_parallel(const std::vector<Connection*>& list, std::size_t begin,
                                      int64_t start_us) {
  if (!writers_ || writers_->threads() != write_threads)
    writers_ = std::make_unique<WriterPool>(write_threads);
  // What a client is shown is on disk first: the pass's writes are committed
  // here, once for the whole flush, as a connection's own flush does for it.
  const uint64_t on_disk = commit_();
  std::vector<WriteOutcome>& outcomes = outcomes_;
  // Each wake of the threads costs a few microseconds and leaves them
  // unevenly loaded at its end, so a group is sized from the last measured
  // cost of a connection to last a share of a slice: a flush of thousands is
  // a few groups, not hundreds. A flush that cannot be cut is one group.
  const std::size_t min_group = flush_group * static_cast<std::size_t>(write_threads);
  const bool may_cut = sliced();
  std::size_t at = begin;
  while (at < list.size()) {
    if (at > begin && slice_over(start_us)) break;
    std::size_t group = list.size() - at;
    if (may_cut) {
      group = min_group;
      if (write_ns_per_connection_ > 0)
        group = std::max<std::size_t>(
            group, static_cast<std::size_t>(flush_slice_ms * 1'000'000 / group_share_of_slice /
                                            write_ns_per_connection_));
    }
    const std::size_t end = std::min(list.size(), at + group);
    const int64_t t0 = zclock::work_ns();
    for (std::size_t i = at; i < end; ++i) {
      list[i]->set_on_dirty(false);
      list[i]->store_caught_up(on_disk);
    }
    outcomes.assign(end - at, WriteOutcome{});
    // Each thread writes the queues of its own connections and records the
    // outcome in their own slots; nothing else is touched until all are done.
    writers_->run(end - at, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i)
        outcomes[i].wrote = list[at + i]->write_out(&outcomes[i].err, &outcomes[i].written);
    });
    const int64_t ns = zclock::work_ns() - t0;
    write_ns_per_connection_ = std::max<int64_t>(1, ns / static_cast<int64_t>(end - at));
    // What the writes mean is decided here, in the order of the list, as a
    // flush on this thread alone would have.
    for (std::size_t i = at; i < end; ++i)
      list[i]->after_write(outcomes[i - at].wrote, outcomes[i - at].err, outcomes[i - at].written,
                           true);
    at = end;
  }
  ++parallel_flushes_;
  return at;
}
