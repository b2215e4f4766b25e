// Fuzz target for the messages between nodes. The input is read two ways.
//
// Whole, as one message read alone (a piece then is refused). Besides
// memory errors (a read past the message), it checks that
// - the records read are exactly the message's bytes: written again they
//   give back the very bytes they were read from, so nothing is skipped,
//   guessed or read twice;
// - a message refused stays refused.
//
// As one subject's run of messages, read in order through one joiner, a
// refused message resetting it as a link's reset does. It checks that the
// records read (joined ones among them), written again under a payload
// limit (those too large for a message in pieces) and read back through a
// fresh joiner, come back the same, none refused and none left half
// joined, in messages none of which is over the limit. (A message begun
// for room repeats its address: an address that repeats the one before is
// not counted, either way.)
//
// Input: the message; read the second way, a byte that chooses the limit,
// then messages, each a 2-byte little-endian length and that many bytes.
//
// clang-format off
// fuzz-sources: src/relay.cpp
// fuzz-flags: -max_len=4096
// clang-format on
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
    case Kind::ended:
      b.ended(r.id);
      break;
    case Kind::front_heartbeat:
      b.front_heartbeat(r.epoch);
      break;
    case Kind::written:
      b.written(r.id, r.total);
      break;
    case Kind::from:
      b.from(r.epoch);
      break;
    case Kind::run_ended:
      b.run_ended(r.epoch);
      break;
    case Kind::to:
      b.to(r.epoch);
      break;
    case Kind::refused:
      b.refused();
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
    case Kind::limits:
      b.limits(r.epoch, r.max_message_size);
      break;
    case Kind::piece:
      std::abort();  // a piece is joined, never handed on
  }
}

// The record as it stands alone in a message of no limit.
std::string canonical(const relay::Record& r) {
  relay::Batch b(SIZE_MAX);
  write_again(b, r);
  if (b.messages().size() != 1) std::abort();
  return b.messages()[0];
}

bool is_address(const relay::Record& r) {
  return r.kind == relay::Kind::from || r.kind == relay::Kind::to;
}

// Appends the record to `out` unless it is an address that repeats `last`.
void keep(std::vector<std::string>& out, std::string& last, const relay::Record& r) {
  std::string c = canonical(r);
  if (is_address(r)) {
    if (c == last) return;
    last = c;
  }
  out.push_back(std::move(c));
}

void read_alone(std::string_view in) {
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
}

void read_joined(std::string_view in) {
  if (in.empty()) return;
  const std::size_t limit = relay::Batch::min_limit + 4 * static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  // A small bound, so that inputs reach it.
  relay::Joiner joiner(2048);
  relay::Batch again(limit);
  std::vector<std::string> read;
  std::string last;
  while (in.size() >= 2) {
    const std::size_t n = static_cast<unsigned char>(in[0]) |
                          static_cast<std::size_t>(static_cast<unsigned char>(in[1])) << 8;
    in.remove_prefix(2);
    const std::string_view m = in.substr(0, n);
    in.remove_prefix(m.size());
    relay::Reader rd(m, joiner);
    relay::Record r;
    relay::Reader::Result res;
    while ((res = rd.next(r)) == relay::Reader::Result::record) {
      keep(read, last, r);
      write_again(again, r);
    }
    if (res == relay::Reader::Result::malformed) {
      if (rd.next(r) != relay::Reader::Result::malformed) std::abort();
      joiner.reset();
    }
  }
  relay::Joiner back_joiner;
  std::vector<std::string> back;
  std::string back_last;
  for (const std::string& m : again.messages()) {
    if (m.size() > limit) std::abort();
    relay::Reader rd(m, back_joiner);
    relay::Record r;
    relay::Reader::Result res;
    while ((res = rd.next(r)) == relay::Reader::Result::record) keep(back, back_last, r);
    if (res != relay::Reader::Result::end) std::abort();
  }
  if (back_joiner.joining() || back != read) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  read_alone(in);
  read_joined(in);
  return 0;
}
