// What a client is shown waits for the store to hold it. The writes a client
// is about to be shown (a held private message for an online recipient) are
// numbered as they are made; the pass's writes are committed before its
// output is written, and output that shows a write not on disk yet waits.
// When a commit fails the store keeps the writes and they are tried again
// every defines::store_retry_ms while output waits for them; a store that
// keeps too many refuses new held messages. Also the exclusive lock of the
// database file: one server per file (the setup tool takes none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "basics.h"
#include "db.h"
#include "defines.h"
#include "loop.h"

class Durability {
 public:
  // Takes the exclusive lock of the database file at `db_path` when the
  // file is there: a file another server holds raises "Database file <path>
  // is held by another server". `db` is the store opened on that file after
  // this, and `timers` the loop's; both outlive this. `on_caught_up` is called
  // when the store comes to hold every numbered write, so that the
  // connections waiting for it are written again.
  Durability(const std::string& db_path, Sdb& db, TimerHeap& timers,
             std::function<void()> on_caught_up);

  // The store is open on `db_path`: a file it has just created is locked
  // now that it exists; raises "Cannot lock database file <path>" when it
  // cannot be.
  void store_opened(const std::string& db_path);

  // Commits the pass's writes before output is written; how far the store
  // is on disk: every durable write numbered up to the result. What every
  // connection's host answers.
  uint64_t commit_before_output();
  // Numbers a write that a client is about to be shown (a held message for
  // an online recipient), made just now; the number of the latest such.
  uint64_t note_durable_write() { return ++durable_writes_; }
  uint64_t durable_writes() const { return durable_writes_; }
  // Whether the store keeps so many writes it could not make (at least the
  // maximum, defines::max_unsaved_writes unless set) that a new held
  // message is refused.
  bool store_full() const;
  void set_unsaved_writes_max(std::size_t n) { unsaved_writes_max_ = n; }

  // Before a pass's timers run: a store that holds everything has caught
  // up; one that keeps writes while output waits for them (`output_waits`)
  // is retried when its interval since the last retry ends.
  void sync(bool output_waits);

 private:
  void caught_up();

  Fd lock_;  // the database file, locked while this server runs
  Sdb& db_;
  TimerHeap& timers_;
  std::function<void()> caught_up_;
  std::size_t unsaved_writes_max_ = defines::max_unsaved_writes;
  // Durable writes numbered so far, and how far of them the store is known
  // to hold; when it last retried the writes it keeps (zclock::mono_ms).
  uint64_t durable_writes_ = 0;
  uint64_t on_disk_ = 0;
  int64_t retried_at_ = 0;
  Timer retry_;  // the next retry, while output waits for writes the store keeps
};
