// What the server fuzz targets share: a fresh in-process Server per input on
// a new store file, listening on 127.0.0.1, driven one pass at a time on the
// fuzzer's thread, and loopback clients that never block.
//
// Each input gets a new store, an empty room and message registry and the
// same fixed clock, so a failing input fails again when replayed alone.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basics.h"
#include "client.h"
#include "defines.h"
#include "message_codes.h"
#include "messages.h"
#include "pm.h"
#include "room.h"
#include "server.h"

namespace fuzz {

// Stops the run with a reason that the failure report shows.
[[noreturn]] inline void fail(const std::string& why) {
  std::fprintf(stderr, "fuzz check failed: %s\n", why.c_str());
  std::abort();
}

// A directory for the store files of this process, removed at exit.
inline const std::string& work_dir() {
  static const std::string dir = [] {
    const char* base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string t = std::string(base) + "/zandrelo-fuzz-XXXXXX";
    if (!::mkdtemp(t.data())) fail("mkdtemp");
    static struct Remove {
      std::string d;
      ~Remove() {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    } remove{t};
    return t;
  }();
  return dir;
}

// A loopback client: non-blocking, keeps every byte it receives.
class Conn {
 public:
  explicit Conn(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    if (!fd_) fail("socket");
    int one = 1;
    setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
        errno != EINPROGRESS)
      fail("connect");
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends what the socket takes now; false once the connection has gone.
  // The caller runs server passes and calls again with the rest.
  std::size_t send_some(std::string_view bytes) {
    if (!fd_ || gone_) return 0;
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) gone_ = true;
    return 0;
  }
  void shutdown_write() {
    if (fd_) ::shutdown(fd_.get(), SHUT_WR);
  }
  void close() { fd_.reset(); }
  // Takes what has arrived.
  void pump() {
    if (!fd_ || ended_) return;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended_ = true;
      return;
    }
  }
  bool ended() const { return ended_; }
  bool open() const { return static_cast<bool>(fd_); }

  std::string received;

 private:
  Fd fd_;
  bool ended_ = false;
  bool gone_ = false;
};

// The server's output must be whole frames, each at least a code long and
// under a code of the table; `from` is where the unchecked part starts.
// Returns the offset after the last whole frame.
inline std::size_t check_frames(const std::string& b, std::size_t from, bool must_be_whole) {
  std::size_t at = from;
  while (b.size() - at >= 4) {
    const int32_t len = read_le32(b.data() + at);
    if (len < 4) fail("server sent a frame of length " + std::to_string(len));
    if (b.size() - at - 4 < static_cast<std::size_t>(len)) break;
    const int32_t code = read_le32(b.data() + at + 4);
    if (code < 0 || static_cast<std::size_t>(code) >= message_name.size() ||
        message_name[static_cast<std::size_t>(code)].empty())
      fail("server sent a frame with code " + std::to_string(code));
    at += 4 + static_cast<std::size_t>(len);
  }
  if (must_be_whole && at != b.size()) fail("server output ends inside a frame");
  return at;
}

// A fresh Server on a new store, listening on 127.0.0.1 (any port).
class Harness {
 public:
  static constexpr int64_t start_ms = 1'700'000'000'000;

  Harness() {
    zclock::set_ms(start_ms);
    db_path_ = work_dir() + "/run.db";
    remove_store();
    // Copying a store made once is faster than making the schema each time.
    static const std::string blank = [] {
      const std::string path = work_dir() + "/blank.db";
      Server(path).db.query("PRAGMA wal_checkpoint(TRUNCATE);");
      return path;
    }();
    std::filesystem::copy_file(blank, db_path_);
    ::chmod(db_path_.c_str(), 0600);
    server = std::make_unique<Server>(db_path_);
    if (!server->sessions().open_listener("127.0.0.1", 0)) fail("open_listener");
  }
  ~Harness() {
    conns.clear();
    server.reset();
    remove_store();
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // A new client, accepted by the server.
  Conn& connect() {
    const std::size_t before = server->sockets.size();
    conns.push_back(std::make_unique<Conn>(server->sessions().bound_port()));
    for (int i = 0; i < 1000 && server->sockets.size() == before; ++i) server->pass(1);
    if (server->sockets.size() != before + 1) fail("the server did not accept");
    return *conns.back();
  }

  // Runs passes, taking what the clients receive, until the server has
  // nothing to do and nothing left to write. A server that never settles
  // on a finite input is a finding.
  void settle() {
    for (int i = 0; i < 200000; ++i) {
      const bool busy = server->pass(0);
      for (auto& c : conns) c->pump();
      if (busy) continue;
      bool pending = false;
      for (auto& [fd, u] : server->sockets)
        if (u->socket.pending_output() > 0 || needs_service(*u)) pending = true;
      if (pending) continue;
      if (!server->pass(0)) {
        for (auto& c : conns) c->pump();
        return;
      }
    }
    fail("the server did not settle");
  }

  // Sends all of `bytes` from `c`, running passes while the socket is full.
  // Stops early when the server has ended the connection.
  void send_all(Conn& c, std::string_view bytes) {
    for (int i = 0; !bytes.empty() && i < 100000; ++i) {
      const std::size_t n = c.send_some(bytes);
      bytes.remove_prefix(n);
      if (n == 0) {
        server->pass(0);
        c.pump();
        if (c.ended()) return;
      }
    }
  }

  std::unique_ptr<Server> server;
  std::vector<std::unique_ptr<Conn>> conns;

 private:
  void remove_store() {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      ::unlink((db_path_ + suffix).c_str());
  }
  std::string db_path_;
};

}  // namespace fuzz
