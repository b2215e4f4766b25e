// Fuzz target for defines::visible, the form in which client text appears in
// the server's output lines, checked against a model written from the rule:
// - a well-formed UTF-8 sequence (by the table of well-formed byte
//   sequences) is copied, unless its code point is a C0 control or DEL
//   (shown \xHH), a C1 control, U+2028, U+2029 or a bidirectional control
//   (shown \uHHHH, lowercase hex);
// - every other byte is shown \xHH;
// - with a limit, a longer text shows its first bytes up to the limit, cut
//   back over at most three continuation bytes, then "... (N bytes)".
// The result is also checked for what the rule promises on its own: no byte
// below 0x20 and no DEL, valid UTF-8, and none of the escaped code points.
//
// Input: the first byte is the limit (255: none), the rest is the text.
//
// clang-format off
// fuzz-sources: src/defines.cpp
// clang-format on
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "defines.h"

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "fuzz check failed: %s\n", why.c_str());
  std::abort();
}

// Length of the well-formed sequence at s[i], 0 when there is none; the code
// point in `cp`.
std::size_t well_formed(std::string_view s, std::size_t i, uint32_t& cp) {
  struct Row {
    unsigned char first_lo, first_hi, second_lo, second_hi;
    std::size_t len;
  };
  static constexpr Row rows[] = {
      {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  for (const Row& r : rows) {
    if (b(i) < r.first_lo || b(i) > r.first_hi) continue;
    if (s.size() - i < r.len) return 0;
    if (r.len > 1 && (b(i + 1) < r.second_lo || b(i + 1) > r.second_hi)) return 0;
    for (std::size_t k = 2; k < r.len; ++k)
      if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    static constexpr unsigned char lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    cp = b(i) & lead_mask[r.len];
    for (std::size_t k = 1; k < r.len; ++k) cp = cp << 6 | (b(i + k) & 0x3F);
    return r.len;
  }
  return 0;
}

bool escaped_code_point(uint32_t cp) {
  static constexpr uint32_t singles[] = {0x7F,   0x061C, 0x200E, 0x200F, 0x2028,
                                         0x2029, 0x202A, 0x202B, 0x202C, 0x202D,
                                         0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
  if (cp <= 0x1F || (cp >= 0x80 && cp <= 0x9F)) return true;
  for (uint32_t s : singles)
    if (cp == s) return true;
  return false;
}

std::string hex(uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, static_cast<unsigned>(v));
  return buf;
}

std::string model(std::string_view text, std::size_t limit) {
  std::string_view shown = text;
  if (text.size() > limit) {
    std::size_t cut = limit;
    for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) >> 6) == 2; ++k)
      --cut;
    shown = text.substr(0, cut);
  }
  std::string out;
  for (std::size_t i = 0; i < shown.size();) {
    uint32_t cp = 0;
    const std::size_t n = well_formed(shown, i, cp);
    if (n == 0) {
      out += "\\x" + hex(static_cast<unsigned char>(shown[i]), 2);
      ++i;
      continue;
    }
    if (!escaped_code_point(cp))
      out.append(shown.substr(i, n));
    else
      out += cp < 0x80 ? "\\x" + hex(cp, 2) : "\\u" + hex(cp, 4);
    i += n;
  }
  if (shown.size() < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

void check_safe(std::string_view out) {
  for (std::size_t i = 0; i < out.size();) {
    uint32_t cp = 0;
    const std::size_t n = well_formed(out, i, cp);
    if (n == 0) fail("the result is not valid UTF-8");
    if (escaped_code_point(cp)) fail("the result holds U+" + hex(cp, 4));
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::size_t limit = data[0] == 255 ? std::string_view::npos : data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string got =
      limit == std::string_view::npos ? defines::visible(text) : defines::visible(text, limit);
  if (got != model(text, limit)) fail("visible differs from the model");
  check_safe(got);
  return 0;
}
