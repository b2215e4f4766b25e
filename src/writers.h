// Writer threads: the loop hands a batch of connections to write to a few
// threads, takes a share itself, and goes on once every one is written.
//
// The pool runs only the job it is given, on items given out once each; it
// knows nothing of connections. Deciding what a write means stays with the
// caller, after run() returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The number of threads that write output, the loop's own included: the
// value of ZANDRELO_WRITE_THREADS when it is a whole number from 1 up (1: the
// loop writes alone), else the cores this process may run on
// (sched_getaffinity), at most `cap`.
int default_write_threads(int cap);

class WriterPool {
 public:
  // A pool of `threads` - 1 writer threads besides the caller's (at least 1
  // in all). The threads start at once and sleep until run().
  explicit WriterPool(int threads);
  // Stops and joins the threads.
  ~WriterPool();
  WriterPool(const WriterPool&) = delete;
  WriterPool& operator=(const WriterPool&) = delete;

  // Threads that take part in a run(), the caller's included.
  int threads() const { return static_cast<int>(workers_.size()) + 1; }
  // Calls job(begin, end) over ranges that cover [0, n) once each, ranges
  // of one call apart from those of every other, on the pool's threads and
  // on the caller's; returns when every call has returned. What the job
  // does for an item must touch nothing that the job does for another.
  void run(std::size_t n, const std::function<void(std::size_t, std::size_t)>& job);

 private:
  // Takes and runs ranges of the current batch while any is left; `lock`
  // holds m_ on entry and on return.
  void work(std::unique_lock<std::mutex>& lock);
  void serve();

  std::mutex m_;
  std::condition_variable wake_;  // a batch has work left, or stop
  std::condition_variable done_;  // the batch's last range has returned
  const std::function<void(std::size_t, std::size_t)>* job_ = nullptr;
  std::size_t n_ = 0;       // items of the current batch
  std::size_t next_ = 0;    // the first item not given out
  std::size_t done_n_ = 0;  // items whose range has returned
  std::size_t chunk_ = 1;
  bool stop_ = false;
  std::vector<std::jthread> workers_;
};
