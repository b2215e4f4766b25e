#include "relay.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>

// Invariants of a Batch: every message in parts_ begins with the version
// byte and holds whole records, at most limit_ bytes; records are in the
// order appended, a record split into pieces as its consecutive pieces;
// whole_ is empty between calls; every message begun since address_ was
// set begins with it, and the last one holds records of no other address.
//
// Invariants of a Joiner: size_ is 0, or the size of the record being
// joined (at most bound_), of which buf_ holds the first bytes (fewer than
// size_), all from pieces of the address address_kind_, address_; after a
// record is handed on, buf_ holds it whole until the next piece or reset.

namespace relay {

namespace {

// Least significant byte first, whatever the host's own order: bytes 01 02 and six zeros give 513.
// The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the others.
// The caller makes sure 8 bytes are there.
uint64_t load64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

uint32_t load32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void put64(std::string& s, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  s.append(b, 8);
}

void put32(std::string& s, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  s.append(b, 4);
}

// Neither '.' nor '*' passes, so a name can't add a token to a subject or look like the pattern of
// all_up_subject.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Takes fields off the front of a record; each take fails, leaving the
// cursor as it was, when too few bytes are left.
struct Cursor {
  std::string_view s;
  bool u64(uint64_t& v) {
    if (s.size() < 8) return false;
    v = load64(s.data());
    s.remove_prefix(8);
    return true;
  }
  bool u32(uint32_t& v) {
    if (s.size() < 4) return false;
    v = load32(s.data());
    s.remove_prefix(4);
    return true;
  }
  bool bytes(std::string_view& v) {
    uint32_t n;
    // The length is loaded only once 4 bytes are known to be there, which also keeps the
    // subtraction from wrapping below zero.
    if (s.size() < 4 || (n = load32(s.data()), s.size() - 4 < n)) return false;
    v = s.substr(4, n);
    s.remove_prefix(4 + static_cast<std::size_t>(n));
    return true;
  }
};

}  // namespace

ConnId Record::target(uint32_t i) const {
  return load64(id_bytes.data() + 8 * static_cast<std::size_t>(i));
}

namespace {

// Decodes the record at the front of `c.s`, whose kind byte is taken, into
// `r`; false when it is truncated, of an unknown kind, or a piece.
bool decode(Kind kind, Cursor& c, Record& r) {
  r = Record{};
  r.kind = kind;
  switch (r.kind) {
    case Kind::opened:
      return c.u64(r.id) && c.u32(r.ipv4);
    case Kind::frame:
      return c.u64(r.id) && c.bytes(r.bytes);
    case Kind::closed:
    case Kind::ended:
    case Kind::logged_in:
    case Kind::logged_out:
    case Kind::close:
    case Kind::pause:
    case Kind::resume:
      return c.u64(r.id);
    case Kind::front_heartbeat:
    case Kind::core_heartbeat:
    case Kind::from:
    case Kind::to:
    case Kind::run_ended:
      return c.u64(r.epoch);
    case Kind::written:
      return c.u64(r.id) && c.u64(r.total);
    case Kind::refused:
      return true;
    case Kind::frames:
      // The count is checked against the bytes left before any id is used.
      if (!(c.bytes(r.bytes) && c.u32(r.count) && r.count > 0 &&
            c.s.size() / 8 >= static_cast<std::size_t>(r.count)))
        return false;
      r.id_bytes = c.s.substr(0, 8 * static_cast<std::size_t>(r.count));
      c.s.remove_prefix(r.id_bytes.size());
      return true;
    case Kind::broadcast:
      return c.bytes(r.bytes);
    case Kind::limits: {
      uint32_t max = 0;
      if (!(c.u64(r.epoch) && c.u32(max))) return false;
      r.max_message_size = static_cast<int32_t>(max);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void Joiner::reset() {
  size_ = 0;
  std::string().swap(buf_);
}

Joiner::Took Joiner::take(uint32_t size, uint32_t at, std::string_view bytes, uint64_t address_kind,
                          uint64_t address) {
  release();
  // Each piece follows the one before, within the size the first announced,
  // from the same sender to the same receiver.
  if (bytes.empty() || size == 0 || size > bound_ || at != buf_.size() ||
      (size_ != 0 && (size != size_ || address_kind != address_kind_ || address != address_)) ||
      bytes.size() > size - at)
    return Took::bad;
  if (size_ == 0) {
    size_ = size;
    address_kind_ = address_kind;
    address_ = address;
    // Room for the whole record at once: nothing joined is copied again.
    // Only the pages written are ever used.
    buf_.reserve(size);
  }
  buf_.append(bytes);
  if (buf_.size() < size_) return Took::more;
  size_ = 0;
  return Took::whole;
}

Reader::Reader(std::string_view message, Joiner* joiner) : rest_(message), joiner_(joiner) {
  if (rest_.empty() || static_cast<uint8_t>(rest_[0]) != version)
    bad_ = true;
  else
    rest_.remove_prefix(1);
}

Reader::Result Reader::refuse() {
  bad_ = true;
  return Result::malformed;
}

Reader::Result Reader::next(Record& r) {
  if (bad_) return Result::malformed;
  if (joiner_) joiner_->release();
  while (!rest_.empty()) {
    const Kind kind = static_cast<Kind>(static_cast<uint8_t>(rest_[0]));
    Cursor c{rest_.substr(1)};
    const bool first = first_;
    first_ = false;
    if (kind != Kind::piece) {
      const bool address = kind == Kind::from || kind == Kind::to;
      if (address && !first) return refuse();  // an address stands first only
      // The record before is unfinished; the address of the message that
      // goes on with it is the one record that may come between.
      if (joiner_ && joiner_->joining() && !address) return refuse();
      if (!decode(kind, c, r)) return refuse();
      if (address) {
        address_kind_ = static_cast<uint64_t>(kind);
        address_ = r.epoch;
      }
      rest_ = c.s;
      return Result::record;
    }
    uint32_t size = 0, at = 0;
    std::string_view bytes;
    if (!joiner_ || !c.u32(size) || !c.u32(at) || !c.bytes(bytes)) return refuse();
    rest_ = c.s;
    switch (joiner_->take(size, at, bytes, address_kind_, address_)) {
      case Joiner::Took::bad:
        return refuse();
      case Joiner::Took::more:
        continue;
      case Joiner::Took::whole:
        break;
    }
    // Exactly one record, and not a piece itself.
    const std::string_view whole = joiner_->buf_;
    Cursor in{whole.substr(1)};
    const Kind inner = static_cast<Kind>(static_cast<uint8_t>(whole[0]));
    if (inner == Kind::piece || inner == Kind::from || inner == Kind::to || !decode(inner, in, r) ||
        !in.s.empty())
      return refuse();
    return Result::record;
  }
  return Result::end;
}

Batch::Batch(std::size_t limit) : limit_(limit) {
  if (limit < min_limit)
    throw std::invalid_argument("a broker payload limit of " + std::to_string(limit) +
                                " bytes is below the " + std::to_string(min_limit) +
                                " a message needs");
}

std::string& Batch::start(Kind kind, std::size_t size) {
  if (1 + address_.size() + size > limit_) {
    whole_.clear();
    whole_.reserve(size);
    whole_.push_back(static_cast<char>(kind));
    return whole_;
  }
  if (parts_.empty() || parts_.back().size() + size > limit_) {
    parts_.emplace_back(1, static_cast<char>(version));
    parts_.back().append(address_);
  }
  std::string& m = parts_.back();
  m.reserve(m.size() + size);
  m.push_back(static_cast<char>(kind));
  return m;
}

void Batch::finish() {
  if (whole_.empty()) return;
  const std::string_view all = whole_;
  const uint32_t size = static_cast<uint32_t>(all.size());
  const std::size_t most = limit_ - 1 - address_.size() - piece_overhead;
  for (std::size_t at = 0; at < all.size(); at += most) {
    const std::string_view bytes = all.substr(at, most);
    std::string& m = start(Kind::piece, piece_overhead + bytes.size());
    put32(m, size);
    put32(m, static_cast<uint32_t>(at));
    put32(m, static_cast<uint32_t>(bytes.size()));
    m.append(bytes);
  }
  // A large record's room is not kept for the small ones that follow.
  std::string().swap(whole_);
}

void Batch::address(Kind kind, uint64_t run) {
  std::string a(1, static_cast<char>(kind));
  put64(a, run);
  const std::string head = std::string(1, static_cast<char>(version)) + a;
  if (!parts_.empty() && parts_.back().compare(0, head.size(), head) == 0) {
    address_ = a;  // the last message is already theirs
    return;
  }
  address_ = a;
  parts_.push_back(head);
}

void Batch::from(uint64_t run) {
  address(Kind::from, run);
}

void Batch::to(uint64_t run) {
  address(Kind::to, run);
}

void Batch::run_ended(uint64_t run) {
  put64(start(Kind::run_ended, 9), run);
}

void Batch::refused() {
  start(Kind::refused, 1);
}

void Batch::opened(ConnId id, uint32_t ipv4) {
  std::string& m = start(Kind::opened, 1 + 8 + 4);
  put64(m, id);
  put32(m, ipv4);
  finish();
}

void Batch::frame(ConnId id, std::string_view body) {
  std::string& m = start(Kind::frame, frame_record_size(body.size()));
  put64(m, id);
  put32(m, static_cast<uint32_t>(body.size()));
  m.append(body);
  finish();
}

void Batch::ended(ConnId id) {
  put64(start(Kind::ended, 9), id);
}

void Batch::closed(ConnId id) {
  put64(start(Kind::closed, 9), id);
}

void Batch::front_heartbeat(uint64_t epoch) {
  put64(start(Kind::front_heartbeat, 9), epoch);
}

void Batch::written(ConnId id, uint64_t total) {
  std::string& m = start(Kind::written, 1 + 8 + 8);
  put64(m, id);
  put64(m, total);
}

void Batch::frames(std::string_view wire, std::span<const ConnId> ids) {
  std::string& m = start(Kind::frames, frames_record_size(wire.size(), ids.size()));
  put32(m, static_cast<uint32_t>(wire.size()));
  m.append(wire);
  put32(m, static_cast<uint32_t>(ids.size()));
  for (ConnId id : ids) put64(m, id);
  finish();
}

void Batch::broadcast(std::string_view wire) {
  std::string& m = start(Kind::broadcast, broadcast_record_size(wire.size()));
  put32(m, static_cast<uint32_t>(wire.size()));
  m.append(wire);
  finish();
}

void Batch::logged_in(ConnId id) {
  put64(start(Kind::logged_in, 9), id);
}

void Batch::logged_out(ConnId id) {
  put64(start(Kind::logged_out, 9), id);
}

void Batch::close(ConnId id) {
  put64(start(Kind::close, 9), id);
}

void Batch::pause(ConnId id) {
  put64(start(Kind::pause, 9), id);
}

void Batch::resume(ConnId id) {
  put64(start(Kind::resume, 9), id);
}

void Batch::limits(uint64_t front_epoch, int32_t max_message_size) {
  std::string& m = start(Kind::limits, 1 + 8 + 4);
  put64(m, front_epoch);
  put32(m, static_cast<uint32_t>(max_message_size));
}

void Batch::core_heartbeat(uint64_t epoch) {
  put64(start(Kind::core_heartbeat, 9), epoch);
}

std::string up_subject(std::string_view prefix, std::string_view front) {
  return std::string(prefix) + ".up." + std::string(front);
}

std::string down_subject(std::string_view prefix, std::string_view front) {
  return std::string(prefix) + ".down." + std::string(front);
}

std::string all_up_subject(std::string_view prefix) {
  return std::string(prefix) + ".up.*";
}

// With prefix "a", "a.up.f1" gives "f1", while "a.up." and "a.up.f1.x" give an empty view. The
// result points into `subject`.
std::string_view front_of_up_subject(std::string_view prefix, std::string_view subject) {
  const std::string head = std::string(prefix) + ".up.";
  if (subject.size() <= head.size() || subject.substr(0, head.size()) != head) return {};
  std::string_view name = subject.substr(head.size());
  return valid_front_name(name) ? name : std::string_view();
}

bool valid_front_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!name_char(c)) return false;
  return true;
}

// Each token between dots must pass valid_front_name, so an empty prefix, "a..b" and "a." all fail
// on an empty token.
bool valid_prefix(std::string_view prefix) {
  std::size_t at = 0;
  for (;;) {
    std::size_t dot = prefix.find('.', at);
    std::string_view token =
        prefix.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (!valid_front_name(token)) return false;
    if (dot == std::string_view::npos) return true;
    at = dot + 1;
  }
}

// Each run adds 1 << 44, which is 2^24 milliseconds in the shifted time, so two calls within one
// millisecond still differ. The result is never 0.
uint64_t new_epoch() {
  static uint64_t runs = 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The time, the process and a count of this process's runs.
  const uint64_t e =
      (static_cast<uint64_t>(ms) << 20 ^ static_cast<uint64_t>(::getpid())) + (++runs << 44);
  return e == 0 ? 1 : e;
}

}  // namespace relay
