// What crosses the broker between a front end, which holds client
// connections, and the core, which decides. A broker message is a version
// byte and then records, each a kind byte and its fields (integers
// little-endian, byte strings after a 32-bit length):
//
//   from a front end                     from the core
//   from        run u64                  to          run u64
//   opened      id u64, peer IPv4 u32    frames      bytes, count u32, ids u64...
//   frame       id u64, body             broadcast   bytes
//   closed      id u64                   logged_in   id u64
//   heartbeat   epoch u64                logged_out  id u64
//   written     id u64, total u64        close       id u64
//   run_ended   run u64
//   ended       id u64
//                                        heartbeat   epoch u64
//                                        pause       id u64
//                                        resume      id u64
//                                        refused
//                                        limits      epoch u64, max_message_size i32
//   either way
//   piece       size u32, at u32, bytes
//
// A message's first record is its address: `from`, the run of the front end
// that sent it, or `to`, the run of the front end it is for. Two processes
// may share a front end's subjects (two started with one id, or a run and
// the one that replaces it): the address is what tells their records
// apart, so that no record of one reaches the connections of the other.
//
// A front end forwards each frame's body as its client sent it (without the
// length); the core sends whole frames as they go on the wire, one or more
// back to back, once for every connection that gets them. Records of one
// pass are gathered into as few messages as the broker's payload limit
// allows, in order; each direction of each front end has a subject of its
// own, with one publisher, so the broker keeps their order.
//
// A record too large for a message of its own crosses as a run of pieces,
// consecutive on its subject, each in a message within the limit: every
// piece carries the whole record's size (its kind byte and fields, as it
// would stand in a message) and where its bytes go in it. The reader joins
// them and hands the record on as though it had come in one message.
//
// Decoding never throws, never reads past the message and copies nothing
// but the pieces of a record it joins: a record's bytes point into the
// message, or into the joined record.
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
  // How many bytes of the connection's output the front end has written to
  // its client since it opened, told as that total grows by written_step:
  // the core counts what it sent and not yet known written as the
  // connection's own unsent output, as a socket's queue would be.
  written = 8,
  // The address of a front end's message: the run that sent it.
  from = 5,
  // The run named is over and its connections closed: said by a run as it
  // stops, and by the next run of the same process first of all.
  run_ended = 6,
  // The client sent its last byte (or a length the core would refuse): the
  // connection stays open for what the core still sends it, until the
  // core's close, as a single server answers the frames before a half-close.
  ended = 9,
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
  // The address of a core's message: the front end's run it is for.
  to = 24,
  // The run addressed is not served: another run of its id is, and is
  // still heard. Said in answer to its messages, at most once a heartbeat.
  refused = 25,
  // The core's rules for what a client may send, for the front end's run
  // it names: told when that run is first heard, and again when the core
  // reloads its settings. A front end applies them where the bytes arrive.
  limits = 26,
  // Either way: some of the bytes of a record too large for one message.
  piece = 32,
};

// The largest record a reader joins from pieces; a record announced larger
// is malformed. Far above what a client may send at the default message
// size (16 KiB) and eight times a connection's output cap, so that no
// frame the core builds in practice comes near it, while a sender that
// announces an absurd size, or never ends a record, holds no more than this
// at the reader. Frames a front end reads from its clients are bounded by
// it too, besides the core's limit (a limits record).
inline constexpr std::size_t max_record = 64u * 1024 * 1024;

// The growth of a connection's written total after which a front end tells
// the core again. What the core counts as unwritten is then at most this
// much too high once the front end has written everything, well below the
// window a paced login replay keeps filled, so that the replay never waits
// for a report that will not come.
inline constexpr uint64_t written_step = 64u * 1024;

// One decoded record. Only the fields of its kind are set.
struct Record {
  Kind kind = Kind::front_heartbeat;
  ConnId id = 0;       // opened, frame, closed, ended, logged_in, logged_out, close, pause, resume
  uint32_t ipv4 = 0;   // opened: the peer's address, in host order
  uint64_t epoch = 0;  // heartbeats: the sender's run; from, to, run_ended: the run named;
                       // limits: the front end's run
  uint64_t total = 0;  // written: the bytes written since the connection opened
  std::string_view bytes;  // frame, frames, broadcast
  uint32_t count = 0;      // frames: how many ids
  // frames: the i-th id, i < count.
  ConnId target(uint32_t i) const;
  std::string_view id_bytes;  // frames: count × 8 bytes of ids
  // limits: the largest frame body the core takes.
  int32_t max_message_size = 0;
};

// The record being joined from the pieces of one subject, kept from one
// message to the next. One per subject read.
class Joiner {
 public:
  // Joins records of at most `bound` bytes.
  explicit Joiner(std::size_t bound = max_record) : bound_(bound) {}
  // Drops a record half joined (the link was reset: pieces may have been
  // lost), and the memory of the last one.
  void reset();
  // Whether a record is half joined.
  bool joining() const { return size_ != 0; }

 private:
  friend class Reader;
  enum class Took { more, whole, bad };
  // A piece of a record of `size` bytes, whose bytes go at `at`, in a
  // message of address `address` (its kind byte, then its run; 0: none):
  // every piece of a record has the address of the first.
  Took take(uint32_t size, uint32_t at, std::string_view bytes, uint64_t address_kind,
            uint64_t address);
  // Lets the record handed on last go.
  void release() {
    if (size_ == 0 && !buf_.empty()) std::string().swap(buf_);
  }

  std::size_t bound_;
  std::string buf_;       // the bytes joined so far; the whole record once joined
  std::size_t size_ = 0;  // the size of the record half joined; 0: none
  uint64_t address_kind_ = 0, address_ = 0;  // the address of its first piece
};

// Reads the records of one message in order.
class Reader {
 public:
  enum class Result { record, end, malformed };
  // A message read alone: a piece is malformed.
  explicit Reader(std::string_view message) : Reader(message, nullptr) {}
  // A message of a subject whose pieces `joiner` joins. REQUIRES: the
  // messages of the subject are read in order, each to its end or its
  // first malformed record, and the joiner outlives the reader.
  Reader(std::string_view message, Joiner& joiner) : Reader(message, &joiner) {}
  // The next record into `r`, a joined one among them; end after the last
  // (a record may be half joined then), malformed (and from then on) at a
  // truncated or unknown record, a frames record without ids, a message of
  // another version, or a piece that does not follow the one before: out
  // of place, of another size, over the joiner's bound, a record inside it
  // that is not exactly one record, or any other record while one is half
  // joined. A joined record's bytes stay valid until the next call.
  Result next(Record& r);

 private:
  Reader(std::string_view message, Joiner* joiner);
  Result refuse();

  std::string_view rest_;
  Joiner* joiner_;
  bool bad_ = false;
  bool first_ = true;                        // no record read yet
  uint64_t address_kind_ = 0, address_ = 0;  // the message's address, once read
};

// Records gathered into messages of at most `limit` bytes each, in the
// order appended; a record too large for a message of its own goes as
// pieces, each in a message of its own. Once an address is given (from,
// to), every message begins with it, those begun later for room among
// them. REQUIRES: each record smaller than 4 GiB (a reader joins no more
// than max_record).
class Batch {
 public:
  // The smallest limit taken: a piece's fields and some of its bytes.
  static constexpr std::size_t min_limit = 64;
  // Throws std::invalid_argument when `limit` is below min_limit.
  explicit Batch(std::size_t limit);

  // The address of the records that follow: a new message begins with it,
  // unless the last one already does.
  void from(uint64_t run);
  void to(uint64_t run);

  void opened(ConnId id, uint32_t ipv4);
  void frame(ConnId id, std::string_view body);
  void closed(ConnId id);
  void ended(ConnId id);
  void front_heartbeat(uint64_t epoch);
  void written(ConnId id, uint64_t total);
  void run_ended(uint64_t run);
  // `wire` is one or more whole frames; `ids` at least one.
  void frames(std::string_view wire, std::span<const ConnId> ids);
  void broadcast(std::string_view wire);
  void logged_in(ConnId id);
  void logged_out(ConnId id);
  void close(ConnId id);
  void core_heartbeat(uint64_t epoch);
  void pause(ConnId id);
  void resume(ConnId id);
  void refused();
  void limits(uint64_t front_epoch, int32_t max_message_size);

  bool empty() const { return parts_.empty(); }
  // The messages made so far, oldest first.
  const std::vector<std::string>& messages() const { return parts_; }
  // Starts over, keeping the limit and the address.
  void clear() { parts_.clear(); }
  // Bytes a frame record of a `body_size`-byte body takes.
  static constexpr std::size_t frame_record_size(std::size_t body_size) {
    return 1 + 8 + 4 + body_size;
  }
  // Bytes a frames record of `wire_size` bytes to `ids` connections, and a
  // broadcast record, take.
  static constexpr std::size_t frames_record_size(std::size_t wire_size, std::size_t ids) {
    return 1 + 4 + wire_size + 4 + 8 * ids;
  }
  static constexpr std::size_t broadcast_record_size(std::size_t wire_size) {
    return 1 + 4 + wire_size;
  }
  // The largest body whose frame record a reader joins.
  static constexpr std::size_t max_frame_body() { return max_record - frame_record_size(0); }
  // Bytes of a piece beside those of its record.
  static constexpr std::size_t piece_overhead = 1 + 4 + 4 + 4;
  // Bytes of an address record.
  static constexpr std::size_t address_size = 1 + 8;

 private:
  void address(Kind kind, uint64_t run);
  // Where a record of `size` bytes is written, its kind byte written: the
  // end of a message, or whole_ when it must go in pieces.
  std::string& start(Kind kind, std::size_t size);
  // The record whole_ holds, if any, as pieces.
  void finish();

  std::size_t limit_;
  std::vector<std::string> parts_;
  std::string whole_;    // a record too large for one message, until finish()
  std::string address_;  // the address record each message begins with; empty: none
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
