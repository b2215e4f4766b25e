// The wire codec: exact bytes of the documented examples, a round trip of every
// message class, the error lines of truncated and damaged bodies, and the
// sharing rules of toBytes()/frame().
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "message_codes.h"
#include "messages.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// "0B 00 61" <-> bytes, so failures show readable hex.
std::string hex(std::string_view b) {
  // Walking the bytes as unsigned char matters: a plain char may be signed, and 0xFE would then
  // shift to a negative index into the digits. As written, 0xFE gives index 15 and then 14, so
  // "FE".
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    // The separator goes before each byte but the first, so the text has no trailing space and an
    // empty input gives an empty string.
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The four bytes of one wire int, low byte first: i32(-2) is FE FF FF FF and i32(2234) is BA 08 00
// 00. Expected bodies are put together from this and str().
std::string i32(int32_t v) {
  std::string b;
  send_int(b, v);
  return b;
}

// A wire string: an int byte count, then the bytes with no terminator. "abc" becomes 03 00 00 00
// 61 62 63. Because the length is counted, a NUL inside the text survives.
std::string str(std::string_view s) {
  std::string b;
  send_string(b, s);
  return b;
}

// The code and length are 0 in these three lines because a message built from an InStream keeps
// code 0 and nobody sets its length. A string whose count cannot be read also ends in this int
// line, since the count is read as an int first.
const std::string kIntLine =
    "message code 0, length 0 trying to read an int : not enough data in stream\n";
const std::string kByteLine =
    "message code 0, length 0 trying to read a byte : not enough data in stream\n";
// Printed when the count itself was read but does not fit the bytes that follow, for example count
// 10 with five bytes left, or a negative count.
const std::string kStringLine =
    "message code 0, length 0 trying to read a string : not enough data in stream\n";

// --- Exact bytes -----------------------------------------------------------

struct ByteCase {
  const char* name;
  // Returns an owning string on purpose: toBytes() is a view into the message's own buffer, and
  // the messages in the table are temporaries that are gone once the lambda returns.
  std::function<std::string()> bytes;
  const char* hex;
};

TEST(Codec, BytesOfDocumentedExamples) {
  // The rows made with frame() start with a length that counts what follows it, code included:
  // join room "abc" is 4 + 4 + 3 = 11, hence 0B. The rows made with toBytes() start directly at
  // the code.
  const ByteCase cases[] = {
      {"ping frame", [] { return *SServerPing().frame(); }, "04 00 00 00 20 00 00 00"},
      {"relogged frame", [] { return *SRelogged().frame(); }, "04 00 00 00 29 00 00 00"},
      {"join room abc frame", [] { return *UJoinRoom("abc").frame(); },
       "0B 00 00 00 0E 00 00 00 03 00 00 00 61 62 63"},
      {"empty string", [] { return str(""); }, "00 00 00 00"},
      {"negative int", [] { return i32(-2); }, "FE FF FF FF"},
      {"negative byte",
       [] {
         // The helpers append to a buffer, so a single byte needs a local string. A value of -1
         // goes out as its two's complement byte FF.
         std::string b;
         send_byte(b, -1);
         return b;
       },
       "FF"},
      {"int extremes",
       [] { return std::string(USharedFoldersFiles(INT32_MIN, INT32_MAX).toBytes()); },
       "23 00 00 00 00 00 00 80 FF FF FF 7F"},
      {"shared folders then files",
       [] { return std::string(USharedFoldersFiles(3, 120).toBytes()); },
       "23 00 00 00 03 00 00 00 78 00 00 00"},
      {"string bytes as they are",
       [] { return std::string(UMessageUser(std::string("a\0b", 3), "\xff").toBytes()); },
       "16 00 00 00 03 00 00 00 61 00 62 01 00 00 00 FF"},
      {"refused login: nothing after the reason",
       [] { return std::string(SLogin(0, "Banned", 0x01020304, "pw").toBytes()); },
       "01 00 00 00 00 06 00 00 00 42 61 6E 6E 65 64"},
      {"accepted login, empty password: nothing after the address",
       [] { return std::string(SLogin(1, "hi", 0x01020304, "").toBytes()); },
       "01 00 00 00 01 02 00 00 00 68 69 04 03 02 01"},
      {"peer address of a user not logged in",
       [] { return std::string(SGetPeerAddress("u", 0, 0).toBytes()); },
       "03 00 00 00 01 00 00 00 75 00 00 00 00 00 00 00 00"},
      {"address 1.2.3.4 goes last number first",
       [] { return std::string(SGetPeerAddress("u", 0x01020304, 2234).toBytes()); },
       "03 00 00 00 01 00 00 00 75 04 03 02 01 BA 08 00 00"},
      {"user exists answers under code 5",
       [] { return std::string(SUserExists("u", 1).toBytes()); }, "05 00 00 00 01 00 00 00 75 01"},
      {"room list without rooms", [] { return std::string(SRoomList(IntMap{}).toBytes()); },
       "40 00 00 00 00 00 00 00 00 00 00 00"},
      {"join room, joiner alone: count 1 four times",
       [] {
         // The four counts belong to the names, the statuses, the statistics and the full-slot
         // values. The five statistics maps share one count, so the values 3 to 7 follow each
         // other with no count between them.
         return std::string(SJoinRoom("r", {"a"}, {{"a", 2}}, {{"a", 3}}, {{"a", 4}}, {{"a", 5}},
                                      {{"a", 6}}, {{"a", 7}}, {{"a", 8}})
                                .toBytes());
       },
       "0E 00 00 00 01 00 00 00 72 01 00 00 00 01 00 00 00 61 01 00 00 00 02 00 00 00 "
       "01 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00 07 00 00 00 "
       "01 00 00 00 08 00 00 00"},
      {"room ticker without tickers", [] { return std::string(SRoomTicker("r", {}).toBytes()); },
       "71 00 00 00 01 00 00 00 72 00 00 00 00"},
      {"user left room: room first", [] { return std::string(SUserLeftRoom("u", "r").toBytes()); },
       "11 00 00 00 01 00 00 00 72 01 00 00 00 75"},
      {"recommendations, empty map",
       [] { return std::string(SGetRecommendations(IntMap{}).toBytes()); },
       "36 00 00 00 00 00 00 00"},
      {"item similar users, no users",
       [] { return std::string(SItemSimilarUsers("x", {}).toBytes()); },
       "70 00 00 00 01 00 00 00 78 00 00 00 00"},
      {"item recommendations, item before the empty map",
       [] { return std::string(SGetItemRecommendations("x", {}).toBytes()); },
       "6F 00 00 00 01 00 00 00 78 00 00 00 00"},
      {"user privileges: seconds before the name",
       [] { return std::string(SUserPrivileges("u", 3600).toBytes()); },
       "7A 00 00 00 10 0E 00 00 01 00 00 00 75"},
  };
  // The comparison is done on hex text, so a mismatch prints readable bytes, and the case name
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(hex(c.bytes()), c.hex) << c.name;
}

TEST(Codec, LoginDigestIsLowercaseHexMd5) {
  // The digest helper is pinned first with two well-known MD5 results, so that a failure in the
  // message below can be told apart from a failure in the hash.
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");

  // An accepted login with a password adds a further string after the address: the 32 hex digits
  // of the password's MD5, not the password.
  SLogin sent(1, "motd", 0x7f000001, "abc");
  // toBytes() only views the message's buffer, so the body is copied before it is sliced and
  // decoded.
  const std::string body(sent.toBytes());
  EXPECT_EQ(body, i32(codes::Login) + '\x01' + str("motd") + i32(0x7f000001) +
                      str("900150983cd24fb0d6963f7d28e17f72"));

  // The decoder stops after the address and leaves the digest unread, silently.
  CaptureStderr();
  // Decoders start at the first field, so the four code bytes are cut off before the body is
  // handed over. This holds for the other decoding tests too.
  SLogin got(InStream{std::string_view(body).substr(4)});
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(got.success, 1);
  EXPECT_EQ(got.message, "motd");
  EXPECT_EQ(got.ip, 0x7f000001);
  // Since the digest is not decoded, encoding the decoded fields again could not give the same
  // bytes. That is why SLogin is tested here and not through round_trip().
  EXPECT_EQ(got.password_digest, "");

  // The encoding temporary lives until the end of this whole initialisation, so its view stays
  // valid while the constructor reads it. A string_view kept from it for a later statement would
  // dangle.
  SLogin refused(InStream{std::string_view(SLogin(0, "Bad password", 0, "").toBytes()).substr(4)});
  EXPECT_EQ(refused.success, 0);
  EXPECT_EQ(refused.message, "Bad password");
  // The refused body ends after the reason, so this 0 is the field's default and does not come
  // from the wire.
  EXPECT_EQ(refused.ip, 0);
}

// --- Round trip of every class ---------------------------------------------

// Encodes M from args, checks its code and its fields' bytes in wire order
// (`wire`, written out from the layout with the helpers, so a field order that
// encoder and decoder share wrongly still shows), decodes the body without an
// error line, compares the fields (as `tie` lists them, in constructor order)
// and encodes the decoded fields again to the same bytes.
template <class M, class Tie, class... A>
void round_trip(int32_t code, Tie tie, const std::string& wire, const A&... args) {
  // Adds the class name to failures raised in this helper, which would otherwise point at the same
  // lines whichever class was being checked. The name's spelling depends on the compiler.
  SCOPED_TRACE(typeid(M).name());
  M sent(args...);
  const std::string body(sent.toBytes());
  // Must be fatal, because substr(4) on a shorter string throws std::out_of_range. ASSERT returns
  // from this helper only, so the calling test goes on with its next class.
  ASSERT_GE(body.size(), 4u);
  EXPECT_EQ(sent.code, code);
  EXPECT_EQ(body.substr(0, 4), i32(code));
  // Checked against bytes written by hand. Comparing the encoder with its own decoder alone would
  // pass if both swapped the same two fields.
  EXPECT_EQ(hex(body.substr(4)), hex(wire));
  CaptureStderr();
  M got(InStream{std::string_view(body).substr(4)});
  EXPECT_EQ(GetCapturedStderr(), "");
  // The ties hold references into the two messages, and comparing them compares the fields one by
  // one.
  EXPECT_EQ(tie(got), tie(sent));
  // std::apply spreads the tied fields into M's constructor, so a tie must follow the
  // constructor's order even where the wire order differs. A field left out of the tie would
  // either fail to compile here or go unchecked.
  const std::string again =
      std::apply([](const auto&... f) { return std::string(M(f...).toBytes()); }, tie(got));
  EXPECT_EQ(hex(again), hex(body));
}

// The ints one after the other.
std::string ints(std::initializer_list<int32_t> vs) {
  // Plain ints with no count in front: ints({3, 120}) is eight bytes. Where a section has a count,
  // the caller passes it as the first value.
  std::string out;
  for (int32_t v : vs) out += i32(v);
  return out;
}

TEST(Codec, RoundTripOfEveryClass) {
  // The length is given because a construction from the bare literal would stop at the NUL and
  // leave only "n". The four bytes are n, NUL, C3 and A9.
  const std::string odd("n\0\xc3\xa9", 4);  // NUL and UTF-8 travel unchanged
  // Single-entry maps, so that re-encoding cannot differ by iteration order.
  const IntMap one{{"item", -7}};
  // A map of this kind is sent as a count and then name and value in turn: 1, "item", -7. The room
  // list differs: there the names and the numbers are two separate counted lists.
  const std::string one_wire = i32(1) + str("item") + i32(-7);
  const StringMap tick{{"u", "hello"}};

  round_trip<ULogin>(
      codes::Login, [](const auto& m) { return std::tie(m.user, m.password, m.version); },
      str(odd) + str("pw") + i32(157), odd, "pw", 157);
  round_trip<USetWaitPort>(
      codes::SetWaitPort, [](const auto& m) { return std::tie(m.port); }, i32(2234), 2234);
  round_trip<UGetPeerAddress>(
      codes::GetPeerAddress, [](const auto& m) { return std::tie(m.user); }, str(odd), odd);
  round_trip<UUserExists>(
      codes::UserExists, [](const auto& m) { return std::tie(m.user); }, str("a"), "a");
  round_trip<UAddUser>(
      codes::AddUser, [](const auto& m) { return std::tie(m.user); }, str("b"), "b");
  round_trip<UGetUserStatus>(
      codes::GetUserStatus, [](const auto& m) { return std::tie(m.user); }, str("c"), "c");
  // The request puts the token first, while the answer under the same code, SConnectToPeer, puts
  // it last.
  round_trip<UConnectToPeer>(
      codes::ConnectToPeer, [](const auto& m) { return std::tie(m.token, m.user, m.type); },
      i32(-9) + str("bob") + str("P"), -9, "bob", "P");
  round_trip<UMessageUser>(
      codes::MessageUser, [](const auto& m) { return std::tie(m.user, m.message); },
      str("bob") + str(odd), "bob", odd);
  round_trip<UMessageAcked>(
      codes::MessageAcked, [](const auto& m) { return std::tie(m.id); }, i32(77), 77);
  round_trip<UFileSearch>(
      codes::FileSearch, [](const auto& m) { return std::tie(m.token, m.text); },
      i32(12) + str("ogg"), 12, "ogg");
  // The constant is turned into the int32_t the message carries; Away is 1 on the wire.
  round_trip<USetStatus>(
      codes::SetStatus, [](const auto& m) { return std::tie(m.status); }, i32(1), int32_t{Away});
  round_trip<USendSpeed>(
      codes::SendSpeed, [](const auto& m) { return std::tie(m.user, m.speed); },
      str("bob") + i32(4096), "bob", 4096);
  round_trip<USharedFoldersFiles>(
      codes::SharedFoldersFiles, [](const auto& m) { return std::tie(m.folders, m.files); },
      ints({3, 120}), 3, 120);
  round_trip<UGetUserStats>(
      codes::GetUserStats, [](const auto& m) { return std::tie(m.user); }, str("d"), "d");
  round_trip<UAdminMessage>(
      codes::AdminMessage, [](const auto& m) { return std::tie(m.message); }, str("hear ye"),
      "hear ye");
  round_trip<UCantConnectToPeer>(
      codes::CantConnectToPeer, [](const auto& m) { return std::tie(m.token, m.user); },
      i32(5) + str("e"), 5, "e");

  round_trip<SGetPeerAddress>(
      codes::GetPeerAddress, [](const auto& m) { return std::tie(m.user, m.ip, m.port); },
      str("f") + ints({0x0a000001, 2234}), "f", 0x0a000001, 2234);
  round_trip<SUserExists>(
      codes::UserExists, [](const auto& m) { return std::tie(m.user, m.exists); },
      str("g") + "\x01", "g", int8_t{1});
  // The flag is one signed byte: -1 goes out as FF and has to come back as -1, not 255, for the
  // tie comparison to hold.
  round_trip<SAddUser>(
      codes::AddUser, [](const auto& m) { return std::tie(m.user, m.exists); }, str("h") + "\xff",
      "h", int8_t{-1});
  round_trip<SGetUserStatus>(
      codes::GetUserStatus, [](const auto& m) { return std::tie(m.user, m.status); },
      str("i") + i32(2), "i", int32_t{Online});
  round_trip<SConnectToPeer>(
      codes::ConnectToPeer,
      [](const auto& m) { return std::tie(m.user, m.type, m.ip, m.port, m.token); },
      str("j") + str("F") + ints({1, 2, 3}), "j", "F", 1, 2, 3);
  // INT32_MIN has only its top bit set, so it shows whether the sign survives both directions. The
  // text with a NUL does the same for string lengths.
  round_trip<SMessageUser>(
      codes::MessageUser,
      [](const auto& m) { return std::tie(m.id, m.timestamp, m.user, m.message); },
      ints({4, INT32_MIN}) + str("k") + str(odd), 4, INT32_MIN, "k", odd);
  round_trip<SFileSearch>(
      codes::FileSearch, [](const auto& m) { return std::tie(m.user, m.token, m.text); },
      str("l") + i32(6) + str("flac"), "l", 6, "flac");
  // The five ints have different values, so that two fields exchanged in the encoder or decoder
  // cannot go unnoticed.
  round_trip<SGetUserStats>(
      codes::GetUserStats,
      [](const auto& m) {
        return std::tie(m.user, m.speed, m.download_number, m.something, m.shared_files,
                        m.shared_folders);
      },
      str("m") + ints({1, 2, 3, 4, 5}), "m", 1, 2, 3, 4, 5);
  round_trip<SAdminMessage>(
      codes::AdminMessage, [](const auto& m) { return std::tie(m.message); }, str("bye"), "bye");
  round_trip<SCantConnectToPeer>(
      codes::CantConnectToPeer, [](const auto& m) { return std::tie(m.token); }, i32(-1), -1);
  round_trip<SServerInfo>(
      codes::ServerInfo, [](const auto& m) { return std::tie(m.info); },
      i32(1) + str("k") + str("v"), StringMap{{"k", "v"}});

  round_trip<USayChatroom>(
      codes::SayChatroom, [](const auto& m) { return std::tie(m.room, m.message); },
      str("r") + str(odd), "r", odd);
  round_trip<UJoinRoom>(
      codes::JoinRoom, [](const auto& m) { return std::tie(m.room); }, str("r"), "r");
  round_trip<ULeaveRoom>(
      codes::LeaveRoom, [](const auto& m) { return std::tie(m.room); }, str("r"), "r");
  // An empty ticker still takes up four bytes, its zero count, and is read back without an error
  // line.
  round_trip<USetRoomTicker>(
      codes::SetRoomTicker, [](const auto& m) { return std::tie(m.room, m.ticker); },
      str("r") + str(""), "r", "");
  round_trip<SSayChatroom>(
      codes::SayChatroom, [](const auto& m) { return std::tie(m.room, m.user, m.message); },
      str("r") + str("u") + str("hi"), "r", "u", "hi");
  // Several members: the bytes follow the list order, so they re-encode exactly.
  const std::vector<std::string> members{"a", "b", "c"};
  const std::string members_wire = i32(3) + str("a") + str("b") + str("c");
  // Gives each column its own values, and each member a different one within the column: col(20)
  // is a = 20, b = 21, c = -20. A value put in the wrong row or column therefore shows.
  const auto col = [](int32_t base) { return IntMap{{"a", base}, {"b", base + 1}, {"c", -base}}; };
  // The statistics go member by member, not column by column: 20 30 40 50 60 for a, then 21 31 41
  // 51 61 for b, then the negatives for c. Statuses and full slots are single columns, each with
  // its own count of 3.
  round_trip<SJoinRoom>(
      codes::JoinRoom,
      [](const auto& m) {
        return std::tie(m.room, m.users, m.statuses, m.speeds, m.download_numbers, m.somethings,
                        m.shared_files, m.shared_folders, m.slots_full);
      },
      str("r") + members_wire + ints({3, 10, 11, -10}) +
          ints({3, 20, 30, 40, 50, 60, 21, 31, 41, 51, 61, -20, -30, -40, -50, -60}) +
          ints({3, 70, 71, -70}),
      "r", members, col(10), col(20), col(30), col(40), col(50), col(60), col(70));
  round_trip<SLeaveRoom>(
      codes::LeaveRoom, [](const auto& m) { return std::tie(m.room); }, str("r"), "r");
  // One member's data is sent without any counts, unlike the member table of SJoinRoom: two
  // strings and then seven ints.
  round_trip<SUserJoinedRoom>(
      codes::UserJoinedRoom,
      [](const auto& m) {
        return std::tie(m.room, m.user, m.status, m.speed, m.download_number, m.something,
                        m.shared_files, m.shared_folders, m.slots_full);
      },
      str("r") + str("u") + ints({1, 2, 3, 4, 5, 6, 7}), "r", "u", 1, 2, 3, 4, 5, 6, 7);
  // The constructor takes user then room, but the wire has room then user. The tie follows the
  // constructor and the expected bytes follow the wire.
  round_trip<SUserLeftRoom>(
      codes::UserLeftRoom, [](const auto& m) { return std::tie(m.user, m.room); },
      str("r") + str("u"), "u", "r");
  round_trip<SRoomAdded>(
      codes::RoomAdded, [](const auto& m) { return std::tie(m.room); }, str("r"), "r");
  round_trip<SRoomRemoved>(
      codes::RoomRemoved, [](const auto& m) { return std::tie(m.room); }, str("r"), "r");
  // Two counted lists one after the other: one name "r", then one number 3. The second 1 is the
  // count of the numbers, not a value of the room.
  round_trip<SRoomList>(
      codes::RoomList, [](const auto& m) { return std::tie(m.rooms); },
      i32(1) + str("r") + ints({1, 3}), IntMap{{"r", 3}});
  round_trip<SRoomTicker>(
      codes::RoomTicker, [](const auto& m) { return std::tie(m.room, m.tickers); },
      str("r") + i32(1) + str("u") + str("hello"), "r", tick);
  round_trip<SRoomTickerAdd>(
      codes::RoomTickerAdd, [](const auto& m) { return std::tie(m.room, m.user, m.ticker); },
      str("r") + str("u") + str("t"), "r", "u", "t");
  round_trip<SRoomTickerRemove>(
      codes::RoomTickerRemove, [](const auto& m) { return std::tie(m.room, m.user); },
      str("r") + str("u"), "r", "u");

  round_trip<UAddThingILike>(
      codes::AddThingILike, [](const auto& m) { return std::tie(m.item); }, str("jazz"), "jazz");
  round_trip<URemoveThingILike>(
      codes::RemoveThingILike, [](const auto& m) { return std::tie(m.item); }, str("jazz"), "jazz");
  round_trip<UAddThingIHate>(
      codes::AddThingIHate, [](const auto& m) { return std::tie(m.item); }, str("noise"), "noise");
  round_trip<URemoveThingIHate>(
      codes::RemoveThingIHate, [](const auto& m) { return std::tie(m.item); }, str("noise"),
      "noise");
  round_trip<UGetItemRecommendations>(
      codes::ItemRecommendations, [](const auto& m) { return std::tie(m.item); }, str("x"), "x");
  round_trip<UItemSimilarUsers>(
      codes::ItemSimilarUsers, [](const auto& m) { return std::tie(m.item); }, str("x"), "x");
  round_trip<UAddToPrivileged>(
      codes::AddToPrivileged, [](const auto& m) { return std::tie(m.user, m.amount); },
      str("u") + i32(86400), "u", 86400);
  round_trip<UUserPrivileges>(
      codes::UserPrivileges, [](const auto& m) { return std::tie(m.user); }, str("u"), "u");
  round_trip<UGivePrivileges>(
      codes::GivePrivileges, [](const auto& m) { return std::tie(m.user, m.days); },
      str("u") + i32(2), "u", 2);
  round_trip<SGetRecommendations>(
      codes::GetRecommendations, [](const auto& m) { return std::tie(m.recommendations); },
      one_wire, one);
  round_trip<SGetGlobalRecommendations>(
      codes::GlobalRecommendations, [](const auto& m) { return std::tie(m.recommendations); },
      one_wire, one);
  round_trip<SSimilarUsers>(
      codes::SimilarUsers, [](const auto& m) { return std::tie(m.users); }, one_wire, one);
  round_trip<SGetItemRecommendations>(
      codes::ItemRecommendations, [](const auto& m) { return std::tie(m.item, m.recommendations); },
      str("x") + one_wire, "x", one);
  // The same code carries only the item in the request, UItemSimilarUsers; the answer repeats the
  // item and then adds a counted list of names.
  round_trip<SItemSimilarUsers>(
      codes::ItemSimilarUsers, [](const auto& m) { return std::tie(m.item, m.users); },
      str("x") + members_wire, "x", members);
  round_trip<SCheckPrivileges>(
      codes::CheckPrivileges, [](const auto& m) { return std::tie(m.time_left); }, i32(3600), 3600);
  // Another case of two orders: the seconds come before the name on the wire, but the name comes
  // first in the constructor.
  round_trip<SUserPrivileges>(
      codes::UserPrivileges, [](const auto& m) { return std::tie(m.user, m.privileges); },
      i32(3600) + str("u"), "u", 3600);
}

TEST(Codec, MapsStartWithTheCountAndDecodeInAnyOrder) {
  const IntMap items{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  SGetGlobalRecommendations sent(items);
  // Bytes 4 to 7 follow the code and hold the number of entries. Only the count is compared, as
  // the order of the entries after it depends on the map's iteration.
  EXPECT_EQ(sent.toBytes().substr(4, 4), i32(4));

  // The same entries written in two different orders decode to the same map.
  const std::string forward = i32(2) + str("a") + i32(1) + str("b") + i32(2);
  const std::string backward = i32(2) + str("b") + i32(2) + str("a") + i32(1);
  SGetGlobalRecommendations f(InStream{forward});
  SGetGlobalRecommendations b(InStream{backward});
  EXPECT_EQ(f.recommendations, (IntMap{{"a", 1}, {"b", 2}}));
  // Entries are matched by name and not by position, so a peer may send them in whatever order it
  // likes.
  EXPECT_EQ(b.recommendations, f.recommendations);

  const std::string body(sent.toBytes());
  SGetGlobalRecommendations got(InStream{std::string_view(body).substr(4)});
  EXPECT_EQ(got.recommendations, items);

  // Parallel columns: each count stays with its name whatever order the map yields.
  const IntMap rooms{{"a", 2}, {"b", 1}, {"c", 9}};
  const std::string list(SRoomList(rooms).toBytes());
  EXPECT_EQ(SRoomList(InStream{std::string_view(list).substr(4)}).rooms, rooms);

  // The empty ticker of "v" has to come back as an entry with an empty text, not as a missing
  // entry.
  const StringMap tickers{{"u", "one"}, {"v", ""}, {"w", "three"}};
  const std::string t(SRoomTicker("r", tickers).toBytes());
  EXPECT_EQ(SRoomTicker(InStream{std::string_view(t).substr(4)}).tickers, tickers);
}

// --- Truncated and damaged bodies ------------------------------------------

struct DecodeCase {
  const char* name;
  // Starts at the first field, with no code. The string belongs to the case, so the bytes outlive
  // the decode call.
  std::string body;
  std::function<std::string(InStream)> decode;  // the decoded fields, joined by '|'
  std::string fields;
  // The whole of what the decode prints, in order. An empty text demands that nothing is printed.
  std::string err;
};

std::string join(std::initializer_list<std::string> parts) {
  std::string out;
  // A flag is used rather than a test for empty output, because leading fields may be empty: {"",
  // "", "0"} must give "||0", and a test of out.empty() would drop both separators.
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += '|';
    out += p;
    first = false;
  }
  return out;
}

TEST(Codec, TruncatedBodiesReadDefaultsWithOneLinePerField) {
  const auto join_room = [](InStream in) { return UJoinRoom(in).room; };
  const auto say = [](InStream in) {
    USayChatroom m(in);
    return join({m.room, m.message});
  };
  // A failed read also spoils what follows: with count 10 and "hello", five bytes are left, enough
  // for an int, yet the next field prints the int line. A partial int is not pieced together
  // either: 01 02 reads as 0, not 513.
  const DecodeCase cases[] = {
      {"one string expected, only the code", "", join_room, "", kIntLine},
      {"login with only the code", "",
       [](InStream in) {
         ULogin m(in);
         return join({m.user, m.password, std::to_string(m.version)});
       },
       "||0", kIntLine + kIntLine + kIntLine},
      {"body ends after the room name", str("r"), say, "r|", kIntLine},
      {"body ends inside the string's bytes; the next field fails too", i32(10) + "hello", say, "|",
       kStringLine + kIntLine},
      {"int cut short", "\x01\x02",
       [](InStream in) { return std::to_string(USetWaitPort(in).port); }, "0", kIntLine},
      {"byte missing", str("u"),
       [](InStream in) {
         SUserExists m(in);
         return join({m.user, std::to_string(m.exists)});
       },
       "u|0", kByteLine},
      {"string count -1", i32(-1) + "abc", join_room, "", kStringLine},
      {"string count beyond the body", i32(INT32_MAX) + "ab", join_room, "", kStringLine},
      {"empty string reads without a line", str("r") + str(""),
       [](InStream in) {
         USetRoomTicker m(in);
         return join({m.room, m.ticker});
       },
       "r|", ""},
      {"extra bytes after the last field change nothing", str("abc") + "\xff\xff", join_room, "abc",
       ""},
  };
  for (const auto& c : cases) {
    // Captured separately for each case, around the decode alone, so that lines of one case cannot
    // count for another. The text has to be fetched before the next capture starts.
    CaptureStderr();
    const std::string fields = c.decode(InStream{c.body});
    EXPECT_EQ(GetCapturedStderr(), c.err) << c.name;
    EXPECT_EQ(fields, c.fields) << c.name;
  }

  // An encoding message reports its code and the length it was given.
  SCheckPrivileges m(5);
  // This message was built from values, so it has its real code, 92, but no input to read from.
  // The length in the error line is simply this member, here set by hand.
  m.length = 7;
  CaptureStderr();
  EXPECT_EQ(m.readi(), 0);
  EXPECT_EQ(GetCapturedStderr(),
            "message code 92, length 7 trying to read an int : not enough data in stream\n");
}

TEST(Codec, DamagedCountsStayWithinTheBody) {
  const auto recs = [](InStream in) {
    SGetRecommendations m(in);
    std::string out = std::to_string(m.recommendations.size());
    // The empty key is looked up because a name that fails to read becomes "". Testing with
    // count() first matters, since operator[] would insert a missing key and report it as 0.
    for (const auto& k : {"a", ""})
      if (m.recommendations.count(k))
        out += "|" + std::string(k) + "=" + std::to_string(m.recommendations[k]);
    return out;
  };
  // Looks up fixed names instead of walking the map, so the text does not depend on iteration
  // order. A room that is absent is left out, which tells it apart from a room with count 0.
  const auto room_list = [](InStream in) {
    SRoomList m(in);
    std::string out = std::to_string(m.rooms.size());
    for (const auto& k : {"a", "b"})
      if (m.rooms.count(k)) out += "|" + std::string(k) + "=" + std::to_string(m.rooms[k]);
    return out;
  };
  const std::string pair_a = str("a") + i32(1);
  // In the huge map case the first entry uses up the nine bytes; the second then fails on its name
  // and on its value, giving two int lines and an entry "" = 0. In the string-map case the name
  // "u" is read and only its value is missing, giving one line.
  const DecodeCase cases[] = {
      {"negative map count reads as zero", i32(-5) + pair_a, recs, "0", ""},
      // 9 bytes follow the count: at most two entries, the second one failing.
      {"huge map count is cut to the body", i32(INT32_MAX) + pair_a, recs, "2|a=1|=0",
       kIntLine + kIntLine},
      {"huge list count with an empty rest", str("x") + i32(INT32_MAX),
       [](InStream in) {
         SItemSimilarUsers m(in);
         return join({m.item, std::to_string(m.users.size())});
       },
       "x|0", ""},
      {"huge string-map count", i32(0x40000000) + str("u"),
       [](InStream in) { return std::to_string(SServerInfo(in).info.size()); }, "1", kIntLine},
      {"room counts beyond the names are left unread",
       i32(2) + str("a") + str("b") + i32(3) + i32(5) + i32(6) + i32(7), room_list, "2|a=5|b=6",
       ""},
      {"a name without a count has no entry", i32(2) + str("a") + str("b") + i32(1) + i32(5),
       room_list, "1|a=5", ""},
  };
  for (const auto& c : cases) {
    CaptureStderr();
    const std::string fields = c.decode(InStream{c.body});
    EXPECT_EQ(GetCapturedStderr(), c.err) << c.name;
    EXPECT_EQ(fields, c.fields) << c.name;
  }

  // Member table sections shorter than the name list pair by position.
  const std::string body =
      str("r") + i32(2) + str("a") + str("b") + i32(1) + i32(2) + i32(0) + i32(2) + i32(1) + i32(0);
  // The body has two names, one status (2), no statistics, and two full-slot values (1 and 0).
  // Each section is paired with the names from the front, as far as its own count goes.
  SJoinRoom j(InStream{body});
  EXPECT_EQ(j.users, (std::vector<std::string>{"a", "b"}));
  // "b" has no entry here, whereas below its full-slot value 0 was really sent and so is present.
  // Code that uses these maps has to allow for a listed user without a value.
  EXPECT_EQ(j.statuses, (IntMap{{"a", 2}}));
  EXPECT_TRUE(j.speeds.empty());
  EXPECT_EQ(j.slots_full, (IntMap{{"a", 1}, {"b", 0}}));

  // A huge name count over an empty rest: no names, and the three missing
  // section counts each print their line.
  CaptureStderr();
  // The count is large enough that four bytes per name come to 2 to the power 32, which would wrap
  // to 0 in 32-bit arithmetic. The name list itself prints nothing; the three lines come from
  // statuses, statistics and full slots.
  SJoinRoom k(InStream{str("r") + i32(0x40000000)});
  EXPECT_EQ(GetCapturedStderr(), kIntLine + kIntLine + kIntLine);
  EXPECT_TRUE(k.users.empty());
}

// --- Buffers ---------------------------------------------------------------

TEST(Codec, FrameIsSharedAndNeverChangesOnceHandedOut) {
  UAdminMessage m(std::string(300, 'x'));
  // Held until the end of the test, so that the later write can be checked against a frame that is
  // still in use.
  const auto f = m.frame();
  EXPECT_EQ(m.frame(), f);                         // the same buffer, not a copy
  // 308 is 0x134, sent low byte first as 34 01 00 00. The length does not count its own four
  // bytes, so the buffer is 312 bytes long.
  EXPECT_EQ(hex(f->substr(0, 4)), "34 01 00 00");  // 308 = code + count + 300 bytes
  EXPECT_EQ(f->substr(4), m.toBytes());
  EXPECT_EQ(m.toBytes().data(), f->data() + 4);  // toBytes views the same bytes
  EXPECT_EQ(m.toBytes(), m.toBytes());

  // A write into a buffer that has been handed out would alter bytes a holder may still be
  // sending, so the extra int has to end up in a different buffer.
  m.writei(7);  // writing after the frame went out leaves that frame alone
  EXPECT_EQ(f->size(), 308u + 4);
  const auto g = m.frame();
  // The length is worked out anew for the longer body: 308 + 4 = 312, which is 0x138.
  EXPECT_EQ(hex(g->substr(0, 4)), "38 01 00 00");
  EXPECT_EQ(g->substr(g->size() - 4), i32(7));

  // A decoded message has nothing encoded.
  const std::string body = str("abc");
  UJoinRoom d(InStream{body});
  // Decoding does not fill in the code, although the class has one when it encodes. Code that
  // needs the code of a received message must take it from elsewhere, and d cannot be sent on as
  // it is.
  EXPECT_EQ(d.code, 0);
  EXPECT_EQ(d.toBytes(), "");
  // With nothing encoded the frame is only its length field, four zero bytes, and carries no code.
  EXPECT_EQ(*d.frame(), std::string(4, '\0'));
}

TEST(Codec, HelpersMatchTheMessageEncodings) {
  std::string buf;
  send_int(buf, codes::SayChatroom);
  send_string(buf, "room");
  send_string(buf, "hello");
  EXPECT_EQ(buf, USayChatroom("room", "hello").toBytes());
  // The helpers append and do not replace, so without this the second message would follow the
  // bytes of the first.
  buf.clear();
  // Building a body by hand takes the code first and then the fields in wire order; this must give
  // the same bytes as the message class.
  send_int(buf, codes::UserExists);
  send_string(buf, "u");
  send_byte(buf, 1);
  EXPECT_EQ(buf, SUserExists("u", 1).toBytes());
}

TEST(MessageCodes, NameTable) {
  // The table is indexed directly by code, and a code without a server message has an empty name.
  EXPECT_EQ(message_name[0], "");
  EXPECT_EQ(message_name[4], "");  // a peer-to-peer code only
  EXPECT_EQ(message_name[1], "Login");
  EXPECT_EQ(message_name[5], "UserExists");
  EXPECT_EQ(message_name[15], "LeaveRoom");
  EXPECT_EQ(message_name[115], "RoomTickerRemove");
  EXPECT_EQ(message_name[1789], "ServerInfo");
  // Every server code by its protocol number: the table is built from the
  // constants, so a wrong constant or a misspelt name shows here.
  const std::pair<int, std::string_view> server_codes[] = {
      {1, "Login"},
      {2, "SetWaitPort"},
      {3, "GetPeerAddress"},
      {5, "UserExists"},
      {6, "AddUser"},
      {7, "GetUserStatus"},
      {13, "SayChatroom"},
      {14, "JoinRoom"},
      {15, "LeaveRoom"},
      {16, "UserJoinedRoom"},
      {17, "UserLeftRoom"},
      {18, "ConnectToPeer"},
      {22, "MessageUser"},
      {23, "MessageAcked"},
      {26, "FileSearch"},
      {28, "SetStatus"},
      {32, "ServerPing"},
      {34, "SendSpeed"},
      {35, "SharedFoldersFiles"},
      {36, "GetUserStats"},
      {40, "QueuedDownloads"},
      {41, "Relogged"},
      {51, "AddThingILike"},
      {52, "RemoveThingILike"},
      {54, "GetRecommendations"},
      {56, "GlobalRecommendations"},
      {60, "PlaceInLineResponse"},
      {62, "RoomAdded"},
      {63, "RoomRemoved"},
      {64, "RoomList"},
      {65, "ExactFileSearch"},
      {66, "AdminMessage"},
      {67, "GlobalUserList"},
      {68, "TunneledMessage"},
      {69, "PrivilegedUsers"},
      {71, "HaveNoParent"},
      {86, "ParentInactivityTimeout"},
      {87, "SearchInactivityTimeout"},
      {88, "MinParentsInCache"},
      {90, "DistribAliveInterval"},
      {91, "AddToPrivileged"},
      {92, "CheckPrivileges"},
      {93, "SearchRequest"},
      {102, "NetInfo"},
      {103, "WishlistSearch"},
      {104, "WishlistInterval"},
      {110, "SimilarUsers"},
      {111, "ItemRecommendations"},
      {112, "ItemSimilarUsers"},
      {113, "RoomTicker"},
      {114, "RoomTickerAdd"},
      {115, "RoomTickerRemove"},
      {116, "SetRoomTicker"},
      {117, "AddThingIHate"},
      {118, "RemoveThingIHate"},
      {120, "PrivilegedUsersZ"},
      {122, "UserPrivileges"},
      {123, "GivePrivileges"},
      {1001, "CantConnectToPeer"},
      {1789, "ServerInfo"},
  };
  // The name goes through the lookup by number, so an entry stored under the wrong code fails
  // twice: at its right place here, and possibly in the count below.
  for (const auto& [code, name] : server_codes) EXPECT_EQ(message_name[code], name) << code;
  // The list above has 60 rows, so together with the loop this shows that the table holds no
  // further names. A new server code needs a row above and a higher number here.
  EXPECT_EQ(std::count_if(message_name.begin(), message_name.end(),
                          [](std::string_view n) { return !n.empty(); }),
            60);
  // Code 4 belongs to the peer codes, which are numbered separately; that is why message_name[4]
  // is empty.
  EXPECT_EQ(peer_codes::GetSharedFileList, 4);
  // Being negative, this value cannot clash with a message code, and it must not be used as an
  // index into message_name.
  EXPECT_EQ(Unknown, -1);
  EXPECT_EQ(Upload, 1);
}

}  // namespace
