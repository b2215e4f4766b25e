// Connections and new accounts limited per source address, as an attacker
// on one address, the clients of other addresses, the operator and an
// administrator see it: connections closed at accept, the refusal of new
// names, the lines printed and the administrators' list. Clients bind
// 127.0.0.2 and 127.0.0.3 as other hosts.
#include <cstdlib>
#include <map>
#include <random>

#include "login.h"
#include "support/test_client.h"

namespace {

constexpr int64_t waiting = defines::waiting_per_address;
constexpr int64_t per_address = defines::connections_per_address;
constexpr int64_t burst = defines::new_accounts_burst;
constexpr int64_t interval = defines::new_account_interval_ms;

class AddressLimitsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The server's own bounds, whatever the fixture gives other tests.
    server->sessions().login_limit().set_bounds(AddressBounds{});
  }
  // A connection the server takes in; from `source`.
  TestClient& accepted(const char* source) { return connect(source); }
  // A connection from `source` that the server closes at accept, before
  // reading the login it sent: nothing comes back, and no connection is
  // left on the server.
  void closed_at_accept(const char* source, std::string_view name = "") {
    settle();
    const std::size_t before = server->sockets.size();
    clients.push_back(std::make_unique<TestClient>(client_port(), source));
    TestClient& c = *clients.back();
    if (!name.empty()) c.send(ULogin(name, "pw", 157));
    EXPECT_TRUE(ended_by_server(c)) << "from " << source;
    EXPECT_EQ(c.pending(), "") << "from " << source;
    EXPECT_EQ(server->sockets.size(), before) << "from " << source;
    clients.pop_back();
  }
  // A login from `source` on a new connection; its reply.
  std::unique_ptr<SLogin> login_from(const char* source, std::string_view name) {
    TestClient& c = connect(source);
    c.send(ULogin(name, "pw", 157));
    auto reply = expect<SLogin>(c);
    if (reply->success == 0) {
      EXPECT_TRUE(ended_by_server(c)) << name << " from " << source;
    } else {
      expect<SRoomList>(c);
    }
    return reply;
  }
  void add_account(const std::string& name) {
    server->db.add_user(name, login::encode_password("pw"));
  }
};

std::string limited_line(const char* address, std::string_view what) {
  return "Address " + std::string(address) + " limited to " + std::string(what);
}

TEST_F(AddressLimitsTest, OneAddressHoldsAFewConnectionsWaitingForALoginAndOthersGetIn) {
  for (int i = 0; i < waiting; ++i) accepted("127.0.0.2");
  for (int i = 0; i < 5; ++i) closed_at_accept("127.0.0.2", "sneaky" + std::to_string(i));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(server->db.user_exists("sneaky" + std::to_string(i)));
  EXPECT_EQ(login_from("127.0.0.1", "alice")->success, 1);
  EXPECT_EQ(
      out_lines(),
      (std::vector<std::string>{
          limited_line("127.0.0.2", std::to_string(waiting) + " connections waiting for a login"),
          "User logging in : " + blue("alice") + ", version 157"}));
  // A connection that has logged in no longer waits: its place is free.
  add_account("bob");
  closed_at_accept("127.0.0.2", "bob");
  clients.front()->send(ULogin("bob", "pw", 157));
  EXPECT_EQ(expect<SLogin>(*clients.front())->success, 1);
  accepted("127.0.0.2");
  closed_at_accept("127.0.0.2");
  EXPECT_EQ(server->sockets.size(), static_cast<std::size_t>(waiting + 2));
}

TEST_F(AddressLimitsTest, OneAddressHoldsABoundedNumberOfConnectionsLoggedInOrNot) {
  for (int i = 0; i < per_address; ++i) add_account("u" + std::to_string(i));
  for (int i = 0; i < per_address; ++i)
    ASSERT_EQ(login_from("127.0.0.2", "u" + std::to_string(i))->success, 1) << i;
  out_lines();
  closed_at_accept("127.0.0.2", "u0");
  closed_at_accept("127.0.0.2");
  EXPECT_EQ(login_from("127.0.0.3", "carol")->success, 1);
  EXPECT_EQ(out_lines(),
            (std::vector<std::string>{
                limited_line("127.0.0.2", std::to_string(per_address) + " connections"),
                "User logging in : " + blue("carol") + ", version 157"}));
  // One closes; one more gets in.
  clients.front()->close();
  settle();
  EXPECT_EQ(login_from("127.0.0.2", "u0")->success, 1);
}

TEST_F(AddressLimitsTest, NewNamesFromOneAddressCostTokensAndRefusedOnesCreateNothing) {
  add_account("bob");
  for (int i = 0; i < burst; ++i)
    EXPECT_EQ(login_from("127.0.0.2", "new" + std::to_string(i))->success, 1) << i;
  out_lines();
  for (int i = burst; i < burst + 4; ++i) {
    const std::string name = "new" + std::to_string(i);
    TestClient& c = connect("127.0.0.2");
    c.send(ULogin(name, "pw", 157));
    ASSERT_TRUE(ended_by_server(c));
    std::string body = body_of(codes::Login) + std::string("\x00", 1);
    send_string(body, "Too many accounts created from this address, try again later");
    EXPECT_EQ(c.pending(), frame_of(body)) << name;
    EXPECT_FALSE(server->db.user_exists(name)) << name;
  }
  EXPECT_EQ(out_lines(), std::vector<std::string>{limited_line(
                             "127.0.0.2", std::to_string(burst) + " new accounts, then one every " +
                                              std::to_string(interval / 1000) + " s")});
  // Other addresses create theirs; existing accounts log in from anywhere,
  // and a bad name or password is refused as before, with its line.
  EXPECT_EQ(login_from("127.0.0.3", "carol")->success, 1);
  EXPECT_EQ(login_from("127.0.0.2", "bob")->success, 1);
  EXPECT_EQ(login_from("127.0.0.2", "server")->message, "Bad username");
  out_lines();
  // One token per interval.
  zclock::advance_ms(interval - 1);
  EXPECT_EQ(login_from("127.0.0.2", "late")->success, 0);
  zclock::advance_ms(1);
  EXPECT_EQ(login_from("127.0.0.2", "late")->success, 1);
  EXPECT_TRUE(server->db.user_exists("late"));
  EXPECT_EQ(login_from("127.0.0.2", "later")->message, LoginLimit::accounts_reason);
  // Logging in to it again takes nothing.
  EXPECT_EQ(login_from("127.0.0.2", "late")->success, 1);
}

TEST_F(AddressLimitsTest, TheLogHasOneLinePerLimitedAddressAndAdministratorsSeeThemAll) {
  make_admin("root");
  TestClient& root = login("root");
  auto ask = [&](std::string_view text) {
    root.send(UMessageUser("server", text));
    auto m = expect<SMessageUser>(root);
    EXPECT_EQ(m->user, "server");
    return m->message;
  };
  EXPECT_EQ(ask("limitedips"), "");
  for (int i = 0; i < waiting; ++i) accepted("127.0.0.2");
  for (int i = 0; i < 20; ++i) closed_at_accept("127.0.0.2");
  zclock::advance_ms(1000);
  for (int i = 0; i < burst + 6; ++i) login_from("127.0.0.3", "n" + std::to_string(i));
  std::vector<std::string> lines;
  for (const std::string& l : out_lines())
    if (l.rfind("Address ", 0) == 0) lines.push_back(l);
  const std::string waiting_text = std::to_string(waiting) + " connections waiting for a login";
  const std::string accounts_text = std::to_string(burst) + " new accounts, then one every " +
                                    std::to_string(interval / 1000) + " s";
  EXPECT_EQ(lines, (std::vector<std::string>{limited_line("127.0.0.2", waiting_text),
                                             limited_line("127.0.0.3", accounts_text)}));
  EXPECT_EQ(ask("limitedips"), "127.0.0.2 : " + waiting_text + ", 20 connections refused\n" +
                                   "127.0.0.3 : " + accounts_text + ", 6 new accounts refused\n");
  // Released once nothing was refused for a while, with what was refused.
  zclock::advance_ms(defines::address_release_ms - 1000);
  settle();
  lines.clear();
  for (const std::string& l : out_lines())
    if (l.rfind("Address ", 0) == 0) lines.push_back(l);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Address 127.0.0.2 no longer limited to " + waiting_text +
                                      " (none refused for 60 s): 20 connections refused"}));
  zclock::advance_ms(1000);
  settle();
  EXPECT_EQ(out_lines(),
            (std::vector<std::string>{"Address 127.0.0.3 no longer limited to " + accounts_text +
                                      " (none refused for 60 s): 6 new accounts refused"}));
  EXPECT_EQ(ask("limitedips"), "");
}

TEST_F(AddressLimitsTest, TheBoundsAreReadFromTheEnvironmentAtStart) {
  ::setenv("ZANDRELO_WAITING_PER_ADDRESS", "off", 1);
  ::setenv("ZANDRELO_NEW_ACCOUNTS_BURST", "1", 1);
  restart_server();
  ::unsetenv("ZANDRELO_WAITING_PER_ADDRESS");
  ::unsetenv("ZANDRELO_NEW_ACCOUNTS_BURST");
  for (int i = 0; i < waiting + 5; ++i) accepted("127.0.0.2");
  EXPECT_EQ(login_from("127.0.0.3", "one")->success, 1);
  EXPECT_EQ(login_from("127.0.0.3", "two")->message, LoginLimit::accounts_reason);
}

// The table's counts against their definition: the server's connections
// from each address, and those of them that have not logged in.
TEST_F(AddressLimitsTest, TheCountsPerAddressAreTheServersConnectionsByAddress) {
  AddressBounds small;
  small.waiting_per_address = 3;
  small.connections_per_address = 5;
  small.new_accounts_burst = 4;
  server->sessions().login_limit().set_bounds(small);
  const char* const sources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (int i = 0; i < 6; ++i) add_account("old" + std::to_string(i));
  std::mt19937 rng(21);
  std::vector<std::unique_ptr<TestClient>> open;
  int fresh = 0;
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int step = 0; step < 300; ++step) {
    const std::size_t what = pick(10);
    if (what < 4 || open.empty()) {
      open.push_back(std::make_unique<TestClient>(client_port(), sources[pick(4)]));
    } else if (what < 7) {
      TestClient& c = *open[pick(open.size())];
      // An existing account, a new name, a wrong password or two logins.
      std::string logins;
      switch (pick(4)) {
        case 0:
          logins += *ULogin("old" + std::to_string(pick(6)), "pw", 157).frame();
          break;
        case 1:
          logins += *ULogin("fresh" + std::to_string(fresh++), "pw", 157).frame();
          break;
        case 2:
          logins += *ULogin("old0", "wrong", 157).frame();
          break;
        default:
          logins += *ULogin("old1", "pw", 157).frame();
          logins += *ULogin("old2", "pw", 157).frame();
      }
      try {
        c.send_raw(logins);
      } catch (const std::runtime_error&) {
        // The server closed it already (at accept, or on an earlier refusal).
      }
    } else if (what < 9) {
      const std::size_t k = pick(open.size());
      open[k]->close();
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
      // Some wait out their login time.
      zclock::advance_ms(defines::login_timeout_ms / 4);
    }
    settle();
    std::map<uint32_t, std::pair<int64_t, int64_t>> expected, counted;
    for (const auto& [fd, u] : server->sockets) {
      auto& e = expected[static_cast<uint32_t>(u->ip)];
      if (!server->sessions().was_admitted(*u)) ++e.first;
      ++e.second;
    }
    for (const LoginLimit::Count& n : server->sessions().login_limit().connected())
      counted[n.ip] = {n.waiting, n.connections};
    ASSERT_EQ(counted, expected) << "after step " << step;
    for (const auto& [ip, n] : counted) {
      if (ip == small.unlimited_address) continue;
      ASSERT_LE(n.first, small.waiting_per_address);
      ASSERT_LE(n.second, small.connections_per_address);
    }
  }
}

}  // namespace
