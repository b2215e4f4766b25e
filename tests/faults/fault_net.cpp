/*
 * Moves length-prefixed frames over loopback TCP, either for many sockets on one epoll set or for
 * one socket with deadlines. In the first style received bytes gather in Conn::in until poll() can
 * cut whole frames off the front, and unsent bytes wait in Conn::out until epoll reports room. The
 * handler is called only from inside poll(), while connect(), send() and close() give their
 * results without it. The epoll set keeps the address of each Conn, so a Conn must stay where it
 * is while it is open. The second style polls its socket directly and works out the time left
 * before each wait.
 */
#include "fault_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "basics.h"

namespace fault {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string frame_of(std::string_view body) {
  std::string f;
  // The length leaves out its own four bytes: a body of just a code gives length 4 and a frame of
  // 8 bytes.
  send_int(f, static_cast<int32_t>(body.size()));
  f.append(body);
  return f;
}

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Takes every whole frame off the front of `in`. False on a length that
// cannot be right.
template <class F>
bool take_frames(std::string& in, F&& each) {
  std::size_t pos = 0;
  bool ok = true;
  while (in.size() - pos >= 4) {
    const int32_t len = read_le32(in.data() + pos);
    // The body must at least hold the 4-byte code. Negative lengths are turned away here, before
    // the casts below would make them huge.
    if (len < 4 || len > max_frame) {
      ok = false;
      break;
    }
    // An unfinished frame stays for the next call. With 17 bytes held and a first length of 8, one
    // frame takes 12 bytes and the last 5 wait.
    if (in.size() - pos - 4 < static_cast<std::size_t>(len)) break;
    const int32_t code = read_le32(in.data() + pos + 4);
    each(code, std::string_view(in.data() + pos + 8, static_cast<std::size_t>(len) - 4));
    pos += 4 + static_cast<std::size_t>(len);
  }
  // Erased once, after the loop, because the views given to `each` point into `in`; the callback
  // must not change that string.
  in.erase(0, pos);
  return ok;
}

}  // namespace

// --- Net ---

Net::Net() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (ep_ < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
}

Net::~Net() {
  ::close(ep_);
}

int Net::connect(Conn& c, int port, int rcvbuf) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // Set before connecting, since TCP settles its window scaling during the handshake.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = loopback(port);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0 && errno != EINPROGRESS) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  // The counters and buffers start afresh, but `slot` and `reading` keep what the owner put there,
  // so reading can be turned off before connecting.
  c.fd = fd;
  c.connecting = r != 0;
  c.in.clear();
  c.out.clear();
  c.out_off = 0;
  c.bytes_in = 0;
  c.frames_in = 0;
  epoll_event ev{};
  ev.events = (c.reading ? EPOLLIN : 0u) | EPOLLRDHUP | (c.connecting ? EPOLLOUT : 0u);
  ev.data.ptr = &c;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int err = errno;
    ::close(fd);
    c.fd = -1;
    return err;
  }
  // Counted only once epoll has the descriptor; close() takes it back.
  ++open_;
  return 0;
}

void Net::update(Conn& c) {
  if (!c.open()) return;
  epoll_event ev{};
  // Epoll is level-triggered here: asking for EPOLLOUT with nothing to write would wake every wait
  // at once.
  const bool want_out = c.connecting || c.out_off < c.out.size();
  // Without reading, the end of the stream is not looked for either: a
  // client that never reads does not notice that it has been ended.
  ev.events = (c.reading ? (EPOLLIN | EPOLLRDHUP) : 0u) | (want_out ? EPOLLOUT : 0u);
  ev.data.ptr = &c;
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
}

void Net::send(Conn& c, std::string_view bytes) {
  if (!c.open()) return;
  // Tells whether EPOLLOUT was already wanted, so epoll is changed only when that changes. If 60
  // of 100 new bytes go out, out_off is 60 and flush() later sends the other 40.
  const bool was_empty = c.out_off == c.out.size();
  c.out.append(bytes);
  // Bytes queued during a connect go out from flush(), so a caller may send right after connect().
  if (c.connecting) return;
  while (c.out_off < c.out.size()) {
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
    if (n > 0) {
      c.out_off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // full (or failed: the read side reports the end)
  }
  if (c.out_off == c.out.size()) {
    c.out.clear();
    c.out_off = 0;
    if (!was_empty) update(c);
  } else if (was_empty) {
    update(c);
  }
}

void Net::close(Conn& c, bool reset) {
  // Closing twice is harmless, so open_ drops once per connection and cleanup loops can pass over
  // all slots.
  if (!c.open()) return;
  if (reset) {
    linger l{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  // `in` is left alone: a handler may close from on_frame() while take_frames() still walks that
  // buffer.
  c.fd = -1;
  c.connecting = false;
  c.out.clear();
  c.out_off = 0;
  --open_;
}

void Net::set_reading(Conn& c, bool on) {
  if (c.reading == on) return;
  c.reading = on;
  update(c);
}

void Net::fail(Conn& c, int err, Handler& h) {
  // Closed first, so the handler already sees open() as false.
  close(c, false);
  h.on_closed(c, err);
}

void Net::flush(Conn& c, Handler& h) {
  // Writability during a connect only means that it is over; SO_ERROR tells how it went.
  if (c.connecting) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      fail(c, err, h);
      return;
    }
    // Cleared before the callback so that a send() made there writes at once. The callback may
    // also close the connection, hence the check after it.
    c.connecting = false;
    h.on_connected(c);
    if (!c.open()) return;
  }
  while (c.out_off < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
    if (n > 0) {
      c.out_off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    fail(c, n < 0 ? errno : EPIPE, h);
    return;
  }
  if (c.out_off == c.out.size()) {
    c.out.clear();
    c.out_off = 0;
  }
  update(c);
}

void Net::poll(int timeout_ms, Handler& h) {
  epoll_event evs[256];
  const int n = ::epoll_wait(ep_, evs, 256, timeout_ms);
  for (int i = 0; i < n; ++i) {
    Conn& c = *static_cast<Conn*>(evs[i].data.ptr);
    // A callback for an earlier event of this batch may have closed this connection.
    if (!c.open()) continue;
    const uint32_t e = evs[i].events;
    if (e & EPOLLOUT) {
      flush(c, h);
      if (!c.open()) continue;
    }
    if (!(e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
    if (!c.reading) {
      // Only a hang-up or an error wakes a connection that does not read.
      fail(c, EPIPE, h);
      continue;
    }
    if (c.connecting) {
      flush(c, h);  // a refused connect reports here
      continue;
    }
    char buf[64 * 1024];
    // At most 16 reads of 64 KiB, 1 MiB in all, so one busy connection cannot hold up the rest;
    // what remains is reported by the next wait.
    for (int round = 0; round < 16 && c.open(); ++round) {
      ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      if (r > 0) {
        c.bytes_in += static_cast<uint64_t>(r);
        c.in.append(buf, static_cast<std::size_t>(r));
        const bool ok = take_frames(c.in, [&](int32_t code, std::string_view body) {
          // Once a callback has closed the connection, the other frames of the same read are
          // dropped.
          if (!c.open()) return;
          ++c.frames_in;
          h.on_frame(c, code, body);
        });
        if (!ok && c.open()) fail(c, EPROTO, h);
        if (static_cast<std::size_t>(r) < sizeof buf) break;
        continue;
      }
      if (r == 0) {
        fail(c, 0, h);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        fail(c, errno, h);
      }
      break;
    }
  }
}

// --- SyncConn ---

SyncConn::~SyncConn() {
  close();
}

bool SyncConn::connect(int port) {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = loopback(port);
  // Still a blocking socket, so the outcome is known on return. It turns non-blocking afterwards,
  // which lets send() and read() bound their waits with poll.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    close();
    errno = err;
    return false;
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  return true;
}

void SyncConn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
}

bool SyncConn::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  const int64_t until = now_ms() + 5000;
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int64_t left = until - now_ms();
      if (left <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left));
      continue;
    }
    return false;
  }
  return true;
}

// Buffered frames come first, even after the stream has ended: two whole frames followed by a
// close give Frame, Frame, Closed. `code` and `body` are set only for Frame.
SyncConn::Got SyncConn::read(int timeout_ms, int32_t& code, std::string& body) {
  const int64_t until = now_ms() + timeout_ms;
  for (;;) {
    if (in_.size() >= 4) {
      const int32_t len = read_le32(in_.data());
      if (len < 4 || len > max_frame) return Got::Closed;  // a damaged stream
      if (in_.size() - 4 >= static_cast<std::size_t>(len)) {
        code = read_le32(in_.data() + 4);
        body.assign(in_, 8, static_cast<std::size_t>(len) - 4);
        in_.erase(0, 4 + static_cast<std::size_t>(len));
        return Got::Frame;
      }
    }
    if (fd_ < 0) return Got::Closed;
    const int64_t left = until - now_ms();
    if (left <= 0) return Got::Timeout;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r <= 0) continue;
    char buf[64 * 1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      ::close(fd_);
      fd_ = -1;
      if (in_.size() < 4) return Got::Closed;
    }
  }
}

bool SyncConn::expect(int32_t code, std::string& body, int timeout_ms) {
  // One deadline covers all skipped frames: after 2000 ms of a 5000 ms limit, the next read gets
  // 3000.
  const int64_t until = now_ms() + timeout_ms;
  for (;;) {
    const int64_t left = until - now_ms();
    if (left <= 0) return false;
    int32_t c = 0;
    if (read(static_cast<int>(left), c, body) != Got::Frame) return false;
    if (c == code) return true;
    if (skipped_codes.size() < 10000) skipped_codes.push_back(c);
  }
}

bool SyncConn::wait_closed(int timeout_ms, std::size_t& bytes) {
  // Bytes received earlier but not yet read as frames count too.
  bytes = in_.size();
  in_.clear();
  const int64_t until = now_ms() + timeout_ms;
  while (fd_ >= 0) {
    const int64_t left = until - now_ms();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[64 * 1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      bytes += static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  return true;
}

bool SyncConn::login(std::string_view user, std::string_view password, std::string& reason,
                     int timeout_ms) {
  reason.clear();
  if (!send(ULogin(user, password, 157))) return false;
  std::string body;
  if (!expect(codes::Login, body, timeout_ms)) {
    reason = "no login reply";
    return false;
  }
  SLogin reply(InStream{body, 0});
  reason = reply.message;
  return reply.success != 0;
}

bool SyncConn::probe(int timeout_ms) {
  // Control characters keep the name out of reach of any account.
  const std::string name = "probe\x01" + std::to_string(++probes_);
  if (!send(UGetUserStatus(name))) return false;
  const int64_t until = now_ms() + timeout_ms;
  std::string body;
  for (;;) {
    const int64_t left = until - now_ms();
    if (left <= 0) return false;
    if (!expect(codes::UserExists, body, static_cast<int>(left))) return false;
    SUserExists r(InStream{body, 0});
    // The counter makes each name new, so a late answer to an earlier probe is passed over.
    if (r.user == name) return r.exists == 0;
  }
}

}  // namespace fault
