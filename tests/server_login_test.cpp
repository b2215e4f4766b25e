#include "support/test_client.h"

namespace {

using LoginTest = ServerTest;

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
  EXPECT_EQ(out_lines(),
            std::vector<std::string>{"User logging in : " + blue("bob") + ", version 157"});
  EXPECT_TRUE(server->db.user_exists("bob"));
  EXPECT_EQ(server->db.get_pass("bob"), md5_hex("secret"));
}

}  // namespace
