// Fuzz target for the server's text rules, each checked against a plain
// model written from the rules rather than from the code:
// - check_string: strict UTF-8 (no overlong forms, no surrogates, nothing
//   above U+10FFFF, no cut sequences), none of the forbidden code points
//   (controls but form feed, U+007F-U+00A0, U+00AD, U+2000-U+200F);
// - get_motd: the four variables replaced one after the other, each over the
//   text left by the one before, every non-overlapping occurrence from left
//   to right;
// - print_length of the first 8 bytes read as a signed 64-bit count.
//
// Input: a 4-byte client version, then the template, a zero byte, and the
// user name. check_string sees the template and the name; print_length the
// first 8 bytes.
//
// clang-format off
// fuzz-sources: src/server.cpp src/client.cpp src/network.cpp src/room.cpp src/pm.cpp src/login_limit.cpp src/writers.cpp
// fuzz-sources: src/connection.cpp src/requests.cpp src/registry.cpp src/output.cpp src/budget.cpp
// fuzz-sources: src/messages.cpp src/message_codes.cpp src/defines.cpp src/basics.cpp
// fuzz-sources: src/db.cpp src/sqlite3_imp.cpp src/metrics.cpp src/metrics_endpoint.cpp
// fuzz-sources: src/admin.cpp src/daemon.cpp src/login.cpp src/sessions.cpp src/durability.cpp
// fuzz-sources: src/gauges.cpp src/signals.cpp src/fanout.cpp
// fuzz-sources: src/fronts.cpp src/gather.cpp src/broker.cpp src/relay.cpp src/listener.cpp src/loop.cpp
// fuzz-libs: -lsqlite3 -lcrypto -lprometheus-cpp-pull -lprometheus-cpp-core -lnats
// fuzz-flags: -close_fd_mask=3
// clang-format on
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_server.h"
#include "login.h"

namespace {

bool forbidden(uint32_t cp) {
  return (cp <= 0x1F && cp != 0x0C) || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD ||
         (cp >= 0x2000 && cp <= 0x200F);
}

// Strict UTF-8 by the table of well-formed byte sequences.
bool model_check_string(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    uint32_t cp;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const unsigned char t = b(i + k);
      if (k == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    if (forbidden(cp)) return false;
    i += n;
  }
  return true;
}

std::string replace_all(std::string text, std::string_view var, std::string_view value) {
  std::string out;
  std::size_t from = 0, at;
  while ((at = text.find(var, from)) != std::string::npos) {
    out.append(text, from, at - from);
    out.append(value);
    from = at + var.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string model_print_length(int64_t seconds) {
  const int64_t d = seconds / 86400;
  const int64_t h = seconds / 3600 - 24 * d;
  const int64_t m = seconds / 60 - 1440 * d - 60 * h;
  const int64_t s = seconds - 86400 * d - 3600 * h - 60 * m;
  std::string out;
  const auto part = [&](int64_t v, const char* one, const char* many) {
    out += std::to_string(v) + " " + (v > 1 ? many : one);
  };
  if (d > 0) part(d, "day", "days"), out += ", ";
  if (d > 0 || h > 0) part(h, "hour", "hours"), out += ", ";
  if (d > 0 || h > 0 || m > 0) part(m, "minute", "minutes"), out += ", ";
  if (d > 0 || h > 0 || m > 0 || s > 0) part(s, "second", "seconds");
  return out;
}

Server& server() {
  static std::unique_ptr<Server> s = [] {
    zclock::set_ms(fuzz::Harness::start_ms);
    return std::make_unique<Server>(fuzz::work_dir() + "/strings.db");
  }();
  return *s;
}

void check_name_rule(std::string_view text) {
  const bool want = model_check_string(text);
  if (login::check_string(text) != want)
    fuzz::fail(std::string("check_string disagrees with the name rule, which ") +
               (want ? "accepts" : "refuses") + " the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 8) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | data[i];
    const auto seconds = static_cast<int64_t>(v);
    if (print_length(seconds) != model_print_length(seconds))
      fuzz::fail("print_length(" + std::to_string(seconds) + ") gives \"" + print_length(seconds) +
                 "\", not \"" + model_print_length(seconds) + "\"");
  }

  if (size < 4) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const int32_t version = read_le32(all.data());
  const std::string_view rest = all.substr(4);
  const std::size_t nul = rest.find('\0');
  const std::string_view tmpl = rest.substr(0, nul);
  const std::string_view name = nul == std::string_view::npos ? "" : rest.substr(nul + 1);
  check_name_rule(tmpl);
  check_name_rule(name);

  Server& s = server();
  s.network().settings().motd = std::string(tmpl);
  std::string want = replace_all(s.network().settings().motd, "%version%", defines::VERSION);
  want = replace_all(want, "%nbusers%", std::to_string(s.nb_users()));
  want = replace_all(want, "%username%", name);
  want = replace_all(want, "%userversion%", std::to_string(version));
  const std::string got = s.get_motd(name, version);
  if (got != want) fuzz::fail("get_motd differs from the ordered replacement");
  if (s.network().settings().motd != tmpl) fuzz::fail("get_motd changed the template");
  return 0;
}
