// What crosses the broker between a front end, which holds client
// connections, and the core, which decides. A broker message is a version
// byte and then records, each a kind byte and its fields (integers
// little-endian, byte strings after a 32-bit length):
//
//   from a front end                     from the core
//   opened      id u64, peer IPv4 u32    frames      bytes, count u32, ids u64...
//   frame       id u64, body             broadcast   bytes
//   closed      id u64                   logged_in   id u64
//   heartbeat   epoch u64                logged_out  id u64
//                                        close       id u64
//                                        heartbeat   epoch u64
//                                        pause       id u64
//                                        resume      id u64
//
// A front end forwards each frame's body as its client sent it (without the
// length); the core sends whole frames as they go on the wire, one or more
// back to back, once for every connection that gets them. Records of one
// pass are gathered into as few messages as the broker's payload limit
// allows, in order; each direction of each front end has a subject of its
// own, with one publisher, so the broker keeps their order.
//
// Decoding never throws, never reads past the message and copies nothing:
// a record's bytes point into the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// The first byte of every message; a message of another version is refused
// whole.
inline constexpr uint8_t version = 1;

// A connection on a front end, numbered by that front end, never reused
// within its run.
using ConnId = uint64_t;

enum class Kind : uint8_t {
  // From a front end.
  opened = 1,
  frame = 2,
  closed = 3,
  front_heartbeat = 4,
  // From the core.
  frames = 16,
  broadcast = 17,
  logged_in = 18,
  logged_out = 19,
  close = 20,
  core_heartbeat = 21,
  // Stop reading the connection's client (the core holds enough of its
  // input), and read it again: the front end's part of the back-pressure a
  // socket gives a single server's client.
  pause = 22,
  resume = 23,
};

// One decoded record. Only the fields of its kind are set.
struct Record {
  Kind kind = Kind::front_heartbeat;
  ConnId id = 0;           // opened, frame, closed, logged_in, logged_out, close, pause, resume
  uint32_t ipv4 = 0;       // opened: the peer's address, in host order
  uint64_t epoch = 0;      // heartbeats: the sender's run
  std::string_view bytes;  // frame, frames, broadcast
  uint32_t count = 0;      // frames: how many ids
  // frames: the i-th id, i < count.
  ConnId target(uint32_t i) const;
  std::string_view id_bytes;  // frames: count × 8 bytes of ids
};

// Reads the records of one message in order.
class Reader {
 public:
  enum class Result { record, end, malformed };
  explicit Reader(std::string_view message);
  // The next record into `r`; end after the last, malformed (and from then
  // on) at a truncated or unknown record, a frames record without ids, or a
  // message of another version.
  Result next(Record& r);

 private:
  std::string_view rest_;
  bool bad_ = false;
};

// Records gathered into messages of at most `limit` bytes each (a record
// larger than that alone in a message of its own), in the order appended.
class Batch {
 public:
  explicit Batch(std::size_t limit) : limit_(limit) {}

  void opened(ConnId id, uint32_t ipv4);
  void frame(ConnId id, std::string_view body);
  void closed(ConnId id);
  void front_heartbeat(uint64_t epoch);
  // `wire` is one or more whole frames; `ids` at least one.
  void frames(std::string_view wire, std::span<const ConnId> ids);
  void broadcast(std::string_view wire);
  void logged_in(ConnId id);
  void logged_out(ConnId id);
  void close(ConnId id);
  void core_heartbeat(uint64_t epoch);
  void pause(ConnId id);
  void resume(ConnId id);

  bool empty() const { return parts_.empty(); }
  // The messages made so far, oldest first.
  const std::vector<std::string>& messages() const { return parts_; }
  // Starts over, keeping the limit.
  void clear() { parts_.clear(); }
  // Bytes a frame record of a `body_size`-byte body takes in a message.
  static constexpr std::size_t frame_record_size(std::size_t body_size) {
    return 1 + 8 + 4 + body_size;
  }
  // The largest body whose frame record fits in a message of `limit` bytes
  // beside the version byte.
  static constexpr std::size_t max_frame_body(std::size_t limit) {
    return limit > 1 + frame_record_size(0) ? limit - 1 - frame_record_size(0) : 0;
  }

 private:
  // The message a record of `size` bytes goes into, its kind byte written.
  std::string& start(Kind kind, std::size_t size);

  std::size_t limit_;
  std::vector<std::string> parts_;
};

// A number for a run of a node, unlike that of any run before it (of this
// process or another): heartbeats carry it, so that a restart, or a reset
// that may have lost messages, is told apart from the same run going on.
uint64_t new_epoch();

// The subjects of front end `front` under `prefix`: what it sends to the
// core, and what the core sends to it; and the one the core listens on for
// every front end.
std::string up_subject(std::string_view prefix, std::string_view front);
std::string down_subject(std::string_view prefix, std::string_view front);
std::string all_up_subject(std::string_view prefix);
// The front end an up subject under `prefix` names; empty when it names none.
std::string_view front_of_up_subject(std::string_view prefix, std::string_view subject);
// A front end's name: 1 to 64 letters, digits, '-' or '_' (one subject
// token). A prefix: such names joined by dots.
bool valid_front_name(std::string_view name);
bool valid_prefix(std::string_view prefix);

}  // namespace relay
