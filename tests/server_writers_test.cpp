// Output written by several threads, as clients see it: every frame whole and
// in order on every connection, and what a write decides (a full socket, a
// failed write) applied as when the loop writes alone.
#include <sys/socket.h>

#include <string>
#include <vector>

#include "support/test_client.h"

namespace {

class WriterThreadsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    SKIP_THROUGH_FRONT("the writer threads write the server's own sockets");
  }
  // `n` members of room "r", each having read everything sent so far, with
  // the writes of each flush spread over four threads.
  std::vector<TestClient*> room_of(int n) {
    server->sessions().output().write_threads = 4;
    std::vector<TestClient*> members;
    for (int i = 0; i < n; ++i) {
      TestClient& c = login("m" + std::to_string(i));
      c.send(UJoinRoom("r"));
      members.push_back(&c);
    }
    settle();
    for (TestClient* c : members) drain(*c);
    return members;
  }
  static constexpr int members = static_cast<int>(Output::parallel_flush_min) + 16;
};

TEST_F(WriterThreadsTest, EveryMemberGetsEveryLineWholeAndInOrder) {
  auto room = room_of(members);
  const uint64_t before = server->sessions().output().parallel_flushes();
  // Lines of different sizes, so that sockets fill and resume at different
  // points of different frames.
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i)
    lines.push_back(std::to_string(i) + std::string(static_cast<std::size_t>(i * 997 % 5000), 'x'));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    room[i % 3]->send(USayChatroom("r", lines[i]));
    if (i % 4 == 3) settle();
  }
  settle();
  EXPECT_GT(server->sessions().output().parallel_flushes(), before);
  for (std::size_t m = 0; m < room.size(); ++m) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto said = expect<SSayChatroom>(*room[m]);
      ASSERT_EQ(said->message, lines[i]) << "member " << m << ", line " << i;
      EXPECT_EQ(said->user, "m" + std::to_string(i % 3));
    }
    expect_nothing(*room[m]);
  }
}

TEST_F(WriterThreadsTest, AFullSocketAndAFailedWriteAreAppliedByTheLoop) {
  auto room = room_of(members);
  User& full = *server->get_user("m5");
  User& broken = *server->get_user("m7");
  int small = 4096;
  ASSERT_EQ(setsockopt(full.socket.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(room[5]->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_EQ(::shutdown(broken.socket.fd(), SHUT_WR), 0);
  out_lines();
  const uint64_t before = server->sessions().output().parallel_flushes();
  // Far more than m5's buffers hold, one line per flush of the whole room;
  // m5 reads nothing meanwhile.
  const std::string text(4000, 'f');
  constexpr int lines = 40;
  for (int i = 0; i < lines; ++i) {
    room[0]->send(USayChatroom("r", text));
    settle();
  }
  EXPECT_GE(server->sessions().output().parallel_flushes(), before + lines);
  EXPECT_TRUE(full.socket.writable_wanted());
  EXPECT_GT(full.socket.pending_output(), 0u);
  // The failed write: one line, printed by the loop, and the connection ends
  // at its next read.
  EXPECT_EQ(out_lines(), std::vector<std::string>{"m7 : Broken pipe"});
  EXPECT_EQ(broken.socket.pending_output(), 0u);
  room[7]->send_code(codes::ServerPing);
  settle();
  EXPECT_FALSE(server->find_user("m7"));
  // The full socket resumes when its reader reads, and the lines arrive
  // whole and in order, the quit of m7 after them.
  for (int i = 0; i < lines; ++i) EXPECT_EQ(expect<SSayChatroom>(*room[5])->message, text);
  EXPECT_EQ(expect<SUserLeftRoom>(*room[5])->user, "m7");
  settle();
  EXPECT_FALSE(full.socket.writable_wanted());
  EXPECT_EQ(full.socket.pending_output(), 0u);
}

TEST_F(WriterThreadsTest, OneThreadOrAFewConnectionsStayOnTheLoop) {
  auto room = room_of(members);
  server->sessions().output().write_threads = 1;
  const uint64_t before = server->sessions().output().parallel_flushes();
  room[0]->send(USayChatroom("r", "alone"));
  settle();
  EXPECT_EQ(server->sessions().output().parallel_flushes(), before);
  for (TestClient* c : room) EXPECT_EQ(expect<SSayChatroom>(*c)->message, "alone");
  // Back to four threads: a line to fewer connections than the threshold.
  server->sessions().output().write_threads = 4;
  room[1]->send(UMessageUser("m2", "one"));
  settle();
  EXPECT_EQ(server->sessions().output().parallel_flushes(), before);
  EXPECT_EQ(expect<SMessageUser>(*room[2])->message, "one");
}

}  // namespace
