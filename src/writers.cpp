#include "writers.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

// Invariants of a WriterPool (all under m_):
// - while a batch runs, [0, next_) have been given out, each item once, and
//   done_n_ of them have returned; next_ <= n_ and done_n_ <= next_;
// - job_ is used only for items below n_ of the batch it was set with: a
//   range is taken and its job read in one hold of m_, and run() sets the
//   next batch only after done_n_ reached n_.

int default_write_threads(int cap) {
  if (const char* v = std::getenv("ZANDRELO_WRITE_THREADS")) {
    int n = 0;
    const char* end = v + std::strlen(v);
    const auto [p, ec] = std::from_chars(v, end, n);
    if (ec == std::errc() && p == end && *v != '\0' && n >= 1) return std::min(n, 64);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = std::max(1, CPU_COUNT(&set));
  return std::clamp(cores, 1, std::max(1, cap));
}

WriterPool::WriterPool(int threads) {
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { serve(); });
}

WriterPool::~WriterPool() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  wake_.notify_all();
  workers_.clear();  // joins
}

void WriterPool::run(std::size_t n, const std::function<void(std::size_t, std::size_t)>& job) {
  if (n == 0) return;
  std::unique_lock lock(m_);
  job_ = &job;
  n_ = n;
  next_ = 0;
  done_n_ = 0;
  // A few ranges per thread: a thread that starts late or meets slow
  // sockets leaves the rest to the others, and few takes of the lock.
  chunk_ = std::max<std::size_t>(1, n / (static_cast<std::size_t>(threads()) * 4));
  lock.unlock();
  wake_.notify_all();
  lock.lock();
  work(lock);
  done_.wait(lock, [this] { return done_n_ == n_; });
  job_ = nullptr;
}

void WriterPool::work(std::unique_lock<std::mutex>& lock) {
  while (next_ < n_) {
    const std::size_t begin = next_;
    const std::size_t end = std::min(n_, begin + chunk_);
    next_ = end;
    const auto* job = job_;
    lock.unlock();
    (*job)(begin, end);
    lock.lock();
    done_n_ += end - begin;
    if (done_n_ == n_) done_.notify_one();
  }
}

void WriterPool::serve() {
  std::unique_lock lock(m_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || next_ < n_; });
    if (stop_) return;
    work(lock);
  }
}
