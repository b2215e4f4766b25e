// zbench: the load generator. One scenario per invocation, against one server
// (ours or a Redis reference) on a loopback port; prints RESULT lines that
// bench/run gathers into its table, and a CHECK line that says whether every
// delivery arrived exactly once and in order.
//
//   zbench ping     --proto z|redis --port P --conns N --depth D
//   zbench ping     --port P --conns N --interval-us I   (each pings every I µs: p50/p99)
//   zbench fanout   --proto z|redis --port P --rooms R --members M --window W [--lat-out FILE]
//   zbench search   --proto z|redis --port P --users N --window W
//   zbench status   --port P --online N [--changers K --watchers 10]
//   zbench recs     --port P --online N [--askers K --likes 5]
//   zbench pm       --port P --pairs N --window W
//   zbench idle     --port P --conns N --pid PID
//   zbench logins   --port P --mode new|existing --accounts K [--logins L --concurrency 32]
//   zbench flood    --port P --users N [--room-members M --pingers 2 --before-ms 1000
//                   --flood-ms 5000 --after-ms 1000 --ping-interval-us 10000 --drain-timeout-s 600
//                   --no-drain | --lines N]
//   zbench churn    --port P --clients N [--max-stay-ms 500]
//   zbench guesses  --port P [--from A --other B --seconds S --concurrency 8]
//   zbench mkdb     --db PATH --port P [--max-users M --prefill N]
//   zbench sqlite   --db PATH [--count N]
//   zbench selftest --zandrelo PATH
//   zbench freeport
// Common options: --ports P1,P2,... in place of --port (the connections go
// to the ports in turn: the front ends of one network), --runs R (measurement
// windows, default 3), --window-ms (default 1000), --warmup-ms (default 300),
// --threads T, --server-pid PID[,PID...] (adds the server's CPU use per
// window, as a fraction of one core: with several processes, their sum, and
// each one's as server_cpus), --lines N
// (each stream sends exactly N lines instead of timed windows, each churning
// client logs in N times; no RESULT; the flood's flooder writes N lines and
// stops, and its RESULT flood_drain is the time every receiver takes to get them),
// --on-start CMD / --on-stop CMD (run around the streams, e.g. to switch a
// profiler's collection on and off), --sources N (the loopback addresses the
// connections come from, 127.1.0.1 on in turn; default 65536, 0 for
// 127.0.0.1 alone).
//
// Accounts are named u0, u1, ... with the password "pw"; mkdb --prefill
// writes them straight into the users table so that logins find them.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "basics.h"
#include "db.h"
#include "engine.h"
#include "message_codes.h"
#include "messages.h"

using namespace bench;

namespace {

// ---------------------------------------------------------------------------
// Options and small helpers.

struct Options {
  std::map<std::string, std::string> kv;
  std::string get(const std::string& k, const std::string& def = "") const {
    auto it = kv.find(k);
    return it == kv.end() ? def : it->second;
  }
  long num(const std::string& k, long def) const {
    auto it = kv.find(k);
    return it == kv.end() ? def : std::stol(it->second);
  }
  bool has(const std::string& k) const { return kv.count(k) != 0; }
};

[[noreturn]] void fatal(const std::string& what) {
  std::string line = "zbench: " + what + "\n";
  (void)!write(2, line.data(), line.size());
  std::_Exit(2);
}

std::string user_name(long k) {
  std::string s = "u";  // appended, not operator+: g++ 12 warns wrongly on the inlined form
  s += std::to_string(k);
  return s;
}
constexpr std::string_view kPassword = "pw";
// Source addresses the connections are spread over, one after the other
// (set_sources), so that no address meets the server's bounds per address.
// The most any scenario asks of them is the churn of 5,000 clients, about
// 60,000 logins (half of them new names) within the few seconds of a run:
// 65,536 addresses give each at most one login a run, one connection at a
// time (10 may wait, 256 be open) and one new account (the burst is 3). The
// server's table holds 10,000 addresses and forgets the oldest, as it would
// with that many clients.
constexpr long kDefaultSources = 65536;

std::string z_ping_frame() {
  std::string f;
  send_int(f, 4);
  send_int(f, codes::ServerPing);
  return f;
}
std::string z_code_frame(int32_t code) {
  std::string f;
  send_int(f, 4);
  send_int(f, code);
  return f;
}
const std::string kRedisPing = resp_command({"PING"});

int64_t parse_seq(std::string_view s) {
  int64_t v = 0;
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
  return i == 0 ? -1 : v;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string join(const std::vector<double>& v) {
  std::string s;
  char buf[64];
  for (double d : v) {
    std::snprintf(buf, sizeof buf, "%s%.6g", s.empty() ? "" : ",", d);
    s += buf;
  }
  return s;
}

void print_line(const std::string& line) {
  std::string l = line + "\n";
  (void)!write(1, l.data(), l.size());
}

void raise_fd_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

long fd_limit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  return static_cast<long>(rl.rlim_cur);
}

// CPU time (user + system) of a process, in seconds.
double cpu_seconds(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::size_t p = all.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream rest(all.substr(p + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stol(field);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processes whose CPU use is sampled in each measured window (none: no
// sampling): one server, or every process of a network (core, front ends,
// broker), whose use is summed; and the fraction of one core they used in
// each window.
std::vector<long> g_cpu_pids;
std::vector<double> g_cpu_samples;
// With several processes, each one's fraction of a core in each window of
// measure(), in the order of g_cpu_pids: which of them bounds the figure.
std::vector<std::vector<double>> g_cpu_each;
// The generator's own CPU use in each window of measure(), as a fraction of
// one core: near its cores' count, the generator bounds the figure.
std::vector<double> g_gen_cpu;

// The CPU time of the sampled processes, summed (0 when none is sampled).
double server_cpu() {
  double t = 0;
  for (long pid : g_cpu_pids) t += cpu_seconds(pid);
  return t;
}

// Parses a comma-separated list of positive numbers (ports, pids); `what`
// names the option in the error.
std::vector<long> number_list(const std::string& text, const std::string& what) {
  std::vector<long> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    char* stop = nullptr;
    const long v = std::strtol(item.c_str(), &stop, 10);
    if (item.empty() || *stop != '\0' || v <= 0) fatal(what + ": not a list of numbers: " + text);
    out.push_back(v);
    at = end + 1;
  }
  return out;
}

// Shell commands run just before the streams start and just after they have
// stopped (e.g. to switch a profiler's collection on and off).
std::string g_on_start, g_on_stop;

void run_hook(const std::string& cmd) {
  if (cmd.empty()) return;
  if (std::system(cmd.c_str()) != 0) fatal("hook failed: " + cmd);
}

long rss_kib(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  fatal("cannot read VmRSS of pid " + std::to_string(pid));
}

// ---------------------------------------------------------------------------
// A stream of numbered lines from one sending connection to `members`
// receivers, with at most `window` lines in flight. A line is complete when
// the last of its receivers has it; its latency is taken then.

struct Stream {
  static constexpr int kRing = 4096;
  Conn* src = nullptr;
  int32_t members = 0;
  int32_t window = 1;
  int64_t limit = -1;  // lines to send in all; -1: until stopped
  std::function<void(Conn&, int64_t)> emit;

  int64_t sent = 0;  // the sender's worker only
  std::atomic<int64_t> sent_pub{0};
  std::atomic<int64_t> completed{0};
  std::atomic<bool> parked{false};
  std::unique_ptr<std::atomic<int32_t>[]> counts { new std::atomic<int32_t>[ kRing ] };
  // Each worker's deliveries of the round not yet added to counts, by slot:
  // adding every delivery to the shared count made the workers' cores fight
  // over its cache line, and that, not the server, bounded a fan-out to
  // tens of thousands.
  std::vector<std::vector<int32_t>> pending;
  std::unique_ptr<std::atomic<int64_t>[]> sent_at { new std::atomic<int64_t>[ kRing ] };
  std::mutex mu;
  std::vector<int32_t> lat_us;  // guarded by mu

  Stream() {
    for (int i = 0; i < kRing; ++i) {
      counts[i] = 0;
      sent_at[i] = 0;
    }
  }
};

// Totals gathered from every connection at the end of a scenario.
struct Tally {
  int64_t missing = 0, duplicate = 0, wrong = 0, short_of = 0, inflight = 0, closed = 0;
  bool ok() const {
    return missing == 0 && duplicate == 0 && wrong == 0 && short_of == 0 && inflight == 0 &&
           closed == 0;
  }
  std::string text() const {
    return "missing=" + std::to_string(missing) + " duplicate=" + std::to_string(duplicate) +
           " wrong=" + std::to_string(wrong) + " short=" + std::to_string(short_of) +
           " unanswered=" + std::to_string(inflight) + " closed=" + std::to_string(closed);
  }
};

enum class Kind { Ping, Fanout, Search, Status, Recs, Pm, Idle, Logins, Flood, Churn };
enum Role { kPlain = 0, kProbe = 1, kPinger = 2 };

// A connection that pings at a fixed interval, whatever the replies do, and
// times each reply against its ping (replies come back in order).
struct Pinger {
  int64_t interval_ns = 0;
  bool on = false;               // its worker only, as the rest
  std::deque<int64_t> sent;      // send times of the pings not yet answered
  std::vector<int64_t> sent_at;  // every answered ping: when it was sent
  std::vector<int32_t> rtt_us;   // and its round trip
};

// A client of the churn: connects, logs in, stays a random time, closes, and
// starts over at once.
struct Churner {
  long slot = 0;
  int64_t cycle = 0;
  int64_t cycles_left = -1;  // -1: until the run stops
  long max_stay_ms = 0;      // stays are drawn from 0..max_stay_ms
  int64_t connect_at = 0;    // when the current connection was started
  std::mt19937_64 rng;
  std::vector<int64_t> done_at;  // every answered login: when the answer came
  std::vector<int32_t> lat_us;   // and the time from the connect
  int64_t stayed_ms = 0;         // the stays drawn, in all
  int64_t refused = 0, dropped = 0, connect_errors = 0;
};

class Bench final : public Handler {
 public:
  // `reserved` workers beyond the `threads` shared ones serve only the
  // connections placed on them explicitly, so that a measuring connection
  // never waits behind the reading of thousands of others. Connections go to
  // the `ports` in turn, by their index (the front ends of one network, or
  // the one port of a server).
  Bench(Proto proto, std::vector<int> ports, int threads, Kind kind, int reserved = 0)
      : proto_(proto), ports_(std::move(ports)), kind_(kind), shared_(threads) {
    if (ports_.empty()) fatal("no port to connect to");
    for (int i = 0; i < threads + reserved; ++i)
      workers_.push_back(std::make_unique<Worker>(i, *this));
    by_worker_.resize(workers_.size());
    touched_.resize(workers_.size());
  }

  ~Bench() override {
    teardown();
    workers_.clear();
  }

  Proto proto() const { return proto_; }
  std::atomic<bool> running{false};

  // ---- connections -------------------------------------------------------

  // A connection without a socket, on worker `wid` (by default the next
  // shared worker in turn).
  Conn* add_conn(int wid = -1) {
    auto c = std::make_unique<Conn>();
    c->index = static_cast<int>(conns_.size());
    c->proto = proto_;
    c->wid = wid >= 0 ? wid : c->index % shared_;
    c->worker = workers_[c->wid].get();
    by_worker_[c->wid].push_back(c.get());
    conns_.push_back(std::move(c));
    return conns_.back().get();
  }

  // Connects one socket (blocking connect on loopback, then non-blocking) and
  // gives it a worker (see add_conn); it is adopted by the caller's first post.
  Conn* connect_one(int wid = -1) {
    int fd = -1;
    const int port = port_of(static_cast<int>(conns_.size()));
    for (int attempt = 0;; ++attempt) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) fatal(std::string("socket: ") + strerror(errno));
      sockaddr_in a = loopback(port);
      if (!bind_next_source(fd)) fatal(std::string("bind a source address: ") + strerror(errno));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      int e = errno;
      close(fd);
      if (attempt >= 50) fatal(std::string("connect: ") + strerror(e));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    Conn* c = add_conn(wid);
    c->fd = fd;
    return c;
  }

  // Opens one connection per name and logs each in, with at most
  // `concurrency` logins unanswered at a time: enough to keep the server busy,
  // few enough for its accept queue (an overflowing queue costs a one-second
  // SYN retry). Returns once every login is answered.
  std::vector<Conn*> login_names(const std::vector<std::string>& names, int concurrency,
                                 int wid = -1) {
    std::vector<Conn*> out;
    int64_t base = logged_.load();
    int64_t opened = 0;
    for (const std::string& name : names) {
      for (;;) {
        int64_t done = logged_.load();
        if (opened - (done - base) < concurrency) break;
        logged_.wait(done);
      }
      Conn* c = connect_one(wid);
      ++opened;
      std::string frame(*ULogin(name, kPassword, 157).frame());
      c->worker->post([c, frame] {
        c->worker->adopt(c);
        c->send(frame);
      });
      out.push_back(c);
    }
    wait_for(logged_, base + opened);
    return out;
  }

  std::vector<Conn*> login_users(long first, long count, int concurrency = 32) {
    std::vector<std::string> names;
    for (long k = first; k < first + count; ++k) names.push_back(user_name(k));
    return login_names(names, concurrency);
  }

  // Redis: connections answered a first PING, paced like the logins.
  std::vector<Conn*> open_plain(long count, int concurrency = 32) {
    std::vector<Conn*> out;
    int64_t base = pongs_.load();
    int64_t opened = 0;
    for (long k = 0; k < count; ++k) {
      for (;;) {
        int64_t done = pongs_.load();
        if (opened - (done - base) < concurrency) break;
        pongs_.wait(done);
      }
      Conn* c = connect_one();
      ++opened;
      c->worker->post([c] {
        c->worker->adopt(c);
        c->send(kRedisPing);
      });
      out.push_back(c);
    }
    wait_for(pongs_, base + opened);
    return out;
  }

  // Runs fn on every listed connection, on its worker's thread; returns at
  // once (the work is queued in order behind what each worker already has).
  void each(const std::vector<Conn*>& cs, std::function<void(Conn&)> fn) {
    std::vector<std::vector<Conn*>> groups(workers_.size());
    for (Conn* c : cs) groups[c->wid].push_back(c);
    auto shared = std::make_shared<std::function<void(Conn&)>>(std::move(fn));
    for (std::size_t w = 0; w < groups.size(); ++w) {
      if (groups[w].empty()) continue;
      workers_[w]->post([g = std::move(groups[w]), shared] {
        for (Conn* c : g) (*shared)(*c);
      });
    }
  }

  // Runs fn on every worker's thread with that worker's connections and waits
  // until all have run.
  void on_workers(std::function<void(std::vector<Conn*>&)> fn) {
    std::atomic<int> left{static_cast<int>(workers_.size())};
    for (std::size_t w = 0; w < workers_.size(); ++w) {
      workers_[w]->post([this, w, &fn, &left] {
        fn(by_worker_[w]);
        left.fetch_sub(1);
        left.notify_all();
      });
    }
    for (int v; (v = left.load()) != 0;) left.wait(v);
  }

  // Returns once every task posted so far has run on its worker.
  void sync() {
    on_workers([](std::vector<Conn*>&) {});
  }

  // Every listed connection sends one ping after what it has sent so far;
  // returns when all are answered, so the server has handled what came before.
  void barrier(const std::vector<Conn*>& cs) {
    int64_t target = pongs_.load() + static_cast<int64_t>(cs.size());
    const std::string ping = proto_ == Proto::Zandrelo ? z_ping_frame() : kRedisPing;
    each(cs, [ping](Conn& c) { c.send(ping); });
    wait_for(pongs_, target);
  }

  void wait_for(std::atomic<int64_t>& a, int64_t target) {
    for (int64_t v; (v = a.load()) < target;) a.wait(v);
  }

  // ---- streams -------------------------------------------------------------

  Stream* add_stream(Conn* src, int32_t members, int32_t window, int64_t limit,
                     std::function<void(Conn&, int64_t)> emit) {
    auto s = std::make_unique<Stream>();
    s->src = src;
    s->members = members;
    s->window = window;
    s->limit = limit;
    s->emit = std::move(emit);
    s->pending.assign(workers_.size(), std::vector<int32_t>(Stream::kRing, 0));
    streams_.push_back(std::move(s));
    return streams_.back().get();
  }

  // Routes the lines of `s` to each listed connection.
  void receive(const std::vector<Conn*>& cs, Stream* s) {
    each(cs, [s](Conn& c) {
      c.stream = s;
      c.expect = 0;
    });
  }

  void start_streams() {
    run_hook(g_on_start);
    running = true;
    for (auto& sp : streams_) {
      Stream* s = sp.get();
      s->src->worker->post([this, s] { pump(*s); });
    }
  }

  // Stops new lines and waits until every line sent is complete.
  void stop_streams(double timeout_s = 20) {
    running = false;
    int64_t deadline = now_ns() + static_cast<int64_t>(timeout_s * 1e9);
    int stable = 0;
    while (stable < 2) {
      bool done = true;
      for (auto& s : streams_)
        if (s->completed.load() != s->sent_pub.load()) done = false;
      stable = done ? stable + 1 : 0;
      if (now_ns() > deadline) {
        for (auto& s : streams_)
          if (s->completed.load() != s->sent_pub.load())
            std::fprintf(stderr, "stream from conn %d: sent %" PRId64 " completed %" PRId64 "\n",
                         s->src->index, s->sent_pub.load(), s->completed.load());
        fatal("lines still undelivered after the stop");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run_hook(g_on_stop);
  }

  // Waits until every stream has sent and completed its limit.
  void wait_limits(double timeout_s = 30) {
    int64_t deadline = now_ns() + static_cast<int64_t>(timeout_s * 1e9);
    for (;;) {
      bool done = true;
      for (auto& s : streams_)
        if (s->completed.load() < s->limit) done = false;
      if (done) return;
      if (now_ns() > deadline) {
        for (auto& s : streams_)
          std::fprintf(stderr, "stream from conn %d: sent %" PRId64 " completed %" PRId64 "\n",
                       s->src->index, s->sent_pub.load(), s->completed.load());
        fatal("streams did not finish in time");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Latency samples of the measured lines, in microseconds.
  std::vector<int32_t> latencies() {
    std::vector<int32_t> all;
    for (auto& s : streams_) {
      std::lock_guard<std::mutex> lock(s->mu);
      all.insert(all.end(), s->lat_us.begin(), s->lat_us.end());
    }
    std::sort(all.begin(), all.end());
    return all;
  }

  int64_t lines_sent() {
    int64_t n = 0;
    for (auto& s : streams_) n += s->sent_pub.load();
    return n;
  }

  // ---- measuring -------------------------------------------------------------

  int64_t counted() {
    int64_t n = 0;
    for (auto& w : workers_) n += w->counted.load(std::memory_order_relaxed);
    return n;
  }

  int64_t bytes_in() {
    int64_t n = 0;
    for (auto& w : workers_) n += w->bytes_in.load(std::memory_order_relaxed);
    return n;
  }

  // Whether time `t` falls inside the measured windows of measure().
  bool in_windows(int64_t t) const { return t >= lat_from_.load() && t < lat_to_.load(); }

  // Rates of counted deliveries per second over `runs` consecutive windows,
  // after a warm-up. Latencies are kept for the lines sent inside the windows.
  std::vector<double> measure(int runs, long warmup_ms, long window_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(warmup_ms));
    lat_from_ = now_ns();
    std::vector<double> rates;
    for (int r = 0; r < runs; ++r) {
      std::vector<double> each0;
      for (long pid : g_cpu_pids) each0.push_back(cpu_seconds(pid));
      const double gen0 = cpu_seconds(getpid());
      int64_t c0 = counted(), t0 = now_ns();
      std::this_thread::sleep_for(std::chrono::milliseconds(window_ms));
      int64_t c1 = counted(), t1 = now_ns();
      g_gen_cpu.push_back((cpu_seconds(getpid()) - gen0) * 1e9 / static_cast<double>(t1 - t0));
      double cpu0 = 0, cpu1 = 0;
      g_cpu_each.resize(g_cpu_pids.size());
      for (std::size_t i = 0; i < g_cpu_pids.size(); ++i) {
        const double t = cpu_seconds(g_cpu_pids[i]);
        g_cpu_each[i].push_back((t - each0[i]) * 1e9 / static_cast<double>(t1 - t0));
        cpu0 += each0[i];
        cpu1 += t;
      }
      rates.push_back(static_cast<double>(c1 - c0) * 1e9 / static_cast<double>(t1 - t0));
      if (!g_cpu_pids.empty())
        g_cpu_samples.push_back((cpu1 - cpu0) * 1e9 / static_cast<double>(t1 - t0));
    }
    lat_to_ = now_ns();
    return rates;
  }

  // Every receiver of a stream holds all the lines sent; nothing was lost,
  // repeated or unexpected; every ping is answered.
  Tally verify(bool streams_complete = true) {
    Tally t;
    std::mutex mu;
    on_workers([&](std::vector<Conn*>& cs) {
      Tally local;
      for (Conn* c : cs) {
        local.missing += c->missing;
        local.duplicate += c->duplicate;
        local.wrong += c->wrong;
        local.inflight += c->inflight;
        auto* s = static_cast<Stream*>(c->stream);
        if (s && streams_complete && c->expect != s->sent_pub.load()) local.short_of++;
      }
      std::lock_guard<std::mutex> lock(mu);
      t.missing += local.missing;
      t.duplicate += local.duplicate;
      t.wrong += local.wrong;
      t.inflight += local.inflight;
      t.short_of += local.short_of;
    });
    t.closed = unexpected_closes_.load();
    return t;
  }

  // Closes every connection (with a reset) and forgets the streams.
  void teardown() {
    tearing_down_ = true;
    running = false;
    if (!workers_.empty())
      on_workers([](std::vector<Conn*>& cs) {
        for (Conn* c : cs)
          if (!c->closed) c->worker->close_conn(c, true);
      });
  }

  // Closes the listed connections (reset) and waits until it is done.
  void close_all(const std::vector<Conn*>& cs) {
    tearing_down_ = true;
    std::atomic<int64_t> left{static_cast<int64_t>(cs.size())};
    each(cs, [&left](Conn& c) {
      c.worker->close_conn(&c, true);
      left.fetch_sub(1);
      left.notify_all();
    });
    for (int64_t v; (v = left.load()) != 0;) left.wait(v);
    tearing_down_ = false;
  }

  // ---- the probe of the logins scenario ---------------------------------------

  // Asks the server, through `probe`, for the status of each name; returns the
  // names it still reports as not offline.
  std::vector<std::string> still_online(Conn* probe, const std::vector<std::string>& names) {
    {
      std::lock_guard<std::mutex> lock(probe_mu_);
      probe_online_.clear();
    }
    int64_t target = probe_replies_.load() + static_cast<int64_t>(names.size());
    std::string frames;
    for (const std::string& n : names) frames += *UGetUserStatus(n).frame();
    probe->worker->post([probe, frames] { probe->send(frames); });
    wait_for(probe_replies_, target);
    std::lock_guard<std::mutex> lock(probe_mu_);
    return probe_online_;
  }

  // ---- pingers and churning clients --------------------------------------------

  // Makes `c` a pinger driven by `p`, and starts or stops its pings; returns
  // once its worker has done so.
  void set_pinger(Conn* c, Pinger* p, bool on) {
    std::atomic<bool> done{false};
    c->worker->post([this, c, p, on, &done] {
      c->role = kPinger;
      c->probe = p;
      bool was = p->on;
      p->on = on;
      if (on && !was) ping_tick(c);
      done = true;
      done.notify_all();
    });
    done.wait(false);
  }

  // Makes each listed connection a pinger driven by the matching entry of
  // `ps` (whose interval it uses), their first pings spread evenly over one
  // interval so that the load is even rather than in bursts; returns at once.
  void start_pingers(const std::vector<Conn*>& cs, const std::vector<Pinger*>& ps) {
    for (std::size_t i = 0; i < cs.size(); ++i) {
      Conn* c = cs[i];
      Pinger* p = ps[i];
      const int64_t offset = p->interval_ns * static_cast<int64_t>(i) /
                             static_cast<int64_t>(std::max<std::size_t>(cs.size(), 1));
      c->worker->post([this, c, p, offset] {
        c->role = kPinger;
        c->probe = p;
        p->on = true;
        c->worker->after(offset, [this, c] { ping_tick(c); });
      });
    }
  }

  // Starts `ch` on a connection of its own, after a random part of its
  // longest stay, as if it had just closed.
  void start_churner(Churner* ch) {
    Conn* c = add_conn();
    c->probe = ch;
    int64_t delay = static_cast<int64_t>(ch->rng() % static_cast<uint64_t>(ch->max_stay_ms + 1));
    c->worker->post([this, c, delay] {
      c->closed = true;  // no socket yet
      c->worker->after(delay * 1'000'000, [this, c] { churn_cycle(c); });
    });
  }

  // Churners that have run all their cycles.
  std::atomic<int64_t> churn_finished{0};

  void on_frame(Conn& c, int32_t code, std::string_view body) override {
    InStream in{body, 0};
    switch (code) {
      case codes::Login: {
        SLogin m(in);
        if (kind_ == Kind::Churn) {
          on_churn_login(c, m.success != 0);
          return;
        }
        if (!m.success) fatal("login refused: " + m.message);
        c.logged_in = true;
        logged_.fetch_add(1);
        logged_.notify_all();
        return;
      }
      case codes::ServerPing:
        on_pong(c);
        return;
      case codes::SayChatroom:
        if (kind_ == Kind::Fanout || kind_ == Kind::Flood) {
          SSayChatroom m(in);
          deliver(c, parse_seq(m.message));
        }
        return;
      case codes::FileSearch:
        if (kind_ == Kind::Search || kind_ == Kind::Flood) {
          SFileSearch m(in);
          deliver(c, m.token);
        }
        return;
      case codes::GetUserStatus: {
        SGetUserStatus m(in);
        if (c.role == kProbe) {
          if (m.status != Offline) {
            std::lock_guard<std::mutex> lock(probe_mu_);
            probe_online_.push_back(m.user);
          }
          probe_replies_.fetch_add(1);
          probe_replies_.notify_all();
        } else if (kind_ == Kind::Status && c.stream) {
          // Line k of a changer sets status 1 for even k and 2 for odd k.
          int32_t want = c.expect % 2 == 0 ? Away : Online;
          if (m.status != want) c.wrong++;
          deliver(c, c.expect);
        }
        return;
      }
      case codes::GetRecommendations:
        if (kind_ == Kind::Recs && c.stream) {
          SGetRecommendations m(in);
          deliver(c, c.expect);
        }
        return;
      case codes::MessageUser:
        if (kind_ == Kind::Pm) {
          SMessageUser m(in);
          c.send(*UMessageAcked(m.id).frame());
          deliver(c, parse_seq(m.message));
        }
        return;
      default:
        return;  // room lists, member tables, join notices, statistics: not measured
    }
  }

  void on_resp(Conn& c, const RespValue& v) override {
    if (v.top.type == '+') {
      if (v.top.str == "PONG") on_pong(c);
      return;
    }
    if (v.top.type == '-') fatal("redis error: " + std::string(v.top.str));
    if (v.top.type == ':') {
      // PUBLISH answers the number of subscribers that got the message.
      if (c.role == 0 && v.top.num != expected_subscribers_ && expected_subscribers_ > 0) c.wrong++;
      return;
    }
    if (v.top.type == '*' && v.nelems >= 1) {
      std::string_view kind = v.elems[0].str;
      if (kind == "message" && v.nelems >= 3) {
        deliver(c, parse_seq(v.elems[2].str));
      } else if (kind == "pong") {
        on_pong(c);
      }
    }
  }

  void on_closed(Conn& c) override {
    if (tearing_down_) return;
    if (kind_ == Kind::Churn) {
      // Closed by the server, or never connected: counted, and the client
      // starts over a little later.
      auto* ch = static_cast<Churner*>(c.probe);
      ch->dropped++;
      Conn* cp = &c;
      int64_t cycle = ch->cycle;
      c.worker->after(10'000'000, [this, cp, ch, cycle] {
        if (ch->cycle == cycle) churn_cycle(cp);
      });
      return;
    }
    std::fprintf(stderr, "connection %d closed by the server\n", c.index);
    unexpected_closes_.fetch_add(1);
    // A logged-out connection can never answer; wake every waiter so a stuck
    // phase is reported instead of hanging.
    if (!c.logged_in && proto_ == Proto::Zandrelo) fatal("connection closed before its login");
  }

  int64_t expected_subscribers_ = 0;

 private:
  void on_pong(Conn& c) {
    if (c.role == kPinger) {
      auto* p = static_cast<Pinger*>(c.probe);
      if (p->sent.empty()) {
        c.wrong++;
        return;
      }
      int64_t at = p->sent.front();
      p->sent.pop_front();
      p->sent_at.push_back(at);
      p->rtt_us.push_back(
          static_cast<int32_t>(std::min<int64_t>((now_ns() - at) / 1000, INT32_MAX)));
      // Paced pings are the ping scenario's round trips; the flood's pingers
      // only probe, and its count is of deliveries.
      if (kind_ == Kind::Ping) c.worker->counted.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (c.inflight > 0) {
      c.inflight--;
      c.worker->counted.fetch_add(1, std::memory_order_relaxed);
      if (running.load(std::memory_order_relaxed) && c.ping_limit != 0) {
        c.send(proto_ == Proto::Zandrelo ? z_ping_ : kRedisPing);
        c.inflight++;
        if (c.ping_limit > 0) c.ping_limit--;
      }
      return;
    }
    pongs_.fetch_add(1);
    pongs_.notify_all();
  }

  void ping_tick(Conn* c) {
    auto* p = static_cast<Pinger*>(c->probe);
    if (!p->on || c->closed) return;
    c->send(z_ping_);
    p->sent.push_back(now_ns());
    c->worker->after(p->interval_ns, [this, c] { ping_tick(c); });
  }

  // On the churner's worker: opens its next connection and logs in, under its
  // own account or, half of the time, under a name never used before.
  void churn_cycle(Conn* c) {
    auto* ch = static_cast<Churner*>(c->probe);
    if (tearing_down_ || !running.load() || ch->cycles_left == 0) {
      churn_finished.fetch_add(1);
      churn_finished.notify_all();
      return;
    }
    if (!c->worker->connect(c, port_of(c->index))) {
      ch->connect_errors++;  // e.g. no local port free for a moment
      c->worker->after(10'000'000, [this, c] { churn_cycle(c); });
      return;
    }
    ch->connect_at = now_ns();
    ch->cycle++;
    if (ch->cycles_left > 0) ch->cycles_left--;
    std::string name = ch->rng() & 1
                           ? "c" + std::to_string(getpid()) + "_" + std::to_string(ch->slot) + "_" +
                                 std::to_string(ch->cycle)
                           : user_name(ch->slot);
    c->send(*ULogin(name, kPassword, 157).frame());
  }

  void on_churn_login(Conn& c, bool ok) {
    auto* ch = static_cast<Churner*>(c.probe);
    int64_t t = now_ns();
    if (!ok) {
      ch->refused++;  // the server closes the connection; on_closed starts over
      return;
    }
    ch->done_at.push_back(t);
    ch->lat_us.push_back(
        static_cast<int32_t>(std::min<int64_t>((t - ch->connect_at) / 1000, INT32_MAX)));
    c.worker->counted.fetch_add(1, std::memory_order_relaxed);
    int64_t stay = static_cast<int64_t>(ch->rng() % static_cast<uint64_t>(ch->max_stay_ms + 1));
    ch->stayed_ms += stay;
    Conn* cp = &c;
    int64_t cycle = ch->cycle;
    c.worker->after(stay * 1'000'000, [this, cp, ch, cycle] {
      if (ch->cycle != cycle || cp->closed) return;  // the server closed it meanwhile
      cp->worker->close_conn(cp, true);
      churn_cycle(cp);
    });
  }

  void deliver(Conn& c, int64_t seq) {
    auto* s = static_cast<Stream*>(c.stream);
    if (!s || seq < 0) {
      c.wrong++;
      return;
    }
    if (seq < c.expect) {
      c.duplicate++;
      return;
    }
    if (seq > c.expect) c.missing += seq - c.expect;
    c.expect = seq + 1;
    c.worker->counted.fetch_add(1, std::memory_order_relaxed);
    if (s->window == 0) return;  // a flood: no window, nothing to complete
    const int slot = static_cast<int>(seq % Stream::kRing);
    if (s->pending[static_cast<std::size_t>(c.wid)][static_cast<std::size_t>(slot)]++ == 0)
      touched_[static_cast<std::size_t>(c.wid)].push_back({s, slot});
  }

  // Adds the round's deliveries to the lines' counts; a line whose count
  // reaches its members is complete. The completion is seen at most a round
  // of the worker's events late.
  void on_round_end(int wid) override {
    auto& touched = touched_[static_cast<std::size_t>(wid)];
    for (const auto& [s, slot] : touched) {
      int32_t& n = s->pending[static_cast<std::size_t>(wid)][static_cast<std::size_t>(slot)];
      const int32_t add = n;
      n = 0;
      if (s->counts[slot].fetch_add(add) + add == s->members) complete(s, slot);
    }
    touched.clear();
  }

  // The last receiver of the line in `slot` of `s` has it.
  void complete(Stream* s, int slot) {
    s->counts[slot].store(0);
    int64_t sent_at = s->sent_at[slot].load(std::memory_order_relaxed);
    if (sent_at >= lat_from_.load(std::memory_order_relaxed) &&
        sent_at < lat_to_.load(std::memory_order_relaxed)) {
      int64_t us = (now_ns() - sent_at) / 1000;
      std::lock_guard<std::mutex> lock(s->mu);
      s->lat_us.push_back(static_cast<int32_t>(std::min<int64_t>(us, INT32_MAX)));
    }
    s->completed.fetch_add(1);
    if (s->parked.exchange(false)) s->src->worker->post([this, s] { pump(*s); });
  }

  // On the sender's worker: sends lines while the window has room.
  void pump(Stream& s) {
    while (running.load() && (s.limit < 0 || s.sent < s.limit)) {
      if (s.sent - s.completed.load() >= s.window) {
        s.parked.store(true);
        if (s.sent - s.completed.load() >= s.window) return;  // a completion wakes us
        if (!s.parked.exchange(false)) return;                // a completion already queued a pump
        continue;
      }
      int64_t seq = s.sent;
      if (s.window > Stream::kRing) fatal("window larger than the line ring");
      s.sent_at[seq % Stream::kRing].store(now_ns(), std::memory_order_relaxed);
      s.sent++;
      s.sent_pub.store(s.sent);
      s.emit(*s.src, seq);
    }
  }

  // The port of the connection of that index.
  int port_of(int index) const { return ports_[static_cast<std::size_t>(index) % ports_.size()]; }

  // Each worker's (stream, slot) pairs with deliveries pending this round.
  std::vector<std::vector<std::pair<Stream*, int>>> touched_;
  Proto proto_;
  std::vector<int> ports_;
  Kind kind_;
  int shared_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::vector<Conn*>> by_worker_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Stream>> streams_;
  const std::string z_ping_ = z_ping_frame();

  std::atomic<int64_t> logged_{0};
  std::atomic<int64_t> pongs_{0};
  std::atomic<int64_t> unexpected_closes_{0};
  std::atomic<bool> tearing_down_{false};
  std::atomic<int64_t> lat_from_{INT64_MAX};
  std::atomic<int64_t> lat_to_{INT64_MAX};

  std::mutex probe_mu_;
  std::vector<std::string> probe_online_;
  std::atomic<int64_t> probe_replies_{0};
};

// ---------------------------------------------------------------------------
// Reporting.

struct Common {
  int runs = 3;
  long warmup_ms = 300;
  long window_ms = 1000;
  int threads = 4;
  int port = 0;            // the first of `ports`
  std::vector<int> ports;  // where the connections go, in turn
  Proto proto = Proto::Zandrelo;
  int64_t limit = -1;  // lines per stream instead of timed windows (self-test)
};

Common common(const Options& o) {
  Common c;
  c.runs = static_cast<int>(o.num("--runs", 3));
  c.warmup_ms = o.num("--warmup-ms", 300);
  c.window_ms = o.num("--window-ms", 1000);
  long hw = static_cast<long>(std::thread::hardware_concurrency());
  c.threads = static_cast<int>(o.num("--threads", std::clamp(hw - 2, 1L, 8L)));
  if (o.has("--ports")) {
    if (o.has("--port")) fatal("--port and --ports exclude each other");
    for (long p : number_list(o.get("--ports"), "--ports")) {
      if (p > 65535) fatal("--ports: no such port " + std::to_string(p));
      c.ports.push_back(static_cast<int>(p));
    }
    c.port = c.ports[0];
  } else {
    c.port = static_cast<int>(o.num("--port", 0));
    c.ports = {c.port};
  }
  c.limit = o.num("--lines", -1);
  std::string p = o.get("--proto", "z");
  if (p == "z" || p == "zandrelo")
    c.proto = Proto::Zandrelo;
  else if (p == "redis")
    c.proto = Proto::Redis;
  else
    fatal("unknown --proto " + p);
  if (c.port <= 0) fatal("--port (or --ports) is required");
  return c;
}

// Runs the streams set up on `b`: timed windows whose rates are returned, or,
// for the self-test, until every stream has sent its line limit (no rates).
// The streams are stopped either way.
std::vector<double> run_streams(Bench& b, const Common& c) {
  b.start_streams();
  std::vector<double> rates;
  if (c.limit < 0)
    rates = b.measure(c.runs, c.warmup_ms, c.window_ms);
  else
    b.wait_limits();
  b.stop_streams();
  return rates;
}

void report(const std::string& name, const std::vector<double>& samples, const std::string& unit,
            const std::string& extra = "") {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.6g", median(samples));
  std::string line =
      "RESULT " + name + " value=" + buf + " unit=" + unit + " samples=" + join(samples);
  if (!extra.empty()) line += " " + extra;
  if (!g_cpu_samples.empty()) {
    std::snprintf(buf, sizeof buf, " server_cpu=%.2f", median(g_cpu_samples));
    line += buf;
  }
  if (!g_gen_cpu.empty()) {
    std::snprintf(buf, sizeof buf, " gen_cpu=%.2f", median(g_gen_cpu));
    line += buf;
  }
  if (g_cpu_each.size() > 1 && !g_cpu_each[0].empty()) {
    line += " server_cpus=";
    for (std::size_t i = 0; i < g_cpu_each.size(); ++i) {
      std::snprintf(buf, sizeof buf, "%s%.2f", i ? "," : "", median(g_cpu_each[i]));
      line += buf;
    }
  }
  print_line(line);
}

// Prints the CHECK line; returns the exit status.
int check(const Tally& t, const std::string& what) {
  print_line(std::string("CHECK ") + (t.ok() ? "ok " : "FAILED ") + what + " " + t.text());
  return t.ok() ? 0 : 1;
}

std::string pct(const std::vector<int32_t>& sorted, double p) {
  if (sorted.empty()) return "0";
  std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()));
  return std::to_string(sorted[i]);
}

void write_latencies(const std::string& path, const std::vector<int32_t>& lat) {
  if (path.empty()) return;
  std::ofstream f(path);
  for (int32_t v : lat) f << v << "\n";
}

// ---------------------------------------------------------------------------
// Scenarios. Each sets up its connections, runs timed windows (or, in the
// self-test, a fixed number of lines), stops, and checks every delivery.

int scenario_ping(const Common& c, long conns, int depth, long pings_per_conn = -1) {
  Bench b(c.proto, c.ports, c.threads, Kind::Ping);
  std::vector<Conn*> cs =
      c.proto == Proto::Zandrelo ? b.login_users(0, conns) : b.open_plain(conns);
  b.barrier(cs);
  b.running = true;
  const std::string ping = c.proto == Proto::Zandrelo ? z_ping_frame() : kRedisPing;
  b.each(cs, [&ping, depth, pings_per_conn](Conn& k) {
    k.ping_limit = pings_per_conn < 0 ? -1 : pings_per_conn - depth;
    for (int i = 0; i < depth; ++i) k.send(ping);
    k.inflight = depth;
  });
  std::vector<double> rates;
  if (pings_per_conn < 0) {
    rates = b.measure(c.runs, c.warmup_ms, c.window_ms);
    b.running = false;
  } else {
    while (b.counted() < conns * pings_per_conn)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Let the pings in flight come back.
  Tally t;
  for (int i = 0; i < 2000; ++i) {
    t = b.verify(false);
    if (t.inflight == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string what = "ping conns=" + std::to_string(conns) + " depth=" + std::to_string(depth);
  if (pings_per_conn >= 0) {
    int64_t want = conns * pings_per_conn;
    if (b.counted() != want) {
      t.missing += want - b.counted();
      what += " answered=" + std::to_string(b.counted()) + "/" + std::to_string(want);
    }
  } else {
    report("ping", rates, "round_trips/s");
  }
  return check(t, what);
}

// Every connection pings once each `interval_us` whatever the answers do, so
// that every server is offered the same load, and each ping's round trip is
// timed. Reports the pings answered per second and the round trips of the
// pings sent inside the measured windows.
int scenario_paced_ping(const Common& c, long conns, long interval_us) {
  if (c.proto != Proto::Zandrelo) fatal("ping --interval-us: our server only");
  if (interval_us <= 0 || conns <= 0) fatal("ping --interval-us: a positive interval and count");
  // Before the generator, whose workers may still run their timers while it
  // is torn down.
  std::vector<std::unique_ptr<Pinger>> ps;
  Bench b(c.proto, c.ports, c.threads, Kind::Ping);
  std::vector<Conn*> cs = b.login_users(0, conns);
  b.barrier(cs);
  std::vector<Pinger*> raw;
  for (long k = 0; k < conns; ++k) {
    ps.push_back(std::make_unique<Pinger>());
    ps.back()->interval_ns = interval_us * 1000;
    raw.push_back(ps.back().get());
  }
  b.start_pingers(cs, raw);
  std::vector<double> rates = b.measure(c.runs, c.warmup_ms, c.window_ms);
  b.on_workers([](std::vector<Conn*>& mine) {
    for (Conn* k : mine) static_cast<Pinger*>(k->probe)->on = false;
  });
  // Let the pings in flight come back, for a bounded time.
  std::vector<int32_t> lat;
  int64_t unanswered = 0;
  const int64_t deadline = now_ns() + 10'000'000'000;
  for (;;) {
    std::atomic<int64_t> left{0};
    b.on_workers([&left](std::vector<Conn*>& mine) {
      for (Conn* k : mine)
        left += static_cast<int64_t>(static_cast<Pinger*>(k->probe)->sent.size());
    });
    unanswered = left.load();
    if (unanswered == 0 || now_ns() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::mutex mu;
  b.on_workers([&](std::vector<Conn*>& mine) {
    std::vector<int32_t> local;
    for (Conn* k : mine) {
      auto* p = static_cast<Pinger*>(k->probe);
      for (std::size_t i = 0; i < p->rtt_us.size(); ++i)
        if (b.in_windows(p->sent_at[i])) local.push_back(p->rtt_us[i]);
    }
    std::lock_guard<std::mutex> lock(mu);
    lat.insert(lat.end(), local.begin(), local.end());
  });
  std::sort(lat.begin(), lat.end());
  Tally t = b.verify(false);
  t.inflight += unanswered;
  char offered[64];
  std::snprintf(offered, sizeof offered, "%.6g", static_cast<double>(conns) * 1e6 / interval_us);
  report("ping_paced", rates, "round_trips/s",
         "p50_us=" + pct(lat, 0.50) + " p99_us=" + pct(lat, 0.99) + " offered_s=" + offered +
             " pings_timed=" + std::to_string(lat.size()));
  return check(
      t, "ping conns=" + std::to_string(conns) + " interval_us=" + std::to_string(interval_us));
}

// One room (or channel) per speaker, `members` receivers each, the speaker
// being one of the members of its room on our server.
int scenario_fanout(const Common& c, long rooms, long members, int window,
                    const std::string& lat_out = "") {
  Bench b(c.proto, c.ports, c.threads, Kind::Fanout);
  std::vector<Stream*> streams;
  std::vector<std::vector<Conn*>> room_members(rooms);
  if (c.proto == Proto::Zandrelo) {
    // Speakers first, so each room exists before most users are online (a
    // room's first member makes the server send the room list to everyone).
    std::vector<Conn*> speakers = b.login_users(0, rooms);
    b.each(speakers, [](Conn& k) { k.send(*UJoinRoom("room" + std::to_string(k.index)).frame()); });
    b.barrier(speakers);
    std::vector<Conn*> rest = b.login_users(rooms, rooms * (members - 1));
    // Each room takes a run of consecutive connections, which the ports are
    // dealt to in turn: over several front ends every room then has members
    // on each of them, as a real room would, rather than all on one.
    for (long r = 0; r < rooms; ++r) room_members[r].push_back(speakers[r]);
    for (std::size_t k = 0; k < rest.size(); ++k)
      room_members[k / static_cast<std::size_t>(members - 1)].push_back(rest[k]);
    for (long r = 0; r < rooms; ++r)
      b.each(std::vector<Conn*>(room_members[r].begin() + 1, room_members[r].end()),
             [r](Conn& k) { k.send(*UJoinRoom("room" + std::to_string(r)).frame()); });
    std::vector<Conn*> all = speakers;
    all.insert(all.end(), rest.begin(), rest.end());
    b.barrier(all);
    for (long r = 0; r < rooms; ++r) {
      std::string room = "room" + std::to_string(r);
      Stream* s = b.add_stream(speakers[r], static_cast<int32_t>(members), window, c.limit,
                               [room](Conn& k, int64_t seq) {
                                 k.send(*USayChatroom(room, std::to_string(seq)).frame());
                               });
      b.receive(room_members[r], s);
      streams.push_back(s);
    }
  } else {
    std::vector<Conn*> subs = b.open_plain(rooms * members);
    for (std::size_t k = 0; k < subs.size(); ++k) room_members[k % rooms].push_back(subs[k]);
    for (long r = 0; r < rooms; ++r) {
      std::string sub = resp_command({"SUBSCRIBE", "room" + std::to_string(r)});
      b.each(room_members[r], [sub](Conn& k) {
        k.role = 1;
        k.send(sub);
      });
    }
    b.barrier(subs);
    std::vector<Conn*> pubs = b.open_plain(rooms);
    b.expected_subscribers_ = members;
    for (long r = 0; r < rooms; ++r) {
      std::string room = "room" + std::to_string(r);
      Stream* s = b.add_stream(pubs[r], static_cast<int32_t>(members), window, c.limit,
                               [room](Conn& k, int64_t seq) {
                                 k.send(resp_command({"PUBLISH", room, std::to_string(seq)}));
                               });
      b.receive(room_members[r], s);
      streams.push_back(s);
    }
  }
  b.sync();  // every receiver knows its stream before the first line
  std::vector<double> rates = run_streams(b, c);
  Tally t = b.verify();
  std::string what =
      "fanout rooms=" + std::to_string(rooms) + " members=" + std::to_string(members) +
      " lines=" + std::to_string(b.lines_sent()) + " deliveries=" + std::to_string(b.counted());
  if (b.counted() != b.lines_sent() * members) {
    t.missing += b.lines_sent() * members - b.counted();
  }
  if (c.limit < 0) {
    std::vector<int32_t> lat = b.latencies();
    write_latencies(lat_out, lat);
    report("fanout", rates, "deliveries/s",
           "p50_us=" + pct(lat, 0.50) + " p99_us=" + pct(lat, 0.99) +
               " lines_timed=" + std::to_string(lat.size()));
  }
  return check(t, what);
}

// One searcher; every logged-in user (the searcher too) receives each search.
int scenario_search(const Common& c, long users, int window) {
  Bench b(c.proto, c.ports, c.threads, Kind::Search);
  std::vector<Conn*> recv;
  Conn* src = nullptr;
  if (c.proto == Proto::Zandrelo) {
    recv = b.login_users(0, users);
    b.barrier(recv);
    src = recv[0];
    Stream* s =
        b.add_stream(src, static_cast<int32_t>(users), window, c.limit, [](Conn& k, int64_t seq) {
          k.send(*UFileSearch(static_cast<int32_t>(seq), "needle").frame());
        });
    b.receive(recv, s);
  } else {
    recv = b.open_plain(users);
    std::string sub = resp_command({"SUBSCRIBE", "search"});
    b.each(recv, [sub](Conn& k) {
      k.role = 1;
      k.send(sub);
    });
    b.barrier(recv);
    src = b.open_plain(1)[0];
    b.expected_subscribers_ = users;
    Stream* s =
        b.add_stream(src, static_cast<int32_t>(users), window, c.limit, [](Conn& k, int64_t seq) {
          k.send(resp_command({"PUBLISH", "search", std::to_string(seq)}));
        });
    b.receive(recv, s);
  }
  b.barrier({src});
  std::vector<double> rates = run_streams(b, c);
  Tally t = b.verify();
  if (b.counted() != b.lines_sent() * users) t.missing += b.lines_sent() * users - b.counted();
  if (c.limit < 0) {
    std::vector<int32_t> lat = b.latencies();
    report("search", rates, "deliveries/s",
           "p50_us=" + pct(lat, 0.5) + " p99_us=" + pct(lat, 0.99));
  }
  return check(
      t, "search users=" + std::to_string(users) + " searches=" + std::to_string(b.lines_sent()));
}

// `changers` users change status over and over, one change in flight each;
// each has `watchers` users who asked about it. Cost: microseconds of server
// time per change with the server kept busy.
int scenario_status(const Common& c, long online, long changers, long watchers) {
  if (changers * (watchers + 1) > online) fatal("status: not enough users online");
  Bench b(c.proto, c.ports, c.threads, Kind::Status);
  std::vector<Conn*> cs = b.login_users(0, online);
  std::vector<Conn*> watching(cs.begin() + changers, cs.begin() + changers + changers * watchers);
  b.each(watching, [changers](Conn& k) {
    k.send(*UUserExists(user_name((k.index - changers) % changers)).frame());
  });
  b.barrier(cs);
  for (long i = 0; i < changers; ++i) {
    Stream* s = b.add_stream(
        cs[i], static_cast<int32_t>(watchers), 1, c.limit,
        [](Conn& k, int64_t seq) { k.send(*USetStatus(seq % 2 == 0 ? Away : Online).frame()); });
    std::vector<Conn*> mine;
    for (long j = 0; j < watchers; ++j) mine.push_back(cs[changers + j * changers + i]);
    b.receive(mine, s);
  }
  b.barrier(cs);
  std::vector<double> rates = run_streams(b, c);
  Tally t = b.verify();
  if (c.limit < 0) {
    std::vector<double> cost;
    for (double r : rates) cost.push_back(r > 0 ? 1e6 * static_cast<double>(watchers) / r : 0);
    std::vector<int32_t> lat = b.latencies();
    report("status", cost, "us/change",
           "online=" + std::to_string(online) + " p50_us=" + pct(lat, 0.5) +
               " p99_us=" + pct(lat, 0.99));
  }
  return check(
      t, "status online=" + std::to_string(online) + " changes=" + std::to_string(b.lines_sent()));
}

// Item j of user k: every item is liked by about ten users whatever the
// number online, so an asker's neighbourhood stays the same size.
std::string item_of(long k, long j, long pool) {
  uint64_t h = static_cast<uint64_t>(k) * 0x9E3779B97F4A7C15ull +
               static_cast<uint64_t>(j) * 0xBF58476D1CE4E5B9ull;
  h ^= h >> 31;
  return "item" + std::to_string(h % static_cast<uint64_t>(pool));
}

int scenario_recs(const Common& c, long online, long askers, long likes) {
  Bench b(c.proto, c.ports, c.threads, Kind::Recs);
  std::vector<Conn*> cs = b.login_users(0, online);
  long pool = std::max(1L, online * likes / 10);
  b.each(cs, [likes, pool](Conn& k) {
    for (long j = 0; j < likes; ++j) k.send(*UAddThingILike(item_of(k.index, j, pool)).frame());
  });
  b.barrier(cs);
  const std::string ask = z_code_frame(codes::GetRecommendations);
  for (long i = 0; i < askers; ++i) {
    Stream* s = b.add_stream(cs[i], 1, 1, c.limit, [ask](Conn& k, int64_t) { k.send(ask); });
    b.receive({cs[i]}, s);
  }
  b.barrier(cs);
  std::vector<double> rates = run_streams(b, c);
  Tally t = b.verify();
  if (c.limit < 0) {
    std::vector<double> cost;
    for (double r : rates) cost.push_back(r > 0 ? 1e6 / r : 0);
    report("recs", cost, "us/request", "online=" + std::to_string(online));
  }
  return check(
      t, "recs online=" + std::to_string(online) + " requests=" + std::to_string(b.lines_sent()));
}

// Pairs (u2i -> u2i+1): private messages with a window each; the receiver
// acknowledges every message it gets.
int scenario_pm(const Common& c, long pairs, int window) {
  Bench b(c.proto, c.ports, c.threads, Kind::Pm);
  std::vector<Conn*> cs = b.login_users(0, pairs * 2);
  b.barrier(cs);
  for (long i = 0; i < pairs; ++i) {
    std::string to = user_name(2 * i + 1);
    Stream* s = b.add_stream(cs[2 * i], 1, window, c.limit, [to](Conn& k, int64_t seq) {
      k.send(*UMessageUser(to, std::to_string(seq)).frame());
    });
    b.receive({cs[2 * i + 1]}, s);
  }
  b.barrier(cs);
  std::vector<double> rates = run_streams(b, c);
  b.barrier(cs);  // the last acknowledgements are handled
  Tally t = b.verify();
  if (c.limit < 0) report("pm", rates, "messages/s");
  return check(t,
               "pm pairs=" + std::to_string(pairs) + " messages=" + std::to_string(b.lines_sent()));
}

int scenario_idle(const Common& c, long conns, long pid) {
  Bench b(c.proto, c.ports, c.threads, Kind::Idle);
  long before = rss_kib(pid);
  std::vector<Conn*> cs = b.login_users(0, conns);
  b.barrier(cs);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  b.barrier(cs);
  long after = rss_kib(pid);
  double per = static_cast<double>(after - before) * 1024.0 / static_cast<double>(conns);
  report("idle", {per}, "bytes/conn",
         "rss_before_kib=" + std::to_string(before) + " rss_after_kib=" + std::to_string(after) +
             " conns=" + std::to_string(conns));
  return check(b.verify(false), "idle conns=" + std::to_string(conns));
}

// Rounds of `logins` logins each, `concurrency` at a time; each round's
// connections stay open until the round is timed, then are closed and the
// server is asked until it reports all of them offline.
int scenario_logins(const Common& c, const std::string& mode, long accounts, long logins,
                    int concurrency) {
  Bench b(c.proto, c.ports, c.threads, Kind::Logins);
  Conn* probe = b.login_names({"probe"}, 1)[0];
  probe->worker->post([probe] { probe->role = kProbe; });
  std::mt19937_64 rng(12345);
  std::vector<long> pool(static_cast<std::size_t>(accounts));
  std::iota(pool.begin(), pool.end(), 0L);
  long per_round = mode == "existing" ? std::min(logins, accounts) : logins;
  std::vector<double> rates;
  std::string nonce = std::to_string(getpid());
  for (int r = 0; r < c.runs + 1; ++r) {  // round 0 warms up and is not counted
    std::vector<std::string> names;
    if (mode == "existing") {
      std::shuffle(pool.begin(), pool.end(), rng);
      for (long k = 0; k < per_round; ++k) names.push_back(user_name(pool[k]));
    } else {
      for (long k = 0; k < per_round; ++k)
        names.push_back("new" + nonce + "_" + std::to_string(r) + "_" + std::to_string(k));
    }
    double cpu0 = server_cpu();
    int64_t t0 = now_ns();
    std::vector<Conn*> cs = b.login_names(names, concurrency);
    int64_t t1 = now_ns();
    double cpu1 = server_cpu();
    if (r > 0) {
      rates.push_back(static_cast<double>(per_round) * 1e9 / static_cast<double>(t1 - t0));
      if (!g_cpu_pids.empty())
        g_cpu_samples.push_back((cpu1 - cpu0) * 1e9 / static_cast<double>(t1 - t0));
    }
    b.close_all(cs);
    std::vector<std::string> left = names;
    for (int tries = 0; !left.empty(); ++tries) {
      if (tries > 500) fatal("logins: users still online long after their connections closed");
      if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      left = b.still_online(probe, left);
    }
  }
  report("logins", rates, "logins/s",
         "mode=" + mode + " accounts=" + std::to_string(accounts) +
             " per_round=" + std::to_string(per_round));
  return check(b.verify(false), "logins mode=" + mode);
}

// The flood: `users` idle logged-in users. One of them, unprivileged, writes
// searches (or lines to a room of `room_members`, itself among them) as fast
// as its socket takes them; `pingers` others ping at a fixed interval
// throughout, each on a worker of its own with the flooder on another. The
// pings are timed in three phases: before the flood, during it, and in the
// `after_ms` after the flooder stops writing. Then every receiver must get
// every line the flooder wrote: how long the server takes to relay the rest,
// and that it loses none.
//
// Two kinds of round. Unbounded (`lines` < 0): the flooder writes for
// `flood_ms`, and RESULT flood gives the rates, the pings and what was left
// unrelayed at the stop; with a budget that paces the flooder, what its socket
// then holds takes the server hours to relay, so such a round is meant to be
// run without the drain. Bounded (`lines` >= 0): the flooder writes that
// many lines (at once: they fit in its socket buffers) and stops, the round
// waits for every receiver to hold them all, and RESULT flood_drain gives the
// time that took (rates taken over the moment of writing would mean nothing).
struct FloodSetup {
  long users = 10000;
  long room_members = 0;  // 0: searches, which reach every user
  int pingers = 2;
  long before_ms = 1000;
  long flood_ms = 5000;
  long after_ms = 1000;
  long ping_interval_us = 10000;
  int64_t lines = -1;  // the flooder stops after this many lines: a bounded round
  long drain_timeout_s = 600;
  // Whether to wait until the server has relayed everything (and check that
  // nothing was lost): that takes minutes when the backlog is large.
  bool drain = true;
  // For the logins' and joins' own traffic (statuses, room lists, the
  // store's checkpoints) to settle before the first phase.
  long settle_ms = 500;
};

int scenario_flood(const Common& c, const FloodSetup& f) {
  const bool chat = f.room_members > 0;
  if (f.pingers < 1 || f.users < f.pingers + 2) fatal("flood: too few users for the pingers");
  if (chat && (f.room_members < f.pingers + 1 || f.room_members > f.users))
    fatal("flood: the room must hold the flooder and the pingers, within the users");
  const bool bounded = f.lines >= 0;
  if (bounded && !f.drain) fatal("flood: a bounded round (--lines) is there to be drained");
  // Declared before the generator, whose workers may still run their timers
  // while it is torn down.
  std::vector<std::unique_ptr<Pinger>> ps;
  std::atomic<bool> flooding{true};
  Bench b(Proto::Zandrelo, c.ports, c.threads, Kind::Flood, 2);
  const int ping_worker = c.threads, flood_worker = c.threads + 1;
  Conn* flooder = b.login_names({user_name(0)}, 1, flood_worker)[0];
  std::vector<std::string> pnames;
  for (int k = 1; k <= f.pingers; ++k) pnames.push_back(user_name(k));
  std::vector<Conn*> pingers = b.login_names(pnames, f.pingers, ping_worker);
  std::vector<Conn*> all = {flooder};
  all.insert(all.end(), pingers.begin(), pingers.end());
  std::vector<Conn*> rest = b.login_users(1 + f.pingers, f.users - 1 - f.pingers);
  all.insert(all.end(), rest.begin(), rest.end());
  const std::string room = "flood";
  std::vector<Conn*> receivers = all;
  if (chat) {
    receivers.resize(static_cast<std::size_t>(f.room_members));
    const std::string join(*UJoinRoom(room).frame());
    b.each({flooder}, [join](Conn& k) { k.send(join); });
    b.barrier({flooder});
    b.each(std::vector<Conn*>(receivers.begin() + 1, receivers.end()),
           [join](Conn& k) { k.send(join); });
  }
  b.barrier(all);
  Stream* s = b.add_stream(flooder, static_cast<int32_t>(receivers.size()), 0, f.lines, nullptr);
  b.receive(receivers, s);
  b.sync();
  std::this_thread::sleep_for(std::chrono::milliseconds(f.settle_ms));

  for (Conn* p : pingers) {
    ps.push_back(std::make_unique<Pinger>());
    ps.back()->interval_ns = f.ping_interval_us * 1000;
    b.set_pinger(p, ps.back().get(), true);
  }
  const int64_t t_before = now_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(f.before_ms));

  // The flooder queues a batch whenever its socket has taken the last one.
  const double cpu0 = server_cpu();
  const int64_t d0 = b.counted(), bytes0 = b.bytes_in(), t0 = now_ns();
  flooder->worker->post([flooder, s, &flooding, chat, room] {
    flooder->refill = [s, &flooding, chat, room](Conn& k) {
      if (!flooding.load(std::memory_order_relaxed)) return;
      while (k.out.size() < 8192 && (s->limit < 0 || s->sent < s->limit)) {
        const int64_t seq = s->sent++;
        if (chat)
          k.send(*USayChatroom(room, std::to_string(seq)).frame());
        else
          k.send(*UFileSearch(static_cast<int32_t>(seq), "needle").frame());
      }
      s->sent_pub.store(s->sent);
    };
    flooder->refill(*flooder);
  });
  const int64_t flood_end = t0 + f.flood_ms * 1'000'000;
  while (now_ns() < flood_end && (f.lines < 0 || s->sent_pub.load() < f.lines))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  flooding = false;
  const int64_t d1 = b.counted(), bytes1 = b.bytes_in(), t1 = now_ns();
  const double cpu1 = server_cpu();
  const int64_t written_at_stop = s->sent_pub.load();
  if (!g_cpu_pids.empty() && !bounded)
    g_cpu_samples.push_back((cpu1 - cpu0) * 1e9 / static_cast<double>(t1 - t0));

  const int64_t n = static_cast<int64_t>(receivers.size());
  // When every receiver held every line, and the server's CPU time then.
  int64_t t_done = 0;
  double cpu_done = 0;
  auto relayed = [&](int64_t lines) {
    if (b.counted() != lines * n) return false;
    t_done = now_ns();
    cpu_done = server_cpu();
    return true;
  };
  // A bounded round whose count was written whole by the stop may be relayed
  // within the "after" phase: its end is watched from the stop on.
  const bool whole_at_stop = bounded && written_at_stop == f.lines;
  const int64_t after_end = t1 + f.after_ms * 1'000'000;
  while (now_ns() < after_end) {
    if (whole_at_stop && f.drain && !t_done) relayed(written_at_stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (std::size_t i = 0; i < pingers.size(); ++i) b.set_pinger(pingers[i], ps[i].get(), false);
  b.sync();  // the flooder's last batch is counted in sent_pub
  const int64_t written = s->sent_pub.load();

  // Every receiver holds every line, and every ping is answered.
  auto unanswered = [&b, &ps] {
    std::atomic<int64_t> left{0};
    b.on_workers([&](std::vector<Conn*>& cs) {
      for (Conn* k : cs)
        if (k->role == kPinger)
          left += static_cast<int64_t>(static_cast<Pinger*>(k->probe)->sent.size());
    });
    return left.load();
  };
  const int64_t deadline = t1 + f.drain_timeout_s * 1'000'000'000;
  while (f.drain && !t_done && now_ns() < deadline && !relayed(written))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A bounded round's CPU is the server's while it relays what was written.
  if (!g_cpu_pids.empty() && bounded && t_done)
    g_cpu_samples.push_back((cpu_done - cpu0) * 1e9 / static_cast<double>(t_done - t0));
  // The last pings wait behind the relaying in their own connections' queues,
  // for seconds while the server is flooded; each of them is timed, drained
  // or not.
  int64_t left = unanswered();
  for (int i = 0; i < 12000 && left > 0 && (t_done || !f.drain); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    left = unanswered();
  }
  Tally t = b.verify(f.drain);
  t.inflight += left;
  if (f.drain) {
    if (b.counted() != written * n) t.missing += written * n - b.counted();
  }

  std::vector<int32_t> phase[3];
  b.on_workers([&](std::vector<Conn*>& cs) {
    for (Conn* k : cs) {
      if (k->role != kPinger) continue;
      auto* p = static_cast<Pinger*>(k->probe);
      for (std::size_t i = 0; i < p->sent_at.size(); ++i) {
        const int64_t at = p->sent_at[i];
        int which = at < t_before                      ? -1
                    : at < t0                          ? 0
                    : at < t1                          ? 1
                    : at < t1 + f.after_ms * 1'000'000 ? 2
                                                       : -1;
        if (which >= 0) phase[which].push_back(p->rtt_us[i]);
      }
    }
  });
  const char* names[3] = {"before", "during", "after"};
  std::string extra = std::string("mode=") + (chat ? "chat" : "search") +
                      " users=" + std::to_string(f.users) + " receivers=" + std::to_string(n);
  for (int i = 0; i < 3; ++i) {
    std::sort(phase[i].begin(), phase[i].end());
    extra += std::string(" ") + names[i] + "_pings=" + std::to_string(phase[i].size());
    if (phase[i].empty()) continue;  // no figure rather than a zero
    extra += std::string(" ") + names[i] + "_p50_us=" + pct(phase[i], 0.5) + " " + names[i] +
             "_p99_us=" + pct(phase[i], 0.99);
  }
  const double drain_ms = t_done ? static_cast<double>(t_done - t1) / 1e6 : -1.0;
  char buf[512];
  if (bounded) {
    std::snprintf(buf, sizeof buf, " written=%" PRId64 " drained=%d drain_ms=%.6g", written,
                  t_done ? 1 : 0, drain_ms);
    report("flood_drain", {drain_ms}, "ms", extra + buf);
  } else {
    const double secs = static_cast<double>(t1 - t0) / 1e9;
    const double deliveries = static_cast<double>(d1 - d0) / secs;
    std::snprintf(buf, sizeof buf,
                  " deliveries_s=%.6g mb_s=%.4g written_at_stop=%" PRId64
                  " backlog_at_stop=%" PRId64 " written=%" PRId64 " drained=%d drain_ms=%.6g",
                  deliveries, static_cast<double>(bytes1 - bytes0) / secs / 1e6, written_at_stop,
                  written_at_stop - (d1 / n), written, t_done ? 1 : 0, drain_ms);
    report("flood", {deliveries / static_cast<double>(n)}, "lines/s", extra + buf);
  }
  return check(t, std::string("flood mode=") + (chat ? "chat" : "search") + " lines=" +
                      std::to_string(written) + " receivers=" + std::to_string(n) + " drained=" +
                      (t_done    ? "yes"
                       : f.drain ? "no"
                                 : "not awaited"));
}

// Login churn: `clients` clients, each in a loop of its own: connect, log in
// (under its own account u<k>, or half of the time under a name never used),
// stay a random 0..max_stay_ms, close with a reset and start again at once.
// Logins per second over the windows, and the time from the connect to the
// login's answer. With `cycles` >= 0 (the self-test) each client runs that
// many logins instead and there are no figures.
int scenario_churn(const Common& c, long clients, long max_stay_ms, int64_t cycles) {
  std::vector<std::unique_ptr<Churner>> chs;  // outlives the generator's timers
  Bench b(Proto::Zandrelo, c.ports, c.threads, Kind::Churn);
  b.running = true;
  for (long k = 0; k < clients; ++k) {
    chs.push_back(std::make_unique<Churner>());
    Churner* ch = chs.back().get();
    ch->slot = k;
    ch->rng.seed(static_cast<uint64_t>(k) * 7919 + 17);
    ch->cycles_left = cycles;
    ch->max_stay_ms = max_stay_ms;
    b.start_churner(ch);
  }
  std::vector<double> rates;
  if (cycles < 0) {
    rates = b.measure(c.runs, c.warmup_ms, c.window_ms);
  } else {
    const int64_t deadline = now_ns() + 30'000'000'000;
    for (int64_t v; (v = b.churn_finished.load()) < clients && now_ns() < deadline;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  b.running = false;

  std::mutex mu;
  std::vector<int32_t> lat;
  int64_t logins = 0, refused = 0, dropped = 0, connect_errors = 0, stayed_ms = 0, lat_sum = 0;
  b.on_workers([&](std::vector<Conn*>& cs) {
    std::lock_guard<std::mutex> lock(mu);
    for (Conn* k : cs) {
      auto* ch = static_cast<Churner*>(k->probe);
      if (!ch) continue;
      for (std::size_t i = 0; i < ch->done_at.size(); ++i) {
        lat_sum += ch->lat_us[i];
        if (b.in_windows(ch->done_at[i])) lat.push_back(ch->lat_us[i]);
      }
      logins += static_cast<int64_t>(ch->done_at.size());
      refused += ch->refused;
      dropped += ch->dropped;
      connect_errors += ch->connect_errors;
      stayed_ms += ch->stayed_ms;
    }
  });
  std::sort(lat.begin(), lat.end());
  Tally t;
  t.wrong = refused;
  t.closed = dropped;
  if (cycles >= 0 && logins != clients * cycles) t.missing = clients * cycles - logins;
  if (cycles < 0) {
    // What the clients offer: each comes back after its stay and its login.
    const double cycle_s =
        logins ? (static_cast<double>(stayed_ms) * 1e3 + static_cast<double>(lat_sum)) / 1e6 /
                     static_cast<double>(logins)
               : 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g",
                  cycle_s > 0 ? static_cast<double>(clients) / cycle_s : 0);
    report("churn", rates, "logins/s",
           "clients=" + std::to_string(clients) + " p50_us=" + pct(lat, 0.5) +
               " p99_us=" + pct(lat, 0.99) + " offered_s=" + buf +
               " logins_timed=" + std::to_string(lat.size()));
  }
  return check(t, "churn clients=" + std::to_string(clients) + " logins=" + std::to_string(logins) +
                      " connect_errors=" + std::to_string(connect_errors));
}

// ---------------------------------------------------------------------------
// Password guessing from one address. Blocking sockets, one thread per
// connection: a guess is a whole connection, so the event engine adds nothing.

// One login on a new connection from `source`: 1 accepted, 0 refused (with
// `reason`), -1 when the connection failed or gave no answer.
int login_once(int port, const char* source, std::string_view user, std::string_view password,
               std::string& reason) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a = loopback(0);
  int result = -1;
  std::string in;
  auto frame = ULogin(user, password, 157).frame();
  // The port is chosen at connect, knowing the destination: a port bound
  // alone could not be shared, and a run of guesses would run out of them.
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (inet_pton(AF_INET, source, &a.sin_addr) == 1 &&
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, frame->data(), frame->size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(frame->size())) {
      char buf[4096];
      for (;;) {
        if (in.size() >= 4) {
          const int32_t len = read_le32(in.data());
          if (len >= 4 && in.size() >= 4 + static_cast<std::size_t>(len)) {
            SLogin m(
                InStream{std::string_view(in).substr(8, static_cast<std::size_t>(len) - 4), 0});
            reason = m.message;
            result = m.success ? 1 : 0;
            break;
          }
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  close(fd);
  return result;
}

// `concurrency` threads on `from` guess `user`'s password for `seconds`; once a
// second the owner logs in with the right one from `other`. Prints the answers
// by reason per second of the run and the owner's logins.
int scenario_guesses(int port, const std::string& from, const std::string& other, long seconds,
                     int concurrency) {
  const std::string user = "guessed";
  std::string reason;
  if (login_once(port, other.c_str(), user, kPassword, reason) != 1)
    fatal("guesses: the account could not log in: " + reason);
  std::mutex mu;
  std::map<std::string, long> answers;
  long failed = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> guessers;
  const int64_t t0 = now_ns();
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < concurrency; ++t)
    guessers.emplace_back([&, t] {
      std::map<std::string, long> mine;
      long lost = 0;
      for (long k = 0; !stop.load(std::memory_order_relaxed); ++k) {
        std::string r;
        if (login_once(port, from.c_str(), user,
                       "guess" + std::to_string(t) + "_" + std::to_string(k), r) < 0)
          ++lost;
        else
          ++mine[r];
      }
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& [r, n] : mine) answers[r] += n;
      failed += lost;
    });
  long owner_ok = 0, owner_tries = 0;
  for (long s = 0; s < seconds; ++s) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s + 1));
    ++owner_tries;
    if (login_once(port, other.c_str(), user, kPassword, reason) == 1) ++owner_ok;
  }
  stop = true;
  for (std::thread& g : guessers) g.join();
  const double elapsed = static_cast<double>(now_ns() - t0) / 1e9;
  char line[256];
  for (const auto& [r, n] : answers) {
    std::snprintf(line, sizeof line, "guesses: answer \"%s\": %ld (%.2f/s)", r.c_str(), n,
                  static_cast<double>(n) / elapsed);
    print_line(line);
  }
  const long checked = answers.count("Bad password") ? answers["Bad password"] : 0;
  std::snprintf(line, sizeof line,
                "guesses: from=%s concurrency=%d seconds=%.1f checked=%ld (%.2f/s) "
                "no_answer=%ld owner_from=%s owner_logins=%ld/%ld",
                from.c_str(), concurrency, elapsed, checked, static_cast<double>(checked) / elapsed,
                failed, other.c_str(), owner_ok, owner_tries);
  print_line(line);
  return owner_ok == owner_tries ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The store: a database for a run, pre-filled accounts, and SQLite's own
// insert rate as a reference.

void exec_sql(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string e = err ? err : "?";
    sqlite3_free(err);
    fatal(std::string("sqlite: ") + sql + ": " + e);
  }
}

void make_db(const std::string& path, int port, long max_users, long prefill) {
  {
    Sdb db(path);
    db.conf_set_field("port", port);
    db.conf_set_field("max_users", static_cast<int>(max_users));
  }
  if (prefill <= 0) return;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fatal("cannot open " + path);
  exec_sql(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO users (username, password) VALUES (?, ?)", -1, &st, nullptr);
  if (!st) fatal(std::string("prepare: ") + sqlite3_errmsg(db));
  const std::string pass = md5_hex(kPassword);
  for (long k = 0; k < prefill; ++k) {
    std::string name = user_name(k);
    sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, pass.data(), static_cast<int>(pass.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) fatal(std::string("insert: ") + sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec_sql(db, "COMMIT");
  sqlite3_close(db);
}

// Single-row insert transactions into the accounts table of a store made
// like the server's, in WAL mode with synchronous=NORMAL.
int sqlite_reference(const Common& c, const std::string& path, long count) {
  make_db(path, 1, 100, 1000);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fatal("cannot open " + path);
  exec_sql(db, "PRAGMA journal_mode=WAL");
  exec_sql(db, "PRAGMA synchronous=NORMAL");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO users (username, password) VALUES (?, ?)", -1, &st, nullptr);
  const std::string pass = md5_hex(kPassword);
  std::vector<double> rates;
  long k = 0;
  for (int r = 0; r < c.runs + 1; ++r) {
    int64_t t0 = now_ns();
    for (long i = 0; i < count; ++i, ++k) {
      std::string name = "ref" + std::to_string(k);
      sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, pass.data(), static_cast<int>(pass.size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) fatal(std::string("insert: ") + sqlite3_errmsg(db));
      sqlite3_reset(st);
    }
    int64_t t1 = now_ns();
    if (r > 0) rates.push_back(static_cast<double>(count) * 1e9 / static_cast<double>(t1 - t0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  report("sqlite_insert", rates, "transactions/s");
  return 0;
}

// ---------------------------------------------------------------------------
// The self-test: a server from the build tree on a temporary store, a small
// run of every kind of stream, and a count of every delivery.

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fatal("bind for a free port");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

pid_t g_server_pid = 0;

void kill_server() {
  if (g_server_pid <= 0) return;
  kill(g_server_pid, SIGKILL);
  int status;
  waitpid(g_server_pid, &status, 0);
  g_server_pid = 0;
}

void on_alarm(int) {
  if (g_server_pid > 0) kill(g_server_pid, SIGKILL);
  const char msg[] = "zbench selftest: timed out\n";
  (void)!write(2, msg, sizeof msg - 1);
  _exit(3);
}

int selftest(const Options& o) {
  std::string server = o.get("--zandrelo");
  if (server.empty()) fatal("selftest needs --zandrelo PATH");
  signal(SIGALRM, on_alarm);
  alarm(static_cast<unsigned>(o.num("--timeout", 60)));
  char tmpl[] = "/tmp/zbench-selftest-XXXXXX";
  if (!mkdtemp(tmpl)) fatal("mkdtemp");
  std::string dir = tmpl;
  std::string db = dir + "/store.db", out = dir + "/server.out";
  int port = 0;
  std::string first;
  // A port found free may be taken by another program before the server
  // binds it (tests run side by side): the server then says so, and the
  // start is tried again on another.
  for (int attempt = 0;; ++attempt) {
    port = free_port();
    for (const char* ext : {"", "-wal", "-shm"}) unlink((db + ext).c_str());
    make_db(db, port, 1000, 60);
    // Emptied before the start: what an earlier try printed must not be
    // read as this one's first line.
    unlink(out.c_str());
    g_server_pid = fork();
    if (g_server_pid == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      close(fd);
      execl(server.c_str(), server.c_str(), db.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The server prints "<pid>:<port>" once it listens.
    first.clear();
    bool exited = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && first.find('\n') == std::string::npos) {
      std::ifstream f(out);
      std::getline(f, first, '\0');
      int status;
      if (waitpid(g_server_pid, &status, WNOHANG) == g_server_pid) {
        g_server_pid = 0;
        exited = true;
        std::ifstream again(out);
        std::getline(again, first, '\0');
        break;
      }
      if (first.find('\n') == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool port_taken = first.rfind("Unable to bind socket to port", 0) == 0;
    if (port_taken && attempt < 4) {
      if (!exited) {
        int status;
        waitpid(g_server_pid, &status, 0);
        g_server_pid = 0;
      }
      continue;
    }
    if (exited) fatal("the server exited at start: " + first);
    break;
  }
  std::string expect_line = std::to_string(g_server_pid) + ":" + std::to_string(port);
  if (first.substr(0, first.find('\n')) != expect_line) {
    kill_server();
    fatal("the server's first line is \"" + first.substr(0, first.find('\n')) + "\", not " +
          expect_line);
  }

  Common c;
  c.port = port;
  c.ports = {port};
  c.threads = 2;
  c.proto = Proto::Zandrelo;
  int rc = 0;
  c.limit = 300;
  rc |= scenario_fanout(c, 1, 20, 8);
  c.limit = 40;
  rc |= scenario_fanout(c, 3, 6, 4);
  rc |= scenario_search(c, 25, 4);
  rc |= scenario_status(c, 22, 2, 10);
  rc |= scenario_recs(c, 30, 3, 4);
  rc |= scenario_pm(c, 3, 8);
  rc |= scenario_ping(c, 5, 4, 100);
  {
    Common paced = c;  // timed, not counted: one short window
    paced.limit = -1;
    paced.runs = 1;
    paced.warmup_ms = 50;
    paced.window_ms = 200;
    rc |= scenario_paced_ping(paced, 8, 2000);
  }
  FloodSetup f;
  f.users = 12;
  f.before_ms = 20;
  f.after_ms = 20;
  f.flood_ms = 5000;
  f.ping_interval_us = 2000;
  f.lines = 1500;
  f.drain_timeout_s = 20;
  f.settle_ms = 0;
  rc |= scenario_flood(c, f);
  f.room_members = 8;
  rc |= scenario_flood(c, f);
  c.limit = 3;
  rc |= scenario_churn(c, 16, 10, c.limit);

  int status = 0;
  if (waitpid(g_server_pid, &status, WNOHANG) == g_server_pid) {
    g_server_pid = 0;
    print_line("the server ended during the self-test");
    rc = 1;
  }
  kill_server();
  unlink(db.c_str());
  unlink((db + "-wal").c_str());
  unlink((db + "-shm").c_str());
  unlink((db + "-journal").c_str());
  unlink(out.c_str());
  rmdir(dir.c_str());
  print_line(rc == 0 ? "selftest: every delivery counted once" : "selftest: FAILED");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zbench SCENARIO [--option value ...]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  raise_fd_limit();
  std::string cmd = argv[1];
  Options o;
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0) fatal("unexpected argument " + k);
    if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
      o.kv[k] = argv[++i];
    else
      o.kv[k] = "1";
  }
  try {
    if (cmd == "selftest") return selftest(o);
    if (cmd == "freeport") {
      print_line(std::to_string(free_port()));
      return 0;
    }
    if (cmd == "guesses")
      return scenario_guesses(static_cast<int>(o.num("--port", 0)), o.get("--from", "127.0.0.1"),
                              o.get("--other", "127.0.0.2"), o.num("--seconds", 60),
                              static_cast<int>(o.num("--concurrency", 8)));
    if (cmd == "mkdb") {
      make_db(o.get("--db"), static_cast<int>(o.num("--port", 2240)), o.num("--max-users", 100000),
              o.num("--prefill", 0));
      return 0;
    }
    set_sources(static_cast<int>(o.num("--sources", kDefaultSources)));
    Common c = cmd == "sqlite" ? Common{} : common(o);
    if (o.has("--server-pid")) {
      for (long pid : number_list(o.get("--server-pid"), "--server-pid")) g_cpu_pids.push_back(pid);
    }
    g_on_start = o.get("--on-start");
    g_on_stop = o.get("--on-stop");
    if (cmd == "sqlite") {
      c.runs = static_cast<int>(o.num("--runs", 3));
      return sqlite_reference(c, o.get("--db"), o.num("--count", 5000));
    }
    long need = o.num("--conns", 0) + o.num("--users", 0) + o.num("--online", 0) +
                o.num("--clients", 0) + o.num("--rooms", 0) * (o.num("--members", 0) + 1) +
                2 * o.num("--pairs", 0);
    if (need + 64 > fd_limit())
      fatal("the scenario needs " + std::to_string(need) + " connections; the open-file limit is " +
            std::to_string(fd_limit()));
    if (cmd == "ping" && o.has("--interval-us"))
      return scenario_paced_ping(c, o.num("--conns", 50), o.num("--interval-us", 0));
    if (cmd == "ping")
      return scenario_ping(c, o.num("--conns", 50), static_cast<int>(o.num("--depth", 1)));
    if (cmd == "fanout")
      return scenario_fanout(c, o.num("--rooms", 1), o.num("--members", 1000),
                             static_cast<int>(o.num("--window", 64)), o.get("--lat-out"));
    if (cmd == "search")
      return scenario_search(c, o.num("--users", 10000), static_cast<int>(o.num("--window", 64)));
    if (cmd == "status")
      return scenario_status(c, o.num("--online", 1000), o.num("--changers", 50),
                             o.num("--watchers", 10));
    if (cmd == "recs")
      return scenario_recs(c, o.num("--online", 1000), o.num("--askers", 20), o.num("--likes", 5));
    if (cmd == "pm")
      return scenario_pm(c, o.num("--pairs", 50), static_cast<int>(o.num("--window", 16)));
    if (cmd == "idle") return scenario_idle(c, o.num("--conns", 15000), o.num("--pid", 0));
    if (cmd == "flood") {
      FloodSetup f;
      f.users = o.num("--users", f.users);
      f.room_members = o.num("--room-members", 0);
      f.pingers = static_cast<int>(o.num("--pingers", f.pingers));
      f.before_ms = o.num("--before-ms", f.before_ms);
      f.flood_ms = o.num("--flood-ms", f.flood_ms);
      f.after_ms = o.num("--after-ms", f.after_ms);
      f.ping_interval_us = o.num("--ping-interval-us", f.ping_interval_us);
      f.drain_timeout_s = o.num("--drain-timeout-s", f.drain_timeout_s);
      f.drain = !o.has("--no-drain");
      f.lines = c.limit;
      return scenario_flood(c, f);
    }
    if (cmd == "churn")
      return scenario_churn(c, o.num("--clients", 500), o.num("--max-stay-ms", 500), c.limit);
    if (cmd == "logins")
      return scenario_logins(c, o.get("--mode", "new"), o.num("--accounts", 1000),
                             o.num("--logins", 1000), static_cast<int>(o.num("--concurrency", 32)));
    fatal("unknown scenario " + cmd);
  } catch (const std::exception& e) {
    fatal(e.what());
  }
}
