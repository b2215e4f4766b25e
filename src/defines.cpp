/*
 * Decodes UTF-8 one code point at a time and uses that decoder to turn arbitrary bytes into text
 * fit for a single output line. The rest reads the system clocks, or a settable replacement held
 * in three variables shared by the clock functions. Seconds and monotonic milliseconds are derived
 * from the finer readings, so the replacement reaches them too, while work_ns bypasses it. Call
 * set_ms before advancing or shifting, since it overwrites the effect of both.
 */
#include "defines.h"

#include <ctime>

namespace defines {

int32_t utf8_next(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const std::size_t n = text.size();
  if (pos >= n) return -1;
  const unsigned char c = byte(pos);
  uint32_t cp;
  std::size_t len;
  // Smallest value that needs this length: C0 80 decodes to 0, below 0x80, and is refused as
  // overlong.
  uint32_t min;
  if (c < 0x80) {
    ++pos;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    cp = c & 0x1F;
    len = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    cp = c & 0x0F;
    len = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    cp = c & 0x07;
    len = 4;
    min = 0x10000;
  } else {
    return -1;
  }
  // Cannot wrap, because pos < n was checked above.
  if (n - pos < len) return -1;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(pos + k);
    if ((b & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  pos += len;
  return static_cast<int32_t>(cp);
}

namespace {

bool shown_escaped(int32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x061C ||
         cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void append_hex(std::string& out, uint32_t v, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  // Highest digit first: 0x202e with four digits shifts by 12, 8, 4 and 0.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

}  // namespace

std::string visible(std::string_view text, std::size_t max_bytes) {
  std::size_t shown = text.size();
  if (shown > max_bytes) {
    // Cut back to the start of a code point, so the cut adds no escapes.
    shown = max_bytes;
    // A code point has at most three bytes after its first.
    for (int k = 0; k < 3 && shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80;
         ++k)
      --shown;
  }
  std::string out;
  out.reserve(shown + 16);
  std::size_t i = 0;
  while (i < shown) {
    const std::size_t start = i;
    const int32_t cp = utf8_next(text.substr(0, shown), i);
    if (cp < 0) {
      out += "\\x";
      // The failed decode left i in place, so this is the offending byte; skipping just one lets
      // decoding resume at the next.
      append_hex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
    } else if (!shown_escaped(cp)) {
      out.append(text.substr(start, i - start));
    } else if (cp < 0x80) {
      out += "\\x";
      append_hex(out, static_cast<uint32_t>(cp), 2);
    } else {
      out += "\\u";
      // Four digits are enough, as the largest escaped code point is U+2069.
      append_hex(out, static_cast<uint32_t>(cp), 4);
    }
  }
  if (shown < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace defines

namespace zclock {
namespace {
// The clock is read by the single server thread only.
bool test_clock = false;
int64_t test_ms = 0;
int64_t test_wall_offset_ms = 0;  // the wall clock set apart from the monotonic one
}  // namespace

int64_t now_ms() {
  // Set to 5000 and shifted by -2000, this gives 3000 while mono_ms() still gives 5000.
  if (test_clock) return test_ms + test_wall_offset_ms;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t mono_us() {
  if (test_clock) return test_ms * 1000;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t mono_ms() {
  return mono_us() / 1000;
}

int64_t work_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t now_s() {
  return now_ms() / 1000;
}

void set_ms(int64_t ms) {
  test_clock = true;
  test_ms = ms;
  test_wall_offset_ms = 0;
}

void shift_wall_ms(int64_t ms) {
  // Shifts add up until set_ms clears them.
  test_wall_offset_ms += ms;
}

void advance_ms(int64_t ms) {
  test_ms += ms;
}

void use_real() {
  test_clock = false;
}

}  // namespace zclock
