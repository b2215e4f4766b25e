// The login handshake as a client and the operator see it: replies in order,
// refusals, the name rule for new accounts, relogin, case-insensitive names,
// administrators, and the message of the day.
#include "login.h"
#include "support/test_client.h"

namespace {

using LoginTest = ServerTest;

// The line printed for an accepted login; login_line("bob", 157) is the opening words, the name as
// blue() renders it, then ", version 157".
std::string login_line(std::string_view name, int version) {
  return "User logging in : " + blue(name) + ", version " + std::to_string(version);
}

// The name is unknown to the database, so this one login both makes the account and opens the
// session. The checks go from the wire to the printed line, then to the stored account and the
// live User.
TEST_F(LoginTest, FirstLoginCreatesTheAccountAndAnswersInOrder) {
  TestClient& c = connect();
  c.send(ULogin("bob", "secret", 157));
  auto reply = expect<SLogin>(c);
  EXPECT_EQ(reply->success, 1);
  EXPECT_EQ(reply->message, "Zandrelo 0.4.6");
  EXPECT_EQ(reply->ip, 0x7F000001);
  auto rooms = expect<SRoomList>(c);
  EXPECT_TRUE(rooms->rooms.empty());
  expect_nothing(c);
  EXPECT_EQ(out_lines(), std::vector<std::string>{login_line("bob", 157)});
  EXPECT_TRUE(server->db.user_exists("bob"));
  EXPECT_EQ(server->db.get_pass("bob"), md5_hex("secret"));
  User* u = server->get_user("bob");
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->logged_in);
  EXPECT_EQ(u->status, Online);
  EXPECT_EQ(u->client_version, 157);
}

TEST_F(LoginTest, TheAcceptingReplyEndsWithTheDigestOnlyForAPassword) {
  const struct {
    const char* password;
    bool digest;
  } cases[] = {{"secret", true}, {"", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.password);
    TestClient& c = connect();
    c.send(ULogin(std::string("u") + tc.password, tc.password, 1));
    // Taken as a raw frame, not as an SLogin, so that the comparison covers each byte after the
    // address and shows whether the digest is there.
    Frame f = next(c);
    std::string expected = std::string("\x01", 1);
    send_string(expected, "Zandrelo 0.4.6");
    send_int(expected, 0x7F000001);
    if (tc.digest) send_string(expected, md5_hex(tc.password));
    EXPECT_EQ(f.code, codes::Login);
    EXPECT_EQ(f.body, expected);
  }
}

TEST_F(LoginTest, ARefusalIsOneLineAndTheReasonAlone) {
  // The account has to exist first: an unknown name with any password would simply create it.
  // Emptying the printed lines then leaves only the refusal to compare.
  login("bob", "right").close();
  settle();
  out_lines();
  TestClient& c = connect();
  c.send(ULogin("bob", "wrong", 157));
  ASSERT_TRUE(ended_by_server(c));
  // The explicit length keeps the zero byte of the failed login. Built from the literal alone, the
  // string would stop at the terminator and be empty.
  std::string body = body_of(codes::Login) + std::string("\x00", 1);
  send_string(body, "Bad password");
  // Compared once the connection has ended, so anything sent after the reason would show up here.
  EXPECT_EQ(c.pending(), frame_of(body));
  EXPECT_EQ(out_lines(),
            std::vector<std::string>{"User logging in : bob : Impossible to login (Bad password)"});
  EXPECT_FALSE(server->find_user("bob"));
}

TEST_F(LoginTest, NewNamesFollowTheNameRule) {
  // The form feed name is written as two literals because a \x escape takes in every hex digit
  // after it, and f, e, e and d are all hex digits.
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {"server", false},
      {"a\tb", false},
      {"a\nb", false},
      {"no\xc2\xa0space", false},
      {"zero\xe2\x80\x8b", false},
      {"\xff\xfe", false},
      {"form\x0c"
       "feed",
       true},
      {"two words", true},
      {"", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestClient& c = connect();
    c.send(ULogin(tc.name, "pw", 1));
    auto reply = expect<SLogin>(c);
    EXPECT_EQ(reply->success, tc.accepted ? 1 : 0);
    // The database must agree with the reply: a refused name leaves no account behind.
    EXPECT_EQ(server->db.user_exists(tc.name), tc.accepted);
    if (tc.accepted) {
      EXPECT_TRUE(server->find_user(tc.name));
    } else {
      EXPECT_EQ(reply->message, "Bad username");
      EXPECT_TRUE(ended_by_server(c));
      std::string printed;
      // Joining the lines lets one comparison check both the text and that exactly one line was
      // printed.
      for (const std::string& l : out_lines()) printed += l + "\n";
      EXPECT_EQ(printed, "User logging in : " + defines::visible(tc.name) +
                             " : Impossible to login (Bad username)\n");
    }
    // An accepted login prints lines as well. Closing, settling and emptying them here keeps each
    // case's check to its own output, whatever the order of the cases.
    c.close();
    settle();
    out_lines();
  }
}

TEST_F(LoginTest, AnExistingAccountLogsInWhateverItsName) {
  // The name rule applies when an account is made, not afterwards.
  server->db.add_user("tab\there", login::encode_password("pw"));
  TestClient& c = connect();
  c.send(ULogin("tab\there", "pw", 1));
  EXPECT_EQ(expect<SLogin>(c)->success, 1);
}

TEST_F(LoginTest, ABannedAccountIsRefusedEvenWithTheRightPassword) {
  login("bob", "pw").close();
  settle();
  server->db.user_update_field("bob", "banned", 1);
  TestClient& c = connect();
  c.send(ULogin("bob", "pw", 1));
  auto reply = expect<SLogin>(c);
  EXPECT_EQ(reply->success, 0);
  EXPECT_EQ(reply->message, "Banned");
  EXPECT_TRUE(ended_by_server(c));
}

TEST_F(LoginTest, ATruncatedLoginIsAnEmptyNameAndVersionZero) {
  TestClient& c = connect();
  // The frame holds the code and nothing else, so the name and password read as empty and the
  // version as 0. The name rule allows the empty name, so an account is made for it.
  c.send_code(codes::Login);
  auto reply = expect<SLogin>(c);
  EXPECT_EQ(reply->success, 1);
  EXPECT_TRUE(server->db.user_exists(""));
  EXPECT_EQ(err_lines().size(), 3u);  // one per missing field
  EXPECT_EQ(out_lines(), std::vector<std::string>{login_line("", 0)});
}

TEST_F(LoginTest, CaseInsensitiveNamesTakeTheAccountsSpelling) {
  login("Alice", "pw").close();
  settle();
  out_lines();
  set_conf("case_insensitive", 1);
  set_conf("motd", "Hello %username%");
  TestClient& c = connect();
  c.send(ULogin("alice", "pw", 5));
  auto reply = expect<SLogin>(c);
  EXPECT_EQ(reply->success, 1);
  // The client sent "alice"; the reply, the registry and the printed line must all carry the
  // stored "Alice".
  EXPECT_EQ(reply->message, "Hello Alice");
  EXPECT_TRUE(server->find_user("Alice"));
  EXPECT_FALSE(server->find_user("alice"));
  EXPECT_EQ(out_lines(), std::vector<std::string>{login_line("Alice", 5)});
  c.close();
  settle();

  // With the setting off the same request makes a second account.
  set_conf("case_insensitive", 0);
  TestClient& d = connect();
  // This password differs from Alice's, so success can only mean a new account and not a match
  // with the old one.
  d.send(ULogin("alice", "other", 5));
  EXPECT_EQ(expect<SLogin>(d)->success, 1);
  EXPECT_TRUE(server->db.user_exists("alice"));
  EXPECT_TRUE(server->find_user("alice"));
}

// Three onlookers' views are checked: bob's first connection, dave who shares a room with him, and
// carol who watches his status.
TEST_F(LoginTest, ASecondLoginEndsTheFirstConnectionsPresence) {
  TestClient& dave = login("dave");
  TestClient& carol = login("carol");
  TestClient& first = login("bob");
  first.send(UJoinRoom("r"));
  dave.send(UJoinRoom("r"));
  // Asking about bob also makes carol a watcher, which is why she later hears Offline and then
  // Online.
  carol.send(UUserExists("bob"));
  drain(first);
  drain(dave);
  drain(carol);
  out_lines();

  TestClient& second = connect();
  second.send(ULogin("bob", "pw", 158));
  EXPECT_EQ(expect<SLogin>(second)->success, 1);
  expect<SRoomList>(second);
  // The earlier connection is told and ended, but stays open.
  Frame relogged = next(first);
  EXPECT_EQ(relogged.code, codes::Relogged);
  EXPECT_EQ(relogged.body, "");
  auto left = expect<SUserLeftRoom>(dave);
  EXPECT_EQ(left->room, "r");
  EXPECT_EQ(left->user, "bob");
  auto off = expect<SGetUserStatus>(carol);
  EXPECT_EQ(off->user, "bob");
  EXPECT_EQ(off->status, Offline);
  EXPECT_EQ(expect<SGetUserStatus>(carol)->status, Online);
  // The opening words are printed once, with "Already logged in", so the new login's own line
  // starts at the name instead of matching login_line().
  EXPECT_EQ(out_lines(), (std::vector<std::string>{"User logging in : bob : Already logged in",
                                                   "User " + blue("bob") + " has quit.",
                                                   blue("bob") + ", version 158"}));
  expect_nothing(first);
  expect_nothing(dave);
  expect_nothing(carol);
  // Four connections are open but only three names are registered: dave, carol and bob.
  EXPECT_EQ(server->nb_users(), 3);

  // When the first client goes, the second keeps the name and nobody is told.
  first.close();
  settle();
  // The first login used version 157, so 158 shows that the name still belongs to the second
  // connection.
  EXPECT_EQ(server->get_user("bob")->client_version, 158);
  EXPECT_EQ(server->nb_users(), 3);
  EXPECT_TRUE(out_lines().empty());
  expect_nothing(carol);
  expect_nothing(dave);
}

TEST_F(LoginTest, AnEndedConnectionEndsAtItsNextRequestButMayLogInAgain) {
  TestClient& first = login("bob");
  TestClient& second = login("bob");
  drain(first);
  first.send_code(codes::ServerPing);
  EXPECT_TRUE(ended_by_server(first));
  EXPECT_TRUE(server->find_user("bob"));

  // The same object logs in again: its watch list stays, so carol, who asked
  // about herself, hears her own status between the room list and the
  // message held for her.
  TestClient& again = login("carol");
  again.send(UUserExists("carol"));
  second.send(UMessageUser("carol", "held"));
  // Takes whatever carol receives before her session ends, so the message expected at the end is
  // one sent after her new login.
  drain(again);
  server->get_user("carol")->exit();  // as an administrator's kill does
  drain(again);
  again.send(ULogin("carol", "pw", 2));
  EXPECT_EQ(expect<SLogin>(again)->success, 1);
  expect<SRoomList>(again);
  auto own = expect<SGetUserStatus>(again);
  EXPECT_EQ(own->user, "carol");
  EXPECT_EQ(own->status, Online);
  EXPECT_EQ(expect<SMessageUser>(again)->message, "held");
  expect_nothing(again);
  EXPECT_TRUE(server->get_user("carol")->logged_in);
}

TEST_F(LoginTest, AnEndedUserStillRegisteredIsReplacedWithoutBeingToldAgain) {
  TestClient& first = login("bob");
  // exit() ends the session but leaves bob registered, so the new login meets an entry that is no
  // longer logged in. Unlike a relogin over a live session, it prints only the ordinary login
  // line.
  server->get_user("bob")->exit();
  drain(first);
  out_lines();
  TestClient& second = connect();
  second.send(ULogin("bob", "pw", 3));
  EXPECT_EQ(expect<SLogin>(second)->success, 1);
  expect_nothing(first);
  EXPECT_EQ(out_lines(), std::vector<std::string>{login_line("bob", 3)});
}

TEST_F(LoginTest, AConnectionLoggingInAgainUnderAnotherNameLeavesNoEntryBehind) {
  TestClient& c = login("bob");
  User* u = server->get_user("bob");
  u->exit();
  c.send(ULogin("carol", "pw", 1));
  EXPECT_EQ(expect<SLogin>(c)->success, 1);
  // The same User object now serves the new name, so its old entry has to go. A leftover "bob"
  // would make the count 2 here and keep it from reaching 0 after the close.
  EXPECT_EQ(server->get_user("carol"), u);
  EXPECT_FALSE(server->find_user("bob"));
  EXPECT_EQ(server->nb_users(), 1);
  c.close();
  settle();
  EXPECT_EQ(server->nb_users(), 0);
}

TEST_F(LoginTest, AnAdministratorsLoginPrintsASecondLine) {
  make_admin("root");
  login("root", "pw", 160);
  EXPECT_EQ(out_lines(), (std::vector<std::string>{login_line("root", 160), "root is an admin."}));
  EXPECT_TRUE(server->get_user("root")->admin);
  login("bob");
  EXPECT_FALSE(server->get_user("bob")->admin);
}

TEST_F(LoginTest, TheMessageOfTheDayCountsTheUsersBeforeTheNewOne) {
  server->network().settings().motd = "%username% is number %nbusers% on %userversion%";
  TestClient& a = connect();
  a.send(ULogin("ann", "pw", 155));
  EXPECT_EQ(expect<SLogin>(a)->message, "ann is number 0 on 155");
  TestClient& b = connect();
  b.send(ULogin("ben", "pw", -2));
  EXPECT_EQ(expect<SLogin>(b)->message, "ben is number 1 on -2");
}

TEST_F(LoginTest, TheStoredStatisticsAreLoaded) {
  login("bob").close();
  // The quit is fully handled before the fields are written, so the second login is what brings
  // the new values into the User.
  settle();
  server->db.user_update_field("bob", "speed", 300);
  server->db.user_update_field("bob", "files", 12);
  server->db.user_update_field("bob", "folders", 3);
  server->db.user_update_field("bob", "privileges", 3600);
  login("bob");
  User* u = server->get_user("bob");
  EXPECT_EQ(u->speed, 300);
  EXPECT_EQ(u->shared_files, 12);
  EXPECT_EQ(u->shared_folders, 3);
  EXPECT_EQ(u->privileges, 3600);
  // The clock runs in milliseconds and this field in seconds. The test never advances the clock,
  // so the login happens at start_ms.
  EXPECT_EQ(u->privileges_updated_at, start_ms / 1000);
  EXPECT_EQ(u->password, md5_hex("pw"));
}

}  // namespace
