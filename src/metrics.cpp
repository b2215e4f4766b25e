#include "metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

// Invariants of a Histogram: bounds_[0..n_) increase; counts_[i] counts the
// observations in (bounds_[i-1], bounds_[i]] (counts_[n_]: above the last
// bound); only the one writing thread stores to counts_ and sum_us_.

namespace metrics {

const std::array<const char*, login_results> login_result_names = {
    "accepted",     "new_account",     "bad_username",
    "banned",       "bad_password",    "account_not_created",
    "account_lost", "address_limited", "too_many_accounts",
};

Values values;

Histogram::Histogram(std::initializer_list<int64_t> bounds_us) {
  for (int64_t b : bounds_us) {
    if (n_ == max_bounds) break;
    bounds_[n_++] = b;
  }
}

void Histogram::observe_us(int64_t us) noexcept {
  us = std::max<int64_t>(us, 0);
  const std::size_t i = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.begin() + static_cast<std::ptrdiff_t>(n_), us) -
      bounds_.begin());
  counts_[i].store(counts_[i].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  sum_us_.store(sum_us_.load(std::memory_order_relaxed) + us, std::memory_order_relaxed);
}

Histogram::Reading Histogram::read() const {
  Reading r;
  r.cumulative.reserve(n_);
  uint64_t total = 0;
  for (std::size_t i = 0; i < n_; ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    r.cumulative.emplace_back(static_cast<double>(bounds_[i]) / 1e6, total);
  }
  total += counts_[n_].load(std::memory_order_relaxed);
  r.count = total;
  r.sum_seconds = static_cast<double>(sum_us_.load(std::memory_order_relaxed)) / 1e6;
  return r;
}

namespace {

// The whole of a small file of /proc; empty when it cannot be read.
std::string slurp(const char* path) {
  std::string out;
  if (std::FILE* f = std::fopen(path, "re")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// The boot time from /proc/stat, seconds since 1970; -1 without it.
double boot_time() {
  const std::string stat = slurp("/proc/stat");
  const std::size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return -1;
  return std::strtod(stat.c_str() + at + 7, nullptr);
}

}  // namespace

Process read_process() {
  Process p;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // The command name in parentheses may hold spaces and parentheses: the
  // fields are counted from the last closing one.
  const std::string stat = slurp("/proc/self/stat");
  if (const std::size_t close = stat.rfind(')'); close != std::string::npos && tick > 0) {
    // Fields from the state (field 3) on; utime is 14, stime 15, starttime
    // 22, vsize 23, rss 24.
    std::vector<std::string> f;
    std::size_t i = close + 1;
    while (i < stat.size() && f.size() < 22) {
      while (i < stat.size() && stat[i] == ' ') ++i;
      const std::size_t end = stat.find(' ', i);
      f.push_back(stat.substr(i, end == std::string::npos ? std::string::npos : end - i));
      if (end == std::string::npos) break;
      i = end;
    }
    auto field = [&](std::size_t n) { return std::strtod(f[n - 3].c_str(), nullptr); };
    if (f.size() >= 22) {
      p.cpu_seconds = (field(14) + field(15)) / tick;
      if (const double boot = boot_time(); boot >= 0)
        p.start_time_seconds = boot + field(22) / tick;
      p.virtual_bytes = field(23);
      p.resident_bytes = field(24) * page;
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int n = 0;
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    p.open_fds = n - 1;  // the directory's own descriptor is not the process's
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0)
    p.max_fds = lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(lim.rlim_cur);
  return p;
}

}  // namespace metrics
