// The output rule: when the frames queued on the connections are written.
//
// Queuing never writes, with one exception: a queue that reaches
// flush_threshold (64 KiB) is written at once. Otherwise a connection with
// output waits on the dirty list, and the dirty list is written (a batched
// flush) before the loop blocks, and under continuous load once about a
// millisecond has passed since it became dirty (or as long as the last
// flush took, if longer), so that each write carries many frames. Two rules
// come before that one. Replies first: while a backlog waits (at least
// reply_backlog_min dirty connections, or a flush cut at its slice), each
// connection that had a request handled in the pass is written at the end
// of it, its whole queue, unless its request was a broadcast (it reached
// more than reply_reach_max queues), its queue is bulk (past
// reply_flush_max), or it still holds whole frames (a pipelining client).
// Flush slices: while somebody waits for an answer (a request that was not
// a broadcast was handled within slice_need_ms), a batched flush stops after
// flush_slice_ms, and the connections it did not reach go first in the next
// one, after the same pause a whole flush would have had. Rolling (a front
// end's rule): every batched flush is written in slices, whoever waits, and
// the next slice goes on at the end of the pass that follows, with no pause:
// frames that arrive during a flush of thousands then reach the connections
// it has not yet written in the same round, rather than wait for the next
// one. A flush of at
// least parallel_flush_min connections is written on several threads; what
// each write means is then applied on the loop's thread, in list order.
//
// Everything here runs on the loop's thread, but for the writes that
// WriterPool runs on its threads while the loop waits for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "connection.h"
#include "writers.h"

class Output {
 public:
  // --- Tuning ---
  // The most threads chosen by default: more measured no faster.
  static constexpr int max_write_threads = 6;
  // Connections to write below which a flush stays on the loop's thread.
  static constexpr std::size_t parallel_flush_min = 64;
  // A flush stops at its slice only if a request that was not a broadcast
  // was handled within this many milliseconds: otherwise nobody waits for an
  // answer.
  static constexpr int64_t slice_need_ms = 100;
  // Connections written between two looks at the clock in a flush, per
  // writer thread on several threads.
  static constexpr std::size_t flush_group = 16;
  // Unwritten bytes up to which a connection that had a request handled is
  // written at the end of that pass (its answer); a larger queue waits for
  // the batched flush.
  static constexpr std::size_t reply_flush_max = 4 * 1024;
  // Frames a request may queue in all and still be answered first; one that
  // reaches more is a broadcast, and its requester's share of it goes with
  // the batched flush.
  static constexpr uint64_t reply_reach_max = 64;
  // Dirty connections from which the answers of a pass go first; below it
  // the batched flush is short and due within a millisecond.
  static constexpr std::size_t reply_backlog_min = 64;
  // Unwritten bytes at which a connection's output is written at once.
  static constexpr std::size_t flush_threshold = 64 * 1024;
  // The shortest pause of the batched flush under continuous load.
  static constexpr int64_t min_flush_pause_us = 1000;
  // A group on the writer threads is sized to take this share of a slice.
  static constexpr int64_t group_share_of_slice = 2;

  // `commit` makes the store durable and returns how far it is (as
  // ConnectionHost::commit_before_output); it is called before a flush on
  // several threads writes anything (one flush, one commit).
  explicit Output(std::function<uint64_t()> commit);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Threads that write a flush of at least parallel_flush_min connections,
  // the loop's own included; 1: the loop writes alone. Read at every flush.
  int write_threads = default_write_threads(max_write_threads);
  // Milliseconds a batched flush may write before it stops (a test sets 0:
  // one group per flush). Read at every flush.
  int64_t flush_slice_ms = 2;
  // Whether every batched flush is written in slices, the next one at the
  // end of the following pass without a pause. For a loop whose only other
  // work is to take in what it is to write (a front end): writing is then
  // continuous under load, each connection once a round, and a frame that
  // arrives during the round reaches every connection by its end. A server
  // that answers requests keeps its pauses, in which it serves them. Read
  // at every flush.
  bool rolling = false;

  // --- Hooks ---

  // A frame was queued on `c`: written at once past flush_threshold, else
  // `c` waits on the dirty list (nothing while its socket is full: write
  // readiness resumes it).
  void queued(Connection& c);
  // `c` has unwritten output: onto the dirty list, once.
  void mark_dirty(Connection& c);
  // A request of `c` was handled and queued `reach` frames in all;
  // `holds_more`: `c` still holds a whole frame to handle.
  void handled(Connection& c, uint64_t reach, bool holds_more);
  // Whether any connection waits on the dirty list.
  bool dirty() const { return !dirty_.empty(); }
  // The batched flush: the dirty list, oldest first, for at most a slice.
  void flush_all();
  // Whether the last batched flush stopped at its slice with output left:
  // the loop must not block while it waits.
  bool cut() const { return flush_cut_; }
  bool output_left() const { return flush_cut_ && !dirty_.empty(); }
  // The end of a pass: the replies first, then the batched flush when due.
  void end_of_pass();
  // `c` closes: off every list.
  void forget(Connection& c);
  // `c` holds output behind a frame that waits for the store: it is written
  // again by store_caught_up().
  void waiting_for_store(Connection& c);
  // The store has caught up: every connection waiting for it is dirty again.
  void store_caught_up();
  bool waiting() const { return !waiting_.empty(); }
  // For a host that carries its connections' bytes itself and keeps only
  // the lists here: the dirty list, oldest first, moved into `into` (its
  // old contents dropped), each connection's dirty mark cleared.
  void take_dirty(std::vector<Connection*>& into);
  // Every connection off every list (they are all about to close).
  void forget_all();

  // How many flushes were written by several threads.
  uint64_t parallel_flushes() const { return parallel_flushes_; }

 private:
  struct Answered {
    Connection* c;
    bool holds_more;
  };
  struct WriteOutcome {
    Connection::Wrote wrote = Connection::Wrote::All;
    int err = 0;
    std::size_t written = 0;
  };

  // Writes the answered connections when a backlog waits; empties answered_.
  void flush_answered();
  // Whether a request that was not a broadcast was handled within
  // slice_need_ms: only then may a flush stop at its slice.
  bool answers_wanted() const;
  // Whether a flush goes in slices: always when rolling, else while answers
  // are wanted.
  bool sliced() const { return rolling || answers_wanted(); }
  // Whether a flush that began at `start_us` stops now.
  bool slice_over(int64_t start_us) const;
  // Writes the connections of `list` from `begin` on write_threads threads,
  // group by group, until all are written or the slice is over; applies
  // each outcome on this thread. The index of the first not written.
  std::size_t write_in_parallel(const std::vector<Connection*>& list, std::size_t begin,
                                int64_t start_us);

  std::function<uint64_t()> commit_;
  std::vector<Connection*> waiting_;     // connections holding output for the store
  std::vector<Connection*> dirty_;       // connections with unwritten output
  std::vector<Connection*> flushing_;    // the connections of the flush under way
  std::vector<Answered> answered_;       // connections that had a frame handled this pass
  std::vector<Connection*> replies_;     // those of answered_ written now
  std::unique_ptr<WriterPool> writers_;  // made at the first flush that needs it
  std::vector<WriteOutcome> outcomes_;   // one per connection of a parallel flush
  uint64_t parallel_flushes_ = 0;
  int64_t dirty_since_us_ = 0;      // when dirty_ last became non-empty
  int64_t last_flush_cost_us_ = 0;  // how long the last flush took, times its threads
  int64_t last_flush_end_us_ = 0;   // when the last flush_all ended
  int64_t asked_at_us_ = 0;         // when a request that was not a broadcast was last handled
  // Time of the last group written on the threads, per connection.
  int64_t write_ns_per_connection_ = 0;
  bool flush_cut_ = false;  // the last flush_all stopped at its slice
};
