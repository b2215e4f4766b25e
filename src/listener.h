// A listening TCP socket and what is done when accepting fails: the one rule
// for the single server's listener and a front end's. A process that runs
// out of descriptors must neither leave the pending connection in the
// backlog (the socket stays readable and every wait wakes at once, a loop
// that spins and serves nobody) nor stop listening for good: it gives up a
// spare descriptor to take the pending connection and close it, so that the
// client hears at once, and pauses listening for a moment when even that is
// not possible. One line is printed per run of failures, not one per try.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "basics.h"
#include "loop.h"

class Listener {
 public:
  // How long listening pauses after an accept it could not make good.
  static constexpr int64_t pause_ms = 100;

  // What take() found.
  enum class Taken {
    connection,  // a connection was taken
    empty,       // none is pending (or a signal interrupted the call)
    gone,        // the pending one went away before it was taken; the next may be taken
    failed,      // accepting failed, handled as failed() handles it
  };

  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on `address` (IPv4, as text) and `port` (0: any free one) with
  // a deep backlog, non-blocking and close-on-exec, and has `loop` (which
  // must outlive the listener) watch the socket for reading, told to
  // `watcher`. Keeps the spare descriptor. False, with errno set, when the
  // port cannot be bound or listened on; throws std::runtime_error when no
  // socket can be made, the address is not IPv4 or the loop refuses the
  // socket. REQUIRES: not open.
  bool open(EventLoop& loop, EventLoop::Watcher& watcher, const char* address, int port);
  // Whether it listens: opened and not closed (paused or not).
  explicit operator bool() const { return static_cast<bool>(fd_); }
  // The listening socket's descriptor, -1 when it does not listen.
  int fd() const { return fd_.get(); }
  // The port it is bound to, 0 before open().
  int port() const { return port_; }
  // Whether listening is paused after a failure (take() is not to be called).
  bool paused() const { return paused_; }

  // Takes one pending connection, non-blocking and close-on-exec, into `fd`
  // with its peer's address in `peer`. A connection taken ends a run of
  // failures.
  Taken take(Fd& fd, sockaddr_in& peer);
  // Accepting, or setting up a connection just taken, failed with `err`.
  // Prints "Unable to accept a connection: <error>" at the first failure of
  // a run. Out of descriptors (EMFILE, ENFILE) the spare descriptor is
  // given up to take the pending connection and close it, then opened
  // again; otherwise, or when that did not work, listening pauses for
  // pause_ms.
  void failed(int err);
  // Stops listening: the socket leaves the loop and is closed.
  void close();

 private:
  // Out of the loop for `ms`; resume_ puts it back.
  void pause(int64_t ms);
  // The pause is over: watched again, or paused for one more pause_ms
  // should the loop refuse it now.
  void resume();

  EventLoop* loop_ = nullptr;
  EventLoop::Watcher* watcher_ = nullptr;
  Fd fd_;
  Fd spare_;  // kept free to take and refuse a connection when descriptors run out
  int port_ = 0;
  bool failing_ = false;  // in a run of failures: its line is printed
  bool paused_ = false;   // out of the loop while resume_ is armed
  Timer resume_{[this] { resume(); }};
};

// Raises the soft limit of open descriptors to `wanted` when it is lower: to
// the hard limit at most, unless the process may raise the hard limit too.
// A limit that cannot be raised is left as it is.
void raise_descriptor_limit(int64_t wanted);

// Raises the descriptor limit (raise_descriptor_limit) to room for
// `connections` client connections and the process's own descriptors: the
// listener and its spare, the epoll set, signals, the store, the broker and
// the metrics endpoint.
void make_room_for_connections(int64_t connections);
