// The connection loop and framing as a client sees them: lengths at and
// beyond the limit, frames cut short or sent a byte at a time, pipelined
// frames, one frame per connection per pass, the gate before login, idle
// pings, the connection limit, slow consumers and write errors.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

#include "support/test_client.h"

namespace {

using LoopTest = ServerTest;

std::string length_only(int32_t len) {
  std::string s;
  send_int(s, len);
  return s;
}

TEST_F(LoopTest, BadLengthsEndTheConnectionWithoutALine) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"negative length", length_only(-1)},
      {"one past the limit", length_only(16385)},
      {"length 0", length_only(0)},
      {"length 3, three bytes", length_only(3) + "abc"},
      {"two-byte body", length_only(2) + "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestClient& t = connect();
    t.send_raw(c.bytes);
    EXPECT_TRUE(ended_by_server(t));
    EXPECT_EQ(t.pending(), "");
  }
  settle();
  EXPECT_TRUE(server->sockets.empty());
  EXPECT_TRUE(out_lines().empty());
  EXPECT_TRUE(err_lines().empty());
}

TEST_F(LoopTest, AFrameOfExactlyTheLimitIsRead) {
  TestClient& c = login("bob");
  // Code 200 is ignored after login; its body fills the limit exactly.
  std::string body = body_of(200);
  body.resize(16384, 'x');
  c.send_raw(frame_of(body));
  c.send_code(codes::ServerPing);
  EXPECT_EQ(next(c).code, codes::ServerPing);
  set_conf("max_message_size", 10);
  // The reloaded limit applies to the next frame.
  std::string eleven = body_of(200);
  eleven.resize(11, 'y');
  c.send_raw(frame_of(eleven));
  EXPECT_TRUE(ended_by_server(c));
}

TEST_F(LoopTest, ServerPingIsExactlyEightBytes) {
  TestClient& c = login("bob");
  c.send_code(codes::ServerPing);
  settle();
  c.pump();
  EXPECT_EQ(c.pending(), std::string("\x04\x00\x00\x00\x20\x00\x00\x00", 8));
}

TEST_F(LoopTest, PeerClosingInsideABodyPrintsTheLine) {
  set_conf("max_message_size", 300000);
  // A small body, and one large enough to be read straight into its buffer.
  const struct {
    int32_t length;
    std::size_t sent;
  } cases[] = {{20, 10}, {200000, 100000}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.length);
    TestClient& c = connect();
    c.send_raw(length_only(tc.length) + std::string(tc.sent, 'b'));
    settle();
    c.close();
    settle();
    EXPECT_TRUE(server->sockets.empty());
    EXPECT_EQ(err_lines(),
              std::vector<std::string>{"Couldn't read the whole message (" +
                                       std::to_string(tc.sent) + "/" + std::to_string(tc.length) +
                                       ")... the client is probably disconnected"});
    EXPECT_TRUE(out_lines().empty());
  }
}

TEST_F(LoopTest, PeerClosingInsideTheLengthPrintsNothing) {
  TestClient& c = connect();
  c.send_raw(std::string("\x05\x00", 2));
  c.close();
  settle();
  EXPECT_TRUE(server->sockets.empty());
  EXPECT_TRUE(err_lines().empty());
}

TEST_F(LoopTest, FramesBeforeTheEndOfTheStreamAreHandledFirst) {
  login("bob").close();  // makes the account; then it goes
  settle();
  TestClient& watcher = login("alice");
  watcher.send(UUserExists("bob"));
  drain(watcher);
  out_lines();

  TestClient& c = connect();
  c.send(ULogin("bob", "pw", 1));
  c.send(USetStatus(Away));
  c.close();
  settle();
  EXPECT_EQ(expect<SGetUserStatus>(watcher)->status, Online);
  EXPECT_EQ(expect<SGetUserStatus>(watcher)->status, Away);
  EXPECT_EQ(expect<SGetUserStatus>(watcher)->status, Offline);
  EXPECT_EQ(out_lines(),
            (std::vector<std::string>{"User logging in : " + blue("bob") + ", version 1",
                                      "User " + blue("bob") + " has quit."}));
  EXPECT_FALSE(server->find_user("bob"));
}

// A client that sends its request and shuts down its sending side in the same
// breath still reads: the replies to the frames before its end of stream reach
// it before the connection closes.
TEST_F(LoopTest, RepliesToFramesBeforeAHalfCloseAreDelivered) {
  TestClient& c = connect();
  c.send(ULogin("bob", "pw", 1));
  c.send_code(codes::ServerPing);
  c.shutdown_write();
  settle();
  EXPECT_EQ(expect<SLogin>(c)->success, 1);
  expect<SRoomList>(c);
  EXPECT_EQ(next(c).code, codes::ServerPing);
  EXPECT_TRUE(ended_by_server(c));
  EXPECT_FALSE(c.take());
}

TEST_F(LoopTest, AClientSendingByteByByteHoldsNobody) {
  TestClient& slow = connect();
  TestClient& other = login("alice");
  const std::string frame = *ULogin("bob", "pw", 3).frame();
  for (std::size_t i = 0; i < frame.size(); ++i) {
    slow.send_raw(frame.substr(i, 1));
    // Meanwhile another client is answered at once.
    other.send_code(codes::ServerPing);
    EXPECT_EQ(next(other).code, codes::ServerPing);
    if (i + 1 < frame.size()) {
      EXPECT_FALSE(server->find_user("bob"));
    }
  }
  EXPECT_EQ(expect<SLogin>(slow)->success, 1);
  EXPECT_TRUE(server->find_user("bob"));
}

TEST_F(LoopTest, AStalledFrameHoldsNobody) {
  TestClient& stalled = login("bob");
  stalled.send_raw(length_only(100) + "abc");
  TestClient& other = login("alice");
  other.send(UGetPeerAddress("bob"));
  auto a = expect<SGetPeerAddress>(other);
  EXPECT_EQ(a->ip, 0x7F000001);
  // The rest arrives later and the frame is handled then.
  stalled.send_raw(std::string(97, 'z'));  // code "abcz": ignored
  stalled.send_code(codes::ServerPing);
  EXPECT_EQ(next(stalled).code, codes::ServerPing);
}

TEST_F(LoopTest, OneFramePerConnectionPerPass) {
  TestClient& a = login("a");
  TestClient& b = login("b");
  settle();
  // Both connections hold three frames; each pass handles one of each.
  a.send_raw(*USetWaitPort(1).frame() + *USetWaitPort(2).frame() + *USetWaitPort(3).frame());
  b.send_raw(*USetWaitPort(1).frame() + *USetWaitPort(2).frame() + *USetWaitPort(3).frame());
  User* ua = server->get_user("a");
  User* ub = server->get_user("b");
  for (int expected = 1; expected <= 3; ++expected) {
    pass(100);
    EXPECT_EQ(ua->port, expected);
    EXPECT_EQ(ub->port, expected);
  }
}

TEST_F(LoopTest, PipelinedFramesAreAnsweredInOrder) {
  TestClient& c = login("bob");
  std::string burst;
  for (int i = 0; i < 50; ++i) burst += *UGetPeerAddress("n" + std::to_string(i)).frame();
  c.send_raw(burst);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(expect<SGetPeerAddress>(c)->user, "n" + std::to_string(i));
}

TEST_F(LoopTest, BeforeLoginAnyOtherCodeEndsTheConnection) {
  for (int32_t code : {codes::GetUserStatus, codes::ServerPing, 200, 0}) {
    SCOPED_TRACE(code);
    TestClient& c = connect();
    std::string body = body_of(code);
    send_string(body, "bob");
    c.send_raw(frame_of(body));
    EXPECT_TRUE(ended_by_server(c));
    EXPECT_EQ(c.pending(), "");
  }
  EXPECT_TRUE(out_lines().empty());
}

TEST_F(LoopTest, UnknownCodesAfterLoginAreIgnored) {
  TestClient& c = login("bob");
  for (int32_t code : {codes::QueuedDownloads, 200, codes::ServerInfo, -1, 1790}) {
    c.send_code(code);
    c.send(UGetPeerAddress("x"));
    EXPECT_EQ(expect<SGetPeerAddress>(c)->user, "x");
  }
  expect_nothing(c);
}

TEST_F(LoopTest, LoginOnALoggedInConnectionIsIgnored) {
  TestClient& c = login("bob");
  out_lines();
  c.send(ULogin("carol", "pw", 2));
  expect_nothing(c);
  EXPECT_TRUE(out_lines().empty());
  EXPECT_FALSE(server->db.user_exists("carol"));
  EXPECT_EQ(server->get_user("bob")->client_version, 157);
}

TEST_F(LoopTest, IdleLoggedInUsersArePingedAfterAFullWait) {
  server->timeout_us = 20'000;  // 20 ms waits; the ping threshold follows
  TestClient& idle = login("idle");
  TestClient& busy = login("busy");
  TestClient& anonymous = connect();
  settle();
  zclock::advance_ms(20);
  busy.send(USetWaitPort(5));  // busy has just spoken
  settle();
  // A pass that waited its full time with nothing ready pings.
  bool pinged = false;
  for (const auto end = zt_detail::deadline(); !pinged && zt_detail::before(end);)
    pinged = !pass(20);
  ASSERT_TRUE(pinged);
  EXPECT_EQ(next(idle).code, codes::ServerPing);
  expect_nothing(busy);
  expect_nothing(anonymous);
}

TEST_F(LoopTest, APassThatDidNotWaitNeverPings) {
  server->timeout_us = 20'000;
  TestClient& idle = login("idle");
  settle();
  zclock::advance_ms(1'000'000);
  // Short waits, or waits cut short by a frame, do not ping.
  for (int i = 0; i < 5; ++i) pass(5);
  TestClient& other = login("other");
  other.send_code(codes::ServerPing);
  pass(20);
  EXPECT_EQ(next(other).code, codes::ServerPing);
  expect_nothing(idle);
}

TEST_F(LoopTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  server->max_users = 2;
  TestClient& a = connect();
  connect();
  clients.push_back(std::make_unique<TestClient>(client_port()));
  TestClient& third = *clients.back();
  EXPECT_TRUE(ended_by_server(third));
  EXPECT_EQ(server->sockets.size(), 2u);
  a.close();
  settle();
  connect();
  EXPECT_EQ(server->sockets.size(), 2u);
}

TEST_F(LoopTest, ASlowConsumerIsEndedAndTheOthersGoOn) {
  set_conf("max_message_size", 2 * 1024 * 1024);
  TestClient& reader = login("reader");
  reader.send(UJoinRoom("r"));
  drain(reader);
  TestClient& slow = login("slow");
  slow.send(UJoinRoom("r"));
  settle();
  drain(reader);
  // A private message of 1 MiB at a time to a client that never reads.
  TestClient& sender = login("sender");
  out_lines();
  const std::string text(1024 * 1024, 'p');
  for (int i = 0; i < 24 && server->find_user("slow"); ++i) {
    push(sender, UMessageUser("slow", text));
    settle();
  }
  EXPECT_FALSE(server->find_user("slow"));
  const auto lines = out_lines();
  ASSERT_EQ(lines.size(), 2u);
  // A front end names the connection it ends by its address, having no name.
  const std::string who = through_front() ? "127.0.0.1" : "slow";
  EXPECT_TRUE(lines[0].rfind(who + " : too much output waiting (", 0) == 0) << lines[0];
  EXPECT_EQ(lines[1], "User " + blue("slow") + " has quit.");
  // The room was told, and the loop goes on for everybody else.
  EXPECT_EQ(expect<SUserLeftRoom>(reader)->user, "slow");
  reader.send_code(codes::ServerPing);
  EXPECT_EQ(next(reader).code, codes::ServerPing);
  EXPECT_EQ(server->sockets.size(), 2u);
}

// A client that reads, but never fast enough to empty what is queued for it.
class LaggingReaderTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    SKIP_THROUGH_FRONT("these size the buffers of the server's own socket");
  }
  // Fixed socket buffers (a small one on the server's side), so that the
  // kernel holds some 70 KiB and what the client reads next comes from the
  // server's queue.
  static void small_buffers(TestClient& c, User& u) {
    int send_size = 4096, receive_size = 65536;
    ASSERT_EQ(setsockopt(u.socket.fd(), SOL_SOCKET, SO_SNDBUF, &send_size, sizeof send_size), 0);
    ASSERT_EQ(setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &receive_size, sizeof receive_size), 0);
  }
  // Reads and drops at most `n` bytes of what has arrived, without waiting.
  static std::size_t discard(TestClient& c, std::size_t n) {
    char buf[65536];
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::recv(c.fd(), buf, std::min(sizeof buf, n - done), MSG_DONTWAIT);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  }
  static constexpr std::size_t ping_size = 8;
};

TEST_F(LaggingReaderTest, TheQueueKeepsOnlyWhatWaits) {
  TestClient& bob = login("bob");
  User& u = *server->get_user("bob");
  small_buffers(bob, u);
  const auto ping = SServerPing().frame();
  const std::size_t level = 128 * 1024;  // well over what the kernel holds
  for (std::size_t i = 0; i < 2 * level / ping_size; ++i) u.socket.send_frame(ping);
  std::size_t peak = 0;
  // A third of a million frames pass through a queue that never empties:
  // each round the client reads until about `level` bytes wait.
  for (int round = 0; round < 150; ++round) {
    for (int i = 0; i < 2000; ++i) u.socket.send_frame(ping);
    pass(0);  // writes what the socket takes
    peak = std::max(peak, u.socket.pending_output());
    for (const auto end = zt_detail::deadline();
         u.socket.pending_output() > level && zt_detail::before(end);) {
      discard(bob, 16 * 1024);
      pass(0);
    }
    ASSERT_GT(u.socket.pending_output(), 0u) << "the reader caught up in round " << round;
  }
  // The slots of frames already written do not pile up.
  EXPECT_LT(u.socket.buffer_bytes(), 8 * (peak / ping_size) * sizeof(ping)) << "peak " << peak;
}

TEST_F(LaggingReaderTest, OnceTheLargestFrameIsWrittenTheCapCountsTheRest) {
  TestClient& bob = login("bob");
  User& u = *server->get_user("bob");
  small_buffers(bob, u);
  out_lines();
  const auto small = SMessageUser(1, 0, "alice", std::string(1000, 's')).frame();
  const auto big = SMessageUser(2, 0, "alice", std::string(1024 * 1024, 'b')).frame();
  const std::size_t cap = defines::max_pending_output;
  // The large frame waits behind a small one, with 4 MiB of small ones behind it.
  u.socket.send_frame(small);
  u.socket.send_frame(big);
  for (std::size_t i = 0; i < 4 * 1024 * 1024 / small->size(); ++i) u.socket.send_frame(small);
  // The client reads until the large frame is through; the small ones still wait.
  const std::size_t through = small->size() + big->size() + small->size();
  std::size_t read = 0;
  for (const auto end = zt_detail::deadline(); read < through && zt_detail::before(end);) {
    pass(1);
    read += discard(bob, through - read);
  }
  ASSERT_EQ(read, through);
  ASSERT_GT(u.socket.pending_output(), 0u);
  // Small frames beyond the cap now end the client at once.
  std::size_t at = 0;
  for (std::size_t i = 0; i < 2 * cap / small->size() && !u.socket.doomed(); ++i) {
    at = u.socket.pending_output() + small->size();
    u.socket.send_frame(small);
  }
  ASSERT_TRUE(u.socket.doomed());
  EXPECT_LE(at, cap + 2 * small->size());
  const auto lines = out_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "bob : too much output waiting (" + std::to_string(at) +
                          " bytes), closing the connection as a slow consumer");
  EXPECT_TRUE(ended_by_server(bob));
}

TEST_F(LoopTest, ALoneFrameLargerThanTheCapEndsNobody) {
  const std::size_t big = defines::max_pending_output + 1024 * 1024;
  set_conf("max_message_size", static_cast<int>(big + 100));
  TestClient& bob = login("bob");
  TestClient& alice = login("alice");
  push(alice, UMessageUser("bob", std::string(big, 'q')));
  // Small frames behind it do not end the client either.
  for (int i = 0; i < 5; ++i) alice.send(UMessageUser("bob", "small"));
  for (int i = 0; i < 20; ++i) pass(1);
  EXPECT_TRUE(server->find_user("bob"));
  // Read it all; it arrives whole and in order.
  auto m = expect<SMessageUser>(bob);
  EXPECT_EQ(m->message.size(), big);
  EXPECT_EQ(m->user, "alice");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(expect<SMessageUser>(bob)->message, "small");
}

TEST_F(LoopTest, AWriteErrorIsReportedOnceAndEndsTheConnectionAtItsNextRead) {
  SKIP_THROUGH_FRONT("it shuts the server's own socket");
  TestClient& bob = login("bob");
  TestClient& alice = login("alice");
  settle();
  out_lines();
  // The server's side of bob's connection can no longer send.
  ASSERT_EQ(::shutdown(server->get_user("bob")->socket.fd(), SHUT_WR), 0);
  alice.send(UMessageUser("bob", "one"));
  settle();
  alice.send(UMessageUser("bob", "two"));
  settle();
  EXPECT_EQ(out_lines(), std::vector<std::string>{"bob : Broken pipe"});
  EXPECT_TRUE(server->find_user("bob"));
  bob.send_code(codes::ServerPing);
  settle();
  EXPECT_FALSE(server->find_user("bob"));
  EXPECT_EQ(out_lines(), std::vector<std::string>{"User " + blue("bob") + " has quit."});
}

TEST_F(LoopTest, ClosingRunsExitBeforeTheRegistryForgetsTheUser) {
  TestClient& dave = login("dave");
  dave.send(UJoinRoom("r"));
  TestClient& alice = login("alice");
  alice.send(UJoinRoom("r"));
  drain(dave);
  alice.close();
  // The members hear of the departure; the registry then drops alice.
  EXPECT_EQ(expect<SUserLeftRoom>(dave)->user, "alice");
  EXPECT_FALSE(server->find_user("alice"));
  EXPECT_EQ(server->sockets.size(), 1u);
  expect_nothing(dave);
}

TEST_F(LoopTest, AnIdleConnectionHoldsNoBuffers) {
  TestClient& c = login("bob");
  std::string body = body_of(200);
  body.resize(16000, 'x');
  c.send_raw(frame_of(body));
  c.send_code(codes::ServerPing);
  EXPECT_EQ(next(c).code, codes::ServerPing);
  settle();
  // Nothing queued. (Through a front end, what it wrote and has not yet
  // reported, under relay::written_step, still counts as unsent for pacing.)
  EXPECT_EQ(server->get_user("bob")->socket.queued_output(), 0u);
  EXPECT_LE(server->get_user("bob")->socket.buffer_bytes(), idle_buffer_bytes());
}

TEST_F(LoopTest, RunningOutOfDescriptorsRefusesConnectionsWithOneLine) {
  TestClient& a = login("a");
  // The server's own listener is served once while descriptors are left,
  // through a front end too: the sanitizers check the first call of each
  // kind of watcher through a pipe, which needs two.
  TestClient direct(server->sessions().bound_port());
  settle();
  std::vector<std::unique_ptr<TestClient>> refused;
  for (int i = 0; i < 3; ++i)
    refused.push_back(std::make_unique<TestClient>(server->sessions().bound_port()));
  out_lines();
  // No descriptor number is left for the process.
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (int i = 0; i < 10; ++i) pass(1);
  const std::vector<std::string> lines = out_lines();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"Unable to accept a connection: Too many open files"});
  // Each pending connection was taken and refused, not left to wake every pass.
  for (auto& c : refused) EXPECT_TRUE(ended_by_server(*c));
  // The server goes on.
  a.send_code(codes::ServerPing);
  EXPECT_EQ(next(a).code, codes::ServerPing);
  login("b");
  EXPECT_EQ(server->nb_users(), 2);
}

}  // namespace
