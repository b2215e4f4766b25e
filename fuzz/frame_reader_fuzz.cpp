// Fuzz target for the connection's frame reader: one client sends an
// arbitrary byte stream to a real in-process server, cut into pieces at
// points the input chooses, with server passes between the pieces. The same
// stream is then sent to a second fresh server in one piece. Besides memory
// errors, it checks that
// - what the server sends back is a sequence of whole frames of known codes;
// - the server's answer does not depend on where the stream was cut: both
//   clients receive exactly the same bytes;
// - the server ends both connections once the stream has ended.
//
// Input: the byte stream, then two control bytes at the very end: a seed for
// the cut points and the largest piece (1 to 256 bytes).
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
// fuzz-flags: -close_fd_mask=3 -max_len=4096
// clang-format on
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_server.h"

namespace {

// The bytes a client receives for `stream`, sent in pieces (seed != 0) or
// whole, then the end of the stream.
std::string answer(std::string_view stream, uint32_t seed, std::size_t max_piece) {
  fuzz::Harness h;
  fuzz::Conn& c = h.connect();
  if (seed == 0) {
    h.send_all(c, stream);
  } else {
    uint32_t x = seed;
    while (!stream.empty() && !c.ended()) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      const std::size_t piece = std::min<std::size_t>(stream.size(), 1 + x % max_piece);
      h.send_all(c, stream.substr(0, piece));
      stream.remove_prefix(piece);
      h.settle();
    }
  }
  c.shutdown_write();
  h.settle();
  if (!h.server->sockets.empty()) fuzz::fail("the connection is still open after the stream ended");
  c.pump();
  fuzz::check_frames(c.received, 0, true);
  return std::move(c.received);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t seed = 0x9e3779b9u ^ (static_cast<uint32_t>(data[size - 2]) * 0x01000193u);
  const std::size_t max_piece = 1 + data[size - 1];
  const std::string_view stream(reinterpret_cast<const char*>(data), size - 2);

  const std::string cut = answer(stream, seed, max_piece);
  const std::string whole = answer(stream, 0, 0);
  if (cut != whole)
    fuzz::fail("the answer depends on the cut points: " + std::to_string(cut.size()) +
               " bytes in pieces, " + std::to_string(whole.size()) + " bytes whole");
  return 0;
}
