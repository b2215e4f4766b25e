// The event loop both roles run on: one epoll set whose descriptors each
// name a watcher, the signalfd of the signals a role takes from its own
// wait, and one heap of timers for every deadline, read on zclock's
// monotonic clock (so that a test clock drives them).
//
// A pass of a role is its own: it fires the due timers where its order
// wants them, asks how long it may wait (bounded by the earliest timer),
// waits, and has the events handed to their watchers in the order the
// kernel gave them. Everything here runs on the loop's thread.
#pragma once

#include <signal.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "basics.h"
#include "defines.h"

class TimerHeap;

// A deadline with its callback, in at most one TimerHeap while armed. It
// leaves its heap when destroyed; it neither moves nor copies, since the
// heap refers to it.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::function<void()> fire) : fire_(std::move(fire)) {}
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // What the timer does when it fires (it is no longer armed then).
  void on_fire(std::function<void()> fire) { fire_ = std::move(fire); }
  // Whether it waits in a heap.
  bool armed() const { return heap_ != nullptr; }
  // Its deadline (zclock::mono_ms); meaningful while armed.
  int64_t deadline() const { return due_; }

 private:
  friend class TimerHeap;
  std::function<void()> fire_;
  TimerHeap* heap_ = nullptr;  // the heap it waits in, while armed
  std::size_t index_ = 0;      // its place in heap_->items_, unless parked
  bool parked_ = false;        // armed, but waiting in heap_->parked_ for run() to end
  int64_t due_ = 0;
  uint64_t order_ = 0;  // when it was last armed: equal deadlines fire in this order
};

// The timers of one loop, soonest first. Arming, moving and removing cost
// O(log n); looking at the soonest O(1).
class TimerHeap {
 public:
  TimerHeap() = default;
  // Every timer still armed is disarmed.
  ~TimerHeap();
  TimerHeap(const TimerHeap&) = delete;
  TimerHeap& operator=(const TimerHeap&) = delete;

  // Arms `t` for `due_ms` (zclock::mono_ms), or moves it there when armed
  // already (counting as armed now among equal deadlines). REQUIRES: `t`
  // is not armed in another heap.
  void arm(Timer& t, int64_t due_ms);
  // Disarms `t` when it is armed here; nothing otherwise.
  void cancel(Timer& t);
  // The soonest deadline; nothing when no timer is armed.
  std::optional<int64_t> next() const;
  // Fires, soonest first and equal deadlines in the order they were armed,
  // every timer armed before the call and due at `now_ms`: each is
  // disarmed, then its callback runs. A callback may arm, move or cancel
  // any timer, itself included; one armed during the call fires at the
  // next call at the soonest, so that a timer re-armed for now cannot keep
  // the loop from waiting.
  void run(int64_t now_ms);
  std::size_t size() const { return items_.size(); }

 private:
  bool before(const Timer* a, const Timer* b) const;
  void place(std::size_t i, Timer* t);
  void sift_up(std::size_t i);
  void sift_down(std::size_t i);
  void take_out(Timer& t);
  void insert(Timer& t);

  std::vector<Timer*> items_;  // a binary heap on (due_, order_)
  // While run() goes on: timers armed during it and already due, out of
  // items_ until it ends.
  std::vector<Timer*> parked_;
  bool running_ = false;
  uint64_t armed_ = 0;  // timers armed so far, for the order of equal deadlines
};

// The ready list: items with work to do that no readiness will announce
// (a connection holding a whole frame already read, or input handed in),
// in the order they were put on it. While it is not empty the loop is not
// to block. Each item carries its own mark of being on it (`mark`, a bool
// member of T), so that putting it on twice is once.
template <class T>
class ReadyList {
 public:
  explicit ReadyList(bool T::*mark) : mark_(mark) {}
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  bool contains(const T& item) const { return item.*mark_; }
  // Puts `item` on the list at its end, unless it is on it already.
  void push(T& item) {
    if (item.*mark_) return;
    item.*mark_ = true;
    items_.push_back(&item);
  }
  // Takes `item` off the list (nothing when it is not on it). Costs the
  // list's length.
  void erase(T& item) {
    if (!(item.*mark_)) return;
    item.*mark_ = false;
    items_.erase(std::find(items_.begin(), items_.end(), &item));
  }
  // Takes every item off, in order, and hands each to `f`; what `f` puts
  // on the list waits for the next call.
  template <class F>
  void drain(F&& f) {
    std::vector<T*> now;
    now.swap(items_);
    for (T* item : now) {
      item->*mark_ = false;
      f(*item);
    }
  }
  // Empties the list.
  void clear() {
    for (T* item : items_) item->*mark_ = false;
    items_.clear();
  }

 private:
  bool T::*mark_;
  std::vector<T*> items_;
};

class EventLoop {
 public:
  // Told of the readiness of a descriptor it watches.
  class Watcher {
   public:
    // `events` is the epoll readiness mask of `fd`.
    virtual void ready(int fd, uint32_t events) = 0;

   protected:
    ~Watcher() = default;
  };

  // An epoll set that takes up to `max_events` events per wait. Throws
  // std::runtime_error when the set cannot be made.
  explicit EventLoop(int max_events);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // --- Descriptors ---
  // Watches `fd` (>= 0) for `events`, told to `w`, which must outlive the
  // watch. False with errno set when epoll refuses it (EEXIST: watched
  // already).
  bool add(int fd, uint32_t events, Watcher& w);
  // Changes what a watched `fd` waits for. False with errno set when epoll
  // refuses it (ENOENT: not watched).
  bool modify(int fd, uint32_t events);
  // Stops watching `fd` (nothing when it is not watched): no event of it
  // is handed out after this, not even one of the wait just made.
  // REQUIRES: a descriptor removed during dispatch() is not watched again
  // before that dispatch ends (its stale events would reach the new watch).
  void remove(int fd);
  bool watched(int fd) const;
  // The epoll set's own descriptor: readable while a watched descriptor is
  // ready, so that another loop can watch this one (a client library's
  // sockets inside the owner's wait).
  int fd() const { return epoll_.get(); }

  // --- Signals ---
  // Blocks `set` in the calling thread (and so in every thread it starts
  // after); throws std::runtime_error with the cause when it cannot.
  static void block_signals(const sigset_t& set);
  // From now on the signals of `set` (blocked already) are read from a
  // signalfd in the wait set, each handed to `on_signal` as its event is
  // handed out. Once per loop; throws std::runtime_error when it cannot.
  void watch_signals(const sigset_t& set, std::function<void(int)> on_signal);
  bool watching_signals() const { return static_cast<bool>(signals_); }
  // Reads the signals pending now and hands them to `on_signal`.
  void take_signals();

  // --- Timers ---
  TimerHeap& timers() { return timers_; }
  // Fires the timers due now (zclock::mono_ms).
  void run_timers() { timers_.run(zclock::mono_ms()); }
  // `max_wait_ms` (at least 0), shortened to end at the soonest timer's
  // deadline: how long a wait may block.
  int wait_bound(int64_t max_wait_ms) const;

  // --- Waiting ---
  // Waits up to `timeout_ms` (0: not at all) for readiness. The number of
  // events gathered, or -1 when a signal interrupted the wait; other
  // failures throw std::runtime_error.
  int wait(int timeout_ms);
  // Hands the events of the last wait to their watchers, in order; the
  // signalfd's signals to the signal callback. A watcher may add, modify
  // and remove any descriptor meanwhile.
  void dispatch();

 private:
  Fd epoll_;
  Fd signals_;
  std::function<void(int)> on_signal_;
  std::vector<epoll_event> events_;
  int gathered_ = 0;                // events of the last wait
  std::vector<Watcher*> watchers_;  // by descriptor; null where none is watched
  TimerHeap timers_;
};
