#include "loop.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>

// Invariants:
// - a Timer is armed in a heap exactly when its heap_ names that heap, and
//   then it is either items_[t.index_] there or (parked_) once in parked_;
//   items_ is a binary heap on (due_, order_), and order_ is unique, so the
//   order of firing is total; parked_ is empty but during run();
// - watchers_[fd] is set exactly while `fd` is in the epoll set.

Timer::~Timer() {
  if (heap_) heap_->cancel(*this);
}

TimerHeap::~TimerHeap() {
  for (Timer* t : items_) t->heap_ = nullptr;
  for (Timer* t : parked_) {
    t->heap_ = nullptr;
    t->parked_ = false;
  }
}

bool TimerHeap::before(const Timer* a, const Timer* b) const {
  return a->due_ != b->due_ ? a->due_ < b->due_ : a->order_ < b->order_;
}

void TimerHeap::place(std::size_t i, Timer* t) {
  items_[i] = t;
  t->index_ = i;
}

void TimerHeap::sift_up(std::size_t i) {
  Timer* t = items_[i];
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!before(t, items_[parent])) break;
    place(i, items_[parent]);
    i = parent;
  }
  place(i, t);
}

void TimerHeap::sift_down(std::size_t i) {
  Timer* t = items_[i];
  const std::size_t n = items_.size();
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && before(items_[child + 1], items_[child])) ++child;
    if (!before(items_[child], t)) break;
    place(i, items_[child]);
    i = child;
  }
  place(i, t);
}

void TimerHeap::take_out(Timer& t) {
  if (t.parked_) {
    parked_.erase(std::find(parked_.begin(), parked_.end(), &t));
    t.parked_ = false;
    t.heap_ = nullptr;
    return;
  }
  const std::size_t i = t.index_;
  Timer* last = items_.back();
  items_.pop_back();
  t.heap_ = nullptr;
  if (last == &t) return;
  place(i, last);
  // The one moved in may belong above or below the place it took.
  sift_up(i);
  sift_down(last->index_);
}

void TimerHeap::insert(Timer& t) {
  t.heap_ = this;
  items_.push_back(&t);
  t.index_ = items_.size() - 1;
  sift_up(t.index_);
}

void TimerHeap::arm(Timer& t, int64_t due_ms) {
  if (t.heap_ == this) take_out(t);
  t.due_ = due_ms;
  t.order_ = ++armed_;
  insert(t);
}

void TimerHeap::cancel(Timer& t) {
  if (t.heap_ == this) take_out(t);
}

std::optional<int64_t> TimerHeap::next() const {
  if (items_.empty()) return std::nullopt;
  return items_.front()->due_;
}

void TimerHeap::run(int64_t now_ms) {
  // Only those armed before now fire; one armed since that is due waits
  // aside, still armed, until the end.
  const uint64_t cutoff = armed_;
  const bool outer = !running_;
  running_ = true;
  // The soonest is taken out before its callback runs, which may change
  // the heap at will: the next one is looked at afresh each time.
  while (!items_.empty() && items_.front()->due_ <= now_ms) {
    Timer& t = *items_.front();
    take_out(t);
    if (t.order_ > cutoff) {
      t.heap_ = this;
      t.parked_ = true;
      parked_.push_back(&t);
      continue;
    }
    if (t.fire_) t.fire_();
  }
  if (!outer) return;
  running_ = false;
  std::vector<Timer*> back;
  back.swap(parked_);
  for (Timer* t : back) {
    t->parked_ = false;
    insert(*t);
  }
}

EventLoop::EventLoop(int max_events)
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), events_(static_cast<std::size_t>(max_events)) {
  if (!epoll_) throw std::runtime_error("Unable to create the event set: " + errno_text(errno));
}

bool EventLoop::add(int fd, uint32_t events, Watcher& w) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  if (watchers_.size() <= static_cast<std::size_t>(fd))
    watchers_.resize(static_cast<std::size_t>(fd) + 1, nullptr);
  watchers_[static_cast<std::size_t>(fd)] = &w;
  return true;
}

bool EventLoop::modify(int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::remove(int fd) {
  if (!watched(fd)) return;
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  watchers_[static_cast<std::size_t>(fd)] = nullptr;
}

bool EventLoop::watched(int fd) const {
  return fd >= 0 && static_cast<std::size_t>(fd) < watchers_.size() &&
         watchers_[static_cast<std::size_t>(fd)] != nullptr;
}

void EventLoop::block_signals(const sigset_t& set) {
  if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
    throw std::runtime_error("Unable to block signals: " + errno_text(err));
}

void EventLoop::watch_signals(const sigset_t& set, std::function<void(int)> on_signal) {
  if (signals_) throw std::runtime_error("Signals are watched already");
  Fd fd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd) throw std::runtime_error("Unable to watch signals: " + errno_text(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd.get();
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0)
    throw std::runtime_error("Unable to watch signals: " + errno_text(errno));
  signals_ = std::move(fd);
  on_signal_ = std::move(on_signal);
}

void EventLoop::take_signals() {
  if (!signals_) return;
  signalfd_siginfo si{};
  while (::read(signals_.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si))
    if (on_signal_) on_signal_(static_cast<int>(si.ssi_signo));
}

int EventLoop::wait_bound(int64_t max_wait_ms) const {
  int64_t wait = std::max<int64_t>(max_wait_ms, 0);
  if (const std::optional<int64_t> due = timers_.next())
    wait = std::min(wait, std::max<int64_t>(*due - zclock::mono_ms(), 0));
  return static_cast<int>(std::min<int64_t>(wait, INT32_MAX));
}

int EventLoop::wait(int timeout_ms) {
  gathered_ = 0;
  const int n = epoll_wait(epoll_.get(), events_.data(), static_cast<int>(events_.size()),
                           std::max(timeout_ms, 0));
  if (n < 0) {
    if (errno == EINTR) return -1;
    throw std::runtime_error("Unable to wait for the connections: " + errno_text(errno));
  }
  gathered_ = n;
  return n;
}

void EventLoop::dispatch() {
  const int n = gathered_;
  gathered_ = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = events_[static_cast<std::size_t>(i)].data.fd;
    if (signals_ && fd == signals_.get()) {
      take_signals();
      continue;
    }
    if (!watched(fd)) continue;
    watchers_[static_cast<std::size_t>(fd)]->ready(fd, events_[static_cast<std::size_t>(i)].events);
  }
}
