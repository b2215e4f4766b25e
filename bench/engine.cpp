#include "engine.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "basics.h"

namespace bench {

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

namespace {

int g_sources = 0;
std::atomic<uint64_t> g_next_source{0};

}  // namespace

void set_sources(int count) {
  g_sources = std::max(0, count);
}

int source_count() {
  return g_sources;
}

bool bind_next_source(int fd) {
  if (g_sources == 0) return true;
  const auto k =
      static_cast<uint32_t>(g_next_source.fetch_add(1) % static_cast<uint64_t>(g_sources));
  // 127.1.0.1 on, skipping host parts .0 and .255: 254 a block of 256.
  const uint32_t host = 0x7F010000u + (k / 254) * 256 + k % 254 + 1;
  // The port is chosen at connect, per destination: a bind with a port of
  // its own would take one of the source's ports for good.
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

namespace {

constexpr std::size_t kScratch = 256 * 1024;
// The tag of the eventfd in the epoll set; connections are tagged with their address.
char evfd_tag;

// Reads "<digits>\r\n" (optionally signed) at buf[pos]; returns the position after
// the line end, 0 when incomplete, -1 when malformed.
long read_resp_int(std::string_view buf, std::size_t pos, int64_t& out) {
  std::size_t i = pos;
  bool neg = false;
  if (i < buf.size() && buf[i] == '-') {
    neg = true;
    ++i;
  }
  int64_t v = 0;
  std::size_t digits = 0;
  while (i < buf.size() && buf[i] >= '0' && buf[i] <= '9') {
    v = v * 10 + (buf[i] - '0');
    ++i;
    ++digits;
  }
  if (i + 1 >= buf.size()) return 0;
  if (digits == 0 || buf[i] != '\r' || buf[i + 1] != '\n') return -1;
  out = neg ? -v : v;
  return static_cast<long>(i + 2);
}

// One element that is not an array. Returns the end position, 0, or -1.
long parse_item(std::string_view buf, std::size_t pos, RespItem& it) {
  if (pos >= buf.size()) return 0;
  it.type = buf[pos];
  switch (it.type) {
    case '+':
    case '-': {
      std::size_t e = buf.find("\r\n", pos + 1);
      if (e == std::string_view::npos) return 0;
      it.str = buf.substr(pos + 1, e - pos - 1);
      return static_cast<long>(e + 2);
    }
    case ':':
      return read_resp_int(buf, pos + 1, it.num);
    case '$': {
      long p = read_resp_int(buf, pos + 1, it.num);
      if (p <= 0) return p;
      if (it.num < 0) return p;
      std::size_t end = static_cast<std::size_t>(p) + static_cast<std::size_t>(it.num);
      if (end + 2 > buf.size()) return 0;
      if (buf[end] != '\r' || buf[end + 1] != '\n') return -1;
      it.str = buf.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(it.num));
      return static_cast<long>(end + 2);
    }
    default:
      return -1;
  }
}

}  // namespace

long parse_resp(std::string_view buf, RespValue& out) {
  out.nelems = 0;
  if (buf.empty()) return 0;
  if (buf[0] != '*') return parse_item(buf, 0, out.top);
  out.top.type = '*';
  long p = read_resp_int(buf, 1, out.top.num);
  if (p <= 0) return p;
  for (int64_t k = 0; k < out.top.num; ++k) {
    RespItem tmp;
    RespItem& it = k < 4 ? out.elems[k] : tmp;
    p = parse_item(buf, static_cast<std::size_t>(p), it);
    if (p <= 0) return p;
    if (k < 4) out.nelems = static_cast<int>(k + 1);
  }
  return p;
}

std::string resp_command(std::initializer_list<std::string_view> args) {
  std::string s(1, '*');
  s += std::to_string(args.size());
  s += "\r\n";
  for (std::string_view a : args) {
    s += '$';
    s += std::to_string(a.size());
    s += "\r\n";
    s.append(a);
    s += "\r\n";
  }
  return s;
}

void Conn::send(std::string_view bytes) {
  if (closed) return;
  out.append(bytes);
  worker->mark_dirty(this);
}

Worker::Worker(int id, Handler& handler) : id_(id), handler_(handler), scratch_(kScratch) {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  evfd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ < 0 || evfd_ < 0)
    throw std::runtime_error("epoll/eventfd: " + std::string(strerror(errno)));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &evfd_tag;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, evfd_, &ev);
  thread_ = std::thread([this] { run(); });
}

Worker::~Worker() {
  stop_ = true;
  uint64_t one = 1;
  (void)!write(evfd_, &one, sizeof one);
  thread_.join();
  close(evfd_);
  close(epfd_);
}

void Worker::post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    if (!signalled_) {
      signalled_ = true;
      wake = true;
    }
  }
  if (wake) {
    uint64_t one = 1;
    (void)!write(evfd_, &one, sizeof one);
  }
}

void Worker::adopt(Conn* c) {
  c->worker = this;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = c;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
    std::fprintf(stderr, "epoll_ctl add: %s\n", strerror(errno));
    std::exit(2);
  }
  if (!c->out.empty()) mark_dirty(c);
}

void Worker::close_conn(Conn* c, bool reset) {
  if (c->closed) return;
  c->closed = true;
  epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
  if (reset) {
    linger lg{1, 0};
    setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  close(c->fd);
  c->fd = -1;
  c->out.clear();
  c->in.clear();
  c->in.shrink_to_fit();
}

void Worker::mark_dirty(Conn* c) {
  if (c->dirty || c->closed) return;
  c->dirty = true;
  dirty_.push_back(c);
}

bool Worker::connect(Conn* c, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (!bind_next_source(fd) ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)) {
    int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  c->fd = fd;
  c->closed = false;
  c->want_out = false;
  c->logged_in = false;
  c->in.clear();
  c->out.clear();
  c->out_off = 0;
  adopt(c);
  return true;
}

void Worker::after(int64_t delay_ns, std::function<void()> fn) {
  timers_.push(Timer{now_ns() + delay_ns, timer_order_++, std::move(fn)});
}

int Worker::run_timers(int cap) {
  int64_t now = now_ns();
  // Bounded, so that a timer that keeps setting itself due at once cannot
  // starve the connections.
  for (int k = 0; k < 4096 && !timers_.empty() && timers_.top().at <= now; ++k) {
    std::function<void()> fn = std::move(const_cast<Timer&>(timers_.top()).fn);
    timers_.pop();
    fn();
    now = now_ns();
  }
  if (timers_.empty()) return cap;
  int64_t left = timers_.top().at - now;
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(cap, (left + 999999) / 1000000));
}

void Worker::run_tasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks.swap(tasks_);
    signalled_ = false;
  }
  for (auto& t : tasks) t();
}

void Worker::run() {
  std::vector<epoll_event> evs(512);
  while (!stop_) {
    int timeout = run_timers(200);
    if (!dirty_.empty()) timeout = 0;
    int n = epoll_wait(epfd_, evs.data(), static_cast<int>(evs.size()), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "epoll_wait: %s\n", strerror(errno));
      std::exit(2);
    }
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.ptr == &evfd_tag) {
        uint64_t v;
        (void)!read(evfd_, &v, sizeof v);
        run_tasks();
        continue;
      }
      Conn* c = static_cast<Conn*>(evs[i].data.ptr);
      if (c->closed) continue;
      if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(c);
      if (!c->closed && (evs[i].events & EPOLLOUT)) {
        c->want_out = false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        epoll_ctl(epfd_, EPOLL_CTL_MOD, c->fd, &ev);
        mark_dirty(c);
      }
    }
    handler_.on_round_end(id_);
    std::vector<Conn*> dirty;
    dirty.swap(dirty_);
    for (Conn* c : dirty) {
      c->dirty = false;
      if (!c->closed && !c->want_out) flush(c);
    }
  }
}

void Worker::on_readable(Conn* c) {
  for (int round = 0; round < 4 && !c->closed; ++round) {
    ssize_t r = ::read(c->fd, scratch_.data(), scratch_.size());
    if (r > 0) {
      bytes_in.fetch_add(r, std::memory_order_relaxed);
      feed(c, scratch_.data(), static_cast<std::size_t>(r));
      if (static_cast<std::size_t>(r) < scratch_.size()) return;
    } else if (r == 0) {
      close_conn(c, false);
      handler_.on_closed(*c);
      return;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else {
      close_conn(c, false);
      handler_.on_closed(*c);
      return;
    }
  }
}

void Worker::feed(Conn* c, const char* data, std::size_t n) {
  if (c->in.empty()) {
    long used = parse(c, data, n);
    if (used < 0) return;
    if (static_cast<std::size_t>(used) < n)
      c->in.assign(data + used, n - static_cast<std::size_t>(used));
    return;
  }
  c->in.append(data, n);
  std::string held;
  held.swap(c->in);  // the handler may queue output, never input, on this conn
  long used = parse(c, held.data(), held.size());
  if (used < 0) return;
  if (c->closed) return;
  held.erase(0, static_cast<std::size_t>(used));
  c->in.swap(held);
  if (c->in.capacity() > 64 * 1024 && c->in.size() < 4096) c->in.shrink_to_fit();
}

long Worker::parse(Conn* c, const char* data, std::size_t n) {
  std::size_t pos = 0;
  if (c->proto == Proto::Zandrelo) {
    while (n - pos >= 4 && !c->closed) {
      uint32_t len = static_cast<uint32_t>(read_le32(data + pos));
      if (len < 4 || len > (64u << 20)) {
        std::fprintf(stderr, "conn %d: bad frame length %u\n", c->index, len);
        c->wrong++;
        close_conn(c, true);
        handler_.on_closed(*c);
        return -1;
      }
      if (n - pos - 4 < len) break;
      int32_t code = read_le32(data + pos + 4);
      handler_.on_frame(*c, code, std::string_view(data + pos + 8, len - 4));
      pos += 4 + len;
    }
  } else {
    RespValue v;
    while (pos < n && !c->closed) {
      long used = parse_resp(std::string_view(data + pos, n - pos), v);
      if (used == 0) break;
      if (used < 0) {
        std::fprintf(stderr, "conn %d: bad RESP reply\n", c->index);
        c->wrong++;
        close_conn(c, true);
        handler_.on_closed(*c);
        return -1;
      }
      handler_.on_resp(*c, v);
      pos += static_cast<std::size_t>(used);
    }
  }
  return static_cast<long>(pos);
}

void Worker::flush(Conn* c) {
  while (c->out_off < c->out.size()) {
    ssize_t w = ::send(c->fd, c->out.data() + c->out_off, c->out.size() - c->out_off, MSG_NOSIGNAL);
    if (w > 0) {
      c->out_off += static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c->want_out = true;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT;
      ev.data.ptr = c;
      epoll_ctl(epfd_, EPOLL_CTL_MOD, c->fd, &ev);
      return;
    } else {
      close_conn(c, false);
      handler_.on_closed(*c);
      return;
    }
  }
  c->out.clear();
  c->out_off = 0;
  if (c->out.capacity() > 64 * 1024) c->out.shrink_to_fit();
  // What the refill queues is written in the next pass, after this pass's
  // other connections.
  if (c->refill) c->refill(*c);
}

}  // namespace bench
