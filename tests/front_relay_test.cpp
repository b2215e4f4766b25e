// The messages between nodes: every record comes back as it was written, in
// order, across the messages a payload limit splits them into, a record too
// large for one message joined again from its pieces; and a damaged or
// foreign message, or a piece out of its place, is refused at the first bad
// record, never read past.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "relay.h"

namespace {

using relay::Batch;
using relay::Kind;
using relay::Reader;
using relay::Record;

// A record as text, to compare whole sequences.
std::string show(const Record& r) {
  std::string s = std::to_string(static_cast<int>(r.kind)) + " id=" + std::to_string(r.id) +
                  " ip=" + std::to_string(r.ipv4) + " epoch=" + std::to_string(r.epoch) +
                  " bytes=" + std::string(r.bytes) + " ids=";
  for (uint32_t i = 0; i < r.count; ++i) s += std::to_string(r.target(i)) + ",";
  if (r.kind == Kind::written) s += " total=" + std::to_string(r.total);
  if (r.kind == Kind::limits) s += " max=" + std::to_string(r.max_message_size);
  return s;
}

// Every record of `messages`, read in order as one subject's, joined from
// its pieces; "malformed" where reading a message stopped.
std::vector<std::string> read_all(const std::vector<std::string>& messages,
                                  std::size_t bound = relay::max_record) {
  std::vector<std::string> out;
  relay::Joiner joiner(bound);
  for (const std::string& m : messages) {
    Reader rd(m, joiner);
    Record r;
    Reader::Result res;
    while ((res = rd.next(r)) == Reader::Result::record) out.push_back(show(r));
    if (res == Reader::Result::malformed) out.push_back("malformed");
  }
  return out;
}

// `records` without the address records that repeat the one before: a
// message begun for room repeats its address.
std::vector<std::string> addresses_once(const std::vector<std::string>& records) {
  std::vector<std::string> out;
  std::string last;
  for (const std::string& r : records) {
    const bool address = r.rfind("5 ", 0) == 0 || r.rfind("24 ", 0) == 0;
    if (address && r == last) continue;
    if (address) last = r;
    out.push_back(r);
  }
  return out;
}

// One of every kind, with values at the edges of their fields.
void fill(Batch& b) {
  const std::string big(3000, 'x');
  b.from(5);
  b.opened(1, 0x7f000001);
  b.frame(1, std::string("\0\x01\xff body", 8));
  b.frame(UINT64_MAX, "");
  b.closed(1);
  b.front_heartbeat(42);
  b.written(5, 0);
  b.written(UINT64_MAX, UINT64_MAX);
  b.run_ended(UINT64_MAX);
  b.to(UINT64_MAX);
  b.frames("wire", std::vector<relay::ConnId>{7});
  b.frames(big, std::vector<relay::ConnId>{1, 2, UINT64_MAX});
  b.broadcast("all of them");
  b.broadcast("");
  b.logged_in(9);
  b.logged_out(9);
  b.close(10);
  b.core_heartbeat(UINT64_MAX);
  b.pause(11);
  b.resume(UINT64_MAX);
  b.limits(UINT64_MAX, 16384);
  b.limits(3, INT32_MIN);
  b.refused();
  b.to(0);
  b.refused();
}

std::vector<std::string> expected() {
  const std::string big(3000, 'x');
  const std::string max = std::to_string(UINT64_MAX);
  return {
      "5 id=0 ip=0 epoch=5 bytes= ids=",
      "1 id=1 ip=2130706433 epoch=0 bytes= ids=",
      "2 id=1 ip=0 epoch=0 bytes=" + std::string("\0\x01\xff body", 8) + " ids=",
      "2 id=" + max + " ip=0 epoch=0 bytes= ids=",
      "3 id=1 ip=0 epoch=0 bytes= ids=",
      "4 id=0 ip=0 epoch=42 bytes= ids=",
      "8 id=5 ip=0 epoch=0 bytes= ids= total=0",
      "8 id=" + max + " ip=0 epoch=0 bytes= ids= total=" + max,
      "6 id=0 ip=0 epoch=" + max + " bytes= ids=",
      "24 id=0 ip=0 epoch=" + max + " bytes= ids=",
      "16 id=0 ip=0 epoch=0 bytes=wire ids=7,",
      "16 id=0 ip=0 epoch=0 bytes=" + big + " ids=1,2," + max + ",",
      "17 id=0 ip=0 epoch=0 bytes=all of them ids=",
      "17 id=0 ip=0 epoch=0 bytes= ids=",
      "18 id=9 ip=0 epoch=0 bytes= ids=",
      "19 id=9 ip=0 epoch=0 bytes= ids=",
      "20 id=10 ip=0 epoch=0 bytes= ids=",
      "21 id=0 ip=0 epoch=" + max + " bytes= ids=",
      "22 id=11 ip=0 epoch=0 bytes= ids=",
      "23 id=" + max + " ip=0 epoch=0 bytes= ids=",
      "26 id=0 ip=0 epoch=" + max + " bytes= ids= max=16384",
      "26 id=0 ip=0 epoch=3 bytes= ids= max=-2147483648",
      "25 id=0 ip=0 epoch=0 bytes= ids=",
      "24 id=0 ip=0 epoch=0 bytes= ids=",
      "25 id=0 ip=0 epoch=0 bytes= ids=",
  };
}

// Whether `m` holds a piece, read alone: only a piece is refused then.
bool has_piece(const std::string& m) {
  Reader rd(m);
  Record r;
  Reader::Result res;
  while ((res = rd.next(r)) == Reader::Result::record) {
  }
  return res == Reader::Result::malformed;
}

TEST(RelayCodecTest, EveryKindRoundTripsInOrderWhateverThePayloadLimit) {
  for (std::size_t limit : {std::size_t{1} << 20, std::size_t{100}, Batch::min_limit}) {
    Batch b(limit);
    fill(b);
    EXPECT_EQ(addresses_once(read_all(b.messages())), expected()) << "limit " << limit;
    for (const std::string& m : b.messages()) {
      EXPECT_LE(m.size(), limit);
      // Every message says whose it is, first.
      EXPECT_TRUE(m[1] == '\x05' || m[1] == '\x18') << "limit " << limit;
    }
    if (limit == std::size_t{1} << 20) {
      // A message for each address.
      EXPECT_EQ(b.messages().size(), 3u);
    }
  }
  EXPECT_THROW(Batch(Batch::min_limit - 1), std::invalid_argument);
}

// A record of every kind that may grow past the limit, just under it, at
// it, just over it and many times over, between small records: each is read
// back as written, whole, in its place; every message is within the limit,
// and only a record too large for a message of its own goes in pieces.
TEST(RelayCodecTest, ARecordOfAnySizeCrossesWithinTheLimit) {
  struct Size {
    const char* what;
    std::size_t limit;
    // The size of a message holding the record alone, less the limit.
    std::ptrdiff_t past;
  };
  const std::vector<Size> sizes = {
      {"just under", 1000, -1},
      {"at", 1000, 0},
      {"just over", 1000, 1},
      {"one piece's room over", 1000, 1000 - 1 - 13},
      {"many times over", 1000, 50 * 1000 + 7},
      {"at the smallest limit, over", Batch::min_limit, 3 * 64},
      // The reply that once cut every client: several MB under the broker's default.
      {"a large reply at the broker's default", 1 << 20, 3 * (1 << 20) + 512 * 1024},
  };
  const std::vector<relay::ConnId> several{3, 1, UINT64_MAX, 42};
  struct Kind_ {
    const char* what;
    std::size_t overhead;  // the record's bytes besides its byte string
    std::function<void(Batch&, const std::string&)> write;
    std::string (*expect)(const std::string&);
  };
  const std::vector<Kind_> kinds = {
      {"frame", Batch::frame_record_size(0), [](Batch& b, const std::string& s) { b.frame(77, s); },
       [](const std::string& s) { return "2 id=77 ip=0 epoch=0 bytes=" + s + " ids="; }},
      {"frames to several", Batch::frames_record_size(0, 4),
       [&](Batch& b, const std::string& s) { b.frames(s, several); },
       [](const std::string& s) {
         return "16 id=0 ip=0 epoch=0 bytes=" + s + " ids=3,1," + std::to_string(UINT64_MAX) +
                ",42,";
       }},
      {"broadcast", Batch::broadcast_record_size(0),
       [](Batch& b, const std::string& s) { b.broadcast(s); },
       [](const std::string& s) { return "17 id=0 ip=0 epoch=0 bytes=" + s + " ids="; }},
  };
  for (const Size& z : sizes) {
    for (const Kind_& k : kinds) {
      SCOPED_TRACE(std::string(k.what) + ", " + z.what);
      const std::size_t record = z.limit - 1 + static_cast<std::size_t>(z.past);
      ASSERT_GT(record, k.overhead);
      std::string bytes(record - k.overhead, '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
      Batch b(z.limit);
      b.logged_in(5);
      k.write(b, bytes);
      k.write(b, "small");
      b.close(6);
      EXPECT_EQ(read_all(b.messages()),
                (std::vector<std::string>{"18 id=5 ip=0 epoch=0 bytes= ids=", k.expect(bytes),
                                          k.expect("small"), "20 id=6 ip=0 epoch=0 bytes= ids="}));
      bool pieces = false;
      for (const std::string& m : b.messages()) {
        EXPECT_LE(m.size(), z.limit);
        pieces = pieces || has_piece(m);
      }
      EXPECT_EQ(pieces, z.past > 0);
      if (z.past <= 0) {
        // The records before and after share its message when there is room.
        EXPECT_LE(b.messages().size(), 3u);
      } else {
        const std::size_t room = z.limit - 1 - Batch::piece_overhead;
        EXPECT_LE(b.messages().size(), (record + room - 1) / room + 2);
      }
    }
  }
}

TEST(RelayCodecTest, AFrontEndTakesFramesUpToWhatTheCoreJoins) {
  const std::size_t body = Batch::max_frame_body();
  ASSERT_EQ(Batch::frame_record_size(body), relay::max_record);
  Batch b(1 << 20);
  b.frame(1, std::string(body, 'a'));
  relay::Joiner joiner;
  std::size_t records = 0;
  for (const std::string& m : b.messages()) {
    Reader rd(m, joiner);
    Record r;
    Reader::Result res;
    while ((res = rd.next(r)) == Reader::Result::record) {
      ++records;
      EXPECT_EQ(r.bytes.size(), body);
    }
    ASSERT_EQ(res, Reader::Result::end);
  }
  EXPECT_EQ(records, 1u);
}

TEST(RelayCodecTest, DamagedMessagesAreRefusedAtTheFirstBadRecord) {
  Batch good(1 << 20);
  good.logged_in(5);
  good.frames("ab", std::vector<relay::ConnId>{1, 2});
  const std::string whole = good.messages()[0];
  const std::string first_record = std::string(1, '\x01') + whole.substr(1, 9);

  struct Case {
    const char* what;
    std::string message;
    std::vector<std::string> records;  // read before the refusal, as show() gives them
  };
  const std::string li = "18 id=5 ip=0 epoch=0 bytes= ids=";
  std::vector<Case> cases = {
      {"empty", "", {"malformed"}},
      {"another version", std::string(1, '\x02') + whole.substr(1), {"malformed"}},
      {"version only", std::string(1, '\x01'), {}},
      {"unknown kind", first_record + "\x63", {li, "malformed"}},
      {"kind zero", first_record + std::string(1, '\0'), {li, "malformed"}},
      {"an address after a record",
       first_record + "\x18" + std::string(8, '\x01'),
       {li, "malformed"}},
      {"an address cut short", std::string("\x01\x05\x01", 3), {"malformed"}},
  };
  // Every cut inside the frames record: its fields are read whole or not at all.
  for (std::size_t cut = first_record.size() + 1; cut < whole.size(); ++cut)
    cases.push_back({"cut", whole.substr(0, cut), {li, "malformed"}});
  // And inside a limits record.
  {
    Batch b(1 << 20);
    b.logged_in(5);
    b.limits(7, 100);
    const std::string m = b.messages()[0];
    for (std::size_t cut = 1 + 9 + 1; cut < m.size(); ++cut)
      cases.push_back({"limits cut", m.substr(0, cut), {li, "malformed"}});
  }
  // A byte length past the end of the message.
  {
    std::string m = whole;
    m[first_record.size() + 1] = '\xff';
    cases.push_back({"length past the end", m, {li, "malformed"}});
  }
  // More ids than bytes, and none at all.
  {
    Batch b(1 << 20);
    b.frames("ab", std::vector<relay::ConnId>{1});
    std::string m = b.messages()[0];
    const std::size_t count_at = 1 + 1 + 4 + 2;
    m[count_at] = '\x02';
    cases.push_back({"count past the ids", m, {"malformed"}});
    m[count_at] = '\xff';
    m[count_at + 3] = '\x7f';
    cases.push_back({"huge count", m, {"malformed"}});
    m[count_at] = 0;
    m[count_at + 3] = 0;
    cases.push_back({"no ids", m, {"malformed"}});
  }
  for (const Case& c : cases) {
    Reader rd(c.message);
    std::vector<std::string> got;
    Record r;
    Reader::Result res;
    while ((res = rd.next(r)) == Reader::Result::record) got.push_back(show(r));
    if (res == Reader::Result::malformed) {
      got.push_back("malformed");
      // Refused for good: nothing more comes out of it.
      EXPECT_EQ(rd.next(r), Reader::Result::malformed) << c.what;
    }
    EXPECT_EQ(got, c.records) << c.what;
  }
}

std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}
std::string message(const std::string& records) {
  return std::string(1, '\x01') + records;
}
std::string piece(uint32_t size, uint32_t at, const std::string& bytes) {
  return "\x20" + le(size, 4) + le(at, 4) + le(bytes.size(), 4) + bytes;
}

TEST(RelayCodecTest, PiecesOutOfTheirPlaceAreRefused) {
  const std::string li = "\x12" + le(5, 8);  // logged_in 5, 9 bytes
  const std::string a = li.substr(0, 4), b = li.substr(4);
  const std::string close6 = "\x14" + le(6, 8);
  const std::string shown_li = "18 id=5 ip=0 epoch=0 bytes= ids=";
  const std::string shown_close = "20 id=6 ip=0 epoch=0 bytes= ids=";
  const std::string to7 = "\x18" + le(7, 8), to8 = "\x18" + le(8, 8);
  const std::string shown_to7 = "24 id=0 ip=0 epoch=7 bytes= ids=";
  const std::string bad = "malformed";
  struct Case {
    const char* what;
    std::vector<std::string> messages;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {"in two messages", {message(piece(9, 0, a)), message(piece(9, 4, b))}, {shown_li}},
      {"in one, then a record",
       {message(piece(9, 0, a) + piece(9, 4, b) + close6)},
       {shown_li, shown_close}},
      {"unfinished at the end of a message: more to come", {message(piece(9, 0, a))}, {}},
      {"the first not at the start", {message(piece(9, 4, b))}, {bad}},
      {"a gap", {message(piece(9, 0, a)), message(piece(9, 5, b.substr(1)))}, {bad}},
      {"another record begun before the end",
       {message(piece(9, 0, a)), message(piece(9, 0, a))},
       {bad}},
      {"a record before the end", {message(piece(9, 0, a)), message(close6)}, {bad}},
      {"a record before the end, same message", {message(piece(9, 0, a) + close6)}, {bad}},
      {"another size", {message(piece(9, 0, a)), message(piece(10, 4, b))}, {bad}},
      {"past its size", {message(piece(9, 0, li + "x"))}, {bad}},
      {"size zero", {message(piece(0, 0, ""))}, {bad}},
      {"no bytes", {message(piece(9, 0, ""))}, {bad}},
      {"an absurd size",
       {message(piece(static_cast<uint32_t>(relay::max_record + 1), 0, a))},
       {bad}},
      {"the largest size", {message(piece(UINT32_MAX, 0, a))}, {bad}},
      {"fields cut short", {message("\x20" + le(9, 4) + le(0, 4))}, {bad}},
      {"bytes past the message", {message("\x20" + le(9, 4) + le(0, 4) + le(9, 4) + a)}, {bad}},
      {"a piece joined", {message(piece(22, 0, piece(9, 0, li)))}, {bad}},
      {"two records joined", {message(piece(18, 0, li + close6))}, {bad}},
      {"a record cut short joined", {message(piece(8, 0, li.substr(0, 8)))}, {bad}},
      {"an unknown kind joined", {message(piece(9, 0, "\x63" + le(5, 8)))}, {bad}},
      {"an address joined", {message(piece(9, 0, to7))}, {bad}},
      {"each message's address between the pieces",
       {message(to7 + piece(9, 0, a)), message(to7 + piece(9, 4, b))},
       {shown_to7, shown_to7, shown_li}},
      {"the pieces of one record under two addresses",
       {message(to7 + piece(9, 0, a)), message(to8 + piece(9, 4, b))},
       {shown_to7, "24 id=0 ip=0 epoch=8 bytes= ids=", bad}},
      {"under an address, then under none",
       {message(to7 + piece(9, 0, a)), message(piece(9, 4, b))},
       {shown_to7, bad}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_all(c.messages), c.records) << c.what;

  // Read alone, a message has nothing to join into.
  EXPECT_TRUE(has_piece(message(piece(9, 0, li))));

  // A bound of its own: a record of exactly that size is joined, one byte
  // more is refused at its first piece.
  Batch big(Batch::min_limit);
  big.frame(1, std::string(500, 'z'));
  const std::size_t size = Batch::frame_record_size(500);
  EXPECT_EQ(read_all(big.messages(), size).size(), 1u);
  EXPECT_EQ(read_all(big.messages(), size - 1).front(), bad);

  // A reset drops what was half joined: what follows is read afresh.
  relay::Joiner joiner;
  Record r;
  const std::string begun = message(piece(9, 0, a)), next = message(close6),
                    late = message(piece(9, 4, b));
  Reader first(begun, joiner);
  EXPECT_EQ(first.next(r), Reader::Result::end);
  EXPECT_TRUE(joiner.joining());
  joiner.reset();
  EXPECT_FALSE(joiner.joining());
  Reader after(next, joiner);
  ASSERT_EQ(after.next(r), Reader::Result::record);
  EXPECT_EQ(show(r), shown_close);
  Reader rest(late, joiner);
  EXPECT_EQ(rest.next(r), Reader::Result::malformed);
  EXPECT_EQ(rest.next(r), Reader::Result::malformed);
}

TEST(RelayCodecTest, SubjectsAndNames) {
  EXPECT_EQ(relay::up_subject("zan.net1", "fe-1"), "zan.net1.up.fe-1");
  EXPECT_EQ(relay::down_subject("zan.net1", "fe-1"), "zan.net1.down.fe-1");
  EXPECT_EQ(relay::all_up_subject("zan"), "zan.up.*");
  EXPECT_EQ(relay::front_of_up_subject("zan", "zan.up.fe_2"), "fe_2");
  for (const char* s : {"zan.down.fe", "zan.up.", "zan.up.a.b", "zanx.up.fe", "other.up.fe"})
    EXPECT_EQ(relay::front_of_up_subject("zan", s), "") << s;

  struct Name {
    std::string text;
    bool front, prefix;
  };
  const std::vector<Name> names = {
      {"fe-1", true, true},
      {"A_b9", true, true},
      {"", false, false},
      {"a.b", false, true},
      {"a..b", false, false},
      {".a", false, false},
      {"a.", false, false},
      {"a*", false, false},
      {"a>", false, false},
      {"a b", false, false},
      {std::string(64, 'x'), true, true},
      {std::string(65, 'x'), false, false},
  };
  for (const Name& n : names) {
    EXPECT_EQ(relay::valid_front_name(n.text), n.front) << n.text;
    EXPECT_EQ(relay::valid_prefix(n.text), n.prefix) << n.text;
  }
}

}  // namespace
