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

  // Listens on `address` (IPv4, as text) and `port` (0: any free one) with
  // a deep backlog, non-blocking and close-on-exec, and adds the socket to
  // the epoll set `epoll` (not owned, which must outlive the listener) for
  // reading, its event data the socket's descriptor. Keeps the spare
  // descriptor. False, with errno set, when the port cannot be bound or
  // listened on; throws std::runtime_error when no socket can be made, the
  // address is not IPv4 or the epoll set refuses the socket.
  bool open(int epoll, const char* address, int port);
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
  // Resumes a paused listener whose pause is over at `now_ms`
  // (zclock::mono_ms). The ms until it resumes: 0 when it just did, -1
  // when it is not paused.
  int64_t resume_when_due(int64_t now_ms);
  // Stops listening: the socket leaves the epoll set and is closed.
  void close();

 private:
  // Out of the epoll set for `ms`, until resume_when_due() puts it back.
  void pause(int64_t ms);

  int epoll_ = -1;
  Fd fd_;
  Fd spare_;  // kept free to take and refuse a connection when descriptors run out
  int port_ = 0;
  bool failing_ = false;  // in a run of failures: its line is printed
  bool paused_ = false;   // out of the epoll set until resume_at_
  int64_t resume_at_ = 0;
};
