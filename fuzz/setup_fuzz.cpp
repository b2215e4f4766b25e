// Fuzz target for the setup tool's input rules: the answer reader and the
// message-of-the-day entry, mixed in the order a session could use them. The
// first byte of the input picks, bit by bit (cycling), whether each read is an
// answer (0) or a message of the day (1); the rest is the tool's input. Each
// result is checked against a plain model of the rules written over the whole
// text with searches, so a fault in the byte-by-byte reader, such as a lost
// or doubled byte, a line feed of a CR LF ending read twice, or a wrong end
// of the message, shows as a mismatch as well as any memory error.
//
// clang-format off
// fuzz-sources: src/quaddrick.cpp src/db.cpp src/sqlite3_imp.cpp src/metrics.cpp src/defines.cpp src/basics.cpp
// fuzz-libs: -lsqlite3
// clang-format on
//
// Build and run (not part of the CMake build):
//   clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -Isrc fuzz/setup_fuzz.cpp \
//     src/quaddrick.cpp src/db.cpp src/sqlite3_imp.cpp src/defines.cpp -lsqlite3 -o setup_fuzz
//   ./setup_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "quaddrick.h"

namespace {

// The rules over a whole text: `pos` is the next unread byte, `skip_lf`
// whether a line feed there still belongs to the previous CR ending.
struct Model {
  std::string_view s;
  std::size_t pos = 0;
  bool skip_lf = false;

  void start() {
    if (skip_lf && pos < s.size() && s[pos] == '\n') ++pos;
    skip_lf = false;
  }

  std::string line() {
    start();
    std::size_t end = s.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      std::string r(s.substr(pos));
      pos = s.size();
      return r;
    }
    std::string r(s.substr(pos, end - pos));
    skip_lf = s[end] == '\r';
    pos = end + 1;
    return r;
  }

  std::string motd() {
    start();
    // Line starts are the first byte and every byte after a line feed; the
    // entry ends at the first line start holding ".\n".
    for (std::size_t q = pos; q < s.size();) {
      if (s.substr(q, 2) == ".\n") {
        std::string r(s.substr(pos, q - pos));
        if (q > pos) r.pop_back();  // the line feed before the "." line
        pos = q + 2;
        return r;
      }
      std::size_t nl = s.find('\n', q);
      if (nl == std::string_view::npos) break;
      q = nl + 1;
    }
    std::string r(s.substr(pos));
    if (!r.empty() && r.back() == '\n') r.pop_back();
    pos = s.size();
    return r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::istringstream in(text);
  setup::Input input(in);
  Model model{text};

  // Every read but one at the very end consumes at least one byte, so the
  // loop ends after at most size + 1 reads.
  for (unsigned i = 0;; ++i) {
    const bool at_end = model.pos >= text.size();
    const bool motd = (choice >> (i % 8)) & 1;
    const std::string got = motd ? input.read_motd() : input.read_line();
    const std::string want = motd ? model.motd() : model.line();
    if (got != want) std::abort();
    if (!motd && got.find_first_of("\r\n") != std::string::npos) std::abort();
    if (at_end) break;
    if (i > size + 1) std::abort();
  }
  // Past the end every read is empty.
  if (!input.read_line().empty() || !input.read_motd().empty()) std::abort();
  return 0;
}
