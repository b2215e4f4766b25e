// Two servers in one process, each with its own store and listener: the
// users, rooms and held private messages of one are never the other's, the
// second one's start leaves the first one's as they are, and the end of one
// leaves the other's.
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/test_client.h"

namespace {

class TwoServersTest : public ServerTest {
 protected:
  void TearDown() override {
    other_clients.clear();
    other.reset();
    ServerTest::TearDown();
  }

  // Starts the second server, on a store of its own, listening on any port.
  void start_other() {
    std::filesystem::create_directory(dir + "/other");
    other = std::make_unique<Server>(dir + "/other/zandrelo.db");
    ASSERT_TRUE(other->sessions().open_listener("127.0.0.1", 0));
  }

  // While one exists, the fixture's helpers (connect, login, expect,
  // settle…) serve the second server and its clients; the first one is not
  // run meanwhile.
  class OnOther {
   public:
    explicit OnOther(TwoServersTest& t) : t_(t) { swap(); }
    ~OnOther() { swap(); }
    OnOther(const OnOther&) = delete;
    OnOther& operator=(const OnOther&) = delete;

   private:
    void swap() {
      std::swap(t_.server, t_.other);
      std::swap(t_.front, t_.other_front);
      std::swap(t_.clients, t_.other_clients);
    }
    TwoServersTest& t_;
  };

  // A new login of `name`: its room list is `rooms`, and it is replayed the
  // private messages `held`, in order, and nothing else.
  void expect_login(std::string_view name, const IntMap& rooms,
                    const std::vector<std::string>& held) {
    SCOPED_TRACE("login of " + std::string(name));
    TestClient& c = connect();
    c.send(ULogin(name, "pw", 157));
    EXPECT_EQ(expect<SLogin>(c)->success, 1);
    EXPECT_EQ(expect<SRoomList>(c)->rooms, rooms);
    for (const std::string& text : held) EXPECT_EQ(expect<SMessageUser>(c)->message, text);
    expect_nothing(c);
    c.close();
    settle();
  }

  // On the server the helpers serve now: `member` in `room`, and a message
  // from it held for `offline`, who has an account and is not logged in.
  void member_and_held(std::string_view member, std::string_view room, std::string_view offline,
                       std::string_view text) {
    login(offline).close();
    settle();
    TestClient& m = login(member);
    m.send(UJoinRoom(room));
    m.send(UMessageUser(offline, text));
    drain(m);
  }

  std::unique_ptr<Server> other;
  std::unique_ptr<FrontEnd> other_front;  // always null: the second server has its own listener
  std::vector<std::unique_ptr<TestClient>> other_clients;
};

TEST_F(TwoServersTest, NeitherSeesTheOthersUsersRoomsOrHeldMessages) {
  member_and_held("ann", "ra", "bob", "to bob on the first");
  // The second one's start loads its own held messages, none of the first's.
  start_other();
  {
    OnOther on(*this);
    member_and_held("cat", "rb", "dan", "to dan on the second");
    EXPECT_EQ(server->nb_users(), 1);  // cat alone
  }
  EXPECT_EQ(server->nb_users(), 1);  // ann alone
  // Each server's own names, and names of the other one, which are new
  // accounts here.
  expect_login("bob", {{"ra", 1}}, {"to bob on the first"});
  expect_login("dan", {{"ra", 1}}, {});
  {
    OnOther on(*this);
    expect_login("dan", {{"rb", 1}}, {"to dan on the second"});
    expect_login("bob", {{"rb", 1}}, {});
  }
}

TEST_F(TwoServersTest, OneServersEndLeavesTheOthersRoomsAndHeldMessages) {
  start_other();
  {
    OnOther on(*this);
    member_and_held("cat", "rb", "dan", "to dan on the second");
  }
  member_and_held("ann", "ra", "bob", "to bob on the first");
  clients.clear();
  front.reset();
  server.reset();
  OnOther on(*this);
  // Its room still has its member, who is still served in it.
  TestClient& eve = login("eve");
  eve.send(UJoinRoom("rb"));
  auto joined = expect<SJoinRoom>(eve);
  std::vector<std::string> names = joined->users;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cat", "eve"}));
  drain(eve);
  expect_login("dan", {{"rb", 2}}, {"to dan on the second"});
}

}  // namespace
