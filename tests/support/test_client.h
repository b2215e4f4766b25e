// A test client built on the project's own message classes, and a fixture that
// owns an in-process Server on 127.0.0.1 and drives its loop one pass at a time.
// Header-only: only the server tests link the server.
// Everything runs on the test's thread: the fixture runs passes until the
// frames a test expects have arrived, within a bound.
//
// With ZANDRELO_TEST_THROUGH_FRONT=1 in the environment the same fixture
// makes a network instead: the Server is a core on a broker (one
// nats-server for the whole program), and a FrontEnd in this process and
// thread holds every client the fixture connects; each of the fixture's
// passes is a pass of both. The tests are the same, and so are the bytes
// they expect.
#pragma once

#include <poll.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "basics.h"
#include "client.h"
#include "defines.h"
#include "front.h"
#include "fronts.h"
#include "message_codes.h"
#include "messages.h"
#include "pm.h"
#include "room.h"
#include "server.h"
#include "support/socket_counts.h"

// One frame as received: its code and the bytes after the code.
struct Frame {
  int32_t code = 0;
  std::string body;
  InStream stream() const { return InStream{body, 0}; }
};

// A blocking loopback connection to the server (every read and write times
// out) that keeps the bytes it has received and cuts them into frames.
class TestClient {
 public:
  // Connects to 127.0.0.1:`port`, from `source` when given (any address of
  // 127.0.0.0/8 reaches the loopback, so a test can be a second host).
  explicit TestClient(int port, const char* source = nullptr);
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Writes the message's whole frame.
  void send(const Message& m);
  // Writes a request made of the code alone.
  void send_code(int32_t code);
  // Writes bytes as they are.
  void send_raw(std::string_view bytes);
  // Writes what the socket takes at once, without waiting; the count written.
  std::size_t send_some(std::string_view bytes);
  // Ends the connection (close) or only its sending side (shutdown).
  void close();
  void shutdown_write();
  // Takes what has arrived, without waiting.
  void pump();
  // Takes at most `most` bytes of what has arrived, without waiting, as a
  // client that reads slowly does; the count taken.
  std::size_t pump_some(std::size_t most);
  // The next whole frame received, if any.
  std::optional<Frame> take();
  // Whether the server has ended the connection (end of stream or reset).
  bool ended() const { return ended_; }
  // Bytes written to the server so far, and whether the sending side is shut.
  uint64_t sent() const { return sent_; }
  bool write_shut() const { return shut_; }
  // Whether close() was called.
  bool closed() const { return !fd_; }
  // This end's address, as the server sees its peer (kept after close).
  const sockaddr_in& local() const { return local_; }
  // The port it connected to.
  int port() const { return port_; }
  // Whether the server was once seen holding this connection; set by the
  // fixture, which waits for the end of a connection it saw.
  bool seen() const { return seen_; }
  void set_seen() { seen_ = true; }
  // The received bytes not yet taken as frames.
  const std::string& pending() const { return buf_; }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  std::string buf_;
  sockaddr_in local_{};
  int port_ = 0;
  uint64_t sent_ = 0;
  bool ended_ = false;
  bool shut_ = false;
  bool seen_ = false;
};

// Redirects standard output and error to files for the life of the object,
// so that tests can read the lines the server prints.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  // Lines printed on standard output (error) since the last call.
  std::vector<std::string> out_lines();
  std::vector<std::string> err_lines();
  // Everything captured so far, both streams.
  std::string everything();

 private:
  struct Stream {
    int fd = -1;     // 1 or 2
    int saved = -1;  // the original descriptor
    int file = -1;   // the capture file
    std::size_t read_to = 0;
    std::string partial;
  };
  static std::vector<std::string> lines(Stream& s);
  Stream out_, err_;
};

// Whether this program runs its server tests through a front end
// (ZANDRELO_TEST_THROUGH_FRONT set, and not "0").
inline bool through_front() {
  static const bool on = [] {
    const char* v = std::getenv("ZANDRELO_TEST_THROUGH_FRONT");
    return v && *v && std::string_view(v) != "0";
  }();
  return on;
}

// The most an idle connection keeps in buffers at the server: nothing on a
// socket; through a front end, the slots of its emptied output queue, which
// a carried connection keeps from one pass to the next (a bounded number).
inline std::size_t idle_buffer_bytes() {
  return through_front() ? FrameQueue::kept_room * sizeof(std::shared_ptr<const std::string>) : 0;
}

// In a test body: through a front end, the test is skipped, `why` naming
// what differs there (the server's own sockets, say).
#define SKIP_THROUGH_FRONT(why) \
  if (through_front()) GTEST_SKIP() << "differs through a front end: " << (why)

// Fixture: a fresh store in a temporary directory, a Server listening on
// 127.0.0.1 (any port), a test clock, empty rooms and private messages, and
// captured output. Through a front end (through_front()), the Server is a
// core and `front` a front end on 127.0.0.1, which every connection made
// by connect() goes through.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // One pass of the server, waiting at most `max_wait_ms`; through a front
  // end, with a pass of the front end (not waiting) before and after it.
  // Whether any found anything to do.
  bool pass(int max_wait_ms);
  // The port clients connect to: the front end's, or the server's.
  int client_port() const { return front ? front->port() : server->sessions().bound_port(); }
  // A new Server on the store at `path` (the fixture's when empty) in place
  // of the one there (gone first), listening, and through a front end made
  // the core of a new front end.
  void restart_server(const std::string& path = "");

  // A new connection, accepted by the server; from `source` when given.
  TestClient& connect(const char* source = nullptr);
  // A new connection logged in as `name`; the login reply (checked as an
  // acceptance) and the room list are consumed.
  TestClient& login(std::string_view name, std::string_view password = "pw", int32_t version = 157);
  // Writes a frame too large for the socket buffers, running passes while
  // the server reads it.
  void push(TestClient& c, const Message& m);
  // Runs passes until the client has a frame; fails the test without one.
  Frame next(TestClient& c);
  // The next frame decoded as M; fails (and aborts the test) when the frame
  // has another code.
  template <class M>
  std::unique_ptr<M> expect(TestClient& c) {
    Frame f = next(c);
    if (f.code != M::wire_code) {
      ADD_FAILURE() << "expected code " << M::wire_code << ", got " << f.code;
      throw std::runtime_error("unexpected frame");
    }
    return std::make_unique<M>(f.stream());
  }
  // Runs passes until nothing is left to arrive: the server has nothing to
  // do and no output it could write now (a full socket's and one waiting
  // for the store excepted), every byte each client wrote has reached the
  // server's socket, and every byte the server wrote has reached its
  // client's (a connection the server closed: its end). Bounded by wall
  // time; the test fails when it is not reached.
  void settle();
  // nothing_on_its_way between the server and the fixture's clients.
  bool all_arrived(std::string& why);
  // After settling, the client has received nothing (more).
  void expect_nothing(TestClient& c);
  // Discards everything the client has received once the server has settled.
  void drain(TestClient& c);
  // Runs passes until the server has ended the client's connection; false
  // when it has not within the bound.
  bool ended_by_server(TestClient& c);
  // Sets a configuration field in the store and reloads the settings.
  void set_conf(std::string_view field, int value);
  void set_conf(std::string_view field, std::string_view value);
  // Makes `name` an administrator (store and settings).
  void make_admin(std::string_view name);

  std::vector<std::string> out_lines() { return capture_->out_lines(); }
  std::vector<std::string> err_lines() { return capture_->err_lines(); }

  static constexpr int64_t start_ms = 1'700'000'000'000;

  std::string dir;
  std::string db_path;
  std::unique_ptr<OutputCapture> capture_;
  std::unique_ptr<Server> server;
  std::unique_ptr<FrontEnd> front;  // through a front end only
  std::vector<std::unique_ptr<TestClient>> clients;

 private:
  // Makes `server` (new, listening) a core on the program's broker, and
  // `front` a new front end of it.
  void join_front();
};

// The broker every test of the program shares through a front end: a
// nats-server on 127.0.0.1, started at the first call and ended by its pid
// when the program ends (support/program_broker.cpp). Throws when it does
// not start.
BrokerSettings program_broker();
// Whether nats-server is installed, to start program_broker().
bool program_broker_installed();

// The bytes of a frame carrying `body` (the code and fields) under its length.
std::string frame_of(std::string_view body);
// A body: the code, then nothing.
std::string body_of(int32_t code);
// The colour-wrapped name as the server prints it.
std::string blue(std::string_view name);
// Whether nothing is on its way between `server` and `clients`: the server
// has no output it could write now (a full socket's and one waiting for the
// store excepted), every byte each client wrote has reached the server's
// socket, and every byte the server wrote has reached its client's (a
// connection the server closed: its end). Otherwise false, with what is in
// `why`. Marks each client the server holds as seen.
bool nothing_on_its_way(const Server& server, const std::vector<TestClient*>& clients,
                        std::string& why);
// The same between a front end's connections and `clients`.
bool nothing_on_its_way(const std::vector<const Connection*>& conns,
                        const std::vector<TestClient*>& clients, std::string& why);
// Whether nothing is on its way between a core and its front end: the core
// has nothing left to publish, and each side has taken every message the
// other published. Otherwise false, with what in `why`.
bool nothing_on_the_broker(const Server& core, const FrontEnd& front, std::string& why);

// --- Definitions ---

namespace zt_detail {

// Bounds of the waiting loops, in wall time: a machine's speed changes how
// many passes fit in it, never whether a test passes.
inline constexpr auto max_wait = std::chrono::seconds(10);

// The end of a wait of `max_wait` that starts now.
inline std::chrono::steady_clock::time_point deadline() {
  return std::chrono::steady_clock::now() + max_wait;
}
inline bool before(std::chrono::steady_clock::time_point end) {
  return std::chrono::steady_clock::now() < end;
}

}  // namespace zt_detail

inline std::string frame_of(std::string_view body) {
  std::string out;
  send_int(out, static_cast<int32_t>(body.size()));
  out.append(body);
  return out;
}

inline std::string body_of(int32_t code) {
  std::string out;
  send_int(out, code);
  return out;
}

inline std::string blue(std::string_view name) {
  return std::string(defines::blue) + std::string(name) + std::string(defines::black);
}

// 127.0.0.1:`port`.
inline sockaddr_in loopback_address(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// --- TestClient ---

inline TestClient::TestClient(int port, const char* source)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(port) {
  if (!fd_) throw std::runtime_error("socket");
  timeval tv{2, 0};
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
      throw std::runtime_error(std::string("bind ") + source + ": " + std::strerror(errno));
  }
  sockaddr_in a = loopback_address(port);
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  socklen_t len = sizeof local_;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local_), &len);
}

inline void TestClient::send(const Message& m) {
  auto f = m.frame();
  send_raw(*f);
}

inline void TestClient::send_code(int32_t code) {
  send_raw(frame_of(body_of(code)));
}

inline void TestClient::send_raw(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
    sent_ += static_cast<uint64_t>(n);
  }
}

inline std::size_t TestClient::send_some(std::string_view bytes) {
  ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
    throw std::runtime_error(std::string("send: ") + std::strerror(errno));
  if (n > 0) sent_ += static_cast<uint64_t>(n);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

inline void TestClient::close() {
  fd_.reset();
}

inline void TestClient::shutdown_write() {
  if (::shutdown(fd_.get(), SHUT_WR) == 0) shut_ = true;
}

inline void TestClient::pump() {
  if (!fd_ || ended_) return;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      buf_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended_ = true;
    return;
  }
}

inline std::size_t TestClient::pump_some(std::size_t most) {
  std::size_t took = 0;
  char buf[65536];
  while (fd_ && !ended_ && took < most) {
    const ssize_t n = ::recv(fd_.get(), buf, std::min(sizeof buf, most - took), MSG_DONTWAIT);
    if (n > 0) {
      buf_.append(buf, static_cast<std::size_t>(n));
      took += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended_ = true;
    break;
  }
  return took;
}

inline std::optional<Frame> TestClient::take() {
  if (buf_.size() < 4) return std::nullopt;
  const int32_t len = read_le32(buf_.data());
  if (len < 4) throw std::runtime_error("damaged frame length " + std::to_string(len));
  if (buf_.size() < 4 + static_cast<std::size_t>(len)) return std::nullopt;
  Frame f;
  f.code = read_le32(buf_.data() + 4);
  f.body = buf_.substr(8, static_cast<std::size_t>(len) - 4);
  buf_.erase(0, 4 + static_cast<std::size_t>(len));
  return f;
}

// --- OutputCapture ---

inline OutputCapture::OutputCapture() {
  std::fflush(stdout);
  std::fflush(stderr);
  for (Stream* s : {&out_, &err_}) {
    s->fd = s == &out_ ? 1 : 2;
    char path[] = "/tmp/zandrelo-capture-XXXXXX";
    s->file = ::mkstemp(path);
    ::unlink(path);
    s->saved = ::dup(s->fd);
    ::dup2(s->file, s->fd);
  }
}

inline OutputCapture::~OutputCapture() {
  std::fflush(stdout);
  std::fflush(stderr);
  for (Stream* s : {&out_, &err_}) {
    ::dup2(s->saved, s->fd);
    ::close(s->saved);
    ::close(s->file);
  }
}

inline std::vector<std::string> OutputCapture::lines(Stream& s) {
  std::fflush(s.fd == 1 ? stdout : stderr);
  char buf[4096];
  for (;;) {
    ssize_t n = ::pread(s.file, buf, sizeof buf, static_cast<off_t>(s.read_to));
    if (n <= 0) break;
    s.read_to += static_cast<std::size_t>(n);
    s.partial.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<std::string> out;
  std::size_t start = 0, nl;
  while ((nl = s.partial.find('\n', start)) != std::string::npos) {
    out.push_back(s.partial.substr(start, nl - start));
    start = nl + 1;
  }
  s.partial.erase(0, start);
  return out;
}

inline std::vector<std::string> OutputCapture::out_lines() {
  return lines(out_);
}
inline std::vector<std::string> OutputCapture::err_lines() {
  return lines(err_);
}

inline std::string OutputCapture::everything() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::string all;
  for (Stream* s : {&out_, &err_}) {
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    all += s == &out_ ? "--- stdout ---\n" : "--- stderr ---\n";
    while ((n = ::pread(s->file, buf, sizeof buf, at)) > 0) {
      all.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }
  return all;
}

// Whether `c` is ended by its server within `limit`, reading meanwhile;
// what it got first is left in pending().
inline bool ended_within(TestClient& c, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!c.ended() && std::chrono::steady_clock::now() < end) {
    pollfd p{c.fd(), POLLIN, 0};
    ::poll(&p, 1, 50);
    c.pump();
  }
  return c.ended();
}

inline bool nothing_on_its_way(const Server& server, const std::vector<TestClient*>& clients,
                               std::string& why) {
  std::vector<const Connection*> conns;
  for (const auto& [fd, user] : server.sockets) conns.push_back(&user->socket);
  return nothing_on_its_way(conns, clients, why);
}

inline bool nothing_on_the_broker(const Server& core, const FrontEnd& front, std::string& why) {
  const Fronts* f = core.fronts();
  if (!f) return true;
  if (f->output_waiting()) {
    why = "the core has output for the front end it has not published";
    return false;
  }
  if (f->broker().published() != front.broker().taken()) {
    why = "messages the core published have not reached the front end";
    return false;
  }
  if (front.broker().published() != f->broker().taken()) {
    why = "messages the front end published have not reached the core";
    return false;
  }
  return true;
}

inline bool nothing_on_its_way(const std::vector<const Connection*>& conns,
                               const std::vector<TestClient*>& clients, std::string& why) {
  auto key = [](const sockaddr_in& a) {
    return (uint64_t{a.sin_addr.s_addr} << 16) | uint64_t{a.sin_port};
  };
  // The connections by their peer's address.
  std::unordered_map<uint64_t, const Connection*> by_peer;
  for (const Connection* cp : conns) {
    const Connection& c = *cp;
    if (c.fd() < 0) continue;
    if (c.pending_output() > 0 && c.takes_output() && !c.writable_wanted() && !c.on_waiting()) {
      why = "a connection has output it could write";
      return false;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(c.fd(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
      by_peer.emplace(key(a), &c);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    TestClient& tc = *clients[i];
    const std::string who = "client " + std::to_string(i) + ": ";
    const auto it = by_peer.find(key(tc.local()));
    if (it == by_peer.end()) {
      // Closed by the server (or never taken): its end reaches the client,
      // unless it waits behind bytes the client has not read.
      if (tc.closed() || tc.ended() || !tc.seen()) continue;
      const auto mine = socket_counts(tc.fd());
      if (mine && !mine->peer_ended && mine->unread == 0) {
        why = who + "the server closed it, and the end has not arrived";
        return false;
      }
      continue;
    }
    tc.set_seen();
    const Connection& c = *it->second;
    const auto theirs = socket_counts(c.fd());
    if (!theirs) continue;
    if (tc.closed()) {
      if (!theirs->peer_ended) {
        why = who + "its close has not reached the server";
        return false;
      }
      continue;
    }
    const auto mine = socket_counts(tc.fd());
    if (!mine) continue;
    // What the client's kernel has not sent yet waits for the server only
    // while the server's socket holds bytes it has not read (its window may
    // be shut until it reads, which its readiness tells); with nothing
    // unread there, those bytes are on their way.
    const uint64_t waiting = theirs->unread > 0 ? mine->unsent : 0;
    if (theirs->received + waiting < tc.sent() + (tc.write_shut() ? 1 : 0)) {
      why = who + "bytes it sent have not reached the server";
      return false;
    }
    // Bytes sent and not received wait for the client to read, not for
    // time to pass, once it has not read what it holds and its window is
    // shut to them (the receiver may have dropped what it had no room for).
    const uint64_t reached = mine->received + (mine->unread > 0 ? theirs->unsent : 0);
    const uint64_t missing = c.bytes_written() > reached ? c.bytes_written() - reached : 0;
    const bool reader_stalled =
        mine->unread > 0 && (c.writable_wanted() || theirs->peer_window < missing);
    if (!tc.ended() && !reader_stalled && missing > 0) {
      why = who + "bytes the server wrote have not reached it";
      return false;
    }
  }
  return true;
}

// --- ServerTest ---

inline void ServerTest::SetUp() {
  char tmpl[] = "/tmp/zandrelo-test-XXXXXX";
  dir = ::mkdtemp(tmpl);
  db_path = dir + "/zandrelo.db";
  zclock::set_ms(start_ms);
  capture_ = std::make_unique<OutputCapture>();
  if (through_front() && !program_broker_installed())
    GTEST_SKIP() << "through a front end needs a broker, and nats-server is not installed "
                    "(apt-get install nats-server)";
  restart_server();
  out_lines();  // the "pid:port" line, and through a front end those of the link
}

inline void ServerTest::restart_server(const std::string& path) {
  front.reset();
  server.reset();
  // The test clients are all at 127.0.0.1, through the front end as on the
  // server's own listener, where that address has no bounds.
  if (through_front()) ::setenv("ZANDRELO_FRONT_UNLIMITED_ADDRESS", "127.0.0.1", 1);
  server = std::make_unique<Server>(path.empty() ? db_path : path);
  ::unsetenv("ZANDRELO_FRONT_UNLIMITED_ADDRESS");
  ASSERT_TRUE(server->sessions().open_listener("127.0.0.1", 0));
  if (through_front()) join_front();
}

inline void ServerTest::join_front() {
  // Each network of the program on subjects of its own, so that nothing a
  // core or front end of an earlier one published reaches this one.
  static int joins = 0;
  const std::string prefix = "suite.n" + std::to_string(++joins);
  CoreSettings core;
  core.broker = program_broker();
  core.prefix = prefix;
  server->join_fronts(core);
  FrontSettings fs;
  fs.broker = program_broker();
  fs.prefix = prefix;
  fs.id = "f1";
  fs.listen_address = "127.0.0.1";
  fs.port = 0;
  front = std::make_unique<FrontEnd>(fs);
  ASSERT_TRUE(front->open_listener());
  for (const auto end = zt_detail::deadline(); zt_detail::before(end) && !front->core_heard();)
    pass(5);
  ASSERT_TRUE(front->core_heard()) << "the front end did not hear the core";
}

inline bool ServerTest::pass(int max_wait_ms) {
  if (!front) return server->pass(max_wait_ms);
  // What clients sent goes to the core first, so that the core's wait is
  // cut short by it as by a socket's bytes; what the core sent is taken
  // after. Only the core waits: a pass that waited its full time with
  // nothing to do is the same pass on both worlds.
  bool did = front->pass(0);
  did = server->pass(max_wait_ms) || did;
  did = front->pass(0) || did;
  return did;
}

inline void ServerTest::TearDown() {
  clients.clear();
  front.reset();
  server.reset();
  std::string captured = capture_->everything();
  capture_.reset();
  if (HasFailure()) std::fprintf(stderr, "%s", captured.c_str());
  zclock::use_real();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

inline TestClient& ServerTest::connect(const char* source) {
  settle();  // closings still under way would hide the new connection in the count
  const std::size_t before = server->sockets.size();
  clients.push_back(std::make_unique<TestClient>(client_port(), source));
  for (const auto end = zt_detail::deadline();
       zt_detail::before(end) && server->sockets.size() == before;)
    pass(5);
  EXPECT_EQ(server->sockets.size(), before + 1) << "the server did not accept the connection";
  return *clients.back();
}

inline TestClient& ServerTest::login(std::string_view name, std::string_view password,
                                     int32_t version) {
  TestClient& c = connect();
  c.send(ULogin(name, password, version));
  auto reply = expect<SLogin>(c);
  EXPECT_EQ(reply->success, 1) << "login of " << name << " refused: " << reply->message;
  expect<SRoomList>(c);
  return c;
}

inline void ServerTest::push(TestClient& c, const Message& m) {
  auto f = m.frame();
  std::string_view rest = *f;
  while (!rest.empty()) {
    rest.remove_prefix(c.send_some(rest));
    if (!rest.empty()) pass(1);
  }
}

inline Frame ServerTest::next(TestClient& c) {
  for (const auto end = zt_detail::deadline(); zt_detail::before(end);) {
    c.pump();
    if (auto f = c.take()) return *f;
    if (c.ended()) break;
    // A pass without waiting first: it also writes what is queued.
    if (!pass(0)) {
      c.pump();
      if (auto f = c.take()) return *f;
      pass(5);
    }
  }
  ADD_FAILURE() << "no frame arrived";
  throw std::runtime_error("no frame");
}

inline bool ServerTest::all_arrived(std::string& why) {
  std::vector<TestClient*> all;
  for (auto& c : clients) all.push_back(c.get());
  if (!front) return nothing_on_its_way(*server, all, why);
  // Along the whole path: the core's sockets (its own listener's clients),
  // the broker both ways, and the front end's sockets.
  std::vector<TestClient*> own, fronts;
  for (TestClient* c : all) (c->port() == front->port() ? fronts : own).push_back(c);
  return nothing_on_its_way(*server, own, why) && nothing_on_the_broker(*server, *front, why) &&
         nothing_on_its_way(front->connections(), fronts, why);
}

inline void ServerTest::settle() {
  std::string why = "the server kept finding work";
  for (const auto end = zt_detail::deadline(); zt_detail::before(end);) {
    // Waits (a little) while bytes are on their way, reading and writing
    // meanwhile.
    if (!all_arrived(why)) {
      pass(1);
      continue;
    }
    // Everything sent reached the server before this pass: a pass that
    // finds nothing to do has read all it will read. What it wrote (timers
    // that came due) must arrive in turn.
    if (pass(0)) continue;
    if (all_arrived(why)) return;
  }
  ADD_FAILURE() << "the server did not settle: " << why;
}

inline void ServerTest::expect_nothing(TestClient& c) {
  settle();
  c.pump();
  if (auto f = c.take()) ADD_FAILURE() << "unexpected frame with code " << f->code;
}

inline void ServerTest::drain(TestClient& c) {
  settle();
  c.pump();
  while (c.take()) {
  }
}

inline bool ServerTest::ended_by_server(TestClient& c) {
  for (const auto end = zt_detail::deadline(); zt_detail::before(end);) {
    c.pump();
    if (c.ended()) return true;
    pass(5);
  }
  return false;
}

inline void ServerTest::set_conf(std::string_view field, int value) {
  server->db.conf_set_field(field, value);
  server->config(true);
}

inline void ServerTest::set_conf(std::string_view field, std::string_view value) {
  server->db.conf_set_field(field, value);
  server->config(true);
}

inline void ServerTest::make_admin(std::string_view name) {
  server->db.add_admin(name, 0);
  server->config(true);
}
