// Client text in the server's output lines: every line that shows a name
// shows it in the escaped form of defines::visible, so that a client cannot
// add lines, move the cursor or turn text around on the operator's terminal.
#include "login.h"
#include "support/test_client.h"

namespace {

using OutputLineTest = ServerTest;

TEST(Visible, EscapesControlsSeparatorsBidiAndBadBytesOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain name", "plain name"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {std::string("a\nb\rc\x1b[31m\x07\x08\x7f", 13) + std::string("\0z", 2),
       "a\\x0ab\\x0dc\\x1b[31m\\x07\\x08\\x7f\\x00z"},
      {"form\x0c", "form\\x0c"},
      {"\xc2\x85\xc2\x9b", "\\u0085\\u009b"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
      {"\xe2\x80\xae"
       "evil\xe2\x80\xac\xd8\x9c\xe2\x80\x8e\xe2\x81\xa6\xe2\x81\xa9",
       "\\u202eevil\\u202c\\u061c\\u200e\\u2066\\u2069"},
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},  // zero width space: not a control
      {"\xff\xc3(\xe2\x82\xc0\x80\xed\xa0\x80", "\\xff\\xc3(\\xe2\\x82\\xc0\\x80\\xed\\xa0\\x80"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(defines::visible(tc.in), tc.out);
  }
}

TEST(Visible, ALongTextIsCutAtAWholeCodePointWithItsLength) {
  EXPECT_EQ(defines::visible(std::string(64, 'a'), 64), std::string(64, 'a'));
  EXPECT_EQ(defines::visible(std::string(65, 'a'), 64), std::string(64, 'a') + "... (65 bytes)");
  // A two-byte letter across the cut is left out whole.
  EXPECT_EQ(defines::visible(std::string(63, 'a') + "\xc3\xa9" + "zz", 64),
            std::string(63, 'a') + "... (67 bytes)");
  EXPECT_EQ(defines::visible(std::string(16384, '\n'), 64), [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\\x0a";
    return s;
  }() + "... (16384 bytes)");
}

TEST_F(OutputLineTest, ARefusedNameWithControlsGivesOneEscapedLine) {
  TestClient& c = connect();
  c.send(ULogin("x\nError: forged\x1b]0;title\x07\xe2\x80\xae", "pw", 157));
  ASSERT_TRUE(ended_by_server(c));
  EXPECT_EQ(out_lines(), std::vector<std::string>{
                             "User logging in : x\\x0aError: forged\\x1b]0;title\\x07\\u202e : "
                             "Impossible to login (Bad username)"});
}

TEST_F(OutputLineTest, ARefusedLongNameCostsOneShortLine) {
  TestClient& c = connect();
  c.send(ULogin(std::string(16000, '\n') + "tail", "pw", 157));
  ASSERT_TRUE(ended_by_server(c));
  std::string shown;
  for (int i = 0; i < 64; ++i) shown += "\\x0a";
  EXPECT_EQ(out_lines(), std::vector<std::string>{"User logging in : " + shown +
                                                  "... (16004 bytes) : Impossible to login (Bad "
                                                  "username)"});
}

TEST_F(OutputLineTest, AnAcceptedNameIsEscapedInEveryLineThatShowsIt) {
  // Form feed and U+2028 pass the name rule; U+202E comes from an account
  // written into the store by other means.
  const std::string ff =
      "f\x0c"
      "f\xe2\x80\xa8";
  const std::string rlo = "adm\xe2\x80\xae";
  server->db.add_user(rlo, login::encode_password("pw"));
  make_admin(rlo);
  login(ff).close();
  TestClient& a = login(rlo);
  login(rlo);
  a.close();
  settle();
  EXPECT_EQ(out_lines(), (std::vector<std::string>{
                             "User logging in : " + blue("f\\x0cf\\u2028") + ", version 157",
                             "User " + blue("f\\x0cf\\u2028") + " has quit.",
                             "User logging in : " + blue("adm\\u202e") + ", version 157",
                             "adm\\u202e is an admin.",
                             "User logging in : adm\\u202e : Already logged in",
                             "User " + blue("adm\\u202e") + " has quit.",
                             blue("adm\\u202e") + ", version 157",
                             "adm\\u202e is an admin.",
                         }));
}

}  // namespace
