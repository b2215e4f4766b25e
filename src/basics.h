// The small pieces every other module of the server stands on: name-keyed
// containers, an owned descriptor, whole-line output, duration text and the
// one decoder of the wire's 32-bit little-endian integers. It depends on
// nothing else of the project.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

// Hash for maps keyed by names, so that look-ups take a string_view without
// building a string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
template <class T>
using NameMap = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// An owned file descriptor, closed when the object goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Writes `text` and a line end on standard output (standard error) as one
// piece, so that a pipe sees the line whole.
void print_line(std::string_view text);
void print_err_line(std::string_view text);
// Makes standard output and error line-buffered, so that whole lines reach a
// pipe or a log collector as soon as they are complete. For a program's
// start, before anything is printed.
void buffer_by_line();

// The system's text for the error number `err` (an errno value).
std::string errno_text(int err);
// The value of the environment variable `name`; empty when it is not set.
std::string env_or_empty(const char* name);

// `text` read as a whole decimal number from `min` to `max`; nullopt when it
// is empty, has anything else in it, or lies outside.
std::optional<int64_t> whole_number(std::string_view text, int64_t min, int64_t max);

// A duration in seconds as text: "1 day, 2 hours, 0 minute, 3 seconds". Once a
// unit is shown every smaller one follows; 0 or less gives the empty text.
std::string print_length(int64_t seconds);

// The signed 32-bit integer stored little-endian in p[0..3], whatever the
// host's byte order; every bit pattern is a value, so no input is undefined.
inline int32_t read_le32(const char* p) {
  const auto b = [p](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return static_cast<int32_t>(b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24));
}

// Stores `v` little-endian in p[0..3], whatever the host's byte order: the
// one encoder of the wire's 32-bit integers, read back by read_le32.
inline void write_le32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xffu);
}
