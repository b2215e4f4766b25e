// The per-address table on its own, with an injected time: the new-account
// bucket, the connection counts, the one line per limited address, the
// bounded table and the bounds an operator writes.
#include <map>

#include <gtest/gtest.h>

#include "login_limit.h"
#include "support/test_client.h"

namespace {

// These tests drive LoginLimit directly, building it from a capacity and an AddressBounds and
// passing explicit times, so no test has to wait. Calls such as accepts, logged_in, closed and
// takes_account change the table, and the tests then compare its answers, its size and the lines
// it printed. Those lines collect in the fixture's capture until out_lines takes them, so a test
// that checks output must first take whatever earlier steps printed. The last test builds the
// bounds from text and then feeds the result to a table.
constexpr int64_t t0 = 1'700'000'000'000;
// IPv4 addresses as numbers with the first octet in the top byte: 0x0A000001 is printed as
// 10.0.0.1.
constexpr uint32_t a = 0x0A000001, b = 0x0A000002, c = 0x0A000003;

class AddressTableTest : public ::testing::Test {
 protected:
  // Returns what was printed since the previous call, so a second call with nothing printed in
  // between gives an empty list.
  std::vector<std::string> out_lines() { return capture_.out_lines(); }
  OutputCapture capture_;
};

TEST_F(AddressTableTest, NewAccountsCostATokenThatComesBackOncePerInterval) {
  AddressBounds bounds;
  bounds.new_accounts_burst = 3;
  bounds.new_account_interval_ms = 60'000;
  // One request for a new account and the answer it must get. Steps run in order against the same
  // bucket, so each answer depends on those before it.
  struct Step {
    int64_t at;  // ms after t0
    bool taken;
  };
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"the burst, then nothing", {{0, true}, {0, true}, {0, true}, {0, false}, {59'999, false}}},
      {"one interval gives one token",
       {{0, true}, {0, true}, {0, true}, {60'000, true}, {60'000, false}}},
      {"tokens are not saved past the burst",
       {{0, true}, {600'000, true}, {600'000, true}, {600'000, true}, {600'000, false}}},
      {"a spread-out creator never meets it",
       {{0, true}, {60'000, true}, {120'000, true}, {180'000, true}}},
      {"a refusal costs nothing",
       {{0, true}, {0, true}, {0, true}, {1, false}, {2, false}, {60'000, true}}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    // A fresh table per case, so no spent token carries over from the case before.
    LoginLimit table(10, bounds);
    for (std::size_t i = 0; i < cs.steps.size(); ++i)
      EXPECT_EQ(table.takes_account(a, t0 + cs.steps[i].at), cs.steps[i].taken) << "step " << i;
    // Another address has its own bucket.
    EXPECT_TRUE(table.takes_account(b, t0 + cs.steps.back().at));
  }
  out_lines();
  {
    SCOPED_TRACE("off");
    // Either bound at 0 turns the limit off by itself, so each is cleared in turn while the other
    // keeps its value.
    for (auto off : {&AddressBounds::new_accounts_burst, &AddressBounds::new_account_interval_ms}) {
      AddressBounds none = bounds;
      none.*off = 0;
      LoginLimit table(10, none);
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(table.takes_account(a, t0));
      // With the limit off, 100 requests leave no entry behind, so addresses take no room in the
      // table.
      EXPECT_EQ(table.size(), 0u);
    }
  }
}

TEST_F(AddressTableTest, ConnectionsAreCountedWaitingAndInAllAndRefusalsCountNothing) {
  AddressBounds bounds;
  bounds.waiting_per_address = 2;
  bounds.connections_per_address = 3;
  LoginLimit table(10, bounds);
  // Gathers the counts as address -> {waiting, all}. The map sorts by address, so the comparisons
  // do not depend on the order connected() returns.
  auto counts = [&] {
    std::map<uint32_t, std::pair<int64_t, int64_t>> m;
    for (const LoginLimit::Count& n : table.connected()) m[n.ip] = {n.waiting, n.connections};
    return m;
  };
  using M = std::map<uint32_t, std::pair<int64_t, int64_t>>;
  EXPECT_TRUE(table.accepts(a, t0));
  EXPECT_TRUE(table.accepts(a, t0));
  EXPECT_FALSE(table.accepts(a, t0)) << "a third waiting";
  EXPECT_TRUE(table.accepts(b, t0)) << "another address";
  EXPECT_EQ(counts(), (M{{a, {2, 2}}, {b, {1, 1}}}));
  // Logging in moves one connection out of the waiting count but keeps it in the total: {2, 2}
  // becomes {1, 2}, which leaves room for the next accept to reach {2, 3}.
  table.logged_in(a);
  EXPECT_TRUE(table.accepts(a, t0)) << "a logged-in connection does not wait";
  EXPECT_EQ(counts(), (M{{a, {2, 3}}, {b, {1, 1}}}));
  // Now {1, 3}: a waiting place is free, so the refusal that follows can only come from the bound
  // of 3 on all connections.
  table.logged_in(a);
  EXPECT_FALSE(table.accepts(a, t0)) << "a fourth in all";
  // The second argument says whether the closing connection was still waiting. False lowers only
  // the total, {1, 3} to {1, 2}, and the next accept brings back {2, 3}.
  table.closed(a, false, t0);
  EXPECT_TRUE(table.accepts(a, t0));
  EXPECT_EQ(counts(), (M{{a, {2, 3}}, {b, {1, 1}}}));
  // Closes a's two waiting connections and its logged-in one; the flags must match the counts {2,
  // 3} for both to end at 0.
  for (bool waiting : {true, true, false}) table.closed(a, waiting, t0);
  table.closed(b, true, t0);
  EXPECT_EQ(counts(), M{});
  // Each address that met a limit was limited: a's two limits, one line each.
  EXPECT_EQ(out_lines(), (std::vector<std::string>{
                             "Address 10.0.0.1 limited to 2 connections waiting for a login",
                             "Address 10.0.0.1 limited to 3 connections"}));
  // Nothing is kept of an address whose connections are gone but its limits.
  EXPECT_EQ(table.size(), 1u);
  // The unlimited address is counted, never refused, and needs no token.
  const uint32_t host = defines::unlimited_address;
  // Ten is beyond the bounds of 2 waiting and 3 in all set above, yet the connections still show
  // up in the counts.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(table.accepts(host, t0));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(table.takes_account(host, t0));
  EXPECT_EQ(counts(), (M{{host, {10, 10}}}));
  EXPECT_EQ(out_lines(), std::vector<std::string>{});
}

TEST_F(AddressTableTest, TheUnlimitedAddressIsOnePerOrigin) {
  // A front end's client at 127.0.0.1 is on the front end's machine: the
  // server's own unlimited address does not stand for it, unless the
  // operator names it for front ends' clients.
  constexpr uint32_t host = defines::unlimited_address;
  constexpr uint32_t proxy = 0x0A000009;
  const auto front = AddressOrigin::front_end;
  AddressBounds bounds;
  bounds.waiting_per_address = 2;
  bounds.new_accounts_burst = 1;
  {
    LoginLimit table(10, bounds);
    EXPECT_TRUE(table.accepts(host, t0, front));
    EXPECT_TRUE(table.accepts(host, t0, front));
    EXPECT_FALSE(table.accepts(host, t0, front));
    EXPECT_TRUE(table.takes_account(host, t0, front));
    EXPECT_FALSE(table.takes_account(host, t0, front));
    // From the listener it stays unlimited.
    EXPECT_TRUE(table.accepts(host, t0));
    EXPECT_TRUE(table.takes_account(host, t0));
  }
  bounds.front_unlimited_address = proxy;
  {
    LoginLimit table(10, bounds);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(table.accepts(proxy, t0, front));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(table.takes_account(proxy, t0, front));
  }
  {
    // Named for front ends' clients only.
    LoginLimit table(10, bounds);
    EXPECT_TRUE(table.accepts(proxy, t0));
    EXPECT_TRUE(table.accepts(proxy, t0));
    EXPECT_FALSE(table.accepts(proxy, t0));
  }
  out_lines();
}

TEST_F(AddressTableTest, ALimitedAddressPrintsOneLineAndOneMoreWhenQuietForTheReleaseTime) {
  AddressBounds bounds;
  bounds.waiting_per_address = 1;
  LoginLimit table(10, bounds);
  constexpr int64_t quiet = defines::address_release_ms;
  ASSERT_TRUE(table.accepts(a, t0));
  // The one allowed connection stays open, so all 50 attempts are refused, the last at t0 +
  // 49'000.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(table.accepts(a, t0 + i * 1000));
  const std::string limited = "Address 10.0.0.1 limited to 1 connections waiting for a login";
  EXPECT_EQ(out_lines(), std::vector<std::string>{limited});
  ASSERT_EQ(table.limited().size(), 1u);
  EXPECT_EQ(table.limited()[0].refused, 50);
  EXPECT_EQ(table.limited()[0].kind, LoginLimit::Kind::waiting);
  // Every refusal pushes the release back.
  EXPECT_EQ(table.next_end(), t0 + 49'000 + quiet);
  // One millisecond before the end nothing is released; the end itself, checked next, already
  // counts as quiet long enough.
  table.expire(t0 + 49'000 + quiet - 1);
  EXPECT_EQ(out_lines(), std::vector<std::string>{});
  table.expire(t0 + 49'000 + quiet);
  EXPECT_EQ(out_lines(), std::vector<std::string>{
                             "Address 10.0.0.1 no longer limited to 1 connections waiting "
                             "for a login (none refused for 60 s): 50 connections refused"});
  EXPECT_TRUE(table.limited().empty());
  EXPECT_EQ(table.next_end(), std::nullopt);
  // Still at its bound: the next refusal limits it again, from a count of 0.
  EXPECT_FALSE(table.accepts(a, t0 + 200'000));
  // The line is printed again because the release ended the earlier limit; the new one starts its
  // own count of refusals.
  EXPECT_EQ(out_lines(), std::vector<std::string>{limited});
  EXPECT_EQ(table.limited()[0].refused, 1);
}

TEST_F(AddressTableTest, TheTableKeepsConnectedAddressesAndDropsTheOldestOfTheOthers) {
  AddressBounds bounds;
  bounds.new_accounts_burst = 1;
  // The capacity of 2 applies to addresses without a connection, so the table can hold more
  // entries than that while some are connected.
  LoginLimit table(2, bounds);
  // A connected address holds its entry whatever comes after it.
  ASSERT_TRUE(table.accepts(a, t0));
  // Sixteen addresses each spend their single token, which gives each an entry worth keeping and
  // forces the older ones out.
  for (uint32_t ip = 0x0B000000; ip < 0x0B000010; ++ip) table.takes_account(ip, t0);
  EXPECT_EQ(table.size(), 3u) << "a, and the two newest others";
  ASSERT_EQ(table.connected().size(), 1u);
  EXPECT_EQ(table.connected()[0].connections, 1);
  // Its spent token outlives the connection, as one entry of the two.
  EXPECT_TRUE(table.takes_account(a, t0));
  // Without its connection, a counts towards the capacity of 2, so one of the two others has to go
  // and the size falls from 3 to 2.
  table.closed(a, true, t0);
  EXPECT_EQ(table.size(), 2u);
  // The token spent at t0 is still remembered. This refusal also makes a a limited address, which
  // the release line below relies on.
  EXPECT_FALSE(table.takes_account(a, t0 + 1));
  // A limited address pushed out prints its release.
  out_lines();
  table.takes_account(b, t0 + 2);
  // b pushed out the remaining older address; c now pushes out a, whose last use at t0 + 1 is the
  // oldest.
  table.takes_account(c, t0 + 3);
  EXPECT_EQ(out_lines(),
            std::vector<std::string>{"Address 10.0.0.1 no longer limited to 1 new accounts, then "
                                     "one every 60 s (table full): 1 new accounts refused"});
  // Only 4 ms have passed, far less than an interval, so this token comes from a new full bucket
  // and not from a refill.
  EXPECT_TRUE(table.takes_account(a, t0 + 4)) << "forgotten with its entry";
  // An address that closes with nothing to keep leaves no entry.
  LoginLimit fresh(2, bounds);
  ASSERT_TRUE(fresh.accepts(b, t0));
  fresh.logged_in(b);
  fresh.closed(b, false, t0);
  EXPECT_EQ(fresh.size(), 0u);
}

TEST_F(AddressTableTest, BoundsAreReadFromTheEnvironmentAsWholeNumbersOrOff) {
  const struct {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"0", 0},        {"off", 0},
      {"12", 12},      {"1000000", 1'000'000},
      {"1000001", {}}, {"", {}},
      {"-1", {}},      {"+3", {}},
      {" 3", {}},      {"3 ", {}},
      {"3s", {}},      {"OFF", {}},
      {"0x10", {}},    {"99999999999999999999", {}},
  };
  for (const auto& cs : cases) EXPECT_EQ(parse_bound(cs.text, 1'000'000), cs.value) << cs.text;

  std::map<std::string, std::string> env = {
      {"ZANDRELO_WAITING_PER_ADDRESS", "4"},      {"ZANDRELO_CONNECTIONS_PER_ADDRESS", "off"},
      {"ZANDRELO_NEW_ACCOUNTS_BURST", "lots"},    {"ZANDRELO_NEW_ACCOUNT_INTERVAL", "30"},
      {"ZANDRELO_LOGIN_FAILURES", "1001"},        {"ZANDRELO_LOGIN_BAN", "0"},
      {"ZANDRELO_UNLIMITED_ADDRESS", "10.1.2.3"}, {"ZANDRELO_FRONT_UNLIMITED_ADDRESS", "10.9.9.9"},
  };
  const AddressBounds got = address_bounds_from([&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(got.waiting_per_address, 4);
  EXPECT_EQ(got.connections_per_address, 0);
  EXPECT_EQ(got.new_accounts_burst, defines::new_accounts_burst);
  EXPECT_EQ(got.new_account_interval_ms, 30'000) << "given in seconds";
  EXPECT_EQ(got.login_failures, defines::login_failure_limit);
  EXPECT_EQ(got.login_failure_window_ms, defines::login_failure_window_ms) << "not set";
  EXPECT_EQ(got.login_ban_ms, 0);
  EXPECT_EQ(got.unlimited_address, 0x0A010203u);
  EXPECT_EQ(got.front_unlimited_address, 0x0A090909u);
  EXPECT_EQ(AddressBounds{}.front_unlimited_address, 0u) << "none unless named";
  const std::pair<const char*, uint32_t> addresses[] = {
      {"off", 0}, {"0.0.0.0", defines::unlimited_address}, {"::1", defines::unlimited_address}};
  for (const auto& given : addresses) {
    const AddressBounds one = address_bounds_from([&](const char* name) -> const char* {
      return std::string_view(name) == "ZANDRELO_UNLIMITED_ADDRESS" ? given.first : nullptr;
    });
    EXPECT_EQ(one.unlimited_address, given.second) << given.first;
  }
  EXPECT_EQ(out_lines(),
            (std::vector<std::string>{
                "Ignoring ZANDRELO_NEW_ACCOUNTS_BURST=lots (a whole number from 0 to 1000000, or "
                "off): keeping 3",
                "Ignoring ZANDRELO_LOGIN_FAILURES=1001 (a whole number from 0 to 1000, or off): "
                "keeping 20",
                "Ignoring ZANDRELO_UNLIMITED_ADDRESS=0.0.0.0 (an IPv4 address, or off): keeping "
                "127.0.0.1",
                "Ignoring ZANDRELO_UNLIMITED_ADDRESS=::1 (an IPv4 address, or off): keeping "
                "127.0.0.1"}));
  // A ban time of 0 turns the failed-login limit off.
  LoginLimit table(10, got);
  for (int i = 0; i < 100; ++i) table.failed(a, t0);
  EXPECT_FALSE(table.refuses(a, t0));
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
