#include "login.h"
#include "support/test_client.h"

namespace {

TEST(PrintLength, UnitsAndPlurals) {
  // The text starts at the largest unit that is not zero and then names every smaller one, zeros
  // included. Zero takes the singular: 60 gives "1 minute, 0 second". Zero and negative lengths
  // give an empty text.
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, ""},
      {-5, ""},
      {1, "1 second"},
      {59, "59 seconds"},
      {60, "1 minute, 0 second"},
      {61, "1 minute, 1 second"},
      {3600, "1 hour, 0 minute, 0 second"},
      {86400 + 3600 + 60 + 1, "1 day, 1 hour, 1 minute, 1 second"},
      {2 * 86400, "2 days, 0 hour, 0 minute, 0 second"},
      {86400 + 2 * 3600 + 3, "1 day, 2 hours, 0 minute, 3 seconds"},
      {int64_t{100000} * 86400, "100000 days, 0 hour, 0 minute, 0 second"},
  };
  for (const auto& c : cases) EXPECT_EQ(print_length(c.seconds), c.text) << c.seconds;
}

TEST(CheckString, NamesAcceptedAndRefused) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},
      {"bob", true},
      {"bob smith", true},
      {"form\x0c"
       "feed",
       true},
      {"caf\xc3\xa9", true},       // é
      {"\xf0\x9f\x98\x80", true},  // U+1F600
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"tab\there", false},
      {"line\nfeed", false},
      {"cr\rhere", false},
      {std::string("nul\0x", 5), false},
      {"\x0b", false},
      {"\x1f", false},
      {"\x7f", false},
      {"\xc2\x80", false},  // U+0080
      {"\xc2\x9f", false},  // U+009F
      {"no\xc2\xa0"
       "break",
       false},                           // U+00A0
      {"soft\xc2\xad", false},           // U+00AD
      {"\xe2\x80\x80", false},           // U+2000
      {"zero\xe2\x80\x8bwidth", false},  // U+200B
      {"\xe2\x80\x8f", false},           // U+200F
      {"\xe2\x80\x90", true},            // U+2010, just past the range
      {"\xc2\xa1", true},                // U+00A1
      {"\xff", false},                   // never in UTF-8
      {"\xc3", false},                   // cut short
      {"\xe2\x80", false},               // cut short
      {"\xc0\xaf", false},               // overlong '/'
      {"\xe0\x80\xaf", false},           // overlong
      {"\xf0\x80\x80\xaf", false},       // overlong
      {"\xed\xa0\x80", false},           // surrogate U+D800
      {"\xed\xbf\xbf", false},           // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},       // U+110000
      {"\x80", false},                   // lone continuation byte
      {"a\xc3(", false},                 // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(login::check_string(c.text), c.ok) << c.text;
}

using SettingsTest = ServerTest;

TEST_F(SettingsTest, DefaultSettingsAreLoaded) {
  EXPECT_EQ(server->port, 2240);
  EXPECT_EQ(server->max_users, 65535);
  EXPECT_EQ(server->max_message_size, 16384);
  EXPECT_EQ(server->network().settings().max_offline_pms, 15);
  EXPECT_EQ(server->network().settings().motd, "Zandrelo 0.4.6");
  EXPECT_EQ(server->network().settings().server_user, "server");
  EXPECT_TRUE(server->network().admins().empty());
  EXPECT_EQ(server->started_at, start_ms);
}

TEST_F(SettingsTest, MotdVariablesAreReplacedInOrder) {
  server->network().settings().motd =
      "Welcome %username% (%nbusers% users, server %version%, client %userversion%)";
  login("a");
  login("b");
  login("c");
  EXPECT_EQ(server->get_motd("bob", 155), "Welcome bob (3 users, server 0.4.6, client 155)");
  server->network().settings().motd = "[%username%]";
  // A name holding a later variable has it replaced; an earlier one stays.
  EXPECT_EQ(server->get_motd("x%userversion%y", -7), "[x-7y]");
  EXPECT_EQ(server->get_motd("x%nbusers%y", 1), "[x%nbusers%y]");
  server->network().settings().motd = "%version%%version%";
  EXPECT_EQ(server->get_motd("", 0), "0.4.60.4.6");
}

TEST_F(SettingsTest, UptimeCountsWholeSecondsSinceConstruction) {
  // The last 3999 ms count as 3 s, since the part of a second is cut off and not rounded.
  zclock::advance_ms(86400'000 + 2 * 3600'000 + 3'999);
  EXPECT_EQ(server->uptime(), 86400 + 2 * 3600 + 3);
  EXPECT_EQ(server->print_uptime(), "1 day, 2 hours, 0 minute, 3 seconds");
}

TEST_F(SettingsTest, ReloadReadsEverythingButPortAndUserLimit) {
  server->db.conf_set_field("port", 2241);
  server->db.conf_set_field("max_users", 7);
  server->db.conf_set_field("max_message_size", 100);
  server->db.conf_set_field("max_offline_pms", 2);
  server->db.conf_set_field("motd", std::string_view("hi %username%"));
  server->db.conf_set_field("server_user", std::string_view("root"));
  server->db.add_admin("alice", 0);
  server->db.add_admin("alice", 0);
  server->db.add_admin("bob", 0);
  server->config(true);
  EXPECT_EQ(server->port, 2240);
  EXPECT_EQ(server->max_users, 65535);
  EXPECT_EQ(server->max_message_size, 100);
  EXPECT_EQ(server->network().settings().max_offline_pms, 2);
  EXPECT_EQ(server->network().settings().motd, "hi %username%");
  EXPECT_EQ(server->network().settings().server_user, "root");
  EXPECT_EQ(server->network().admins(), (NameSet{"alice", "bob"}));
  server->db.del_admin("alice");
  server->config(true);
  EXPECT_EQ(server->network().admins(), (NameSet{"bob"}));
}

TEST_F(SettingsTest, CheckLoginCreatesRefusesAndCompares) {
  std::string error;
  // An unknown name is registered on the spot, with the MD5 digest of its password; the next two
  // calls compare against that.
  EXPECT_TRUE(server->check_login("bob", "pw", 1, error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(server->db.get_pass("bob"), md5_hex("pw"));
  EXPECT_TRUE(server->check_login("bob", "pw", 1, error));
  EXPECT_FALSE(server->check_login("bob", "other", 1, error));
  EXPECT_EQ(error, "Bad password");

  // The server's own name is refused before any account is made, as the lookup below confirms.
  EXPECT_FALSE(server->check_login("server", "pw", 1, error));
  EXPECT_EQ(error, "Bad username");
  EXPECT_FALSE(server->db.user_exists("server"));
  EXPECT_FALSE(server->check_login("a\tb", "pw", 1, error));
  EXPECT_EQ(error, "Bad username");

  // The right password does not help a banned account.
  server->db.user_update_field("bob", "banned", 1);
  EXPECT_FALSE(server->check_login("bob", "pw", 1, error));
  EXPECT_EQ(error, "Banned");
}

TEST_F(SettingsTest, RawPasswordComparedOnlyWhenStoredTextIsNotADigest) {
  std::string error;
  // Written into the store by other means, not in the encoded form.
  server->db.add_user("old", "plain");
  // The stored text is not a digest, so the password is compared as it is. Its digest therefore
  // fails on the next line.
  EXPECT_TRUE(server->check_login("old", "plain", 1, error));
  EXPECT_FALSE(server->check_login("old", md5_hex("plain"), 1, error));
  // Uppercase hex is not the encoded form either.
  server->db.add_user("upper", "0123456789ABCDEF0123456789ABCDEF");
  // It has the length of a digest, but the encoded form is lowercase, so it is compared as plain
  // text and matches itself.
  EXPECT_TRUE(server->check_login("upper", "0123456789ABCDEF0123456789ABCDEF", 1, error));

  // Knowing an account's stored digest is not enough to log in.
  ASSERT_TRUE(server->check_login("carol", "secret", 1, error));
  const std::string digest = server->db.get_pass("carol");
  // The stored text is a digest here, so what is sent gets hashed first, and the digest of a
  // digest does not match.
  EXPECT_FALSE(server->check_login("carol", digest, 1, error));
  EXPECT_EQ(error, "Bad password");
  EXPECT_TRUE(server->check_login("carol", "secret", 1, error));
}

}  // namespace
