// What the server is doing, as numbers an operator's monitoring reads: the
// counters, gauges and histograms the loop (and the store's checkpoint
// thread) keep, and the process's own figures read from /proc/self.
//
// The loop's side is plain relaxed atomics, written by one thread each and
// read by any: no lock is taken on the loop's path, and nothing here knows
// of connections, users or the store. The HTTP side (metrics_endpoint) reads
// these values at scrape time; it never looks at the server's own state.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "defines.h"
#include "message_codes.h"

namespace metrics {

// A count that only grows. Exactly one thread adds to it: a relaxed load
// and store of a single writer cost what a plain add costs, without the
// locked read-modify-write that a shared counter would take on every frame.
// Any thread may read it.
class Counter {
 public:
  void inc(uint64_t n = 1) noexcept {
    v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A value that goes up and down: set whole by its one writer, or moved by
// it; read by any thread.
class Gauge {
 public:
  void set(int64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void add(int64_t d) noexcept {
    v_.store(v_.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
  }
  int64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Durations counted into fixed buckets, each an atomic of its own, by one
// writing thread. A reader sees each bucket as of some moment of its read:
// the count it reports is the sum of the buckets it read, so the buckets
// and the count always agree, and only the sum may lag by an observation.
class Histogram {
 public:
  static constexpr std::size_t max_bounds = 20;
  // Upper bounds in microseconds, increasing, at most max_bounds; a bucket
  // above the last catches the rest.
  Histogram(std::initializer_list<int64_t> bounds_us);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Counts one duration (below 0 counts as 0).
  void observe_us(int64_t us) noexcept;

  struct Reading {
    // (upper bound in seconds, observations at or below it), increasing;
    // the bucket above the last bound is not in it: its cumulative count is
    // `count`.
    std::vector<std::pair<double, uint64_t>> cumulative;
    uint64_t count = 0;
    double sum_seconds = 0;
  };
  Reading read() const;

 private:
  std::array<int64_t, max_bounds> bounds_{};
  std::size_t n_ = 0;
  std::array<std::atomic<uint64_t>, max_bounds + 1> counts_{};
  std::atomic<int64_t> sum_us_{0};
};

// The results a login can have, as the logins counter labels them.
enum class Login : std::size_t {
  accepted,             // an existing account, the right password
  new_account,          // a new name: its account is created
  bad_username,         // a new name that is not acceptable
  banned,               // the account is banned
  bad_password,         // a wrong password: counts towards the address's limit
  account_not_created,  // the store could not write the new account
  account_lost,         // a new account accepted, then lost with its pass's commit
  address_limited,      // refused unchecked: the address is past its failed-login limit
  too_many_accounts,    // a new name from an address out of new-account tokens
};
inline constexpr std::size_t login_results = 9;
// The label value of each result, in the enumeration's order.
extern const std::array<const char*, login_results> login_result_names;

// Every figure the server keeps, one object per process (`values`). Each
// is written by the loop's thread, except checkpoint_seconds (the store's
// checkpoint thread); the endpoint's threads only read.
struct Values {
  // Whether something scrapes these: the endpoint sets it once it listens.
  // While it is off the loop publishes no gauges and times nothing.
  std::atomic<bool> on{false};

  // Connections.
  Counter connections_accepted;
  Gauge connections_awaiting_login;  // open and not logged in yet
  Gauge connections_logged_in;       // open and logged in
  Gauge connections_open;            // every open client connection
  Gauge users_online;                // the registry of names
  Gauge rooms;
  Gauge room_members;  // memberships, summed over the rooms
  Gauge held_pms;      // private messages held until acknowledged

  // Logins and the failed-login limit.
  std::array<Counter, login_results> logins;
  Counter address_bans;     // bans begun by the failed-login limit
  Gauge address_bans_now;   // bans in force
  Gauge addresses_tracked;  // addresses with failures counted or a ban

  // Requests by their code (the code table's size), and those whose code
  // is outside the table.
  std::array<Counter, std::tuple_size_v<std::remove_cvref_t<decltype(message_name)>>> requests;
  Counter requests_unknown;
  Counter searches_relayed;
  Counter room_lines;
  Counter private_messages;  // held for their recipient

  // Output.
  Counter deliveries;      // frames queued to a connection
  Counter frames_written;  // frames written whole to a socket
  Counter bytes_written;
  Counter slow_consumers;  // connections ended for output they did not read
  Gauge held_connections;  // not read for their delivery budget or their output
  Gauge writer_threads;
  // The core of front ends: those heard now, and the connections they hold.
  Gauge front_ends;
  Gauge front_end_connections;
  // Front ends the core refused: each run of an id already served, once,
  // and each spell of refusals past the most front ends served (from its
  // line until one joins).
  Counter front_ends_refused_id_in_use;
  Counter front_ends_refused_limit;

  // The store.
  Counter store_commits;
  Counter store_commits_failed;
  Gauge store_kept_writes;  // writes that failed, waiting to be made again
  Histogram commit_seconds{10,   25,    50,    100,   250,    500,    1000,   2500,
                           5000, 10000, 25000, 50000, 100000, 250000, 1000000};
  Histogram checkpoint_seconds{100,   250,   500,    1000,   2500,    5000,    10000,
                               25000, 50000, 100000, 250000, 1000000, 2500000, 10000000};

  // The loop: a pass from the end of its wait to its end, and one flush.
  Histogram pass_seconds{10,   25,    50,    100,   250,    500,    1000,   2500,
                         5000, 10000, 25000, 50000, 100000, 250000, 1000000};
  Histogram flush_seconds{10,   25,    50,    100,   250,    500,    1000,   2500,
                          5000, 10000, 25000, 50000, 100000, 250000, 1000000};

  // Counts one handled request of `code`.
  void request(int32_t code) noexcept {
    if (code >= 0 && static_cast<std::size_t>(code) < requests.size() &&
        !message_name[static_cast<std::size_t>(code)].empty())
      requests[static_cast<std::size_t>(code)].inc();
    else
      requests_unknown.inc();
  }
  void login(Login result) noexcept { logins[static_cast<std::size_t>(result)].inc(); }
  // login(result), then `outcome`: a count at a `return` of the decision.
  bool counted(Login result, bool outcome) noexcept {
    login(result);
    return outcome;
  }
  bool enabled() const noexcept { return on.load(std::memory_order_relaxed); }
};
extern Values values;

// How often, at most, the loop publishes its gauges while the metrics are on.
inline constexpr int64_t publish_ms = 250;

// Times its own life into a histogram, while the metrics are on (otherwise
// it reads no clock).
class Timer {
 public:
  explicit Timer(Histogram& h) noexcept : h_(values.enabled() ? &h : nullptr) {
    if (h_) start_ns_ = zclock::work_ns();
  }
  ~Timer() {
    if (h_) h_->observe_us((zclock::work_ns() - start_ns_) / 1000);
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  Histogram* h_;
  int64_t start_ns_ = 0;
};

// The process as the kernel sees it, read from /proc/self at the call.
// A figure that cannot be read is -1.
struct Process {
  double cpu_seconds = -1;  // user and system time
  double resident_bytes = -1;
  double virtual_bytes = -1;
  double start_time_seconds = -1;  // since 1970-01-01 UTC
  double open_fds = -1;
  double max_fds = -1;  // the soft limit on descriptors
};
Process read_process();

}  // namespace metrics
