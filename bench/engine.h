// The load generator's network engine: several worker threads, each with its
// own epoll set, driving many non-blocking client connections to one server.
// A connection speaks either the server's own framing (a 4-byte little-endian
// body length, then the body) or Redis's protocol (RESP); complete messages
// are handed to a Handler on the connection's worker thread.
//
// Threading: a Conn belongs to exactly one Worker from adopt() on, and only
// that worker's thread touches it. Other threads reach a connection by
// posting a task to its worker.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

// Monotonic clock in nanoseconds.
int64_t now_ns();

// The address 127.0.0.1:port (port 0: any free port, for a bind).
sockaddr_in loopback(int port);

// The source addresses the generator's connections come from. The server
// limits what one address may hold and how many accounts it creates, as a
// server of many hosts sees them; so each connection comes from the next of
// `count` loopback addresses from 127.1.0.1 on, in turn (0: all from
// 127.0.0.1). Set before any connection is opened.
void set_sources(int count);
int source_count();
// Binds `fd` to the next source address; false with errno set when it
// cannot (with no sources, nothing is bound and the result is true).
bool bind_next_source(int fd);

enum class Proto { Zandrelo, Redis };

// One RESP element: a simple string ('+'), error ('-'), integer (':'), bulk
// string ('$', num = -1 for the null bulk) or the head of an array ('*').
struct RespItem {
  char type = 0;
  std::string_view str;
  int64_t num = 0;
};

// A top-level RESP reply. For an array, the first elements (at most four,
// which is all the replies used here have) are kept in `elems`.
struct RespValue {
  RespItem top;
  int nelems = 0;
  RespItem elems[4];
};

// Parses one top-level RESP value at the start of `buf`. Returns the number of
// bytes it takes, 0 when `buf` does not yet hold all of it, or -1 when the
// bytes are not RESP. Views in `out` point into `buf`.
long parse_resp(std::string_view buf, RespValue& out);

// A RESP command: an array of bulk strings.
std::string resp_command(std::initializer_list<std::string_view> args);

class Worker;

// One client connection. Only its worker's thread touches it after adopt().
struct Conn {
  int fd = -1;
  int index = 0;  // position in the controller's list
  int wid = 0;    // the index of its worker among the controller's workers
  Worker* worker = nullptr;
  Proto proto = Proto::Zandrelo;

  // Queues bytes; they go out at the end of the worker's current pass.
  void send(std::string_view bytes);

  // Scenario state, set by the controller before adopt() and then owned by
  // the worker thread.
  void* stream = nullptr;   // the source whose lines this connection receives
  int64_t expect = 0;       // next line number expected from it
  int64_t missing = 0;      // lines skipped over
  int64_t duplicate = 0;    // lines seen again or out of order
  int64_t wrong = 0;        // messages that should not have come
  int32_t inflight = 0;     // pings sent and not yet answered (ping scenario)
  int64_t ping_limit = -1;  // pings still to send, -1 for no limit
  bool logged_in = false;
  int role = 0;
  void* probe = nullptr;  // state of a measuring role (a pinger, a churning client)
  // When set, called each time everything queued has been written, so that a
  // sender can keep its socket full without queuing more than one batch.
  std::function<void(Conn&)> refill;

  // Engine state.
  std::string in;  // the start of a message not yet complete
  std::string out;
  std::size_t out_off = 0;
  bool dirty = false;
  bool want_out = false;
  bool closed = false;
};

// Receives the complete messages of every connection of a worker, on that
// worker's thread.
class Handler {
 public:
  virtual ~Handler() = default;
  // A message of the server's framing: its code and the body after the code.
  virtual void on_frame(Conn& c, int32_t code, std::string_view body) = 0;
  // A RESP reply.
  virtual void on_resp(Conn& c, const RespValue& v) = 0;
  // The server closed the connection or it failed.
  virtual void on_closed(Conn& c) = 0;
  // On worker `wid`'s thread, after each round of its events: what the
  // handler gathered over the round may be published to the other threads.
  virtual void on_round_end(int wid) { (void)wid; }
};

class Worker {
 public:
  Worker(int id, Handler& handler);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `task` on this worker's thread, soon.
  void post(std::function<void()> task);

  // On this worker's thread: takes the connection (its fd non-blocking) into
  // the epoll set.
  void adopt(Conn* c);
  // On this worker's thread: closes the connection, with a reset when `reset`
  // (so no TIME_WAIT piles up on the generator's side).
  void close_conn(Conn* c, bool reset);
  // On this worker's thread: schedules the connection's output to be written.
  void mark_dirty(Conn* c);
  // On this worker's thread: opens a fresh non-blocking socket for `c` (which
  // must be closed or new), starts its connection to 127.0.0.1:port and adopts
  // it; output queued before the connection completes waits for it. Returns
  // false with errno set when no socket could be opened or the connect failed
  // at once.
  bool connect(Conn* c, int port);
  // On this worker's thread: runs `fn` on this thread once `delay_ns` have
  // passed (to within a millisecond).
  void after(int64_t delay_ns, std::function<void()> fn);

  // Messages delivered on this worker that the scenario counts.
  std::atomic<int64_t> counted{0};
  // Bytes read from the server by this worker's connections.
  std::atomic<int64_t> bytes_in{0};

 private:
  void run();
  void on_readable(Conn* c);
  void feed(Conn* c, const char* data, std::size_t n);
  // Parses complete messages from data; returns the bytes consumed, or -1 on
  // a protocol error.
  long parse(Conn* c, const char* data, std::size_t n);
  void flush(Conn* c);
  void run_tasks();
  // Runs the timers that are due; returns the milliseconds until the next one
  // (at most `cap`).
  int run_timers(int cap);

  // A task set by after(): due at `at` on the monotonic clock (now_ns()).
  struct Timer {
    int64_t at;
    uint64_t order;  // timers due at the same time run in the order they were set
    std::function<void()> fn;
    // Later, for the queue that keeps the earliest timer on top.
    bool operator>(const Timer& o) const { return at != o.at ? at > o.at : order > o.order; }
  };

  int id_;
  Handler& handler_;
  int epfd_ = -1;
  int evfd_ = -1;
  std::mutex mu_;
  std::vector<std::function<void()>> tasks_;
  bool signalled_ = false;  // guarded by mu_
  std::vector<Conn*> dirty_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  uint64_t timer_order_ = 0;
  std::vector<char> scratch_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bench
