// A network end to end: a real nats-server, one core (which also keeps its
// own listener, as the single server does) and two front ends, every one a
// zandrelo process started here and ended by its pid. Test clients on the
// project's own message classes, spread over the two front ends and the
// core's listener, must see one server: the same frames, byte for byte, in
// the same order. A front end that dies has its users logged out at the
// core; a core that dies has every front end close its clients and refuse
// new ones until a core is heard again; a client that does not read is ended
// at the cap on its front end without holding up the others. The cases of
// what clients see run twice, on one single server and on the network, so
// that the bytes expected are the single server's own.
//
// The core binds 0.0.0.0 as the single server does, so each test moves into
// a network namespace of its own before it starts anything: the broker, the
// three servers and the clients then reach each other over that namespace's
// loopback only.
#include <poll.h>
#include <sched.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db.h"
#include "messages.h"
#include "support/nats_process.h"

namespace {

using namespace std::chrono_literals;

// How long a reply may take to cross the network.
constexpr auto reply_limit = 5s;
// How long a peer's silence (3 s without a heartbeat) may take to be acted
// on, with room for a slow machine.
constexpr auto silence_limit = 10s;

std::string bytes(const Message& m) {
  return *m.frame();
}

// The frames of `s` by name and size, for failure messages.
std::string describe(std::string_view s) {
  std::string out;
  while (s.size() >= 8) {
    const int32_t len = read_le32(s.data());
    const int32_t code = read_le32(s.data() + 4);
    const bool known = code >= 0 && static_cast<std::size_t>(code) < message_name.size() &&
                       !message_name[static_cast<std::size_t>(code)].empty();
    out += (known ? std::string(message_name[static_cast<std::size_t>(code)])
                  : "code " + std::to_string(code)) +
           "(" + std::to_string(len) + ") ";
    if (len < 4 || s.size() < 4 + static_cast<std::size_t>(len)) break;
    s.remove_prefix(4 + static_cast<std::size_t>(len));
  }
  if (!s.empty() && s.size() < 8) out += "+" + std::to_string(s.size()) + " bytes";
  return out.empty() ? "nothing" : out;
}

// The first bytes of `s` in hex, for failure messages.
std::string hex(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < 48; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
    out += ' ';
  }
  return s.size() > 48 ? out + "..." : out;
}

// A frame as received, whole again.
std::string whole(const Frame& f) {
  return frame_of(body_of(f.code) + f.body);
}

// One zandrelo process (a core or a front end), started with its variables;
// ended by its pid, with SIGKILL, when the object goes.
class Node {
 public:
  Node(std::string name, const std::vector<std::string>& args, const std::string& cwd,
       const std::vector<std::string>& env)
      : name_(std::move(name)) {
    proc_ = spawn(args, cwd, false, env);
    // The "pid:port" line, which comes once the node listens: a whole line
    // that starts with the pid.
    const std::string mark = "\n" + std::to_string(proc_.pid) + ":";
    const auto port_in = [&](const std::string& s) -> std::optional<int> {
      const std::string lines = "\n" + s;
      const std::size_t at = lines.find(mark);
      if (at == std::string::npos || lines.find('\n', at + 1) == std::string::npos)
        return std::nullopt;
      return std::atoi(lines.c_str() + at + mark.size());
    };
    wait_until([&](const std::string& s) { return port_in(s).has_value(); }, 10s);
    if (!port_in(out_)) {
      kill9();  // no object will end it
      throw std::runtime_error(name_ + " did not start: " + out_);
    }
    port_ = *port_in(out_);
  }
  ~Node() { kill9(); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return proc_.pid; }
  const std::string& name() const { return name_; }

  // Reads output until `text` is in it `n` times, within `limit`.
  bool wait_count(const std::string& text, int n, std::chrono::milliseconds limit = reply_limit) {
    const auto count = [&](const std::string& s) {
      int k = 0;
      for (std::size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++k;
      return k;
    };
    wait_until([&](const std::string& s) { return count(s) >= n; }, limit);
    return count(out_) >= n;
  }
  bool wait_line(const std::string& text, std::chrono::milliseconds limit = reply_limit) {
    return wait_count(text, 1, limit);
  }
  // Ends the process at once, as a crash does, and waits for it.
  void kill9() {
    if (proc_.pid <= 0) return;
    ::kill(proc_.pid, SIGKILL);
    wait_status(proc_.pid);
    proc_.pid = -1;
    out_ += read_output(
        proc_.out.get(), [](const std::string&) { return false; }, 200ms);
  }
  // Everything printed so far (what waits in the pipe is read first).
  const std::string& output() {
    if (proc_.pid > 0) wait_until([](const std::string&) { return false; }, 20ms);
    return out_;
  }

 private:
  template <class Done>
  void wait_until(Done done, std::chrono::milliseconds limit) {
    if (done(out_)) return;
    out_ += read_output(
        proc_.out.get(), [&](const std::string& more) { return done(out_ + more); }, limit);
  }

  std::string name_;
  Proc proc_;
  std::string out_;
  int port_ = 0;
};

// Takes as many frames from `c` as `expected` holds, each within the bound,
// and compares them with it in order, byte for byte.
::testing::AssertionResult frames_are(TestClient& c, const std::vector<std::string>& expected,
                                      std::chrono::milliseconds limit = reply_limit) {
  std::string got, want;
  for (const std::string& e : expected) want += e;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto f = wait_frame(c, limit);
    if (!f) {
      return ::testing::AssertionFailure()
             << "after " << describe(got) << " nothing more came"
             << (c.ended() ? " (the connection ended)" : "") << "; expected " << describe(want);
    }
    got += whole(*f);
    if (whole(*f) != expected[i]) {
      return ::testing::AssertionFailure() << "frame " << i << " differs: got " << describe(got)
                                           << "; expected " << describe(want) << "\n  got      "
                                           << hex(whole(*f)) << "\n  expected " << hex(expected[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

// A request and its reply: the client was sent nothing before the reply
// (of what the requests it was sent before caused), and is still served.
::testing::AssertionResult nothing_else(TestClient& c) {
  c.send(UGetPeerAddress("-nobody-"));
  return frames_are(c, {bytes(SGetPeerAddress("-nobody-", 0, 0))});
}

// A client that is not logged in was sent nothing: a request before a login
// ends it, and nothing came before its end (what the core sent it before
// handling the request would have).
::testing::AssertionResult ends_having_heard_nothing(TestClient& c) {
  c.send_code(codes::ServerPing);
  if (!ended_within(c)) return ::testing::AssertionFailure() << "a request did not end it";
  if (!c.pending().empty())
    return ::testing::AssertionFailure() << "it got " << describe(c.pending());
  return ::testing::AssertionSuccess();
}

// The statistics of an account that has shared nothing yet, as the store
// gives them to whoever asks about it.
std::string new_account_stats(std::string_view user) {
  return bytes(SGetUserStats(user, 0, 0, 1789, 0, 0));
}

// The room as one member finds it when it is alone there.
std::string alone_in(std::string_view room, std::string_view user) {
  const std::string u(user);
  return bytes(SJoinRoom(room, {u}, {{u, Online}}, {{u, 0}}, {{u, 0}}, {{u, 0}}, {{u, 0}}, {{u, 0}},
                         {{u, 0}}));
}
std::string joined(std::string_view room, std::string_view user, int32_t status = Online) {
  return bytes(SUserJoinedRoom(room, user, status, 0, 0, 0, 0, 0, 0));
}

// Where the clients are: all on one single server, or spread over the
// network (the same cases pass on both, so what the network's clients see is
// what one server's see).
enum class Layout { one_server, network };
const char* layout_name(Layout l) {
  return l == Layout::one_server ? "one_server" : "network";
}
void PrintTo(Layout l, std::ostream* os) {
  *os << layout_name(l);
}

class NetworkTest : public ::testing::Test {
 protected:
  virtual Layout layout() const { return Layout::network; }

  void SetUp() override {
    if (!namespaces_available()) GTEST_SKIP() << "no network namespaces here";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    loopback_up();
    char tmpl[] = "/tmp/zandrelo-net-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_ = dir_ + "/zandrelo.db";
    nats_ = std::make_unique<NatsServer>(0, broker_options());
    {
      // A port nothing holds in this namespace, kept in the store's
      // configuration row, so that a core started again listens there too.
      Occupied probe;
      ASSERT_TRUE(probe.fd);
      core_port_ = probe.port;
    }
    {
      Sdb db(db_);
      db.conf_set_field("port", core_port_);
      if (max_message_size_ > 0) db.conf_set_field("max_message_size", max_message_size_);
      if (max_offline_pms_ > 0) db.conf_set_field("max_offline_pms", max_offline_pms_);
    }
    if (layout() == Layout::one_server) {
      core_ = std::make_unique<Node>("server", std::vector<std::string>{"zandrelo", db_}, dir_,
                                     std::vector<std::string>{});
      return;
    }
    start_core();
    f1_ = start_front("f1");
    f2_ = start_front("f2");
    for (Node* f : {f1_.get(), f2_.get()})
      ASSERT_TRUE(f->wait_line("Core reached: accepting connections")) << f->output();
  }

  void TearDown() override {
    if (HasFailure()) {
      for (Node* n : {core_.get(), f1_.get(), f2_.get()})
        if (n) std::fprintf(stderr, "--- %s ---\n%s", n->name().c_str(), n->output().c_str());
    }
    clients_.clear();
    f1_.reset();
    f2_.reset();
    core_.reset();
    nats_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // The broker's command-line options besides its address.
  virtual std::vector<std::string> broker_options() { return {}; }

  std::vector<std::string> broker_env() const {
    return {"ZANDRELO_BROKER_URL=" + nats_->url(), "ZANDRELO_BROKER_PREFIX=" + prefix_};
  }
  // A core on the fixture's store; the one before it must be gone.
  void start_core() {
    std::vector<std::string> env = broker_env();
    // Every test client is at 127.0.0.1, through a front end or not: as on
    // one server, none is held to the bounds of a single address.
    env.insert(env.end(), {"ZANDRELO_ROLE=core", "ZANDRELO_FRONT_UNLIMITED_ADDRESS=127.0.0.1"});
    core_.reset();
    core_ = std::make_unique<Node>("core", std::vector<std::string>{"zandrelo", db_}, dir_, env);
    ASSERT_EQ(core_->port(), core_port_);
  }
  // `more` adds variables ("NAME=value").
  std::unique_ptr<Node> start_front(const std::string& id,
                                    const std::vector<std::string>& more = {}) {
    std::vector<std::string> env = broker_env();
    env.insert(env.end(), {"ZANDRELO_ROLE=front", "ZANDRELO_FRONT_ID=" + id,
                           "ZANDRELO_FRONT_LISTEN=127.0.0.1:0"});
    env.insert(env.end(), more.begin(), more.end());
    return std::make_unique<Node>(id, std::vector<std::string>{"zandrelo"}, "/", env);
  }

  // A new connection to `n`, kept for the test's life.
  TestClient& connect(Node& n) {
    clients_.push_back(std::make_unique<TestClient>(n.port()));
    return *clients_.back();
  }
  // A new connection to `n` logged in as `name`: the login reply (an
  // acceptance) and the room list are taken.
  TestClient& login(Node& n, const std::string& name) {
    TestClient& c = connect(n);
    EXPECT_TRUE(log_in(c, name)) << name << " did not log in on " << n.name();
    return c;
  }
  // A connection to `n` logged in as `name`, tried again while `n` closes
  // it before an answer (a front end that waits for the core's word
  // refuses connections meanwhile), within `limit`.
  TestClient& login_once_taken(Node& n, const std::string& name,
                               std::chrono::milliseconds limit = silence_limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      TestClient& c = connect(n);
      c.send(ULogin(name, "pw", 157));
      auto reply = wait_frame(c);
      if (reply || std::chrono::steady_clock::now() > end) {
        EXPECT_TRUE(reply && reply->code == SLogin::wire_code &&
                    SLogin(reply->stream()).success == 1)
            << name << " did not log in on " << n.name();
        EXPECT_TRUE(wait_for<SRoomList>(c));
        return c;
      }
    }
  }

  // The core's own listener and the two front ends; on one server, all three
  // are that server.
  Node& core() { return *core_; }
  Node& f1() { return f1_ ? *f1_ : *core_; }
  Node& f2() { return f2_ ? *f2_ : *core_; }

  const std::string prefix_ = "net";
  std::string dir_, db_;
  int core_port_ = 0;
  int max_message_size_ = 0;  // the store's default when 0
  int max_offline_pms_ = 0;   // the store's default when 0
  std::unique_ptr<NatsServer> nats_;
  std::unique_ptr<Node> core_, f1_, f2_;
  std::vector<std::unique_ptr<TestClient>> clients_;
};

// The cases that hold on one server as on the network.
class SameAsOneServer : public NetworkTest, public ::testing::WithParamInterface<Layout> {
 protected:
  Layout layout() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(, SameAsOneServer, ::testing::Values(Layout::one_server, Layout::network),
                         [](const ::testing::TestParamInfo<Layout>& p) {
                           return std::string(layout_name(p.param));
                         });

TEST_P(SameAsOneServer, SearchesReachEveryLoggedInUserEverywhereInOneOrder) {
  TestClient& alice = login(f1(), "alice");
  TestClient& dora = login(f1(), "dora");  // two recipients behind one front end
  TestClient& bob = login(f2(), "bob");
  TestClient& carol = login(core(), "carol");
  TestClient& anon1 = connect(f1());
  TestClient& anon2 = connect(f2());
  TestClient& anon0 = connect(core());
  const std::vector<TestClient*> everyone{&alice, &dora, &bob, &carol};

  alice.send(UFileSearch(42, "some song"));
  for (TestClient* c : everyone)
    EXPECT_TRUE(frames_are(*c, {bytes(SFileSearch("alice", 42, "some song"))}));

  // Three senders on the three listeners at once, each pipelining ten: every
  // recipient gets all thirty whole, each sender's in its order, and all in
  // the one order the core chose.
  const std::vector<std::pair<TestClient*, std::string>> senders{
      {&alice, "alice"}, {&bob, "bob"}, {&carol, "carol"}};
  std::map<std::string, std::string> expected;  // frame -> its sender
  for (int i = 0; i < 10; ++i)
    for (const auto& [c, name] : senders) {
      const std::string text = name + " wants " + std::to_string(i);
      c->send(UFileSearch(i, text));
      expected[bytes(SFileSearch(name, i, text))] = name;
    }
  std::vector<std::vector<std::string>> seen(everyone.size());
  for (std::size_t r = 0; r < everyone.size(); ++r) {
    for (int k = 0; k < 30; ++k) {
      auto f = wait_frame(*everyone[r]);
      ASSERT_TRUE(f) << "recipient " << r << " got " << k << " of 30";
      seen[r].push_back(whole(*f));
    }
  }
  for (std::size_t r = 0; r < everyone.size(); ++r) {
    SCOPED_TRACE("recipient " + std::to_string(r));
    EXPECT_EQ(seen[r], seen[0]) << "not the order the first recipient saw";
    std::map<std::string, int> next_of;
    for (const std::string& f : seen[r]) {
      auto it = expected.find(f);
      ASSERT_NE(it, expected.end()) << "not a search sent: " << describe(f);
      const int i = next_of[it->second]++;
      const std::string text = it->second + " wants " + std::to_string(i);
      EXPECT_EQ(f, bytes(SFileSearch(it->second, i, text))) << "out of its sender's order";
    }
    EXPECT_EQ(next_of.size(), 3u);
  }
  for (TestClient* c : everyone) EXPECT_TRUE(nothing_else(*c));
  // Connections that have not logged in hear no search, wherever they are.
  for (TestClient* c : {&anon1, &anon2, &anon0}) EXPECT_TRUE(ends_having_heard_nothing(*c));
}

TEST_P(SameAsOneServer, ARoomAcrossFrontEndsAndAPrivateMessageHeldAcrossThem) {
  TestClient& alice = login(f1(), "alice");
  TestClient& bob = login(f2(), "bob");
  TestClient& carol = login(core(), "carol");

  // The first member makes the room: the list goes to everyone.
  alice.send(UJoinRoom("r"));
  EXPECT_TRUE(frames_are(alice, {alone_in("r", "alice"), bytes(SRoomTicker("r", StringMap{})),
                                 joined("r", "alice"), bytes(SRoomList(IntMap{{"r", 1}}))}));
  for (TestClient* c : {&bob, &carol})
    EXPECT_TRUE(frames_are(*c, {bytes(SRoomList(IntMap{{"r", 1}}))}));

  // Later members find everyone in it; the members hear of them.
  const struct {
    TestClient* who;
    std::string name;
    std::vector<TestClient*> before;
  } joins[] = {{&bob, "bob", {&alice}}, {&carol, "carol", {&alice, &bob}}};
  std::vector<std::string> members{"alice"};
  for (const auto& j : joins) {
    SCOPED_TRACE(j.name);
    members.push_back(j.name);
    j.who->send(UJoinRoom("r"));
    auto room = wait_for<SJoinRoom>(*j.who);
    ASSERT_TRUE(room);
    std::vector<std::string> names = room->users;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, members);
    for (const std::string& m : members) EXPECT_EQ(room->statuses[m], Online) << m;
    EXPECT_TRUE(frames_are(*j.who, {bytes(SRoomTicker("r", StringMap{})), joined("r", j.name)}));
    for (TestClient* c : j.before) EXPECT_TRUE(frames_are(*c, {joined("r", j.name)}));
  }

  // Lines from each listener reach every member, a sender's in its order.
  const std::vector<TestClient*> in_room{&alice, &bob, &carol};
  alice.send(USayChatroom("r", "hello"));
  for (TestClient* c : in_room)
    EXPECT_TRUE(frames_are(*c, {bytes(SSayChatroom("r", "alice", "hello"))}));
  bob.send(USayChatroom("r", "one"));
  bob.send(USayChatroom("r", "two"));
  for (TestClient* c : in_room)
    EXPECT_TRUE(frames_are(
        *c, {bytes(SSayChatroom("r", "bob", "one")), bytes(SSayChatroom("r", "bob", "two"))}));
  carol.send(USayChatroom("r", "from the core"));
  for (TestClient* c : in_room)
    EXPECT_TRUE(frames_are(*c, {bytes(SSayChatroom("r", "carol", "from the core"))}));

  // bob leaves: he is answered, the others are told, and he hears no more.
  bob.send(ULeaveRoom("r"));
  EXPECT_TRUE(frames_are(bob, {bytes(SLeaveRoom("r"))}));
  for (TestClient* c : {&alice, &carol})
    EXPECT_TRUE(frames_are(*c, {bytes(SUserLeftRoom("bob", "r"))}));
  alice.send(USayChatroom("r", "after"));
  for (TestClient* c : {&alice, &carol})
    EXPECT_TRUE(frames_are(*c, {bytes(SSayChatroom("r", "alice", "after"))}));
  for (TestClient* c : in_room) EXPECT_TRUE(nothing_else(*c));

  // dave has an account and is offline (alice, watching him, is told so).
  TestClient& dave_was = login(f1(), "dave");
  alice.send(UUserExists("dave"));
  EXPECT_TRUE(frames_are(alice, {bytes(SUserExists("dave", 1)), new_account_stats("dave")}));
  dave_was.close();
  EXPECT_TRUE(frames_are(alice, {bytes(SGetUserStatus("dave", Offline))}));
  // Messages to him from the front end he is not on and from the core are
  // held; the replies mean the core has handled them.
  alice.send(UMessageUser("dave", "first"));
  ASSERT_TRUE(nothing_else(alice));
  carol.send(UMessageUser("dave", "second"));
  ASSERT_TRUE(nothing_else(carol));

  // dave logs in on the other front end: the reply, the room list, then
  // every held message in the order they came.
  TestClient& dave = connect(f2());
  dave.send(ULogin("dave", "pw", 157));
  auto ok = wait_for<SLogin>(dave);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->success, 1);
  EXPECT_TRUE(frames_are(dave, {bytes(SRoomList(IntMap{{"r", 2}}))}));
  auto m1 = wait_for<SMessageUser>(dave);
  auto m2 = wait_for<SMessageUser>(dave);
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1->user, "alice");
  EXPECT_EQ(m1->message, "first");
  EXPECT_EQ(m2->user, "carol");
  EXPECT_EQ(m2->message, "second");
  EXPECT_NE(m1->id, m2->id);
  EXPECT_TRUE(nothing_else(dave));
  EXPECT_TRUE(frames_are(alice, {bytes(SGetUserStatus("dave", Online))}));

  // The first is acknowledged; at his next login, on the core's own
  // listener, only the second comes back, the same message under its id.
  dave.send(UMessageAcked(m1->id));
  ASSERT_TRUE(nothing_else(dave));
  dave.close();
  EXPECT_TRUE(frames_are(alice, {bytes(SGetUserStatus("dave", Offline))}));
  TestClient& again = login(core(), "dave");
  EXPECT_TRUE(frames_are(alice, {bytes(SGetUserStatus("dave", Online))}));
  EXPECT_TRUE(
      frames_are(again, {bytes(SMessageUser(m2->id, m2->timestamp, m2->user, m2->message))}));
  EXPECT_TRUE(nothing_else(again));
  again.send(UMessageAcked(m2->id));
  ASSERT_TRUE(nothing_else(again));
  again.close();
  EXPECT_TRUE(frames_are(alice, {bytes(SGetUserStatus("dave", Offline))}));
  // Both acknowledged: a login on the first front end replays nothing.
  TestClient& last = login(f1(), "dave");
  EXPECT_TRUE(nothing_else(last));
  EXPECT_TRUE(frames_are(alice, {bytes(SGetUserStatus("dave", Online))}));
  EXPECT_TRUE(nothing_else(alice));
}

TEST_P(SameAsOneServer, WatchersHearAcrossFrontEndsAndALoginElsewhereEndsTheFirstConnection) {
  TestClient& first = login(f1(), "bob");
  TestClient& alice = login(f2(), "alice");  // watches bob from the other front end
  TestClient& dave = login(core(), "dave");  // shares a room with him
  // Beside the first connection, so that a broadcast crosses to its front end.
  TestClient& erin = login(f1(), "erin");
  alice.send(UUserExists("bob"));
  EXPECT_TRUE(frames_are(alice, {bytes(SUserExists("bob", 1)), new_account_stats("bob")}));
  first.send(USetStatus(Away));
  EXPECT_TRUE(frames_are(alice, {bytes(SGetUserStatus("bob", Away))}));
  first.send(USharedFoldersFiles(3, 120));
  EXPECT_TRUE(frames_are(alice, {bytes(SGetUserStats("bob", 0, 0, 0, 120, 3))}));
  first.send(USetStatus(Online));
  EXPECT_TRUE(frames_are(alice, {bytes(SGetUserStatus("bob", Online))}));

  first.send(UJoinRoom("r"));
  auto own = wait_for<SJoinRoom>(first);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->users, std::vector<std::string>{"bob"});
  EXPECT_EQ(own->shared_files["bob"], 120);
  EXPECT_TRUE(frames_are(first, {bytes(SRoomTicker("r", StringMap{})),
                                 bytes(SUserJoinedRoom("r", "bob", Online, 0, 0, 0, 120, 3, 0)),
                                 bytes(SRoomList(IntMap{{"r", 1}}))}));
  for (TestClient* c : {&alice, &dave, &erin})
    EXPECT_TRUE(frames_are(*c, {bytes(SRoomList(IntMap{{"r", 1}}))}));
  dave.send(UJoinRoom("r"));
  ASSERT_TRUE(wait_for<SJoinRoom>(dave));
  EXPECT_TRUE(frames_are(dave, {bytes(SRoomTicker("r", StringMap{})), joined("r", "dave")}));
  EXPECT_TRUE(frames_are(first, {joined("r", "dave")}));
  for (TestClient* c : {&first, &alice, &dave, &erin}) ASSERT_TRUE(nothing_else(*c));

  // bob logs in on the other front end. As on one server: the new
  // connection is accepted; the first is told, and stays open; its
  // presence ends (the room mate hears the leave, the watcher the status
  // going offline and online again).
  TestClient& second = connect(f2());
  second.send(ULogin("bob", "pw", 158));
  auto ok = wait_for<SLogin>(second);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->success, 1);
  auto rooms = wait_for<SRoomList>(second);
  ASSERT_TRUE(rooms);
  EXPECT_EQ(rooms->rooms, (IntMap{{"r", 1}}));
  EXPECT_TRUE(frames_are(first, {bytes(SRelogged())}));
  EXPECT_TRUE(frames_are(dave, {bytes(SUserLeftRoom("bob", "r"))}));
  EXPECT_TRUE(frames_are(
      alice, {bytes(SGetUserStatus("bob", Offline)), bytes(SGetUserStatus("bob", Online))}));
  // No longer a logged-in user, it hears no broadcast.
  dave.send(UFileSearch(3, "who has it"));
  for (TestClient* c : {&alice, &dave, &erin, &second})
    EXPECT_TRUE(frames_are(*c, {bytes(SFileSearch("dave", 3, "who has it"))}));
  // Its next request ends it, with nothing more said.
  first.send_code(codes::ServerPing);
  EXPECT_TRUE(ended_within(first));
  EXPECT_EQ(describe(first.pending()), "nothing");

  // The name stays with the second connection, and nobody is told of the
  // first one's going.
  for (TestClient* c : {&alice, &dave, &erin, &second}) EXPECT_TRUE(nothing_else(*c));
  dave.send(UMessageUser("bob", "to the second"));
  auto pm = wait_for<SMessageUser>(second);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->user, "dave");
  EXPECT_EQ(pm->message, "to the second");
  alice.send(UGetUserStatus("bob"));
  EXPECT_TRUE(frames_are(alice, {bytes(SGetUserStatus("bob", Online))}));
  // The watch list is the user's: the second connection's going is heard.
  second.close();
  EXPECT_TRUE(frames_are(alice, {bytes(SGetUserStatus("bob", Offline))}));
  EXPECT_TRUE(nothing_else(alice));
}

TEST_F(NetworkTest, AFrontEndKilledHasItsUsersLoggedOutAndTheirWatchersTold) {
  TestClient& alice = login(f1(), "alice");
  login(f1(), "erin");
  TestClient& bob = login(f2(), "bob");      // watches alice
  TestClient& dave = login(core(), "dave");  // shares a room with her
  bob.send(UUserExists("alice"));
  EXPECT_TRUE(frames_are(bob, {bytes(SUserExists("alice", 1)), new_account_stats("alice")}));
  alice.send(UJoinRoom("r"));
  EXPECT_TRUE(frames_are(alice, {alone_in("r", "alice"), bytes(SRoomTicker("r", StringMap{})),
                                 joined("r", "alice"), bytes(SRoomList(IntMap{{"r", 1}}))}));
  for (TestClient* c : {&bob, &dave})
    EXPECT_TRUE(frames_are(*c, {bytes(SRoomList(IntMap{{"r", 1}}))}));
  dave.send(UJoinRoom("r"));
  ASSERT_TRUE(wait_for<SJoinRoom>(dave));
  EXPECT_TRUE(frames_are(dave, {bytes(SRoomTicker("r", StringMap{})), joined("r", "dave")}));
  EXPECT_TRUE(frames_are(alice, {joined("r", "dave")}));

  // Gone without a word: only its silence tells the core.
  f1().kill9();
  EXPECT_TRUE(frames_are(bob, {bytes(SGetUserStatus("alice", Offline))}, silence_limit));
  EXPECT_TRUE(frames_are(dave, {bytes(SUserLeftRoom("alice", "r"))}, silence_limit));
  for (TestClient* c : {&bob, &dave}) EXPECT_TRUE(nothing_else(*c));
  bob.send(UGetUserStatus("erin"));
  EXPECT_TRUE(frames_are(bob, {bytes(SGetUserStatus("erin", Offline))}));

  // The names are free: alice logs in on the other front end, and nobody is
  // told of an earlier connection.
  TestClient& back = login(f2(), "alice");
  EXPECT_TRUE(frames_are(bob, {bytes(SGetUserStatus("alice", Online))}));
  for (TestClient* c : {&back, &bob, &dave}) EXPECT_TRUE(nothing_else(*c));

  // The front end started again under its name is a new run: the core
  // takes its connections as new ones, and they are served as the others.
  f1_ = start_front("f1");
  ASSERT_TRUE(f1().wait_line("Core reached: accepting connections")) << f1().output();
  TestClient& erin = login(f1(), "erin");
  erin.send(UFileSearch(9, "again"));
  for (TestClient* c : {&erin, &back, &bob, &dave})
    EXPECT_TRUE(frames_are(*c, {bytes(SFileSearch("erin", 9, "again"))}));
  for (TestClient* c : {&erin, &back, &bob, &dave}) EXPECT_TRUE(nothing_else(*c));
}

TEST_F(NetworkTest, ACoreKilledHasTheFrontEndsRefuseClientsUntilANewCoreIsHeard) {
  TestClient& alice = login(f1(), "alice");
  TestClient& bob = login(f2(), "bob");
  TestClient& carol = login(core(), "carol");
  // A message bob is shown and does not acknowledge: the store keeps it.
  alice.send(UMessageUser("bob", "kept"));
  auto held = wait_for<SMessageUser>(bob);
  ASSERT_TRUE(held);
  const std::string replay = bytes(SMessageUser(held->id, held->timestamp, "alice", "kept"));

  core().kill9();
  EXPECT_TRUE(ended_within(carol));
  for (Node* f : {&f1(), &f2()})
    EXPECT_TRUE(f->wait_line("Core silent for", silence_limit)) << f->output();
  for (TestClient* c : {&alice, &bob}) {
    EXPECT_TRUE(ended_within(*c));
    EXPECT_EQ(describe(c->pending()), "nothing");
  }
  // While no core is heard, a front end closes a connection as it takes it.
  for (Node* f : {&f1(), &f2()}) {
    TestClient& refused = connect(*f);
    EXPECT_TRUE(ended_within(refused)) << f->name();
    EXPECT_EQ(describe(refused.pending()), "nothing");
  }

  // A new core on the same store: both front ends hear it and take clients
  // again, and what the store kept is there.
  start_core();
  for (Node* f : {&f1(), &f2()})
    ASSERT_TRUE(f->wait_count("Core reached: accepting connections", 2, silence_limit))
        << f->output();
  TestClient& bob2 = login(f2(), "bob");
  EXPECT_TRUE(frames_are(bob2, {replay}));
  TestClient& alice2 = login(f1(), "alice");
  TestClient& carol2 = login(core(), "carol");
  alice2.send(UFileSearch(5, "after the restart"));
  for (TestClient* c : {&alice2, &bob2, &carol2})
    EXPECT_TRUE(frames_are(*c, {bytes(SFileSearch("alice", 5, "after the restart"))}));
  for (TestClient* c : {&alice2, &bob2, &carol2}) EXPECT_TRUE(nothing_else(*c));
}

TEST_F(NetworkTest, ABrokerLostHasTheFrontEndsRefuseAtAcceptUntilTheCoresNewRunIsHeard) {
  TestClient& alice = login(f1(), "alice");
  TestClient& carol = login(core(), "carol");  // watches alice
  carol.send(UUserExists("alice"));
  EXPECT_TRUE(frames_are(carol, {bytes(SUserExists("alice", 1)), new_account_stats("alice")}));

  const int port = nats_->port();
  nats_->stop();
  for (Node* f : {&f1(), &f2()})
    ASSERT_TRUE(f->wait_line("Broker connection lost: closing", silence_limit)) << f->output();
  EXPECT_TRUE(ended_within(alice));
  // From the loss on, a connection is closed as it is taken: a login sent
  // on it is never held unanswered.
  for (Node* f : {&f1(), &f2()}) {
    TestClient& refused = connect(*f);
    EXPECT_TRUE(ended_within(refused)) << f->name();
    EXPECT_EQ(describe(refused.pending()), "nothing");
  }
  ASSERT_TRUE(core().wait_line("Broker connection lost: closing the connections of every front end",
                               silence_limit))
      << core().output();

  // The broker back: each front end hears the core's new run, and takes
  // clients again.
  nats_ = std::make_unique<NatsServer>(port, broker_options());
  for (Node* f : {&f1(), &f2()})
    ASSERT_TRUE(f->wait_count("Core reached: accepting connections", 2, silence_limit))
        << f->output();
  TestClient& back = login(f1(), "alice");
  // Her watcher saw her leave once and come back once.
  EXPECT_TRUE(frames_are(
      carol, {bytes(SGetUserStatus("alice", Offline)), bytes(SGetUserStatus("alice", Online))}));
  for (TestClient* c : {&back, &carol}) EXPECT_TRUE(nothing_else(*c));
  // No client was taken while the core could not hear of it, to be cut
  // when its silence was seen.
  for (Node* f : {&f1(), &f2()})
    EXPECT_EQ(f->output().find("Core silent for"), std::string::npos) << f->output();
}

TEST_P(SameAsOneServer, AClientThatDoesNotReadIsEndedAtTheCapOnItsFrontEndAndHoldsNobodyUp) {
  TestClient& stuck = login(f1(), "stuck");
  TestClient& reader = login(f1(), "reader");
  TestClient& searcher = login(f2(), "searcher");
  reader.send(UUserExists("stuck"));
  EXPECT_TRUE(frames_are(reader, {bytes(SUserExists("stuck", 1)), new_account_stats("stuck")}));

  // Four times the cap in searches as large as a request may be, to every
  // logged-in user.
  const int count = 2000;
  const std::size_t text_size = 16000;
  std::vector<std::string> texts, searches;
  std::string all;
  for (int i = 0; i < count; ++i) {
    std::string text = std::to_string(i) + ":";
    text.resize(text_size, static_cast<char>('a' + i % 26));
    searches.push_back(bytes(SFileSearch("searcher", i, text)));
    texts.push_back(std::move(text));
    all += searches.back();
  }
  ASSERT_GT(all.size(), 3 * defines::max_pending_output);
  // The searcher keeps a window of searches in flight, as a client waiting
  // for its results does: what it sent is then read as it comes, on one
  // server as behind a front end, and only the output to the others piles up.
  // The window is counted against the reader too, whose test thread a
  // loaded machine may run late: only the one that does not read falls
  // behind by more than the window.
  std::atomic<std::size_t> echoed{0};
  std::atomic<int> next{0};
  std::thread sender([&] {
    const std::size_t frame_size = searches[0].size();  // all the same size
    const int window = 32;
    // Bounds for a fault only: a loaded machine takes its time over 32 MB.
    const auto end = std::chrono::steady_clock::now() + 60s;
    int sent = 0;
    while (searcher.pending().size() < all.size() && !searcher.ended() &&
           std::chrono::steady_clock::now() < end) {
      const int back =
          std::min(static_cast<int>(searcher.pending().size() / frame_size), next.load());
      if (sent < count && sent - back < window) {
        searcher.send(UFileSearch(sent, texts[static_cast<std::size_t>(sent)]));
        ++sent;
        continue;
      }
      pollfd p{searcher.fd(), POLLIN, 0};
      ::poll(&p, 1, 50);
      searcher.pump();
    }
    echoed = searcher.pending().size();
  });

  // The reader takes every search in order; meanwhile it asks something and
  // is answered, and hears of stuck's end.
  const std::string offline = bytes(SGetUserStatus("stuck", Offline));
  const std::string answer = bytes(SGetPeerAddress("-nobody-", 0, 0));
  std::vector<std::string> others;
  bool asked = false;
  const auto end = std::chrono::steady_clock::now() + 70s;
  while ((next < count || others.size() < 2) && std::chrono::steady_clock::now() < end) {
    auto f = wait_frame(reader, reply_limit);
    if (!f) break;
    const std::string got = whole(*f);
    if (next < count && got == searches[static_cast<std::size_t>(next)]) {
      ++next;
    } else {
      others.push_back(got);
    }
    if (next == count / 4 && !asked) {
      reader.send(UGetPeerAddress("-nobody-"));
      asked = true;
    }
  }
  sender.join();
  EXPECT_EQ(next.load(), count) << "the reader's searches stopped or came out of order";
  std::sort(others.begin(), others.end());
  std::vector<std::string> want{offline, answer};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(others, want) << "besides the searches: " << [&] {
    std::string d;
    for (const std::string& o : others) d += describe(o);
    return d;
  }();
  EXPECT_FALSE(reader.ended());
  EXPECT_TRUE(nothing_else(reader));
  EXPECT_EQ(echoed.load(), all.size()) << "the searcher did not get its own searches";
  EXPECT_TRUE(f1().wait_line("closing the connection as a slow consumer")) << f1().output();

  // The one that did not read got a beginning of the searches, in order,
  // and then its end.
  EXPECT_TRUE(ended_within(stuck));
  const std::string& part = stuck.pending();
  EXPECT_LT(part.size(), all.size());
  EXPECT_TRUE(all.compare(0, part.size(), part) == 0) << "not the searches in order";
}

TEST_P(SameAsOneServer, AClientThatSendsFarAheadOfItsRepliesIsSlowedNotEnded) {
  TestClient& reader = login(f1(), "reader");
  TestClient& searcher = login(f2(), "searcher");
  // More than a connection may hold of unsent output, sent as fast as the
  // socket takes it: its server reads it as it can, and the socket's
  // buffers hold the client back meanwhile.
  const int count = 800;
  std::vector<std::string> texts;
  std::string all;
  for (int i = 0; i < count; ++i) {
    std::string text = std::to_string(i) + ":";
    text.resize(12000, static_cast<char>('a' + i % 26));
    all += bytes(SFileSearch("searcher", i, text));
    texts.push_back(std::move(text));
  }
  ASSERT_GT(all.size(), defines::max_pending_output);
  std::thread sender([&] {
    for (int i = 0; i < count; ++i)
      searcher.send(UFileSearch(i, texts[static_cast<std::size_t>(i)]));
  });
  // Both read everything, the searcher its own searches too.
  const auto end = std::chrono::steady_clock::now() + 60s;  // a bound for a fault only
  while ((reader.pending().size() < all.size() || searcher.pending().size() < all.size()) &&
         !reader.ended() && !searcher.ended() && std::chrono::steady_clock::now() < end) {
    pollfd p[2] = {{reader.fd(), POLLIN, 0}, {searcher.fd(), POLLIN, 0}};
    ::poll(p, 2, 50);
    reader.pump();
    searcher.pump();
  }
  sender.join();
  EXPECT_FALSE(searcher.ended());
  EXPECT_TRUE(reader.pending() == all)
      << "the reader got " << reader.pending().size() << " of " << all.size() << " bytes";
  EXPECT_TRUE(searcher.pending() == all)
      << "the searcher got " << searcher.pending().size() << " of " << all.size() << " bytes";
}

// The same, with private messages large and many enough that what one user
// holds is several times a connection's output cap.
class SameAsOneServerLargeMessages : public SameAsOneServer {
 protected:
  void SetUp() override {
    max_message_size_ = 1 << 20;
    max_offline_pms_ = 100;
    SameAsOneServer::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(, SameAsOneServerLargeMessages,
                         ::testing::Values(Layout::one_server, Layout::network),
                         [](const ::testing::TestParamInfo<Layout>& p) {
                           return std::string(layout_name(p.param));
                         });

TEST_P(SameAsOneServerLargeMessages, HeldMessagesBeyondTheCapReachAClientThatReadsSlowly) {
  login(f1(), "bob").close();
  TestClient& ann = login(f2(), "ann");
  // 48 messages of 600 KB: over three times the cap held for bob.
  constexpr int held = 48;
  const auto text = [](int i) { return std::to_string(i) + ":" + std::string(600 * 1000, 'm'); };
  for (int i = 0; i < held; ++i) {
    ann.send(UMessageUser("bob", text(i)));
    ASSERT_TRUE(nothing_else(ann));
  }

  // bob logs in and reads at 8 MiB a second through a small receive
  // buffer: the replay comes as fast as he reads it, never faster than the
  // cap allows. A message sent meanwhile comes after the replay.
  TestClient& bob = connect(f1());
  int small = 64 * 1024;
  ASSERT_EQ(setsockopt(bob.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  bob.send(ULogin("bob", "pw", 157));
  auto ok = wait_for<SLogin>(bob);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->success, 1);
  ann.send(UMessageUser("bob", "after the replay"));
  ASSERT_TRUE(nothing_else(ann));
  constexpr double bytes_per_ms = 8.0 * 1024 * 1024 / 1000;
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::size_t read = 0;
  std::vector<std::string> got;  // the messages' texts, in order
  bool room_list = false;
  for (const auto end = start + 30s; got.size() < held + 1 && !bob.ended() && clock::now() < end;) {
    const double ms = std::chrono::duration<double, std::milli>(clock::now() - start).count();
    const auto allowed = static_cast<std::size_t>(ms * bytes_per_ms);
    if (allowed > read) read += bob.pump_some(allowed - read);
    while (auto f = bob.take()) {
      if (f->code == SRoomList::wire_code && !room_list && got.empty()) {
        room_list = true;
        continue;
      }
      ASSERT_EQ(f->code, SMessageUser::wire_code) << "after " << got.size() << " messages";
      SMessageUser m(f->stream());
      EXPECT_EQ(m.user, "ann");
      got.push_back(m.message);
    }
    pollfd p{bob.fd(), POLLIN, 0};
    ::poll(&p, 1, 5);
  }
  EXPECT_TRUE(room_list);
  ASSERT_EQ(got.size(), held + 1u) << "bob's connection " << (bob.ended() ? "ended" : "stalled")
                                   << " after " << read << " bytes";
  for (int i = 0; i < held; ++i)
    EXPECT_TRUE(got[static_cast<std::size_t>(i)] == text(i)) << "message " << i << " differs";
  EXPECT_EQ(got.back(), "after the replay");
  EXPECT_TRUE(nothing_else(bob));
  for (Node* n : {&core(), &f1()})
    EXPECT_EQ(n->output().find("slow consumer"), std::string::npos) << n->output();
}

// `n` bytes of text that repeat no shorter run, so that a piece out of place
// would show.
std::string text_of(std::size_t n, char seed) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + i / 26 + static_cast<std::size_t>(seed)) % 26);
  return s;
}

// A store whose max_message_size is small: a front end holds its clients to
// it, and to what a reload makes of it, as the core holds its own.
class SmallFramesTest : public SameAsOneServer {
 protected:
  static constexpr int32_t limit = 1000;
  void SetUp() override {
    max_message_size_ = limit;
    SameAsOneServer::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(, SmallFramesTest, ::testing::Values(Layout::one_server, Layout::network),
                         [](const ::testing::TestParamInfo<Layout>& p) {
                           return std::string(layout_name(p.param));
                         });

// The first `n` bytes of `c`'s frame of length `length` (its header, then
// body bytes), as far as its server takes them before it ends `c`.
void offer(TestClient& c, int32_t length, std::size_t n) {
  std::string head(4, '\0');
  for (int i = 0; i < 4; ++i)
    head[static_cast<std::size_t>(i)] = static_cast<char>(static_cast<uint32_t>(length) >> (8 * i));
  const std::string all = head + text_of(n, 'o');
  const auto end = std::chrono::steady_clock::now() + reply_limit;
  try {
    for (std::size_t at = 0; at < all.size() && std::chrono::steady_clock::now() < end;) {
      const std::size_t took = c.send_some(std::string_view(all).substr(at));
      at += took;
      if (took > 0) continue;
      c.pump();
      if (c.ended()) return;
      pollfd p{c.fd(), POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
  } catch (const std::runtime_error&) {
    // Ended while sending: what it had not sent is not wanted.
  }
}

// The text of a private message to `to` whose frame body is exactly `body`
// bytes.
std::string text_for(const std::string& to, std::size_t body) {
  const std::string text = text_of(body - 4 - (4 + to.size()) - 4, 'm');
  EXPECT_EQ(UMessageUser(to, text).frame()->size(), 4 + body);
  return text;
}

TEST_P(SmallFramesTest, ALengthPastTheLimitEndsItsSenderAtTheHeaderAsAReloadSetsIt) {
  TestClient& watcher = login(f2(), "watcher");
  TestClient& ok = login(f1(), "ok");
  struct Case {
    const char* what;
    int32_t length;
    std::size_t sent;  // bytes of the body sent after the length
  };
  // A sender, ended at its length whatever follows, leaves as any other:
  // its watcher is told.
  int k = 0;
  const auto ends_at_its_header = [&](const Case& c) {
    const std::string name = "s" + std::to_string(k++);
    TestClient& s = login(f1(), name);
    watcher.send(UUserExists(name));
    EXPECT_TRUE(frames_are(watcher, {bytes(SUserExists(name, 1)), new_account_stats(name)}));
    offer(s, c.length, c.sent);
    EXPECT_TRUE(ended_within(s)) << c.what;
    EXPECT_TRUE(frames_are(watcher, {bytes(SGetUserStatus(name, Offline))})) << c.what;
    EXPECT_TRUE(core().wait_line("User " + blue(name) + " has quit.")) << c.what;
  };
  const std::vector<Case> past = {
      {"one past the limit, no body", limit + 1, 0},
      {"far past it, most of its body", 999'000, 900'000},
      {"below zero", -1, 0},
  };
  for (const Case& c : past) ends_at_its_header(c);
  // At the limit, a frame is handled.
  const std::string at_limit = text_for("watcher", limit);
  ok.send(UMessageUser("watcher", at_limit));
  auto pm = wait_for<SMessageUser>(watcher);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->message, at_limit);

  {
    Sdb db(db_);
    db.conf_set_field("max_message_size", 2 * limit);
  }
  ASSERT_EQ(::kill(core().pid(), SIGHUP), 0);
  ASSERT_TRUE(core().wait_line("Configuration and admins list reloaded")) << core().output();
  // What the core tells after its reload reaches the front end before the
  // answer to a request sent after it.
  ASSERT_TRUE(nothing_else(ok));
  const std::string past_old = text_for("watcher", limit + limit / 2);
  ok.send(UMessageUser("watcher", past_old));
  pm = wait_for<SMessageUser>(watcher);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->message, past_old);
  ends_at_its_header({"one past the new limit, no body", 2 * limit + 1, 0});
  for (TestClient* c : {&ok, &watcher}) EXPECT_TRUE(nothing_else(*c));
}

// A client that goes in the middle of a body is told of where its bytes
// arrived, with the line a single server prints; logged in or not.
TEST_P(SmallFramesTest, ABodyCutShortByTheClientsEndIsToldWhereItsBytesArrived) {
  for (const bool logged_in : {true, false}) {
    TestClient& c = logged_in ? login(f1(), "cut") : connect(f1());
    const int32_t length = logged_in ? 500 : 600;
    offer(c, length, 100);
    c.close();
    const std::string line = "Couldn't read the whole message (100/" + std::to_string(length) +
                             ")... the client is probably disconnected";
    EXPECT_TRUE(f1().wait_line(line)) << (logged_in ? "logged in" : "not logged in");
    if (layout() == Layout::network) {
      EXPECT_EQ(core().output().find("Couldn't read"), std::string::npos) << core().output();
    }
  }
}

// A broker that carries small messages, and a core that takes client frames
// many times larger: what does not fit a broker message crosses in pieces,
// both ways, and nobody is cut for it.
class LargeFramesTest : public NetworkTest {
 protected:
  static constexpr std::size_t payload = 64 * 1024;
  void SetUp() override {
    max_message_size_ = 1 << 20;
    NetworkTest::SetUp();
  }
  std::vector<std::string> broker_options() override {
    const std::string conf = dir_ + "/nats.conf";
    std::ofstream(conf) << "max_payload: " << payload << "\n";
    return {"-c", conf};
  }
};

// Lets go of what `c` was sent until a frame of `code`, which is returned.
std::optional<Frame> until(TestClient& c, int32_t code) {
  for (;;) {
    auto f = wait_frame(c, reply_limit);
    if (!f || f->code == code) return f;
  }
}

TEST_F(LargeFramesTest, FramesManyTimesTheBrokersLimitCrossBothWaysAndNobodyIsCut) {
  TestClient& alice = login(f1(), "alice");
  TestClient& erin = login(f1(), "erin");
  TestClient& bob = login(f2(), "bob");
  TestClient& carol = login(f2(), "carol");  // beside bob: one record carries both
  TestClient& dave = login(core(), "dave");  // the core's own listener: the bytes as built
  const std::vector<TestClient*> everyone{&alice, &erin, &bob, &carol, &dave};
  const std::vector<TestClient*> in_room{&alice, &bob, &carol, &dave};
  for (TestClient* c : in_room) {
    c->send(UJoinRoom("big"));
    ASSERT_TRUE(until(*c, codes::JoinRoom));
  }
  // Whatever the joins told them is let go of.
  for (TestClient* c : everyone) {
    c->send(UGetPeerAddress("-nobody-"));
    ASSERT_TRUE(until(*c, codes::GetPeerAddress));
  }

  // Up from a front end and down to every member, two of them on one front end.
  const std::string line = text_of(5 * payload + 123, 'l');
  alice.send(USayChatroom("big", line));
  for (TestClient* c : in_room)
    EXPECT_TRUE(frames_are(*c, {bytes(SSayChatroom("big", "alice", line))}));

  // To one connection of another front end.
  const std::string note = text_of(10 * payload, 'p');
  alice.send(UMessageUser("bob", note));
  auto pm = wait_for<SMessageUser>(bob);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->user, "alice");
  EXPECT_TRUE(pm->message == note) << "a message of " << pm->message.size() << " bytes";

  // To every logged-in connection of every front end.
  const std::string wanted = text_of(8 * payload + 5, 's');
  bob.send(UFileSearch(7, wanted));
  for (TestClient* c : everyone)
    EXPECT_TRUE(frames_are(*c, {bytes(SFileSearch("bob", 7, wanted))}));

  // A reply many times the broker's limit, built from what a client likes.
  IntMap liked;
  for (int i = 0; i < 40; ++i) {
    const std::string item = std::to_string(i) + text_of(10 * 1024, static_cast<char>(i));
    erin.send(UAddThingILike(item));
    liked[item] = 1;
  }
  ASSERT_TRUE(nothing_else(erin));
  std::string built;
  for (TestClient* c : {&dave, &carol, &erin}) {
    c->send_code(codes::GlobalRecommendations);
    auto f = wait_frame(*c, reply_limit);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->code, codes::GlobalRecommendations);
    EXPECT_EQ(SGetGlobalRecommendations(f->stream()).recommendations, liked);
    if (built.empty()) built = whole(*f);
    EXPECT_GT(built.size(), 6 * payload);
    EXPECT_TRUE(whole(*f) == built) << "not the bytes the core's own client got";
  }

  // A frame past the core's own limit ends its sender only, as on one
  // server: at its header, whatever of its body follows.
  TestClient& mallory = login(f1(), "mallory");
  mallory.send_raw(bytes(UMessageUser("bob", text_of((1 << 20) + 1, 'm'))).substr(0, 1000));
  EXPECT_TRUE(ended_within(mallory));

  for (TestClient* c : everyone) EXPECT_TRUE(nothing_else(*c));
  for (Node* n : {&core(), &f1(), &f2()}) {
    const std::string& out = n->output();
    for (const char* cut : {"not understood", "Broker", "closing its", "slow consumer"})
      EXPECT_EQ(out.find(cut), std::string::npos) << n->name() << " said " << cut << ":\n" << out;
  }
}

// How often `text` is in `s`.
int count_of(const std::string& s, const std::string& text) {
  int k = 0;
  for (std::size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++k;
  return k;
}

TEST_F(NetworkTest, AFrontEndStartedWithAnIdInUseIsRefusedAndNothingOfTheOtherReachesIt) {
  // A second front end as f1, on a port of its own, while f1 serves.
  const std::string refusing = "The core serves another front end as f1: refusing connections";
  std::unique_ptr<Node> twin = start_front("f1", {"ZANDRELO_FRONT_CORE_WAIT_MS=200"});
  ASSERT_TRUE(twin->wait_line(refusing)) << twin->output();
  EXPECT_TRUE(
      core().wait_line("Front end f1 heard from another process while the one it serves "
                       "is heard: refusing it"))
      << core().output();
  // A client of the twin, which never logs in; then alice logs in on f1,
  // her login reply (her password's digest in it) and a message for her
  // going to f1's first connection, which has the id of the twin's.
  TestClient& stranger = connect(*twin);
  TestClient& alice = login(f1(), "alice");
  TestClient& bob = login(f2(), "bob");
  bob.send(UMessageUser("alice", "for alice only"));
  auto pm = wait_for<SMessageUser>(alice);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->message, "for alice only");
  EXPECT_TRUE(ended_within(stranger)) << "the twin took a client";
  EXPECT_EQ(describe(stranger.pending()), "nothing");
  // f1 and its users are served as before.
  alice.send(UFileSearch(3, "still one network"));
  for (TestClient* c : {&alice, &bob})
    EXPECT_TRUE(frames_are(*c, {bytes(SFileSearch("alice", 3, "still one network"))}));
  for (TestClient* c : {&alice, &bob}) EXPECT_TRUE(nothing_else(*c));
  for (const char* cut : {"restarted", "silent for", "not understood"})
    EXPECT_EQ(core().output().find(cut), std::string::npos) << core().output();
  EXPECT_EQ(f1().output().find("closing"), std::string::npos) << f1().output();

  // The twin says it again, at gaps that double from its wait.
  ASSERT_TRUE(twin->wait_count(refusing, 3)) << twin->output();
  std::vector<long> after;
  const std::string& said = twin->output();
  const std::string counted = "(refused for ";
  for (std::size_t at = said.find(counted); at != std::string::npos;
       at = said.find(counted, at + 1))
    after.push_back(std::strtol(said.c_str() + at + counted.size(), nullptr, 10));
  ASSERT_GE(after.size(), 2u) << said;
  EXPECT_GE(after[0], 200) << said;
  EXPECT_GE(after[1], 200 + 400) << said;

  // f1 dies: once the core has given it up, the twin is served under the id.
  f1().kill9();
  ASSERT_TRUE(twin->wait_line("Core reached: accepting connections", silence_limit))
      << twin->output();
  TestClient& carol = login(*twin, "carol");
  carol.send(UFileSearch(4, "through the twin"));
  for (TestClient* c : {&carol, &bob})
    EXPECT_TRUE(frames_are(*c, {bytes(SFileSearch("carol", 4, "through the twin"))}));
  for (TestClient* c : {&carol, &bob}) EXPECT_TRUE(nothing_else(*c));
}

TEST_F(NetworkTest, AFailedPublishLeavesNoConnectionTheCoreDoesNotHoldAndLeaksNothing) {
  // The broker comes back with a payload limit below what the front end's
  // messages were cut for: its next message of a large frame cannot be
  // published.
  const int port = nats_->port();
  nats_.reset();
  const std::string conf = dir_ + "/small.conf";
  std::ofstream(conf) << "max_payload: 4096\n";
  nats_ = std::make_unique<NatsServer>(port, std::vector<std::string>{"-c", conf});
  ASSERT_TRUE(core().wait_line("Broker connection lost", silence_limit)) << core().output();
  ASSERT_TRUE(f1().wait_line("Broker connection lost", silence_limit)) << f1().output();
  ASSERT_TRUE(f1().wait_count("Core reached: accepting connections", 2, silence_limit))
      << f1().output();
  TestClient& xavier = login_once_taken(f1(), "xavier");
  const int restarts = count_of(core().output(), "Front end f1 restarted");
  xavier.send(UFileSearch(1, std::string(8000, 'x')));
  ASSERT_TRUE(f1().wait_line("over the broker's limit: closing 1 connections")) << f1().output();
  EXPECT_TRUE(ended_within(xavier));

  // A client right after it, then one more once the core has dropped what
  // it held of the front end: the first is the core's user still, and it
  // hears nothing of the second's login.
  TestClient& zed = login_once_taken(f1(), "zed");
  ASSERT_TRUE(core().wait_count("Front end f1 restarted", restarts + 1, silence_limit))
      << core().output();
  TestClient& wanda = login_once_taken(f1(), "wanda");
  wanda.send(UGetUserStatus("zed"));
  EXPECT_TRUE(frames_are(wanda, {bytes(SGetUserStatus("zed", Online))}));
  EXPECT_TRUE(nothing_else(zed));
  EXPECT_TRUE(nothing_else(wanda));
}

}  // namespace
