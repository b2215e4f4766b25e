// The messages between nodes: every record comes back as it was written, in
// order, across the messages a payload limit splits them into; and a damaged
// or foreign message is refused at the first bad record, never read past.
#include <gtest/gtest.h>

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
  return s;
}

// Every record of `messages`, in order; "malformed" where reading stopped.
std::vector<std::string> read_all(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const std::string& m : messages) {
    Reader rd(m);
    Record r;
    Reader::Result res;
    while ((res = rd.next(r)) == Reader::Result::record) out.push_back(show(r));
    if (res == Reader::Result::malformed) out.push_back("malformed");
  }
  return out;
}

// One of every kind, with values at the edges of their fields.
void fill(Batch& b) {
  const std::string big(3000, 'x');
  b.opened(1, 0x7f000001);
  b.frame(1, std::string("\0\x01\xff body", 8));
  b.frame(UINT64_MAX, "");
  b.closed(1);
  b.front_heartbeat(42);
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
}

std::vector<std::string> expected() {
  const std::string big(3000, 'x');
  const std::string max = std::to_string(UINT64_MAX);
  return {
      "1 id=1 ip=2130706433 epoch=0 bytes= ids=",
      "2 id=1 ip=0 epoch=0 bytes=" + std::string("\0\x01\xff body", 8) + " ids=",
      "2 id=" + max + " ip=0 epoch=0 bytes= ids=",
      "3 id=1 ip=0 epoch=0 bytes= ids=",
      "4 id=0 ip=0 epoch=42 bytes= ids=",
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
  };
}

TEST(RelayCodecTest, EveryKindRoundTripsInOrderWhateverThePayloadLimit) {
  for (std::size_t limit : {std::size_t{1} << 20, std::size_t{100}, std::size_t{1}}) {
    Batch b(limit);
    fill(b);
    EXPECT_EQ(read_all(b.messages()), expected()) << "limit " << limit;
    for (const std::string& m : b.messages()) {
      // Over the limit only when one record alone is larger.
      Reader rd(m);
      Record r;
      int records = 0;
      while (rd.next(r) == Reader::Result::record) ++records;
      if (m.size() > limit) {
        EXPECT_EQ(records, 1) << "limit " << limit;
      }
    }
    if (limit == 1) {
      EXPECT_EQ(b.messages().size(), expected().size());
    }
    if (limit == std::size_t{1} << 20) {
      EXPECT_EQ(b.messages().size(), 1u);
    }
  }
}

TEST(RelayCodecTest, AFrameRecordThatFitsTheLimitIsNeverSplitOff) {
  const std::size_t limit = 1000;
  Batch b(limit);
  b.frame(1, std::string(Batch::max_frame_body(limit), 'a'));
  ASSERT_EQ(b.messages().size(), 1u);
  EXPECT_EQ(b.messages()[0].size(), limit);
  b.clear();
  EXPECT_TRUE(b.empty());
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
  };
  // Every cut inside the frames record: its fields are read whole or not at all.
  for (std::size_t cut = first_record.size() + 1; cut < whole.size(); ++cut)
    cases.push_back({"cut", whole.substr(0, cut), {li, "malformed"}});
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
