#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "defines.h"

Listener::~Listener() {
  close();
}

bool Listener::open(EventLoop& loop, EventLoop::Watcher& watcher, const char* address, int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) throw std::runtime_error("Unable to create a socket: " + errno_text(errno));
  int one = 1;
  if (setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    print_line("Unable to set socket option REUSEADDR.");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address, &addr.sin_addr) != 1)
    throw std::runtime_error(std::string("Bad listen address ") + address);
  // A deep backlog: connections are accepted a few per pass, and a burst of
  // logins must not be dropped at the door. Non-blocking, since readiness
  // says a connection is pending but it may be gone by the time accept runs,
  // and a blocking accept would then hold the loop.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.get(), SOMAXCONN) != 0)
    return false;
  socklen_t len = sizeof addr;
  if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
  if (!loop.add(s.get(), EPOLLIN, watcher))
    throw std::runtime_error("Unable to watch the listening socket: " + errno_text(errno));
  loop_ = &loop;
  watcher_ = &watcher;
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  fd_ = std::move(s);
  failing_ = false;
  paused_ = false;
  return true;
}

Listener::Taken Listener::take(Fd& fd, sockaddr_in& peer) {
  socklen_t len = sizeof peer;
  fd.reset(
      ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (fd) {
    failing_ = false;
    return Taken::connection;
  }
  const int err = errno;
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
      return Taken::empty;
    case ECONNABORTED:
    case EPROTO:
      return Taken::gone;  // nothing to report
    default:
      failed(err);
      return Taken::failed;
  }
}

void Listener::failed(int err) {
  if (!failing_) print_line("Unable to accept a connection: " + errno_text(err));
  failing_ = true;
  if ((err == EMFILE || err == ENFILE) && spare_) {
    // The spare's number is free for a moment: the pending connection is
    // taken with it and closed, so that it does not stay pending and wake
    // every wait.
    spare_.reset();
    Fd refused(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const bool taken = static_cast<bool>(refused);
    refused.reset();
    spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (taken && spare_) return;
  }
  pause(pause_ms);
}

void Listener::pause(int64_t ms) {
  if (!paused_) loop_->remove(fd_.get());
  paused_ = true;
  loop_->timers().arm(resume_, zclock::mono_ms() + ms);
}

void Listener::resume() {
  if (!paused_ || !fd_) return;
  // Should the loop refuse it now, the next failure pauses it again; one
  // more try after the pause rather than a listener that never comes back.
  if (!loop_->add(fd_.get(), EPOLLIN, *watcher_)) {
    loop_->timers().arm(resume_, zclock::mono_ms() + pause_ms);
    return;
  }
  paused_ = false;
}

void Listener::close() {
  if (!fd_) return;
  if (!paused_) loop_->remove(fd_.get());
  loop_->timers().cancel(resume_);
  fd_.reset();
  paused_ = false;
}

void raise_descriptor_limit(int64_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur != RLIM_INFINITY && static_cast<int64_t>(lim.rlim_cur) >= wanted) return;
  rlimit want = lim;
  want.rlim_cur = static_cast<rlim_t>(wanted);
  if (lim.rlim_max != RLIM_INFINITY && static_cast<int64_t>(lim.rlim_max) < wanted) {
    want.rlim_max = want.rlim_cur;  // succeeds only with the privilege to raise the hard limit
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) return;
    want.rlim_cur = lim.rlim_max;
    want.rlim_max = lim.rlim_max;
  }
  setrlimit(RLIMIT_NOFILE, &want);
}

void make_room_for_connections(int64_t connections) {
  raise_descriptor_limit(connections + 64);
}
