// What one client can no longer do to the others: hold connection slots
// without logging in, make a user's own login replay end it as a slow
// consumer, pile up messages it never acknowledges, and turn the room-list
// broadcast into a flood.
#include "support/test_client.h"

namespace {

using LockoutTest = ServerTest;

TEST_F(LockoutTest, ConnectionsWithoutALoginAreClosedAfterTheTimeout) {
  TestClient& silent = connect();
  TestClient& partial = connect();
  partial.send_raw(frame_of(body_of(codes::Login)).substr(0, 6));  // a frame never finished
  TestClient& bob = login("bob");
  zclock::advance_ms(defines::login_timeout_ms / 2);
  TestClient& late = connect();
  late.send(ULogin("late", "pw", 157));
  expect<SLogin>(late);
  out_lines();

  zclock::advance_ms(defines::login_timeout_ms / 2 - 1);
  settle();
  EXPECT_EQ(server->sockets.size(), 4u);
  zclock::advance_ms(1);
  EXPECT_TRUE(ended_by_server(silent));
  EXPECT_TRUE(ended_by_server(partial));
  EXPECT_EQ(out_lines(), (std::vector<std::string>{
                             "127.0.0.1 : no login within 60 seconds, closing the connection",
                             "127.0.0.1 : no login within 60 seconds, closing the connection"}));
  // Logged-in connections stay, however long ago they were accepted.
  zclock::advance_ms(defines::login_timeout_ms * 10);
  settle();
  EXPECT_EQ(server->sockets.size(), 2u);
  bob.send_code(codes::ServerPing);
  EXPECT_EQ(next(bob).code, codes::ServerPing);
  drain(late);
  late.send_code(codes::ServerPing);
  EXPECT_EQ(next(late).code, codes::ServerPing);
  EXPECT_TRUE(out_lines().empty());
}

TEST_F(LockoutTest, TheTimeoutEndsTheWaitOfAnIdleLoop) {
  // No traffic at all: the pass itself must not sleep past the deadline.
  TestClient& silent = connect();
  zclock::advance_ms(defines::login_timeout_ms - 50);
  const auto start = std::chrono::steady_clock::now();
  pass(10000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  zclock::advance_ms(50);
  EXPECT_TRUE(ended_by_server(silent));
}

TEST_F(LockoutTest, AReplayLargerThanTheOutputCapReachesItsUserWholeAndInOrder) {
  set_conf("max_message_size", 1024 * 1024);
  set_conf("max_offline_pms", 100);
  login("bob").close();
  TestClient& ann = login("ann");
  // 40 messages of 500 KB: 20 MB held, well beyond the cap.
  constexpr int held = 40;
  const auto text = [](int i) { return std::to_string(i) + std::string(500 * 1000, 'm'); };
  for (int i = 0; i < held; ++i) {
    push(ann, UMessageUser("bob", text(i)));
    settle();
  }
  ASSERT_EQ(PM::nb_messages("bob"), held);
  std::vector<int32_t> ids;
  for (const PM* pm : PM::get_pms_for("bob")) ids.push_back(pm->id);

  // Bob logs in and reads nothing for a while; a message comes in meanwhile.
  TestClient& bob = login("bob");
  settle();
  ASSERT_TRUE(server->find_user("bob")) << "ended during its own replay";
  ann.send(UMessageUser("bob", "after the replay"));
  settle();
  for (int i = 0; i < held; ++i) {
    auto m = expect<SMessageUser>(bob);
    ASSERT_EQ(m->id, ids[static_cast<std::size_t>(i)]);
    ASSERT_EQ(m->message, text(i));
  }
  EXPECT_EQ(expect<SMessageUser>(bob)->message, "after the replay");
  expect_nothing(bob);
  EXPECT_TRUE(server->find_user("bob"));
  EXPECT_EQ(PM::nb_messages("bob"), held + 1);  // replayed, not acknowledged
}

TEST_F(LockoutTest, AnOnlineRecipientHoldsABoundedNumberOfUnacknowledgedMessages) {
  TestClient& bob = login("bob");
  TestClient& ann = login("ann");
  for (int32_t i = 0; i <= defines::max_held_pms; ++i) ann.send(UMessageUser("bob", "m"));
  int32_t got = 0, first_id = -1;
  settle();
  bob.pump();
  while (auto f = bob.take()) {
    ASSERT_EQ(f->code, codes::MessageUser);
    if (got++ == 0) first_id = SMessageUser(f->stream()).id;
  }
  EXPECT_EQ(got, defines::max_held_pms);  // the one past the bound is dropped
  EXPECT_EQ(PM::nb_messages("bob"), defines::max_held_pms);
  expect_nothing(ann);  // and nobody is told
  // An acknowledgement makes room for one more.
  bob.send(UMessageAcked(first_id));
  ann.send(UMessageUser("bob", "room again"));
  EXPECT_EQ(expect<SMessageUser>(bob)->message, "room again");
}

// The process's private writable memory (VmData), in bytes.
std::size_t vm_data() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  std::size_t kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmData: %zu kB", &kb) == 1) break;
  std::fclose(f);
  return kb * 1024;
}

TEST_F(LockoutTest, SlowSendersHoldMemoryInProportionToWhatTheySent) {
  constexpr int32_t announced = 16 * 1024 * 1024;
  set_conf("max_message_size", announced);
  std::string start;  // 11 bytes of a login announcing 16 MiB
  send_int(start, announced);
  start += body_of(codes::Login) + "abc";
  const std::size_t before = vm_data();
  std::vector<TestClient*> slow;
  // The length first, so that the body's bytes come in a later read.
  for (int i = 0; i < 40; ++i) {
    slow.push_back(&connect());
    slow.back()->send_raw(start.substr(0, 4));
  }
  settle();
  for (TestClient* c : slow) c->send_raw(start.substr(4));
  settle();
  const std::size_t grown = vm_data() - before;
  EXPECT_LT(grown, 40u * 1024 * 1024) << "the 40 connections set aside " << grown << " bytes";

  // One of them goes on to send 1 MiB: it holds about that, not 16 MiB.
  const std::string more(1024 * 1024, 'x');
  std::string_view rest = more;
  while (!rest.empty()) {
    rest.remove_prefix(slow[0]->send_some(rest));
    pass(1);
  }
  settle();
  std::size_t held = 0;
  for (const auto& [fd, u] : server->sockets) held = std::max(held, u->socket.buffer_bytes());
  // Through a front end the part of a frame is held where it is read.
  if (front)
    for (const Connection* c : front->connections()) held = std::max(held, c->buffer_bytes());
  EXPECT_GE(held, more.size());
  EXPECT_LE(held, 2 * (more.size() + start.size()) + 4096);
}

TEST_F(LockoutTest, AFrameLargerThanEveryStepArrivesIntact) {
  set_conf("max_message_size", 16 * 1024 * 1024);
  TestClient& ann = login("ann");
  TestClient& bob = login("bob");
  std::string text(16 * 1024 * 1024 - 100, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 / 4096);
  push(bob, UMessageUser("ann", text));
  EXPECT_EQ(expect<SMessageUser>(ann)->message, text);
  settle();
  EXPECT_LE(server->get_user("bob")->socket.buffer_bytes(), idle_buffer_bytes());
}

class RoomListTest : public ServerTest {
 protected:
  // The room lists that have arrived, every other frame dropped; reads
  // until the server has nothing more for the client.
  std::vector<IntMap> room_lists(TestClient& c) {
    std::vector<IntMap> out;
    bool more = true;
    for (int round = 0; more && round < 1000; ++round) {
      settle();
      c.pump();
      more = !c.pending().empty();  // a frame still arriving, or frames to take
      while (auto f = c.take())
        if (f->code == codes::RoomList) out.push_back(SRoomList(f->stream()).rooms);
    }
    EXPECT_FALSE(more) << "the client was still receiving";
    return out;
  }
};

TEST_F(RoomListTest, ABurstOfNewRoomsGivesOneListAtOnceAndOneAtTheIntervalsEnd) {
  TestClient& ann = login("ann");
  TestClient& ben = login("ben");
  IntMap all;
  for (int i = 0; i < 20; ++i) {
    ann.send(UJoinRoom("r" + std::to_string(i)));
    all.emplace("r" + std::to_string(i), 1);
  }
  ann.send(UJoinRoom("r19"));  // a lone member's rejoin asks for the list too
  for (TestClient* c : {&ann, &ben}) {
    SCOPED_TRACE(c == &ann ? "ann" : "ben");
    EXPECT_EQ(room_lists(*c), (std::vector<IntMap>{{{"r0", 1}}}));
  }
  // A login in between gets the whole list in its handshake, as ever.
  login("cat");
  zclock::advance_ms(defines::room_list_min_interval_ms - 1);
  EXPECT_TRUE(room_lists(ben).empty());
  zclock::advance_ms(1);
  for (TestClient* c : {&ann, &ben}) EXPECT_EQ(room_lists(*c), std::vector<IntMap>{all});
  zclock::advance_ms(defines::room_list_min_interval_ms * 5);
  EXPECT_TRUE(room_lists(ben).empty());

  // Once the interval has passed, a room's first member is announced at once.
  ann.send(UJoinRoom("late"));
  all.emplace("late", 1);
  EXPECT_EQ(room_lists(ben), std::vector<IntMap>{all});
  // The room-list request is answered at once, throttle or not.
  ben.send(UJoinRoom("later"));
  ben.send_code(codes::RoomList);
  all.emplace("later", 1);
  EXPECT_EQ(room_lists(ben), std::vector<IntMap>{all});
}

TEST_F(RoomListTest, TheIntervalGrowsWithTheLastBroadcastsTotalBytes) {
  // A room list of about 1 MiB sent to 10 users: past 1 s at the fixed rate.
  set_conf("max_message_size", 2 * 1024 * 1024);
  std::vector<TestClient*> users;
  for (int i = 0; i < 10; ++i) users.push_back(&login("u" + std::to_string(i)));
  const std::string big(1024 * 1024, 'b');
  push(*users[0], UJoinRoom(big));
  for (TestClient* c : users) ASSERT_EQ(room_lists(*c).size(), 1u);
  const int64_t total = static_cast<int64_t>(SRoomList(IntMap{{big, 1}}).frame()->size()) * 10;
  const int64_t interval = total * 1000 / defines::room_list_rate;
  ASSERT_GT(interval, defines::room_list_min_interval_ms);
  users[1]->send(UJoinRoom("small"));
  zclock::advance_ms(interval - 1);
  EXPECT_TRUE(room_lists(*users[2]).empty());
  zclock::advance_ms(1);
  EXPECT_EQ(room_lists(*users[2]), (std::vector<IntMap>{{{big, 1}, {"small", 1}}}));
}

TEST_F(RoomListTest, JoinsPastTheBoundAreIgnoredWithOneLine) {
  TestClient& ann = login("ann");
  for (std::size_t i = 0; i < defines::max_rooms_per_user; ++i)
    ann.send(UJoinRoom("r" + std::to_string(i)));
  drain(ann);
  out_lines();
  ann.send(UJoinRoom("one too many"));
  ann.send(UJoinRoom("two too many"));
  expect_nothing(ann);
  EXPECT_EQ(out_lines(), std::vector<std::string>{"ann : already in " +
                                                  std::to_string(defines::max_rooms_per_user) +
                                                  " rooms, further joins ignored"});
  EXPECT_FALSE(Room::find_room("one too many"));
  // A rejoin is not a new membership; a room left makes room for another.
  ann.send(UJoinRoom("r0"));
  EXPECT_EQ(expect<SJoinRoom>(ann)->room, "r0");
  drain(ann);
  ann.send(ULeaveRoom("r1"));
  ann.send(UJoinRoom("one too many"));
  drain(ann);
  EXPECT_TRUE(Room::find_room("one too many"));
  ann.send(UJoinRoom("two too many"));
  drain(ann);
  EXPECT_FALSE(Room::find_room("two too many"));
  EXPECT_TRUE(out_lines().empty());  // one line per connection
}

TEST_F(RoomListTest, TheBoundsLineIsOncePerConnectionAcrossItsLogins) {
  const std::string line = " : already in " + std::to_string(defines::max_rooms_per_user) +
                           " rooms, further joins ignored";
  auto up_to_the_bound = [&](TestClient& c) {
    for (std::size_t i = 0; i < defines::max_rooms_per_user; ++i)
      c.send(UJoinRoom("r" + std::to_string(i)));
    drain(c);
    out_lines();
    c.send(UJoinRoom("one too many"));
    drain(c);
    return out_lines();
  };
  TestClient& ann = login("ann");
  EXPECT_EQ(up_to_the_bound(ann), std::vector<std::string>{"ann" + line});
  // Put out by an administrator, the connection stays open and logs in
  // again: it was told already.
  server->kill_user("ann");
  ann.send(ULogin("ann", "pw", 157));
  ASSERT_EQ(expect<SLogin>(ann)->success, 1);
  drain(ann);
  EXPECT_TRUE(up_to_the_bound(ann).empty());
  // Another connection is told for itself.
  TestClient& bob = login("bob");
  EXPECT_EQ(up_to_the_bound(bob), std::vector<std::string>{"bob" + line});
}

}  // namespace
