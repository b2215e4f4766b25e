// The front-end role end to end: the zandrelo program started as a front end
// on loopback, a real nats-server, a small fake core written here on the
// broker client and the relay codec, and test clients on the project's own
// message classes. What the clients send reaches the core byte for byte and
// in order; what the core sends reaches the clients the same way; a
// broadcast reaches the logged-in clients only; a client that does not read
// is ended at the cap without holding the others; a silent core has every
// client closed and new ones refused until it is back.
#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "messages.h"
#include "relay.h"
#include "support/nats_process.h"

namespace {

using relay::Kind;

// A record as the fake core received it, its bytes copied.
struct Got {
  Kind kind;
  relay::ConnId id = 0;
  uint32_t ipv4 = 0;
  std::string bytes;
};

// The core's side of the broker: it hears one front end and speaks to it,
// addressing what it sends to the front end's latest run, with a heartbeat
// of its own on a thread while beating() is on.
class FakeCore {
 public:
  FakeCore(const NatsServer& nats, std::string prefix, std::string front)
      : broker_settings_(nats.settings()),
        broker_(nats.settings()),
        up_(relay::up_subject(prefix, front)),
        down_(relay::down_subject(prefix, front)) {
    broker_.subscribe(up_);
    broker_.flush(2000);
  }
  ~FakeCore() { stop_beating(); }

  // Heartbeats of run `epoch`, to the front end's latest run, or to `to`
  // alone when it is not 0 (as from a core that has not heard of a later
  // one).
  void start_beating(uint64_t epoch = 77, uint64_t to = 0) {
    stop_beating();
    beating_ = true;
    // The thread hears the front end's runs on a broker client of its own.
    std::shared_ptr<Broker> heard;
    if (to == 0) {
      heard = std::make_shared<Broker>(broker_settings_);
      heard->subscribe(up_);
      heard->flush(2000);
    }
    beat_ = std::thread([this, epoch, heard, to] {
      uint64_t run = to;
      while (beating_) {
        std::vector<Broker::Message> ms;
        if (heard) heard->take(ms);
        for (const auto& m : ms) run = run_of(m.data(), run);
        if (run != 0) {
          relay::Batch b(1 << 20);
          b.to(run);
          b.core_heartbeat(epoch);
          publish(b);
        }
        for (int i = 0; i < 20 && beating_; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  void stop_beating() {
    beating_ = false;
    if (beat_.joinable()) beat_.join();
  }

  // The messages of `b`, addressed to the front end's run last heard.
  void send(const relay::Batch& b) {
    std::string to(1, static_cast<char>(Kind::to));
    for (int i = 0; i < 8; ++i) to.push_back(static_cast<char>(run_ >> (8 * i)));
    std::lock_guard lock(broker_mu_);
    for (const std::string& m : b.messages())
      broker_.publish(down_, m.substr(0, 1) + to + m.substr(1));
  }
  void publish(const relay::Batch& b) {
    std::lock_guard lock(broker_mu_);
    for (const std::string& m : b.messages()) broker_.publish(down_, m);
  }
  void send_frames(const std::string& wire, const std::vector<relay::ConnId>& ids) {
    relay::Batch b(1 << 20);
    b.frames(wire, ids);
    send(b);
  }

  // Receives until `done` holds of the records so far (heartbeats left
  // out), or 5 s have passed; every record received stays in got().
  bool wait_for(const std::function<bool(const std::vector<Got>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(got_)) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{broker_.event_fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::vector<Broker::Message> ms;
      {
        std::lock_guard lock(broker_mu_);
        broker_.take(ms);
      }
      for (const auto& m : ms) {
        run_ = run_of(m.data(), run_);
        relay::Reader rd(m.data());
        relay::Record r;
        relay::Reader::Result res;
        while ((res = rd.next(r)) == relay::Reader::Result::record) {
          if (r.kind == Kind::from) continue;
          if (r.kind == Kind::front_heartbeat) {
            ++heartbeats_;
            front_epoch_ = r.epoch;
            continue;
          }
          got_.push_back({r.kind, r.id, r.ipv4, std::string(r.bytes)});
        }
        EXPECT_EQ(res, relay::Reader::Result::end) << "a message the front end sent is damaged";
      }
    }
    return true;
  }
  // The id of the `n`-th connection opened (from 0), once it is.
  relay::ConnId opened(std::size_t n) {
    relay::ConnId id = 0;
    wait_for([&](const std::vector<Got>& g) {
      std::size_t seen = 0;
      for (const Got& r : g)
        if (r.kind == Kind::opened && seen++ == n) {
          id = r.id;
          return true;
        }
      return false;
    });
    return id;
  }
  bool closed(relay::ConnId id) {
    return wait_for([&](const std::vector<Got>& g) {
      for (const Got& r : g)
        if (r.kind == Kind::closed && r.id == id) return true;
      return false;
    });
  }
  // Waits for the front end to say that the client of `id` sent its last
  // byte, then closes the connection, as a core does once it has answered
  // what came before.
  bool ended(relay::ConnId id) {
    if (!wait_for([&](const std::vector<Got>& g) {
          for (const Got& r : g)
            if (r.kind == Kind::ended && r.id == id) return true;
          return false;
        }))
      return false;
    relay::Batch b(1 << 20);
    b.close(id);
    send(b);
    return true;
  }
  const std::vector<Got>& got() const { return got_; }
  int heartbeats() const { return heartbeats_; }
  // The front end's run, from its last heartbeat received.
  uint64_t front_epoch() const { return front_epoch_; }

 private:
  // The run that sent `message`, or `before` when it names none.
  static uint64_t run_of(std::string_view message, uint64_t before) {
    relay::Reader rd(message);
    relay::Record r;
    return rd.next(r) == relay::Reader::Result::record && r.kind == Kind::from ? r.epoch : before;
  }

  BrokerSettings broker_settings_;
  uint64_t run_ = 0;
  Broker broker_;
  std::string up_, down_;
  std::vector<Got> got_;
  int heartbeats_ = 0;
  uint64_t front_epoch_ = 0;
  // broker_ is used by one thread at a time: the test's, the heartbeat's
  // and a sender's.
  std::mutex broker_mu_;
  std::atomic<bool> beating_{false};
  std::thread beat_;
};

// The front-end program, started with its variables; ended by its pid.
class FrontProcess {
 public:
  // `env` adds variables ("NAME=value").
  FrontProcess(const NatsServer& nats, const std::string& prefix, const std::string& id,
               const std::vector<std::string>& env = {}) {
    std::vector<std::string> vars = {"ZANDRELO_ROLE=front", "ZANDRELO_BROKER_URL=" + nats.url(),
                                     "ZANDRELO_BROKER_PREFIX=" + prefix, "ZANDRELO_FRONT_ID=" + id,
                                     "ZANDRELO_FRONT_LISTEN=127.0.0.1:0"};
    vars.insert(vars.end(), env.begin(), env.end());
    proc_ = spawn({"zandrelo"}, "/", false, vars);
    out_ = read_output(proc_.out.get(), has_line);
    const std::size_t colon = out_.find(':');
    if (colon == std::string::npos)
      throw std::runtime_error("the front end did not start: " + out_);
    port_ = std::stoi(out_.substr(colon + 1));
  }
  ~FrontProcess() {
    if (proc_.pid > 0) {
      ::kill(proc_.pid, SIGKILL);
      wait_status(proc_.pid);
    }
  }
  int port() const { return port_; }
  pid_t pid() const { return proc_.pid; }
  // Reads output until it holds `text`, at most 5 s (or `limit`).
  bool wait_line(const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (out_.find(text) != std::string::npos) return true;
    out_ += read_output(
        proc_.out.get(),
        [&](const std::string& more) { return (out_ + more).find(text) != std::string::npos; },
        limit);
    return out_.find(text) != std::string::npos;
  }
  // Reads output until `text` is in it `n` times, at most 5 s.
  bool wait_count(const std::string& text, int n) {
    const auto count = [&](const std::string& s) {
      int k = 0;
      for (std::size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++k;
      return k;
    };
    out_ += read_output(
        proc_.out.get(), [&](const std::string& more) { return count(out_ + more) >= n; },
        std::chrono::seconds(5));
    return count(out_) >= n;
  }
  // SIGTERM, then the exit status.
  int stop() {
    ::kill(proc_.pid, SIGTERM);
    out_ += read_all(proc_.out.get());
    const int st = wait_status(proc_.pid);
    proc_.pid = -1;
    return st;
  }
  const std::string& output() const { return out_; }

 private:
  Proc proc_;
  std::string out_;
  int port_ = 0;
};

// The numbers that follow each `text` in `out`, in order.
std::vector<long> numbers_after(const std::string& out, const std::string& text) {
  std::vector<long> n;
  for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
    n.push_back(std::strtol(out.c_str() + at + text.size(), nullptr, 10));
  return n;
}

// Reads `c` until it holds `bytes` bytes or its stream ends, at most 5 s.
std::string read_bytes(TestClient& c, std::size_t bytes) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (c.pending().size() < bytes && !c.ended() && std::chrono::steady_clock::now() < end) {
    pollfd p{c.fd(), POLLIN, 0};
    ::poll(&p, 1, 50);
    c.pump();
  }
  return c.pending();
}

class FrontRoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = "t" + std::to_string(::getpid()) + ".net";
    core_ = std::make_unique<FakeCore>(nats_, prefix_, "fe1");
    front_ = std::make_unique<FrontProcess>(nats_, prefix_, "fe1");
    core_->start_beating();
    ASSERT_TRUE(front_->wait_line("Core reached: accepting connections")) << front_->output();
  }

  NatsServer nats_;
  std::string prefix_;
  std::unique_ptr<FakeCore> core_;
  std::unique_ptr<FrontProcess> front_;
};

TEST_F(FrontRoleTest, FramesCrossByteForByteAndInOrderBothWays) {
  TestClient a(front_->port());
  const relay::ConnId ida = core_->opened(0);
  TestClient b(front_->port());
  const relay::ConnId idb = core_->opened(1);
  ASSERT_NE(ida, idb);

  // Whole frames, one cut across writes, one empty body, one the front end
  // has no idea of: all forwarded untouched.
  ULogin login("alice", "pw", 157);
  UFileSearch search(7, "some words");
  std::string stream = *login.frame() + *search.frame();
  stream += std::string("\0\0\0\0", 4);                // an empty body
  stream += std::string("\x03\0\0\0\xff\xfe\xfd", 7);  // no known code
  a.send_raw(stream.substr(0, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  a.send_raw(stream.substr(10));
  b.send(search);

  ASSERT_TRUE(core_->wait_for([](const std::vector<Got>& g) {
    int frames = 0;
    for (const Got& r : g) frames += r.kind == Kind::frame;
    return frames >= 5;
  }));
  std::vector<std::string> from_a, from_b;
  for (const Got& r : core_->got()) {
    if (r.kind == Kind::opened) {
      EXPECT_EQ(r.ipv4, 0x7f000001u);
    }
    if (r.kind != Kind::frame) continue;
    (r.id == ida ? from_a : from_b).push_back(r.bytes);
  }
  EXPECT_EQ(from_a, (std::vector<std::string>{login.frame()->substr(4), search.frame()->substr(4),
                                              "", std::string("\xff\xfe\xfd", 3)}));
  EXPECT_EQ(from_b, std::vector<std::string>{search.frame()->substr(4)});

  // From the core: frames to one connection, then one frame to both, sent
  // once for the two; each client gets its bytes whole and in order.
  SLogin ok(1, "welcome", 0x7f000001, "");
  SFileSearch relayed("bob", 7, "some words");
  const std::string to_a = *ok.frame() + *relayed.frame();
  core_->send_frames(to_a, {ida});
  SAdminMessage note("to both");
  core_->send_frames(*note.frame(), {ida, idb});
  EXPECT_EQ(read_bytes(a, to_a.size() + note.frame()->size()), to_a + *note.frame());
  EXPECT_EQ(read_bytes(b, note.frame()->size()), *note.frame());
  auto f = a.take();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, SLogin::wire_code);

  // Closed by the core: what was sent before goes out first, then the end.
  core_->send_frames(*note.frame(), {idb});
  relay::Batch close(1 << 20);
  close.close(idb);
  core_->send(close);
  EXPECT_TRUE(ended_within(b));
  EXPECT_EQ(b.pending(), *note.frame() + *note.frame());
  EXPECT_TRUE(core_->closed(idb));
  // A client that leaves is told to the core, after its last frame; its
  // connection is closed once the core says so.
  a.send(search);
  a.close();
  ASSERT_TRUE(core_->ended(ida));
  ASSERT_TRUE(core_->closed(ida));
  const auto& g = core_->got();
  ASSERT_GE(g.size(), 3u);
  EXPECT_EQ(g[g.size() - 3].kind, Kind::frame);
  EXPECT_EQ(g[g.size() - 2].kind, Kind::ended);
  EXPECT_EQ(g.back().kind, Kind::closed);

  EXPECT_EQ(front_->stop(), 0);
  EXPECT_NE(front_->output().find("Front end stopped on SIGTERM"), std::string::npos)
      << front_->output();
  EXPECT_GT(core_->heartbeats(), 0);
  // Its last words are its run's end, so that a run started after it is
  // served at once.
  EXPECT_TRUE(core_->wait_for(
      [](const std::vector<Got>& g) { return !g.empty() && g.back().kind == Kind::run_ended; }));
}

TEST_F(FrontRoleTest, APausedClientIsNotReadUntilTheCoreResumesIt) {
  TestClient a(front_->port());
  const relay::ConnId id = core_->opened(0);
  relay::Batch pause(1 << 20);
  pause.pause(id);
  core_->send(pause);
  // The pause and a frame the core sends after it: the client is still
  // written while it is not read.
  SAdminMessage note("still written");
  core_->send_frames(*note.frame(), {id});
  EXPECT_EQ(read_bytes(a, note.frame()->size()), *note.frame());
  UFileSearch search(1, "held back");
  a.send(search);
  const auto frames = [&](const std::vector<Got>& g) {
    return std::count_if(g.begin(), g.end(), [](const Got& r) { return r.kind == Kind::frame; });
  };
  EXPECT_FALSE(core_->wait_for([&](const std::vector<Got>& g) { return frames(g) > 0; },
                               std::chrono::milliseconds(300)))
      << "a paused client was read";
  relay::Batch resume(1 << 20);
  resume.resume(id);
  core_->send(resume);
  ASSERT_TRUE(core_->wait_for([&](const std::vector<Got>& g) { return frames(g) > 0; }));
  for (const Got& r : core_->got()) {
    if (r.kind == Kind::frame) {
      EXPECT_EQ(r.bytes, search.frame()->substr(4));
    }
  }
}

TEST_F(FrontRoleTest, ABroadcastReachesTheLoggedInConnectionsOnly) {
  std::vector<std::unique_ptr<TestClient>> clients;
  std::vector<relay::ConnId> ids;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<TestClient>(front_->port()));
    ids.push_back(core_->opened(static_cast<std::size_t>(i)));
  }
  relay::Batch b(1 << 20);
  b.logged_in(ids[0]);
  b.logged_in(ids[1]);
  b.logged_in(ids[2]);
  b.logged_out(ids[1]);
  b.logged_in(ids[2]);  // twice: still one delivery
  SFileSearch first("carol", 1, "first");
  b.broadcast(*first.frame());
  b.logged_in(ids[3]);
  SFileSearch second("carol", 2, "second");
  b.broadcast(*second.frame());
  core_->send(b);

  const std::string one = *first.frame(), two = *second.frame();
  EXPECT_EQ(read_bytes(*clients[0], one.size() + two.size()), one + two);
  EXPECT_EQ(read_bytes(*clients[2], one.size() + two.size()), one + two);
  EXPECT_EQ(read_bytes(*clients[3], two.size()), two);
  // A frame to the one left out, after the broadcasts: what it gets first
  // is that frame, so it got no broadcast.
  SAdminMessage mark("after");
  core_->send_frames(*mark.frame(), {ids[1]});
  EXPECT_EQ(read_bytes(*clients[1], mark.frame()->size()), *mark.frame());
  // Nor did the others get anything more.
  core_->send_frames(*mark.frame(), {ids[0], ids[2], ids[3]});
  EXPECT_EQ(read_bytes(*clients[0], one.size() + two.size() + mark.frame()->size()),
            one + two + *mark.frame());
  EXPECT_EQ(read_bytes(*clients[3], two.size() + mark.frame()->size()), two + *mark.frame());
}

TEST_F(FrontRoleTest, AClientThatDoesNotReadIsEndedAtTheCapAndHoldsNobodyUp) {
  TestClient stuck(front_->port());
  const relay::ConnId id_stuck = core_->opened(0);
  TestClient reader(front_->port());
  const relay::ConnId id_reader = core_->opened(1);
  // 16 MiB in numbered 64 KiB frames, to both; the reader reads as they come.
  const int count = 256;
  std::vector<std::string> frames;
  for (int i = 0; i < count; ++i) {
    SAdminMessage m(std::to_string(i) + ":" +
                    std::string(64 * 1024, static_cast<char>('a' + i % 26)));
    frames.push_back(*m.frame());
  }
  std::string expected;
  for (const std::string& f : frames) expected += f;
  std::thread sender([&] {
    for (const std::string& f : frames) core_->send_frames(f, {id_stuck, id_reader});
  });
  const std::string got = read_bytes(reader, expected.size());
  sender.join();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the reader's stream is not the frames in order";
  EXPECT_TRUE(core_->closed(id_stuck));
  EXPECT_TRUE(front_->wait_line("closing the connection as a slow consumer")) << front_->output();
  // The reader is still served.
  SAdminMessage after("still here");
  core_->send_frames(*after.frame(), {id_reader});
  EXPECT_EQ(read_bytes(reader, expected.size() + after.frame()->size()).substr(expected.size()),
            *after.frame());
  EXPECT_FALSE(reader.ended());
}

TEST_F(FrontRoleTest, ASilentCoreClosesEveryClientAndNewOnesWaitUntilItIsBack) {
  TestClient a(front_->port());
  TestClient b(front_->port());
  core_->opened(1);
  core_->stop_beating();
  EXPECT_TRUE(front_->wait_line("Core silent for", std::chrono::seconds(8))) << front_->output();
  EXPECT_TRUE(ended_within(a));
  EXPECT_TRUE(ended_within(b));
  // Refused while the core is away: accepted and closed at once.
  TestClient refused(front_->port());
  EXPECT_TRUE(ended_within(refused));
  EXPECT_EQ(refused.pending(), "");

  // A core is back (another run): connections are taken again.
  core_->start_beating(78);
  ASSERT_TRUE(front_->wait_count("Core reached: accepting connections", 2)) << front_->output();
  TestClient c(front_->port());
  const relay::ConnId id = core_->opened(2);
  ASSERT_NE(id, 0u);
  SAdminMessage hello("back");
  core_->send_frames(*hello.frame(), {id});
  EXPECT_EQ(read_bytes(c, hello.frame()->size()), *hello.frame());
}

// A broker loss that the core rides out in the same run (its own link
// stayed up, or came back before it saw anything amiss): the front end,
// having closed its clients, takes none while the core's heartbeats are
// addressed to the run from before the loss, only once they are to its new
// run, and then holds clients to the limits told.
TEST(FrontBrokerLossTest, ACoreThatKeptItsRunIsTrustedAgainOnlyOnceItAnswersTheNewRun) {
  auto nats = std::make_unique<NatsServer>();
  const std::string prefix = "t" + std::to_string(::getpid()) + ".loss";
  FakeCore core(*nats, prefix, "fe3");
  FrontProcess front(*nats, prefix, "fe3", {"ZANDRELO_FRONT_CORE_WAIT_MS=300"});
  core.start_beating();  // one run throughout
  ASSERT_TRUE(front.wait_line("Core reached: accepting connections")) << front.output();
  TestClient a(front.port());
  ASSERT_NE(core.opened(0), 0u);
  const uint64_t before = core.front_epoch();
  ASSERT_NE(before, 0u);

  const int port = nats->port();
  nats.reset();
  ASSERT_TRUE(
      front.wait_line("Broker connection lost: closing 1 connections", std::chrono::seconds(8)))
      << front.output();
  EXPECT_TRUE(ended_within(a));
  core.start_beating(77, before);
  nats = std::make_unique<NatsServer>(port);
  ASSERT_TRUE(core.wait_for([&](const std::vector<Got>&) { return core.front_epoch() != before; },
                            std::chrono::seconds(10)));
  // The old run's heartbeats go on, through the broker that carried the
  // new run's: the front end still hears no core, and says so.
  const std::string waiting = "Waiting for the core on";
  front.wait_line("\n-nothing-\n", std::chrono::milliseconds(100));  // what it printed so far
  const int said = static_cast<int>(numbers_after(front.output(), waiting).size());
  ASSERT_TRUE(front.wait_count(waiting, said + 1)) << front.output();
  TestClient refused(front.port());
  EXPECT_TRUE(ended_within(refused));
  EXPECT_EQ(refused.pending(), "");

  const int32_t limit = 5000;
  relay::Batch told(1 << 20);
  told.limits(core.front_epoch(), limit);
  core.send(told);
  core.start_beating();  // to the new run
  ASSERT_TRUE(front.wait_count("Core reached: accepting connections", 2)) << front.output();
  TestClient c(front.port());
  const relay::ConnId id = core.opened(1);
  ASSERT_NE(id, 0u);
  const std::string body(limit, 'b');
  c.send_raw(frame_of(body));
  EXPECT_TRUE(core.wait_for([&](const std::vector<Got>& g) {
    return std::any_of(g.begin(), g.end(),
                       [&](const Got& r) { return r.kind == Kind::frame && r.id == id; });
  }));
  c.send_raw(frame_of(body + "b").substr(0, 4));
  EXPECT_TRUE(core.ended(id));
  EXPECT_TRUE(ended_within(c));
  EXPECT_TRUE(core.closed(id));
  int frames = 0;
  for (const Got& r : core.got()) frames += r.kind == Kind::frame && r.id == id;
  EXPECT_EQ(frames, 1);
}

// A front end on a prefix no core uses (a core beats on another one) hears
// nothing: it says which subject it listens on, again at gaps that double
// from ZANDRELO_FRONT_CORE_WAIT_MS, not at every pass; quiet while the core
// is heard, and saying it again once the core falls silent.
TEST(FrontWaitingTest, AFrontEndThatHearsNoCoreSaysWhereItListensAtGrowingGaps) {
  NatsServer nats;
  const std::string base = "t" + std::to_string(::getpid());
  FakeCore elsewhere(nats, base + ".net", "fe2");
  elsewhere.start_beating();
  const std::string prefix = base + ".lost";
  const std::string line = "Waiting for the core on " + prefix + ".down.fe2: nothing heard for ";
  const long first_ms = 200;
  const auto started = std::chrono::steady_clock::now();
  FrontProcess front(nats, prefix, "fe2",
                     {"ZANDRELO_FRONT_CORE_WAIT_MS=" + std::to_string(first_ms)});
  ASSERT_TRUE(front.wait_count(line, 3)) << front.output();
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
  // The k-th line comes no sooner than first_ms * (2^k - 1) after the start,
  // and says how long nothing was heard.
  const std::vector<long> heard = numbers_after(front.output(), line);
  ASSERT_LT(heard.size(), 20u) << "a line at every pass";
  for (std::size_t k = 0; k < heard.size(); ++k)
    EXPECT_GE(heard[k], first_ms * ((2L << k) - 1)) << "line " << k << ": " << front.output();
  EXPECT_LE(first_ms * ((1L << heard.size()) - 1), elapsed_ms) << front.output();

  // Heard: the line of old, and none of these while it is heard.
  FakeCore core(nats, prefix, "fe2");
  core.start_beating();
  ASSERT_TRUE(front.wait_line("Core reached: accepting connections")) << front.output();
  core.stop_beating();
  ASSERT_TRUE(front.wait_line("Core silent for", std::chrono::seconds(8))) << front.output();
  const std::size_t before = heard.size();
  ASSERT_TRUE(front.wait_count(line, static_cast<int>(before) + 1)) << front.output();
  const std::string& out = front.output();
  EXPECT_GT(out.find(line, out.find("Core reached")), out.find("Core silent for")) << out;
  // Counted from when the core was last heard, before its silence was seen.
  EXPECT_GE(numbers_after(out, line).at(before), 3000 + first_ms) << out;
}

}  // namespace
