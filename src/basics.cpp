#include "basics.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

void write_line(std::FILE* f, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), f);
}

}  // namespace

std::string errno_text(int err) {
  return std::strerror(err);
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void print_line(std::string_view text) {
  write_line(stdout, text);
}
void print_err_line(std::string_view text) {
  write_line(stderr, text);
}

void buffer_by_line() {
  // Static because stdio goes on using these buffers after the function returns, up to the last
  // flush at exit.
  static char out_buf[BUFSIZ];
  static char err_buf[BUFSIZ];
  std::setvbuf(stdout, out_buf, _IOLBF, sizeof out_buf);
  std::setvbuf(stderr, err_buf, _IOLBF, sizeof err_buf);
}

std::optional<int64_t> whole_number(std::string_view text, int64_t min, int64_t max) {
  int64_t n = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || n < min || n > max)
    return std::nullopt;
  return n;
}

std::string print_length(int64_t seconds) {
  // Each unit is the whole total in that unit less what the larger units already hold: 93784 gives
  // d = 1, h = 26 - 24 = 2, m = 1563 - 1440 - 120 = 3 and s = 4.
  const int64_t d = seconds / 86400;
  const int64_t h = seconds / 3600 - 24 * d;
  const int64_t m = seconds / 60 - 1440 * d - 60 * h;
  const int64_t s = seconds - 86400 * d - 3600 * h - 60 * m;
  std::string out;
  auto unit = [&out](int64_t v, const char* one, const char* many) {
    out += std::to_string(v);
    out += ' ';
    out += v > 1 ? many : one;
  };
  if (d > 0) {
    unit(d, "day", "days");
    out += ", ";
  }
  if (d > 0 || h > 0) {
    unit(h, "hour", "hours");
    out += ", ";
  }
  if (d > 0 || h > 0 || m > 0) {
    unit(m, "minute", "minutes");
    out += ", ";
  }
  if (d > 0 || h > 0 || m > 0 || s > 0) unit(s, "second", "seconds");
  return out;
}
