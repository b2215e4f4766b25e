// Failed logins limited per source address, as a guesser, the account's owner
// on another address, the operator and an administrator see it: the ban and
// its unchecked refusals, the window, what counts, the lines printed, the
// administrators' commands and the bounded table.
#include "support/test_client.h"

namespace {

constexpr int limit = defines::login_failure_limit;
constexpr int64_t window = defines::login_failure_window_ms;
constexpr int64_t ban = defines::login_ban_ms;

std::string refused_line(std::string_view name, std::string_view reason) {
  return "User logging in : " + std::string(name) + " : Impossible to login (" +
         std::string(reason) + ")";
}

std::string ban_line(std::string_view address) {
  return "Address " + std::string(address) + " banned for 1 hour, 0 minute, 0 second after " +
         std::to_string(limit) + " failed logins";
}

class LoginLimitTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    login("bob", "right").close();
    settle();
    out_lines();
  }
  // One login on a new connection from `source`; a refusal must close it.
  std::unique_ptr<SLogin> attempt(std::string_view name, std::string_view password,
                                  const char* source = "127.0.0.1") {
    TestClient& c = connect(source);
    c.send(ULogin(name, password, 157));
    auto reply = expect<SLogin>(c);
    if (reply->success == 0)
      EXPECT_TRUE(ended_by_server(c)) << name << " from " << source;
    else
      c.close();
    settle();
    return reply;
  }
  void guess(int times, const char* source) {
    for (int i = 0; i < times; ++i)
      EXPECT_EQ(attempt("bob", "wrong", source)->message, "Bad password");
  }
  bool accepted(const char* source) { return attempt("bob", "right", source)->success == 1; }
};

TEST_F(LoginLimitTest, AGuessingAddressIsRefusedUncheckedWhileTheOwnerLogsInElsewhere) {
  guess(limit, "127.0.0.1");
  std::vector<std::string> expected(limit, refused_line("bob", "Bad password"));
  expected.push_back(ban_line("127.0.0.1"));
  EXPECT_EQ(out_lines(), expected);

  // The right password is not looked at, and neither is a new name: the
  // refusal alone, and no line.
  TestClient& c = connect();
  c.send(ULogin("bob", "right", 157));
  ASSERT_TRUE(ended_by_server(c));
  std::string body = body_of(codes::Login) + std::string("\x00", 1);
  send_string(body, "Too many failed logins, try again later");
  EXPECT_EQ(c.pending(), frame_of(body));
  EXPECT_EQ(attempt("newcomer", "pw")->success, 0);
  EXPECT_FALSE(server->db.user_exists("newcomer"));
  EXPECT_EQ(out_lines(), std::vector<std::string>{});

  // Per address, never per account: the owner logs in from another one.
  EXPECT_TRUE(accepted("127.0.0.2"));
  EXPECT_EQ(out_lines(),
            (std::vector<std::string>{"User logging in : " + blue("bob") + ", version 157",
                                      "User " + blue("bob") + " has quit."}));

  zclock::advance_ms(ban - 1);
  EXPECT_FALSE(accepted("127.0.0.1"));
  EXPECT_EQ(out_lines(), std::vector<std::string>{});
  // The end is printed when its time comes, with or without a login.
  zclock::advance_ms(1);
  settle();
  EXPECT_EQ(out_lines(),
            std::vector<std::string>{
                "Address 127.0.0.1 no longer banned (ban time over): 3 logins refused"});
  EXPECT_TRUE(accepted("127.0.0.1"));
}

TEST_F(LoginLimitTest, OnlyWrongPasswordsWithinTheWindowCount) {
  {
    SCOPED_TRACE("the window slides: the oldest failure must be within it");
    guess(limit - 1, "127.0.0.3");
    zclock::advance_ms(window);
    guess(1, "127.0.0.3");
    EXPECT_TRUE(accepted("127.0.0.3"));
    guess(limit - 1, "127.0.0.4");
    zclock::advance_ms(window - 1);
    guess(1, "127.0.0.4");
    EXPECT_FALSE(accepted("127.0.0.4"));
  }
  {
    SCOPED_TRACE("a success takes no failure back");
    guess(limit - 1, "127.0.0.5");
    EXPECT_TRUE(accepted("127.0.0.5"));
    guess(1, "127.0.0.5");
    EXPECT_FALSE(accepted("127.0.0.5"));
  }
  {
    SCOPED_TRACE("refusals that check no password do not count");
    login("carol").close();
    settle();
    server->db.user_update_field("carol", "banned", 1);
    for (int i = 0; i < limit; ++i) {
      EXPECT_EQ(attempt("server", "pw", "127.0.0.6")->message, "Bad username");
      EXPECT_EQ(attempt("carol", "pw", "127.0.0.6")->message, "Banned");
    }
    EXPECT_TRUE(accepted("127.0.0.6"));
  }
}

TEST_F(LoginLimitTest, AdministratorsListAndLiftBans) {
  make_admin("root");
  TestClient& root = login("root");
  auto ask = [&](std::string_view text) {
    root.send(UMessageUser("server", text));
    auto m = expect<SMessageUser>(root);
    EXPECT_EQ(m->user, "server");
    return m->message;
  };
  EXPECT_EQ(ask("bannedips"), "");
  guess(limit, "127.0.0.3");
  guess(limit, "127.0.0.4");
  EXPECT_FALSE(accepted("127.0.0.3"));
  EXPECT_FALSE(accepted("127.0.0.3"));
  zclock::advance_ms(60'000);
  out_lines();
  EXPECT_EQ(ask("bannedips"),
            "127.0.0.3 : 59 minutes, 0 second left, 2 logins refused\n"
            "127.0.0.4 : 59 minutes, 0 second left, 0 logins refused\n");
  // A reload is not a lift.
  EXPECT_EQ(ask("reload"), "Configuration and admins list reloaded");
  EXPECT_FALSE(accepted("127.0.0.3"));

  EXPECT_EQ(ask("unbanip"), "Syntax is : unbanip <ip>");
  for (const char* bad : {"unbanip 127.0.0.256", "unbanip 127.0.0.3 now", "unbanip bob"})
    EXPECT_EQ(ask(bad), "Badly formatted address.") << bad;
  EXPECT_EQ(out_lines(), std::vector<std::string>{});
  EXPECT_EQ(ask("unbanip 127.0.0.3"), "Address 127.0.0.3 not banned anymore");
  EXPECT_EQ(
      out_lines(),
      std::vector<std::string>{
          "Address 127.0.0.3 no longer banned (lifted by an administrator): 3 logins refused"});
  EXPECT_TRUE(accepted("127.0.0.3"));
  EXPECT_EQ(ask("bannedips"), "127.0.0.4 : 59 minutes, 0 second left, 0 logins refused\n");
  // The fixed reply, banned or not.
  EXPECT_EQ(ask("unbanip 10.1.2.3"), "Address 10.1.2.3 not banned anymore");
}

TEST_F(LoginLimitTest, TheTableIsBoundedAndTheLeastRecentlySeenGoesFirst) {
  LoginLimit table(2);
  const uint32_t a = 0x0A000001, b = 0x0A000002, c = 0x0A000003, d = 0x0A000004;
  const int64_t now = start_ms;
  for (int i = 0; i < limit; ++i) table.failed(a, now);
  table.failed(b, now);
  // The banned guesser keeps trying: b is now the one seen least recently.
  EXPECT_TRUE(table.refuses(a, now));
  table.failed(c, now);
  EXPECT_EQ(table.size(), 2u);
  ASSERT_EQ(table.bans().size(), 1u);
  EXPECT_EQ(table.bans()[0].ip, a);
  table.failed(d, now);
  EXPECT_FALSE(table.refuses(a, now));
  EXPECT_TRUE(table.bans().empty());
  EXPECT_EQ(out_lines(),
            (std::vector<std::string>{ban_line("10.0.0.1"),
                                      "Address 10.0.0.1 no longer banned (table full): 1 logins "
                                      "refused"}));
}

}  // namespace
