// Administration by private message, as an administrator's client sees it:
// every command's effect and reply, the syntax and unknown-command replies,
// the help text, the information block and the order of effects.
#include <sys/socket.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>

#include "admin.h"
#include "support/test_client.h"

namespace {

constexpr int32_t day = 86400;

class AdminTest : public ServerTest {
 protected:
  // `name` made an administrator, then logged in.
  TestClient& login_admin(std::string_view name = "root") {
    make_admin(name);
    return login(name);
  }
  // Writes a command to the server's name.
  void command(TestClient& admin, std::string_view text) {
    admin.send(UMessageUser(server->network().settings().server_user, text));
  }
  // Writes a command and returns the text of its reply, which must come as a
  // private message from the server's name.
  std::string ask(TestClient& admin, std::string_view text) {
    command(admin, text);
    auto m = expect<SMessageUser>(admin);
    EXPECT_EQ(m->user, server->network().settings().server_user) << text;
    return m->message;
  }
  // The command has no reply: the next command's reply comes first.
  void expect_no_reply(TestClient& admin, std::string_view text) {
    command(admin, text);
    expect_nothing(admin);
  }
  // The user registered under `name`; fails the test without one.
  User& user(std::string_view name) {
    User* u = server->get_user(name);
    if (!u) {
      ADD_FAILURE() << name << " is not registered";
      throw std::runtime_error("not registered");
    }
    return *u;
  }
  int32_t stored_privileges(std::string_view name) {
    std::string pw;
    int32_t sp, dl, fi, fo, pr;
    EXPECT_TRUE(server->db.get_user(name, pw, sp, dl, fi, fo, pr));
    return pr;
  }
  // A login on a new connection, answered by a refusal with `reason`.
  void expect_refused(std::string_view name, std::string_view reason) {
    TestClient& c = connect();
    c.send(ULogin(name, "pw", 157));
    auto reply = expect<SLogin>(c);
    EXPECT_EQ(reply->success, 0);
    EXPECT_EQ(reply->message, reason);
    EXPECT_TRUE(ended_by_server(c));
  }
};

std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> out;
  std::size_t start = 0, sp;
  while ((sp = text.find(' ', start)) != std::string::npos) {
    out.insert(text.substr(start, sp - start));
    start = sp + 1;
  }
  EXPECT_EQ(start, text.size()) << "every entry is followed by a space: '" << text << "'";
  return out;
}

const char* const unknown =
    "Don't expect me to understand what you want if you don't use a correct command...";

TEST_F(AdminTest, HelpIsTheFortySixLinesFromTheServersName) {
  const std::vector<std::string> lines = {
      "Available commands :",
      "",
      "nbusers",
      "\tNumber of users connected",
      "",
      "users",
      "\tInfo about each connected user",
      "",
      "info <user>",
      "\tInfo about user <user>",
      "",
      "killall",
      "\tDisconnect all users",
      "",
      "kill <user>",
      "\tDisconnect <user>",
      "",
      "[un]ban <user>",
      "\tUnban or ban and disconnect user <user>",
      "",
      "bannedips",
      "\tList addresses banned for failed logins",
      "",
      "limitedips",
      "\tList addresses limited in their connections or new accounts",
      "",
      "unbanip <ip>",
      "\tLift the ban of address <ip>",
      "",
      "(add|del)admin <user>",
      "\tMake <user> an admin",
      "",
      "admins",
      "\tList admins",
      "",
      "rooms",
      "\tList rooms and number of occupiants",
      "",
      "addprivileges <days> <user>",
      "\tAdd <days> days of privileges to user <user>",
      "",
      "message <message>",
      "\tSend global message <message> (Note: some clients will not show it)",
      "",
      "uptime",
      "\tShow server uptime",
      "",
      "reload",
      "\tReload settings (Admins, MOTD, max sixes, etc)",
  };
  ASSERT_EQ(lines.size(), 49u);
  std::string text = lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) text += "\n" + lines[i];

  TestClient& root = login_admin();
  root.send(UMessageUser("server", "help"));
  auto m = expect<SMessageUser>(root);
  EXPECT_EQ(m->user, "server");
  EXPECT_EQ(m->message, text);
  EXPECT_EQ(m->timestamp, start_ms / 1000);
  expect_nothing(root);
  // A reply is not held as a private message, nor is the command.
  EXPECT_EQ(server->network().pms().size(), 0u);
}

TEST_F(AdminTest, CommandsGoToTheConfiguredServerName) {
  set_conf("server_user", std::string_view("operator"));
  TestClient& root = login_admin();
  root.send(UMessageUser("server", "nbusers"));  // an ordinary name now, without an account
  expect_nothing(root);
  root.send(UMessageUser("operator", "nbusers"));
  auto m = expect<SMessageUser>(root);
  EXPECT_EQ(m->user, "operator");
  EXPECT_EQ(m->message, "1 connected users.");
}

TEST_F(AdminTest, ANonAdministratorsCommandRunsNothing) {
  TestClient& root = login_admin();
  TestClient& plain = login("plain");
  out_lines();
  for (const char* text : {"help", "killall", "ban root", "addadmin plain", "message hi"})
    command(plain, text);
  expect_nothing(plain);
  expect_nothing(root);
  EXPECT_TRUE(user("root").logged_in);
  EXPECT_TRUE(user("plain").logged_in);
  EXPECT_FALSE(user("plain").admin);
  EXPECT_FALSE(server->db.is_banned("root"));
  EXPECT_EQ(server->network().admins(), NameSet{"root"});
  EXPECT_TRUE(out_lines().empty());
  EXPECT_EQ(server->network().pms().size(), 0u);
}

TEST_F(AdminTest, NbusersCountsTheRegistryAndIgnoresFurtherWords) {
  TestClient& root = login_admin();
  login("alice");
  login("bob");
  EXPECT_EQ(ask(root, "nbusers"), "3 connected users.");
  // A user logged out stays counted until its connection next speaks.
  EXPECT_EQ(ask(root, "kill alice"), "User alice kicked from the server");
  EXPECT_EQ(ask(root, " \tnbusers  of the\nserver "), "3 connected users.");
}

TEST_F(AdminTest, KillActsOnTheNameMadeOfTheFurtherWords) {
  TestClient& root = login_admin();
  TestClient& bob = login("bob smith");
  out_lines();
  EXPECT_EQ(ask(root, "kill  bob \t \n smith\r"), "User bob smith kicked from the server");
  EXPECT_FALSE(user("bob smith").logged_in);
  EXPECT_EQ(out_lines(), std::vector<std::string>{"User " + blue("bob smith") + " has quit."});
  // The connection stays open; its next request other than a login ends it.
  expect_nothing(bob);
  EXPECT_FALSE(bob.ended());
  bob.send(UGetUserStatus("root"));
  EXPECT_TRUE(ended_by_server(bob));
  // The reply goes out whether or not such a user is there, and to an
  // administrator who logged itself out.
  EXPECT_EQ(ask(root, "kill nobody"), "User nobody kicked from the server");
  EXPECT_EQ(ask(root, "kill root"), "User root kicked from the server");
  EXPECT_FALSE(user("root").logged_in);
}

TEST_F(AdminTest, MissingWordsAnswerTheSyntaxLineAndChangeNothing) {
  TestClient& root = login_admin();
  TestClient& bob = login("bob");
  bob.send(UJoinRoom("lobby"));
  drain(bob);
  drain(root);
  const struct {
    const char* text;
    const char* reply;
  } cases[] = {
      {"info", "Syntax is : info <user>"},
      {"kill", "Syntax is : kill <user>"},
      {" kill \t\n", "Syntax is : kill <user>"},
      {"ban", "Syntax is : ban <user>"},
      {"unban", "Syntax is : unban <user>"},
      {"addadmin", "Syntax is : addadmin <user>"},
      {"deladmin", "Syntax is : deladmin <user>"},
      {"message", "Syntax is : message <message>"},
      {"message   ", "Syntax is : message <message>"},
      {"addprivileges", "Syntax is : addprivileges <days> <user>"},
      {"addprivileges 3", "Syntax is : addprivileges <days> <user>"},
      {"addprivileges three", "Syntax is : addprivileges <days> <user>"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ask(root, tc.text), tc.reply) << tc.text;
  expect_nothing(root);
  expect_nothing(bob);
  EXPECT_TRUE(user("bob").logged_in);
  EXPECT_EQ(server->network().admins(), NameSet{"root"});
  EXPECT_EQ(user("bob").privileges, 0);
}

TEST_F(AdminTest, UnknownCommandsAndBlankTexts) {
  TestClient& root = login_admin();
  for (const char* text : {"HELP", "Help", "helpme", "nbusers2", "ki ll", "-", "killall!"})
    EXPECT_EQ(ask(root, text), unknown) << text;
  // White space alone is no command and gets no reply.
  for (const char* text : {"", " ", " \t\n\v\f\r "}) expect_no_reply(root, text);
  EXPECT_TRUE(user("root").logged_in);
}

TEST_F(AdminTest, BanOfAnOnlineUserLogsItOutAfterMarkingTheAccount) {
  TestClient& root = login_admin();
  TestClient& bob = login("bob");
  out_lines();
  EXPECT_EQ(ask(root, "ban bob"), "User bob banned from the server");
  EXPECT_EQ(out_lines(), std::vector<std::string>{"User " + blue("bob") + " has quit."});
  EXPECT_TRUE(server->db.is_banned("bob"));
  EXPECT_FALSE(user("bob").logged_in);
  bob.close();
  expect_refused("bob", "Banned");
}

TEST_F(AdminTest, TheEffectsOfBanComeBeforeItsReply) {
  TestClient& root = login_admin();
  login("bob");
  root.send(UUserExists("bob"));  // root now watches bob
  drain(root);
  command(root, "ban bob");
  auto status = expect<SGetUserStatus>(root);
  EXPECT_EQ(status->user, "bob");
  EXPECT_EQ(status->status, Offline);
  auto reply = expect<SMessageUser>(root);
  EXPECT_EQ(reply->message, "User bob banned from the server");
}

TEST_F(AdminTest, BanAndUnbanOfOfflineAccountsAndOfNamesWithoutOne) {
  TestClient& root = login_admin();
  login("bob").close();
  settle();
  EXPECT_EQ(ask(root, "ban bob"), "User bob banned from the server");
  EXPECT_TRUE(server->db.is_banned("bob"));
  expect_refused("bob", "Banned");
  EXPECT_EQ(ask(root, "ban ghost"), "User ghost banned from the server");
  EXPECT_FALSE(server->db.user_exists("ghost"));
  EXPECT_EQ(ask(root, "unban  bob"), "User bob not banned anymore");
  EXPECT_FALSE(server->db.is_banned("bob"));
  login("bob");
  EXPECT_EQ(ask(root, "unban ghost"), "User ghost not banned anymore");
  EXPECT_FALSE(server->db.user_exists("ghost"));
}

TEST_F(AdminTest, AddPrivilegesReadsTheDaysAsA32BitNumber) {
  TestClient& root = login_admin();
  login("bob");
  login("carol").close();  // an account, offline
  settle();
  User& bob = user("bob");
  const int32_t before = 1000;
  const struct {
    const char* days;
    int32_t after;  // bob's seconds; -1: "Badly formatted number."
  } cases[] = {
      {"3", before + 3 * day},
      {"+2", before + 2 * day},
      {"-1", 0},  // floored at 0
      {"0", before},
      {"007", before + 7 * day},
      {"24855", before + 24855 * day},  // the most days whose seconds fit
      {"-24855", 0},
      {"24856", -1},  // the days fit, their seconds do not
      {"-24856", -1},
      {"2147483647", -1},
      {"2147483648", -1},
      {"-2147483649", -1},
      {"99999999999999999999999", -1},
      {"three", -1},
      {"3d", -1},
      {"1.5", -1},
      {"0x10", -1},
      {"+", -1},
      {"-", -1},
      {"+-1", -1},
      {"--1", -1},
      {"++1", -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.days);
    bob.privileges = before;
    server->db.user_update_field("bob", "privileges", before);
    const std::string text = std::string("addprivileges ") + tc.days + " bob";
    if (tc.after < 0) {
      EXPECT_EQ(ask(root, text), "Badly formatted number.");
      EXPECT_EQ(bob.privileges, before);
      EXPECT_EQ(stored_privileges("bob"), before);
    } else {
      expect_no_reply(root, text);
      EXPECT_EQ(bob.privileges, tc.after);
      EXPECT_EQ(stored_privileges("bob"), tc.after);
    }
  }
  EXPECT_EQ(ask(root, "addprivileges 3 carol"), "User carol does not exist.");
  EXPECT_EQ(stored_privileges("carol"), 0);
  EXPECT_EQ(ask(root, "addprivileges 3 no\tbody  here"), "User no body here does not exist.");
  // The number is read before the user is looked for.
  EXPECT_EQ(ask(root, "addprivileges three nobody"), "Badly formatted number.");
}

TEST_F(AdminTest, AddadminLetsTheUsersVeryNextMessageRunAsACommand) {
  TestClient& root = login_admin();
  TestClient& bob = login("bob");
  command(bob, "nbusers");  // not an administrator yet: an ordinary message, dropped
  expect_nothing(bob);
  expect_no_reply(root, "addadmin bob");
  EXPECT_TRUE(user("bob").admin);
  EXPECT_EQ(ask(bob, "nbusers"), "2 connected users.");
  EXPECT_EQ(server->network().admins(), (NameSet{"root", "bob"}));
  // No account is needed, and the name is the further words joined.
  expect_no_reply(root, "addadmin  ghost \t user");
  EXPECT_EQ(server->network().admins(), (NameSet{"root", "bob", "ghost user"}));
  auto stored = server->db.get_admins();
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()),
            (std::set<std::string>{"root", "bob", "ghost user"}));
  // The administrator set survives a reload: it is in the store.
  server->config(true);
  EXPECT_EQ(server->network().admins(), (NameSet{"root", "bob", "ghost user"}));
}

TEST_F(AdminTest, DeladminTakesEffectAtTheNextLogin) {
  make_admin("bob");
  TestClient& root = login_admin();
  TestClient& bob = login("bob");
  expect_no_reply(root, "deladmin bob");
  EXPECT_EQ(server->network().admins(), NameSet{"root"});
  EXPECT_EQ(server->db.get_admins(), std::vector<std::string>{"root"});
  // Still an administrator while logged in.
  EXPECT_TRUE(user("bob").admin);
  EXPECT_EQ(ask(bob, "nbusers"), "2 connected users.");
  bob.close();
  settle();
  out_lines();
  TestClient& again = login("bob");
  for (const std::string& l : out_lines()) EXPECT_EQ(l.find("is an admin"), std::string::npos);
  command(again, "nbusers");
  expect_nothing(again);
  EXPECT_EQ(server->network().pms().size(), 0u);  // no account named "server": dropped
  // Deleting a name that is not an administrator changes nothing.
  expect_no_reply(root, "deladmin nobody");
  EXPECT_EQ(server->network().admins(), NameSet{"root"});
}

TEST_F(AdminTest, AdminsAndRoomsListEachEntryFollowedByASpace) {
  make_admin("a");
  make_admin("b");
  TestClient& root = login_admin();
  EXPECT_EQ(words_of(ask(root, "admins")), (std::set<std::string>{"root", "a", "b"}));
  EXPECT_EQ(ask(root, "rooms"), "");
  TestClient& u1 = login("u1");
  TestClient& u2 = login("u2");
  u1.send(UJoinRoom("x"));
  drain(u1);
  u2.send(UJoinRoom("x"));
  u2.send(UJoinRoom("y"));
  drain(u1);
  drain(u2);
  drain(root);
  EXPECT_EQ(words_of(ask(root, "rooms")), (std::set<std::string>{"x:2", "y:1"}));
  EXPECT_EQ(words_of(ask(root, "admins please")), (std::set<std::string>{"root", "a", "b"}));
}

TEST_F(AdminTest, InfoOfANameNotRegisteredIsAnEmptyMessage) {
  TestClient& root = login_admin();
  login("bob").close();  // an account, offline
  settle();
  EXPECT_EQ(ask(root, "info bob"), "");
  EXPECT_EQ(ask(root, "info nobody"), "");
}

// The local time of `ms` in the information block's form, rendered here the
// same way.
std::string local_form(int64_t ms) {
  static const char* const wd[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const mo[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  const long off = std::labs(tm.tm_gmtoff);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d GMT%c%02ld%02ld %d", wd[tm.tm_wday],
                mo[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                tm.tm_gmtoff < 0 ? '-' : '+', off / 3600, off % 3600 / 60, tm.tm_year + 1900);
  return buf;
}

// The address the server shows for `c`: its address and port, or through a
// front end the address the front end gave, said to be one.
std::string local_address(const TestClient& c) {
  if (through_front()) return "127.0.0.1 (through a front end)";
  sockaddr_in a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Sets TZ for the life of the object.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST_F(AdminTest, InfoOfAnOnlineUserShowsEveryPiece) {
  TestClient& root = login_admin();
  login("bob").close();
  settle();
  server->db.user_update_field("bob", "privileges", day + 3600 + 60 + 1);
  TestClient& bob = login("bob", "pw", -5);
  bob.send(USharedFoldersFiles(3, 42));
  bob.send(USetStatus(Away));
  bob.send(UJoinRoom("lobby"));
  drain(bob);
  drain(root);

  const std::string head = "bob : connected at ";
  const std::string tail = "\n\tclient version :-5\n\taddress : " + local_address(bob) +
                           "\n\tadmin : false\n\tfiles : 42\n\tdirs : 3\n\tstatus : 1"
                           "\n\tprivileges : 1 day, 1 hour, 1 minute, 1 second"
                           "\n\tjoined rooms : lobby ";
  const std::string reply = ask(root, "info bob");
  ASSERT_EQ(reply.substr(0, head.size()), head);
  ASSERT_GE(reply.size(), head.size() + tail.size());
  EXPECT_EQ(reply.substr(reply.size() - tail.size()), tail);
  const std::string when = reply.substr(head.size(), reply.size() - head.size() - tail.size());
  EXPECT_TRUE(std::regex_match(
      when, std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d GMT[+-]\d{4} \d+)")))
      << when;
  EXPECT_EQ(when, local_form(user("bob").connected_at));

  // The offset from UTC, either way, with its minutes.
  const struct {
    const char* tz;
    const char* when;
  } zones[] = {
      {"UTC0", "Tue Nov 14 22:13:20 GMT+0000 2023"},
      {"XYZ-05:30", "Wed Nov 15 03:43:20 GMT+0530 2023"},
      {"XYZ+03", "Tue Nov 14 19:13:20 GMT-0300 2023"},
  };
  ASSERT_EQ(user("bob").connected_at, start_ms);
  for (const auto& z : zones) {
    TimeZone tz(z.tz);
    EXPECT_EQ(ask(root, "info bob"), head + z.when + tail) << z.tz;
  }
  EXPECT_NE(ask(root, "info root").find("\n\tadmin : true\n"), std::string::npos);
  EXPECT_NE(ask(root, "info root").find("\n\tprivileges : None\n"), std::string::npos);
}

TEST_F(AdminTest, UsersIsTheBlockOfEveryRegisteredUserEachEndedByALineFeed) {
  TestClient& root = login_admin();
  login("alice");
  login("bob", "pw", 200);
  const std::string reply = ask(root, "users");
  std::multiset<std::string> blocks;
  std::size_t start = 0;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    // A block ends at a line feed that no tab follows.
    if (reply[i] == '\n' && (i + 1 == reply.size() || reply[i + 1] != '\t')) {
      blocks.insert(reply.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  EXPECT_EQ(start, reply.size());
  std::multiset<std::string> expected;
  for (const char* n : {"root", "alice", "bob"})
    expected.insert(admin::show_user(*server, n) + "\n");
  EXPECT_EQ(blocks, expected);
  for (const std::string& b : blocks) EXPECT_NE(b.find(" : connected at "), std::string::npos);
}

TEST_F(AdminTest, InfoOfAResetConnectionSaysTheAddressIsUnknown) {
  SKIP_THROUGH_FRONT(
      "the core has no socket to ask for the address; it shows the front end's word");
  TestClient& root = login_admin();
  TestClient& bob = login("bob");
  settle();
  // Closing with a zero linger resets the connection.
  linger lg{1, 0};
  ASSERT_EQ(setsockopt(bob.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  bob.close();
  // The command runs before the loop has seen the reset (a frame of the
  // administrator handled in the same pass would run in the order the
  // sockets became ready, which the test does not control).
  admin::admin_message(*server, user("root"), "info bob");
  const std::string reply = expect<SMessageUser>(root)->message;
  EXPECT_NE(reply.find("\n\taddress : unknown (" + std::string(std::strerror(ENOTCONN)) + ")\n"),
            std::string::npos)
      << reply;
  // The server goes on: the reset connection is closed, the others served.
  settle();
  EXPECT_EQ(server->get_user("bob"), nullptr);
  EXPECT_EQ(ask(root, "nbusers"), "1 connected users.");
}

TEST_F(AdminTest, KillallLogsEveryoneOutWithoutAReply) {
  TestClient& root = login_admin();
  TestClient& alice = login("alice");
  login("bob");
  out_lines();
  expect_no_reply(root, "killall now");
  const auto lines = out_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Admin request to kill ALL users...");
  EXPECT_EQ(std::set<std::string>(lines.begin() + 1, lines.end()),
            (std::set<std::string>{"User " + blue("root") + " has quit.",
                                   "User " + blue("alice") + " has quit.",
                                   "User " + blue("bob") + " has quit."}));
  for (const char* n : {"root", "alice", "bob"}) EXPECT_FALSE(user(n).logged_in) << n;
  // Each connection ends at its next request, the administrator's included.
  command(root, "nbusers");
  EXPECT_TRUE(ended_by_server(root));
  alice.send(UGetUserStatus("bob"));
  EXPECT_TRUE(ended_by_server(alice));
}

TEST_F(AdminTest, MessageSendsTheJoinedWordsToEveryUser) {
  TestClient& root = login_admin();
  TestClient& alice = login("alice");
  TestClient& anonymous = connect();
  command(root, "message  hello \t\n world ");
  for (TestClient* c : {&root, &alice}) {
    EXPECT_EQ(expect<SAdminMessage>(*c)->message, "hello world");
    expect_nothing(*c);
  }
  expect_nothing(anonymous);
}

TEST_F(AdminTest, ReloadReadsTheSettingsAgain) {
  TestClient& root = login_admin();
  TestClient& bob = login("bob");
  server->db.conf_set_field("max_message_size", 100);
  server->db.conf_set_field("motd", std::string_view("Hi %username%"));
  server->db.add_admin("carol", 0);
  const std::string big(150, 'x');
  bob.send(UMessageUser("nobody", big));  // within the limit still in force
  expect_nothing(bob);
  EXPECT_FALSE(bob.ended());
  EXPECT_EQ(ask(root, "reload"), "Configuration and admins list reloaded");
  EXPECT_EQ(server->max_message_size, 100);
  EXPECT_EQ(server->network().admins(), (NameSet{"root", "carol"}));
  TestClient& carol = connect();
  carol.send(ULogin("carol", "pw", 157));
  EXPECT_EQ(expect<SLogin>(carol)->message, "Hi carol");
  expect<SRoomList>(carol);
  EXPECT_EQ(ask(carol, "nbusers"), "3 connected users.");
  bob.send(UMessageUser("nobody", big));
  EXPECT_TRUE(ended_by_server(bob));
}

// A reload whose reading fails half way (here the administrators' table is
// gone, after the settings were changed) changes nothing: the settings and
// the administrators stay as they were until a reload that reads them all.
TEST_F(AdminTest, AReloadWhoseReadFailsChangesNothing) {
  TestClient& root = login_admin();
  TestClient& bob = login("bob");
  server->db.conf_set_field("max_message_size", 100);
  server->db.conf_set_field("motd", std::string_view("Hi %username%"));
  server->db.add_admin("carol", 0);
  server->db.query("ALTER TABLE admins RENAME TO admins_away;");
  out_lines();
  command(root, "reload");
  expect_nothing(root);
  const auto lines = out_lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("Store error (")) << lines[0];
  EXPECT_EQ(ask(root, "nbusers"), "2 connected users.");  // still an administrator
  const std::string big(150, 'x');
  bob.send(UMessageUser("nobody", big));  // within the limit still in force
  expect_nothing(bob);
  EXPECT_FALSE(bob.ended());
  TestClient& carol = connect();
  carol.send(ULogin("carol", "pw", 157));
  EXPECT_NE(expect<SLogin>(carol)->message, "Hi carol");
  expect<SRoomList>(carol);
  EXPECT_EQ(server->network().admins(), NameSet{"root"});

  server->db.query("ALTER TABLE admins_away RENAME TO admins;");
  EXPECT_EQ(ask(root, "reload"), "Configuration and admins list reloaded");
  EXPECT_EQ(server->network().admins(), (NameSet{"root", "carol"}));
  EXPECT_EQ(server->max_message_size, 100);
}

TEST_F(AdminTest, UptimeFollowsTheClock) {
  TestClient& root = login_admin();
  const struct {
    int64_t after_ms;
    const char* reply;
  } cases[] = {
      {0, ""},
      {999, ""},
      {1000, "1 second"},
      {(int64_t{day} + 2 * 3600 + 3) * 1000, "1 day, 2 hours, 0 minute, 3 seconds"},
      {(2 * int64_t{day}) * 1000 + 500, "2 days, 0 hour, 0 minute, 0 second"},
  };
  for (const auto& tc : cases) {
    zclock::set_ms(start_ms + tc.after_ms);
    EXPECT_EQ(ask(root, "uptime"), tc.reply) << tc.after_ms;
  }
}

}  // namespace
