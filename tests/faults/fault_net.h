// The client side of the fault and load tool: many non-blocking loopback
// connections on one epoll set (Net), and one blocking connection with a
// bounded wait on every read (SyncConn). Both speak the server's framing: a
// 4-byte little-endian body length, then the body (the code and the fields).
//
// Everything runs on one thread. Every wait is bounded by the caller's timeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "messages.h"

namespace fault {

// Monotonic clock in milliseconds.
int64_t now_ms();

// The frame of a body (code and fields): its length, then the body.
std::string frame_of(std::string_view body);
// The body of an encoded message (its code and fields).
inline std::string body_of(const Message& m) {
  return std::string(m.toBytes());
}

// Frames longer than this are taken as a damaged stream from the server.
inline constexpr int32_t max_frame = 64 * 1024 * 1024;

// One connection of a Net. The mode that owns it keeps its own state beside it.
struct Conn {
  int fd = -1;
  int slot = 0;             // the owner's index
  bool connecting = false;  // connect() in progress
  bool reading = true;      // EPOLLIN wanted
  std::string in;           // received bytes not yet framed
  std::string out;          // bytes not yet written
  std::size_t out_off = 0;
  uint64_t bytes_in = 0;
  uint64_t frames_in = 0;
  bool open() const { return fd >= 0; }
};

// What a Net reports.
class Handler {
 public:
  virtual ~Handler() = default;
  // A non-blocking connect has completed.
  virtual void on_connected(Conn&) {}
  // One whole frame: its code and the bytes after the code.
  virtual void on_frame(Conn& c, int32_t code, std::string_view body) = 0;
  // The connection has ended: 0 for the end of the stream, else an errno
  // value (EPROTO for a frame length outside 4..max_frame). The descriptor is
  // already closed. A handler must not reopen a connection from inside a
  // callback: other events of the same wait may still name it.
  virtual void on_closed(Conn& c, int err) = 0;
};

class Net {
 public:
  Net();
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // Starts a non-blocking connect to 127.0.0.1:port. `rcvbuf` > 0 sets the
  // receive buffer first (a small one makes a client that never reads fill up
  // sooner). Returns the errno value when no connection could be started
  // (EMFILE, ECONNREFUSED, ...), else 0.
  int connect(Conn& c, int port, int rcvbuf = 0);
  // Queues bytes and writes what the socket takes.
  void send(Conn& c, std::string_view bytes);
  void send(Conn& c, const Message& m) { send(c, *m.frame()); }
  // Closes the connection without reporting it. `reset`: abort it (RST), so no
  // TIME_WAIT is left on this side.
  void close(Conn& c, bool reset);
  // Turns reading on or off. A connection that does not read lets the
  // server's output pile up.
  void set_reading(Conn& c, bool on);
  // Waits at most `timeout_ms` for events and handles them.
  void poll(int timeout_ms, Handler& h);
  int open_count() const { return open_; }

 private:
  void update(Conn& c);
  void flush(Conn& c, Handler& h);
  void fail(Conn& c, int err, Handler& h);
  int ep_ = -1;
  int open_ = 0;
};

// A blocking loopback connection whose every read waits at most the timeout
// it is given.
class SyncConn {
 public:
  enum class Got { Frame, Closed, Timeout };
  SyncConn() = default;
  ~SyncConn();
  SyncConn(const SyncConn&) = delete;
  SyncConn& operator=(const SyncConn&) = delete;

  // Connects to 127.0.0.1:port; false (and errno set) when it cannot.
  bool connect(int port);
  bool open() const { return fd_ >= 0; }
  void close();
  // Writes all the bytes (waits at most 5 s); false when the connection fails.
  bool send(std::string_view bytes);
  bool send(const Message& m) { return send(*m.frame()); }
  // Reads the next frame within `timeout_ms`.
  Got read(int timeout_ms, int32_t& code, std::string& body);
  // Reads frames until one of `code` arrives (others are skipped); the body
  // after the code is left in `body`. False on close or when the time is up.
  bool expect(int32_t code, std::string& body, int timeout_ms);
  // Whether the server ends the connection within `timeout_ms`. Bytes that
  // arrive meanwhile are counted in `bytes`.
  bool wait_closed(int timeout_ms, std::size_t& bytes);
  // Logs in; true when the reply accepts. `reason` gets the reply's text.
  bool login(std::string_view user, std::string_view password, std::string& reason,
             int timeout_ms = 5000);
  // A round trip that proves the connection is served: asks the status of a
  // name nobody has and waits for the answer about that very name.
  bool probe(int timeout_ms = 5000);

  // The codes of the frames that expect() passed over, oldest first.
  std::vector<int32_t> skipped_codes;

 private:
  int fd_ = -1;
  std::string in_;
  uint64_t probes_ = 0;
};

}  // namespace fault
