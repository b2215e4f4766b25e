// Privilege time: the count-down while logged in and its storage, and the
// requests that read, grant and give it.
#include <limits>

#include "support/test_client.h"

namespace {

// Tests run the server in-process on a clock moved by hand, so a stretch of logged-in time costs
// no real waiting. Two values are compared throughout: the live one in User::privileges and the
// stored one in the database, which agree only after something has written the live one back.
class PrivilegesTest : public ServerTest {
 protected:
  // Logs `name` in with `seconds` of stored privilege time.
  TestClient& login_with(std::string_view name, int32_t seconds) {
    // The first login creates the account, which must exist before its field can be updated.
    // Settling after the close lets the server finish with that session, so that its logout does
    // not come after the update. The second login then loads the new value.
    login(name).close();
    settle();
    server->db.user_update_field(name, "privileges", seconds);
    return login(name);
  }
  // Reads the database, not the live User, so it shows what has really been written. The other
  // fields are fetched because get_user fills them together.
  int32_t stored(std::string_view name) {
    std::string pw;
    int32_t sp, dl, fi, fo, pr;
    EXPECT_TRUE(server->db.get_user(name, pw, sp, dl, fi, fo, pr));
    return pr;
  }
  // The request is not a plain read: it makes the server count down and store the result, so a
  // check also brings the database up to date.
  int32_t check(TestClient& c) {
    c.send_code(codes::CheckPrivileges);
    return expect<SCheckPrivileges>(c)->time_left;
  }
  static constexpr int32_t day = 86400;
  static constexpr int32_t int_max = std::numeric_limits<int32_t>::max();
  static constexpr int32_t int_min = std::numeric_limits<int32_t>::min();
};

TEST_F(PrivilegesTest, TimeRunsDownWhileLoggedInAndIsStored) {
  TestClient& bob = login_with("bob", 3600);
  EXPECT_EQ(check(bob), 3600);
  zclock::advance_ms(100'000);
  EXPECT_EQ(check(bob), 3500);
  EXPECT_EQ(stored("bob"), 3500);
  // No check follows this step, so the close itself must count the last 50 s and store 3500 - 50 =
  // 3450.
  zclock::advance_ms(50'000);
  bob.close();
  settle();
  EXPECT_EQ(stored("bob"), 3450);
  // Offline time does not count.
  zclock::advance_ms(int64_t{day} * 1000);
  TestClient& again = login("bob");
  EXPECT_EQ(check(again), 3450);
}

TEST_F(PrivilegesTest, TheCountDownStopsAtZero) {
  TestClient& bob = login_with("bob", 30);
  // 40 s against a stored 30 s would give -10; both the reply and the database must show 0.
  zclock::advance_ms(40'000);
  EXPECT_EQ(check(bob), 0);
  EXPECT_EQ(stored("bob"), 0);
}

TEST_F(PrivilegesTest, PrintedPrivileges) {
  login("bob");
  User* u = server->get_user("bob");
  u->privileges = 0;
  EXPECT_EQ(u->print_privileges(), "None");
  u->privileges = -5;
  EXPECT_EQ(u->print_privileges(), "None");
  u->privileges = day + 3600 + 60 + 1;
  EXPECT_EQ(u->print_privileges(), "1 day, 1 hour, 1 minute, 1 second");
}

TEST_F(PrivilegesTest, AGrantAddsFloorsAndStores) {
  login_with("bob", 100);
  User* u = server->get_user("bob");
  // Unlike a gift between users, this is stored at once: 172800 + 100 = 172900.
  u->add_privileges(2 * day);
  EXPECT_EQ(u->privileges, 2 * day + 100);
  EXPECT_EQ(stored("bob"), 2 * day + 100);
  // 172900 - 259200 would be -86300, which is floored to 0.
  u->add_privileges(-3 * day);
  EXPECT_EQ(u->privileges, 0);
  // The sum would pass the 32-bit range, so it must stay at the maximum instead of wrapping to a
  // negative time.
  u->privileges = int_max - 5;
  u->add_privileges(int_max);
  EXPECT_EQ(u->privileges, int_max);
}

TEST_F(PrivilegesTest, UserPrivilegesAnswersOnlyForOnlineUsersWithoutACountDown) {
  TestClient& alice = login_with("alice", 1000);
  TestClient& bob = login("bob");
  zclock::advance_ms(10'000);
  bob.send(UUserPrivileges("alice"));
  auto p = expect<SUserPrivileges>(bob);
  EXPECT_EQ(p->user, "alice");
  EXPECT_EQ(p->privileges, 1000);
  EXPECT_EQ(stored("alice"), 1000);
  bob.send(UUserPrivileges("nobody"));
  expect_nothing(bob);
  expect_nothing(alice);
}

TEST_F(PrivilegesTest, GivingReplacesTheReceiversTimeAndCostsTheGiver) {
  TestClient& giver = login_with("giver", day);
  login_with("taker", 5000);
  // Two days are 172800 s against the giver's 86400, so neither side changes.
  giver.send(UGivePrivileges("taker", 2));   // more than the giver has
  giver.send(UGivePrivileges("nobody", 1));  // nobody online takes it: the giver keeps it
  settle();
  EXPECT_EQ(server->get_user("giver")->privileges, day);
  EXPECT_EQ(server->get_user("taker")->privileges, 5000);
  giver.send(UGivePrivileges("taker", 1));
  settle();
  EXPECT_EQ(server->get_user("giver")->privileges, 0);
  // The gift replaces the 5000 s; an addition would have made 91400.
  EXPECT_EQ(server->get_user("taker")->privileges, day);
  expect_nothing(giver);
  // Nothing is stored until the next count-down.
  EXPECT_EQ(stored("taker"), 5000);
}

TEST_F(PrivilegesTest, GiftsOutOfRangeOrToNobodyAreIgnored) {
  make_admin("root");
  TestClient& root = login_with("root", 50);
  TestClient& plain = login_with("plain", day);
  login_with("taker", 7);
  // int_max / day is 24855, so one day more makes 2147558400 s, past the 32-bit maximum of
  // 2147483647.
  for (int32_t days : {0, -3, int_max / day + 1, int_max, int_min}) {
    for (TestClient* giver : {&root, &plain}) giver->send(UGivePrivileges("taker", days));
    settle();
    EXPECT_EQ(server->get_user("taker")->privileges, 7) << days;
    EXPECT_EQ(server->get_user("plain")->privileges, day) << days;
  }
  root.send(UGivePrivileges("nobody", 1));
  // This frame names the receiver but ends before the number of days.
  std::string missing_days = body_of(codes::GivePrivileges);
  send_string(missing_days, "taker");
  root.send_raw(frame_of(missing_days));
  settle();
  EXPECT_EQ(server->get_user("taker")->privileges, 7);
  EXPECT_EQ(server->get_user("root")->privileges, 50);
  // The largest gift that fits is taken.
  root.send(UGivePrivileges("taker", int_max / day));
  settle();
  EXPECT_EQ(server->get_user("taker")->privileges, int_max / day * day);
}

TEST_F(PrivilegesTest, AnAdministratorGivesWithoutLosingAnything) {
  make_admin("root");
  TestClient& root = login_with("root", 10);
  login_with("taker", 123456);
  root.send(UGivePrivileges("taker", 5));
  settle();
  EXPECT_EQ(server->get_user("taker")->privileges, 5 * day);
  EXPECT_EQ(server->get_user("root")->privileges, 10);
}

TEST_F(PrivilegesTest, AddToPrivilegedIsForAdministratorsAndStaysIn32Bits) {
  make_admin("root");
  TestClient& root = login("root");
  TestClient& plain = login("plain");
  login_with("taker", 100);
  User* taker = server->get_user("taker");
  plain.send(UAddToPrivileged("taker", 600));
  settle();
  EXPECT_EQ(taker->privileges, 100);
  const struct {
    int32_t before, amount, after;
  } cases[] = {
      {100, 600, 700},
      {100, -300, -200},  // no floor here; the next count-down makes it 0
      {int_max - 10, 600, int_max},
      {int_min + 10, -600, int_min},
  };
  for (const auto& c : cases) {
    // Set directly, so that no case depends on the result of the one before.
    taker->privileges = c.before;
    root.send(UAddToPrivileged("taker", c.amount));
    settle();
    EXPECT_EQ(taker->privileges, c.after) << c.before << " + " << c.amount;
  }
  EXPECT_EQ(stored("taker"), 100);  // nothing written until the next count-down
  root.send(UAddToPrivileged("nobody", 5));
  expect_nothing(root);
  expect_nothing(plain);
  taker->privileges = -200;
  taker->update_privileges();
  EXPECT_EQ(taker->privileges, 0);
}

}  // namespace
