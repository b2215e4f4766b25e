// Fuzz target for the messages between nodes: an arbitrary broker message is
// read record by record. Besides memory errors (a read past the message), it
// checks that
// - the records read are exactly the message's bytes: written again they
//   give back the very bytes they were read from, so nothing is skipped,
//   guessed or read twice;
// - a message refused stays refused.
//
// Input: the message.
//
// fuzz-sources: src/relay.cpp
// fuzz-flags: -max_len=4096
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "relay.h"

namespace {

void write_again(relay::Batch& b, const relay::Record& r) {
  using relay::Kind;
  switch (r.kind) {
    case Kind::opened:
      b.opened(r.id, r.ipv4);
      break;
    case Kind::frame:
      b.frame(r.id, r.bytes);
      break;
    case Kind::closed:
      b.closed(r.id);
      break;
    case Kind::front_heartbeat:
      b.front_heartbeat(r.epoch);
      break;
    case Kind::frames: {
      std::vector<relay::ConnId> ids;
      for (uint32_t i = 0; i < r.count; ++i) ids.push_back(r.target(i));
      b.frames(r.bytes, ids);
      break;
    }
    case Kind::broadcast:
      b.broadcast(r.bytes);
      break;
    case Kind::logged_in:
      b.logged_in(r.id);
      break;
    case Kind::logged_out:
      b.logged_out(r.id);
      break;
    case Kind::close:
      b.close(r.id);
      break;
    case Kind::core_heartbeat:
      b.core_heartbeat(r.epoch);
      break;
    case Kind::pause:
      b.pause(r.id);
      break;
    case Kind::resume:
      b.resume(r.id);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  relay::Reader rd(in);
  relay::Batch again(SIZE_MAX);
  relay::Record r;
  relay::Reader::Result res;
  while ((res = rd.next(r)) == relay::Reader::Result::record) write_again(again, r);
  if (res == relay::Reader::Result::malformed && rd.next(r) != relay::Reader::Result::malformed)
    std::abort();
  if (!again.empty()) {
    const std::string& m = again.messages()[0];
    if (again.messages().size() != 1 || in.substr(0, m.size()) != m) std::abort();
    // A message read to its end was read whole.
    if (res == relay::Reader::Result::end && m.size() != in.size()) std::abort();
  }
  return 0;
}
