// The core's side of front ends, against its plain definition: a client
// held by a front end gets exactly the frames, in exactly the order, that it
// would get from the single server. The same random script of requests is
// run on two servers side by side in this process, step by step: one with
// every client on its own listener, one with the clients spread over that
// listener and two fake front ends on a real broker, which rebuild each of
// their connections' streams from the records the core sends them, as a
// front end does (frames to their ids, a broadcast to the connections last
// told logged in). The streams must be the same, frame for frame.
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "broker.h"
#include "fronts.h"
#include "metrics.h"
#include "pm.h"
#include "relay.h"
#include "room.h"
#include "server.h"
#include "support/nats_process.h"
#include "support/test_client.h"

namespace {

using relay::Kind;

// A front end as the core sees one: connections opened, their frames sent
// up, and each connection's stream rebuilt from the records sent down to
// its run, as a front end does; what is addressed to another run of its id
// is left alone.
class FakeFront {
 public:
  FakeFront(const NatsServer& nats, const std::string& name, uint64_t run = 77)
      : broker_(nats.settings()),
        up_(relay::up_subject("zandrelo", name)),
        down_(relay::down_subject("zandrelo", name)),
        run_(run) {
    broker_.subscribe(down_);
    broker_.flush(2000);
  }

  relay::ConnId open() {
    const relay::ConnId id = next_++;
    opened_.insert(id);
    relay::Batch b = batch();
    b.front_heartbeat(run_);
    b.opened(id, 0x7f000001);
    publish(b);
    return id;
  }
  // A heartbeat of the same run, as a live front end sends every second.
  void beat() {
    relay::Batch b = batch();
    b.front_heartbeat(run_);
    publish(b);
  }
  // The front end as a new run, as after a broker fault: the last one ended.
  void new_run(uint64_t epoch) { reset(epoch); }
  void send(relay::ConnId id, const Message& m) {
    relay::Batch b = batch();
    b.frame(id, std::string_view(*m.frame()).substr(4));
    publish(b);
  }
  // Its client has read `total` bytes of what connection `id` was sent.
  void wrote(relay::ConnId id, uint64_t total) {
    relay::Batch b = batch();
    b.written(id, total);
    publish(b);
  }
  // Whole frames, in as few messages as the broker takes.
  void send(relay::ConnId id, const std::vector<std::string>& frames) {
    relay::Batch b = batch();
    for (const std::string& f : frames) b.frame(id, std::string_view(f).substr(4));
    publish(b);
  }
  // A message no front end sends: of another version.
  void garble() { broker_.publish(up_, std::string("\x7f", 1)); }
  // Everything published so far has reached the broker, so that it reaches
  // the core before what any other front end publishes after this.
  void flush() { broker_.flush(2000); }
  void close(relay::ConnId id) {
    // Its client is gone: what is sent to it from now on reaches nobody, as
    // on a socket the client has closed.
    left_.insert(id);
    relay::Batch b = batch();
    b.closed(id);
    publish(b);
  }
  // The run stops, as a front end does on SIGTERM: every connection closed,
  // then the run's end.
  void stop() {
    relay::Batch b = batch();
    for (relay::ConnId id : opened_)
      if (!left_.count(id) && !closed_.count(id)) b.closed(id);
    b.run_ended(run_);
    publish(b);
  }
  // The process resets itself: a new run, whose first words say the last
  // one is over; nothing of the last run's connections is kept.
  void reset(uint64_t run) {
    relay::Batch b(1 << 20);
    b.from(run);
    b.run_ended(run_);
    b.front_heartbeat(run);
    publish(b);
    run_ = run;
    heartbeats_ = 0;
    opened_.clear();
    streams_.clear();
    logged_.clear();
  }
  // Applies every record that has arrived for this run; whether any had.
  bool pump() {
    std::vector<Broker::Message> ms;
    broker_.take(ms);
    for (const auto& m : ms) {
      relay::Reader rd(m.data(), joiner_);
      relay::Record r;
      relay::Reader::Result res = rd.next(r);
      EXPECT_EQ(res, relay::Reader::Result::record);
      EXPECT_EQ(r.kind, Kind::to) << "a message of the core without its address";
      const bool mine = r.kind == Kind::to && r.epoch == run_;
      while ((res = rd.next(r)) == relay::Reader::Result::record) {
        if (mine)
          apply(r);
        else
          ++foreign_;
      }
      EXPECT_EQ(res, relay::Reader::Result::end) << "a message the core sent is damaged";
    }
    return !ms.empty();
  }
  // The frames connection `id` has been sent, whole frames only.
  std::vector<Frame> frames(relay::ConnId id) const {
    std::vector<Frame> out;
    auto it = streams_.find(id);
    if (it == streams_.end()) return out;
    std::string_view rest = it->second;
    while (rest.size() >= 8) {
      const uint32_t len = static_cast<uint8_t>(rest[0]) | static_cast<uint8_t>(rest[1]) << 8 |
                           static_cast<uint8_t>(rest[2]) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(rest[3])) << 24;
      EXPECT_GE(len, 4u);
      EXPECT_LE(len + 4, rest.size()) << "a frame cut short";
      if (len < 4 || len + 4 > rest.size()) break;
      Frame f;
      f.code =
          static_cast<int32_t>(static_cast<uint8_t>(rest[4]) | static_cast<uint8_t>(rest[5]) << 8 |
                               static_cast<uint8_t>(rest[6]) << 16 |
                               static_cast<uint32_t>(static_cast<uint8_t>(rest[7])) << 24);
      f.body = std::string(rest.substr(8, len - 4));
      out.push_back(std::move(f));
      rest.remove_prefix(len + 4);
    }
    return out;
  }
  // How many bytes connection `id` has been sent.
  std::size_t received(relay::ConnId id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? 0 : it->second.size();
  }
  bool closed_by_core(relay::ConnId id) const { return closed_.count(id) > 0; }
  // Records to this run: heartbeats of the core, and refusals.
  int core_heartbeats() const { return heartbeats_; }
  int refusals() const { return refusals_; }
  // Records to other runs of its id, left alone.
  int foreign() const { return foreign_; }
  int broadcasts() const { return broadcasts_; }
  int pauses() const { return pauses_; }
  bool paused(relay::ConnId id) const { return paused_.count(id) > 0; }
  int shared_records() const { return shared_; }
  // The limits the core told, in order: the run each was for, and the
  // largest body.
  const std::vector<std::pair<uint64_t, int32_t>>& limits() const { return limits_; }

 private:
  relay::Batch batch() const {
    relay::Batch b(1 << 20);
    b.from(run_);
    return b;
  }
  void publish(const relay::Batch& b) {
    for (const std::string& m : b.messages()) broker_.publish(up_, m);
  }
  void apply(const relay::Record& r) {
    switch (r.kind) {
      case Kind::frames:
        if (r.count > 1) ++shared_;
        for (uint32_t i = 0; i < r.count; ++i) deliver(r.target(i), r.bytes);
        break;
      case Kind::broadcast:
        ++broadcasts_;
        for (relay::ConnId id : logged_) deliver(id, r.bytes);
        break;
      case Kind::logged_in:
        EXPECT_TRUE(logged_.insert(r.id).second) << "told twice that " << r.id << " logged in";
        break;
      case Kind::logged_out:
        EXPECT_EQ(logged_.erase(r.id), 1u) << "told " << r.id << " logged out, not logged in";
        break;
      case Kind::close:
        closed_.insert(r.id);
        logged_.erase(r.id);
        break;
      case Kind::core_heartbeat:
        ++heartbeats_;
        break;
      case Kind::refused:
        ++refusals_;
        break;
      case Kind::pause:
        EXPECT_TRUE(paused_.insert(r.id).second) << "paused twice";
        ++pauses_;
        break;
      case Kind::resume:
        EXPECT_EQ(paused_.erase(r.id), 1u) << "resumed, not paused";
        break;
      case Kind::limits:
        limits_.push_back({r.epoch, r.max_message_size});
        break;
      default:
        ADD_FAILURE() << "a front end's record from the core";
    }
  }
  void deliver(relay::ConnId id, std::string_view bytes) {
    EXPECT_FALSE(closed_.count(id)) << "frames for " << id << " after its close";
    if (!left_.count(id)) streams_[id].append(bytes);
  }

  Broker broker_;
  std::string up_, down_;
  relay::Joiner joiner_;
  uint64_t run_;
  relay::ConnId next_ = 1;
  std::map<relay::ConnId, std::string> streams_;
  std::set<relay::ConnId> logged_;
  std::set<relay::ConnId> closed_;
  std::set<relay::ConnId> left_;
  std::set<relay::ConnId> opened_;
  std::set<relay::ConnId> paused_;
  std::vector<std::pair<uint64_t, int32_t>> limits_;
  int pauses_ = 0;
  int heartbeats_ = 0;
  int refusals_ = 0;
  int foreign_ = 0;
  int broadcasts_ = 0;
  int shared_ = 0;
};

// One server of this process, with its clients wherever the script puts them.
class World {
 public:
  // `fronts` empty: every client on the server's own listener.
  World(const std::string& dir, std::vector<FakeFront*> fronts, const NatsServer* nats)
      : fronts_(std::move(fronts)) {
    // The fake front ends' clients are at 127.0.0.1, as those of the
    // listener are: named as unlimited for front ends too, so that both
    // worlds create the same accounts.
    if (nats) ::setenv("ZANDRELO_FRONT_UNLIMITED_ADDRESS", "127.0.0.1", 1);
    server_ = std::make_unique<Server>(dir + "/zandrelo.db");
    ::unsetenv("ZANDRELO_FRONT_UNLIMITED_ADDRESS");
    EXPECT_TRUE(server_->sessions().open_listener("127.0.0.1", 0));
    if (nats) {
      CoreSettings s;
      s.broker.urls = {nats->url()};
      server_->join_fronts(s);
    }
  }
  ~World() {
    clients_.clear();
    server_.reset();
  }

  Server& server() { return *server_; }
  // Waits (a bounded time) until the core's broker client has a message
  // from a front end waiting to be taken.
  bool core_has_mail() {
    pollfd p{server_->fronts()->event_fd(), POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  }
  // Serves front ends over the broker of `s`, as a world made with one
  // does, but with the environment's address bounds alone.
  void join_fronts(const CoreSettings& s) { server_->join_fronts(s); }
  // A new client at `where`: 0 the server's listener, else that front end.
  void add(int where) {
    Client c;
    c.where = where;
    if (where == 0)
      c.local = std::make_unique<TestClient>(server_->sessions().bound_port());
    else
      c.id = fronts_[where - 1]->open();
    clients_.push_back(std::move(c));
    const std::size_t before = server_->sockets.size();
    run_until([&] { return server_->sockets.size() > before; }, "the connection was not taken");
  }
  void send(std::size_t who, const Message& m) {
    Client& c = clients_[who];
    if (c.where == 0)
      c.local->send(m);
    else
      fronts_[c.where - 1]->send(c.id, m);
  }
  void close(std::size_t who) {
    Client& c = clients_[who];
    const std::size_t before = server_->sockets.size();
    if (c.where == 0)
      c.local->close();
    else
      fronts_[c.where - 1]->close(c.id);
    run_until([&] { return server_->sockets.size() < before; }, "the connection did not end");
  }
  // Waits until the server has handled everything `who` sent: the answer
  // to a request sent behind it has come. What that made the server send
  // anyone was published before the answer, so a later request, from any
  // connection, is handled after all of it, as on one server.
  void sync(std::size_t who) {
    const auto answers = [&] {
      std::size_t n = 0;
      for (const Frame& f : frames(who)) n += f.code == SGetPeerAddress::wire_code;
      return n;
    };
    const std::size_t before = answers();
    send(who, UGetPeerAddress("-sync-"));
    run_until([&] { return answers() > before; }, "no answer to the sync request");
  }
  // Waits until `who` has been told that its name logged in elsewhere,
  // behind everything sent to it before. (What leaving sends it, to its
  // rooms or as its own watcher, comes in the same pass.)
  void told_relogged(std::size_t who) {
    run_until(
        [&] {
          for (const Frame& f : frames(who))
            if (f.code == SRelogged::wire_code) return true;
          return false;
        },
        "not told that its name logged in elsewhere");
  }
  relay::ConnId id_of(std::size_t who) const { return clients_[who].id; }
  std::size_t clients() const { return clients_.size(); }
  // Everything client `who` has been sent so far.
  std::vector<Frame> frames(std::size_t who) {
    Client& c = clients_[who];
    if (c.where != 0) return fronts_[c.where - 1]->frames(c.id);
    c.local->pump();
    while (auto f = c.local->take()) c.got.push_back(*f);
    return c.got;
  }
  // Runs passes, and takes what the front ends are sent, until `done`
  // holds (a bounded time).
  template <class F>
  void run_until(F done, const char* what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return;
      server_->pass(1);
      for (FakeFront* f : fronts_) f->pump();
      for (Client& c : clients_)
        if (c.local) c.local->pump();
    }
    ADD_FAILURE() << what;
  }
  // Runs passes, and takes what the front ends are sent, until nothing is
  // on its way to any client: each front end has the core's answer to a
  // probe (a connection that speaks before logging in, which the core
  // ends), published behind everything it was sent before; every client on
  // the listener has every byte the core wrote it.
  void settle() {
    for (FakeFront* f : fronts_) {
      const relay::ConnId probe = f->open();
      f->send(probe, UGetPeerAddress("-probe-"));
      run_until([&] { return f->closed_by_core(probe); }, "a front end's probe was not ended");
    }
    std::vector<TestClient*> locals;
    for (Client& c : clients_)
      if (c.local) locals.push_back(c.local.get());
    std::string why;
    run_until([&] { return !server_->pass(0) && nothing_on_its_way(*server_, locals, why); },
              "bytes to the listener's clients did not arrive");
  }

 private:
  struct Client {
    int where = 0;
    std::unique_ptr<TestClient> local;
    relay::ConnId id = 0;
    std::vector<Frame> got;
  };
  std::vector<FakeFront*> fronts_;
  std::unique_ptr<Server> server_;
  std::vector<Client> clients_;
};

// One world that a script runs in, and where its clients are: client i is
// at where[i % where.size()].
struct Placed {
  World& world;
  std::vector<int> where;
  int at(std::size_t client) const { return where[client % where.size()]; }
};

// The script: logins first, then requests drawn with a fixed seed, each
// followed by the server settling, so that its effects are in order. Every
// step is taken in each world in turn, so that the worlds run side by side
// in this process. Returns how many clients there were in all (in each).
std::size_t run_script(const std::vector<Placed>& worlds, unsigned seed, std::size_t users) {
  auto each = [&](auto step) {
    for (const Placed& p : worlds) step(p.world, p);
  };
  for (std::size_t i = 0; i < users; ++i) {
    each([&](World& w, const Placed& p) {
      w.add(p.at(i));
      w.send(i, ULogin("u" + std::to_string(i), "pw", 157));
      w.sync(i);
    });
  }
  // The client logged in under each name now.
  std::vector<std::size_t> as(users);
  for (std::size_t i = 0; i < users; ++i) as[i] = i;
  std::size_t clients = users;
  std::mt19937 rnd(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rnd() % n); };
  std::set<std::size_t> gone;
  for (int step = 0; step < 120; ++step) {
    const std::size_t name = pick(users);
    std::size_t who = as[name];
    if (gone.count(who)) continue;
    const std::string other = "u" + std::to_string(pick(users));
    const std::string room = "r" + std::to_string(pick(3));
    auto send = [&](const Message& m) { each([&](World& w, const Placed&) { w.send(who, m); }); };
    switch (pick(13)) {
      case 0:
      case 1:
        send(UFileSearch(static_cast<int32_t>(step), "song " + std::to_string(step)));
        break;
      case 2:
        send(UJoinRoom(room));
        break;
      case 3:
      case 4:
        send(USayChatroom(room, "line " + std::to_string(step)));
        break;
      case 5:
        send(ULeaveRoom(room));
        break;
      case 6:
        send(USetStatus(static_cast<int32_t>(pick(3))));
        break;
      case 7:
        send(UAddUser(other));
        break;
      case 8:
        send(UMessageUser(other, "pm " + std::to_string(step)));
        break;
      case 9:
        send(USharedFoldersFiles(static_cast<int32_t>(pick(9)), step));
        break;
      case 10:
        send(UAdminMessage("ignored unless an administrator"));
        break;
      case 11:
        // Now and then a client leaves for good; its watchers and rooms hear.
        if (pick(4) == 0 && gone.size() + 2 < users) {
          // Answered first, so that what the last step sent it has reached
          // it wherever it is: a front end's records can come after another
          // front end's answer.
          each([&](World& w, const Placed&) {
            w.sync(who);
            w.close(who);
          });
          gone.insert(who);
          continue;  // its end is handled: nothing to wait for
        } else {
          send(UGetUserStats(other));
        }
        break;
      case 12:
        // The name logs in again from another connection, maybe through
        // another front end: the old one is told and closed.
        each([&](World& w, const Placed& p) {
          w.add(p.at(clients));
          w.send(clients, ULogin("u" + std::to_string(name), "pw", 157));
          w.told_relogged(who);
        });
        gone.insert(who);
        who = clients;
        as[name] = clients++;
        break;
    }
    each([&](World& w, const Placed&) { w.sync(who); });
  }
  // Every live client answered last: each front end has then been given
  // all it was sent before, since a front end's records arrive in order.
  each([&](World& w, const Placed&) {
    for (std::size_t i = 0; i < clients; ++i)
      if (!gone.count(i)) w.sync(i);
    w.settle();
  });
  return clients;
}

class FrontCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zandrelo-core-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    zclock::set_ms(1'700'000'000'000);
    capture_ = std::make_unique<OutputCapture>();
  }
  void TearDown() override {
    const std::string captured = capture_->everything();
    capture_.reset();
    if (HasFailure()) std::fprintf(stderr, "%s", captured.substr(0, 20000).c_str());
    zclock::use_real();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The streams every client got in each world, running the script in
  // them side by side.
  std::vector<std::vector<std::vector<Frame>>> streams(const std::vector<Placed>& worlds,
                                                       unsigned seed, std::size_t users) {
    const std::size_t clients = run_script(worlds, seed, users);
    std::vector<std::vector<std::vector<Frame>>> out;
    for (const Placed& p : worlds) {
      out.emplace_back();
      for (std::size_t i = 0; i < clients; ++i) out.back().push_back(p.world.frames(i));
    }
    return out;
  }
  std::string dir_;
  std::unique_ptr<OutputCapture> capture_;
};

TEST_F(FrontCoreTest, EveryClientGetsTheSingleServersFramesInItsOrderWhereverItIs) {
  NatsServer nats;
  constexpr std::size_t users = 9;
  // The clients on the listener and the two front ends, by turns.
  const std::vector<int> spread{1, 2, 0, 1, 1, 2, 0, 2, 1};
  int broadcasts = 0, shared = 0;
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The single server and the network, side by side in this process.
    std::filesystem::create_directories(dir_ + "/plain" + std::to_string(seed));
    std::filesystem::create_directories(dir_ + "/net" + std::to_string(seed));
    FakeFront f1(nats, "f1"), f2(nats, "f2");
    World single(dir_ + "/plain" + std::to_string(seed), {}, nullptr);
    World net(dir_ + "/net" + std::to_string(seed), {&f1, &f2}, &nats);
    const auto got = streams({{single, {0}}, {net, spread}}, seed, users);
    const std::vector<std::vector<Frame>>& plain = got[0];
    const std::vector<std::vector<Frame>>& network = got[1];
    ASSERT_EQ(network.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
      SCOPED_TRACE("client " + std::to_string(i) + " at " +
                   std::to_string(spread[i % spread.size()]));
      auto codes = [](const std::vector<Frame>& fs) {
        std::string t;
        for (const Frame& f : fs) t += std::to_string(f.code) + " ";
        return t;
      };
      ASSERT_EQ(network[i].size(), plain[i].size())
          << "network: " << codes(network[i]) << "\nplain:   " << codes(plain[i]);
      for (std::size_t k = 0; k < plain[i].size(); ++k) {
        EXPECT_EQ(network[i][k].code, plain[i][k].code) << "frame " << k;
        EXPECT_EQ(network[i][k].body, plain[i][k].body) << "frame " << k;
      }
    }
    broadcasts += f1.broadcasts() + f2.broadcasts();
    shared += f1.shared_records() + f2.shared_records();
  }
  // What reached many connections of a front end crossed once.
  EXPECT_GT(broadcasts, 0);
  EXPECT_GT(shared, 0);
}

TEST_F(FrontCoreTest, AConnectionFarAheadOfTheCoreIsPausedAndResumedOnceCaughtUp) {
  NatsServer nats;
  FakeFront f1(nats, "f1");
  World w(dir_, {&f1}, &nats);
  w.add(1);
  w.send(0, ULogin("far", "pw", 157));
  w.sync(0);
  // Sent before the core has handled any, in one message, so that the core
  // takes them all at once however slowly the broker hands messages over:
  // far more than it holds unpaused.
  const int count = 400;
  std::vector<std::string> texts;
  std::vector<std::string> searches;
  for (int i = 0; i < count; ++i) {
    texts.push_back(std::to_string(i) + std::string(1000, 'x'));
    searches.push_back(*UFileSearch(i, texts.back()).frame());
  }
  f1.send(w.id_of(0), searches);
  w.sync(0);
  w.settle();
  EXPECT_GE(f1.pauses(), 1);
  EXPECT_FALSE(f1.paused(w.id_of(0))) << "never told to read again";
  // Every search handled, in order; the connection is still open.
  std::vector<Frame> got = w.frames(0);
  // The login reply, the room list and a sync answer first, a sync answer last.
  ASSERT_EQ(got.size(), 3u + count + 1);
  for (int i = 0; i < count; ++i) {
    const Frame& f = got[3 + static_cast<std::size_t>(i)];
    EXPECT_EQ(f.code, SFileSearch::wire_code);
    EXPECT_EQ(SFileSearch(f.stream()).text, texts[static_cast<std::size_t>(i)]) << i;
  }
  EXPECT_FALSE(f1.closed_by_core(w.id_of(0)));
}

TEST_F(FrontCoreTest, TheServersUnlimitedAddressDoesNotStandForAFrontEndsClients) {
  // A client at 127.0.0.1 on a front end is a local user of the front end's
  // machine: it is held to the bounds of any address.
  NatsServer nats;
  FakeFront f1(nats, "f1");
  World w(dir_, {&f1}, nullptr);
  CoreSettings core;
  core.broker.urls = {nats.url()};
  w.join_fronts(core);
  std::vector<relay::ConnId> ids;
  for (int64_t i = 0; i <= defines::waiting_per_address; ++i) ids.push_back(f1.open());
  const relay::ConnId last = ids.back();
  w.run_until([&] { return f1.closed_by_core(last); }, "the connection over the bound was kept");
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) EXPECT_FALSE(f1.closed_by_core(ids[i])) << i;
}

TEST_F(FrontCoreTest, TheCoresOwnStallIsNoFrontEndsSilence) {
  NatsServer nats;
  FakeFront f1(nats, "f1");
  World w(dir_, {&f1}, &nats);
  w.add(1);
  w.send(0, ULogin("still", "pw", 157));
  w.sync(0);
  // The core runs no pass for longer than a front end may be silent,
  // while the front end goes on beating: its heartbeat waits for the core.
  f1.beat();
  ASSERT_TRUE(w.core_has_mail());
  zclock::advance_ms(3500);
  // Running again, it reads what waits before judging: the client is
  // still served, and nothing of it is closed.
  w.sync(0);
  EXPECT_FALSE(f1.closed_by_core(w.id_of(0)));
  const std::vector<Frame> got = w.frames(0);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().code, SGetPeerAddress::wire_code);
}

// A front end holds its clients to the core's limit where their bytes
// arrive: each run of it is told the limit once, when first heard, and
// every run heard is told again when the core reads its settings again.
TEST_F(FrontCoreTest, EachRunOfAFrontEndIsToldTheLimitOfWhatClientsSendAndToldAgainAtAReload) {
  {
    Sdb db(dir_ + "/zandrelo.db");
    db.conf_set_field("max_message_size", 1000);
  }
  using Told = std::vector<std::pair<uint64_t, int32_t>>;
  NatsServer nats;
  FakeFront f1(nats, "f1");
  World w(dir_, {&f1}, &nats);
  w.add(1);
  w.send(0, ULogin("first", "pw", 157));
  w.sync(0);
  EXPECT_EQ(f1.limits(), (Told{{77, 1000}}));

  w.server().db.conf_set_field("max_message_size", 2000);
  w.server().config(true);
  w.sync(0);
  EXPECT_EQ(f1.limits(), (Told{{77, 1000}, {77, 2000}}));

  // Heartbeats of a run already heard tell it nothing new; a new run is
  // told at once.
  f1.beat();
  f1.new_run(78);
  w.run_until([&] { return f1.limits().size() >= 3; }, "the new run was not told");
  w.add(1);
  w.send(1, ULogin("second", "pw", 157));
  f1.beat();
  w.sync(1);
  EXPECT_EQ(f1.limits(), (Told{{77, 1000}, {77, 2000}, {78, 2000}}));
}

// A front end's client that never completes a login, whatever it holds of
// a frame at its front end, is closed at the core's login timeout as the
// core's own clients are, and its front end is told to close it.
TEST_F(FrontCoreTest, AFrontEndsClientWithoutALoginIsClosedAtTheLoginTimeout) {
  NatsServer nats;
  FakeFront f1(nats, "f1");
  World w(dir_, {&f1}, &nats);
  w.add(1);
  w.add(1);
  w.send(1, ULogin("in", "pw", 157));
  w.sync(1);
  zclock::advance_ms(defines::login_timeout_ms);
  w.run_until([&] { return f1.closed_by_core(w.id_of(0)); }, "the connection was not closed");
  EXPECT_FALSE(f1.closed_by_core(w.id_of(1)));
  EXPECT_NE(capture_->everything().find("127.0.0.1 : no login within 60 seconds"),
            std::string::npos);
}

TEST_F(FrontCoreTest, WhatComesAfterAMessageWaitingForTheStoreWaitsBehindIt) {
  // Bob, on a front end, is sent a private message the store cannot keep
  // yet: what the core sends him after it, a search and a room line, waits
  // behind it, as on one server.
  NatsServer nats;
  FakeFront f1(nats, "f1");
  World w(dir_, {&f1}, &nats);
  const std::vector<std::string> names = {"alice", "bob", "carol"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    w.add(1);
    w.send(i, ULogin(names[i], "pw", 157));
    w.sync(i);
    w.send(i, UJoinRoom("r"));
    w.sync(i);
  }
  for (std::size_t i = 0; i < names.size(); ++i) w.sync(i);
  std::vector<std::size_t> before;
  for (std::size_t i = 0; i < names.size(); ++i) before.push_back(w.frames(i).size());
  w.server().db.set_busy_timeout(20);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/zandrelo.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE conf SET motd = motd;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  w.send(0, UMessageUser("bob", "held for bob"));
  w.sync(0);
  w.send(0, UFileSearch(7, "needle"));
  w.send(0, USayChatroom("r", "a line"));
  w.sync(0);
  w.sync(2);
  const auto codes_since = [&](std::size_t who) {
    std::vector<int32_t> out;
    const std::vector<Frame> got = w.frames(who);
    for (std::size_t k = before[who]; k < got.size(); ++k) out.push_back(got[k].code);
    return out;
  };
  // Carol has the search and the line; bob nothing yet.
  EXPECT_EQ(codes_since(2), (std::vector<int32_t>{SFileSearch::wire_code, SSayChatroom::wire_code,
                                                  SGetPeerAddress::wire_code}));
  w.settle();
  EXPECT_EQ(codes_since(1), std::vector<int32_t>{});
  // Once the store takes the kept write, bob gets all of it, in order.
  ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  zclock::advance_ms(defines::store_retry_ms);
  w.run_until([&] { return codes_since(1).size() >= 3; }, "bob was not sent what was held");
  EXPECT_EQ(codes_since(1), (std::vector<int32_t>{SMessageUser::wire_code, SFileSearch::wire_code,
                                                  SSayChatroom::wire_code}));
}

TEST_F(FrontCoreTest, AFrameNoFrontEndWouldJoinEndsItsConnectionsNotTheLink) {
  {
    Sdb db(dir_ + "/zandrelo.db");
    db.conf_set_field("max_message_size", static_cast<int>(relay::max_record));
  }
  NatsServer nats;
  FakeFront f1(nats, "f1");
  World w(dir_, {&f1}, &nats);
  for (int where : {1, 1, 0}) w.add(where);
  const char* names[] = {"big", "other", "local"};
  for (std::size_t i = 0; i < 3; ++i) {
    w.send(i, ULogin(names[i], "pw", 157));
    w.sync(i);
  }
  // The largest search a front end sends whole: to its sender and the
  // others as a search result it no longer fits a record.
  const std::string text(relay::max_record - relay::Batch::frame_record_size(0) - 12, 's');
  ASSERT_EQ(relay::Batch::frame_record_size(UFileSearch(1, text).frame()->size() - 4),
            relay::max_record);
  w.send(0, UFileSearch(1, text));
  w.run_until([&] { return f1.closed_by_core(w.id_of(0)) && f1.closed_by_core(w.id_of(1)); },
              "the connections sent it were not ended");
  w.sync(2);
  const std::vector<Frame> local = w.frames(2);
  ASSERT_GE(local.size(), 2u);
  const Frame& got = local[local.size() - 2];
  EXPECT_EQ(got.code, SFileSearch::wire_code);
  EXPECT_TRUE(SFileSearch(got.stream()).text == text) << "the core's own client lost it";

  // The link is as it was: a new connection of the front end is served.
  w.add(1);
  w.send(3, ULogin("after", "pw", 157));
  w.sync(3);
  w.send(2, UFileSearch(2, "small"));
  w.sync(2);
  w.sync(3);
  bool heard = false;
  for (const Frame& f : w.frames(3))
    heard = heard || (f.code == SFileSearch::wire_code && SFileSearch(f.stream()).text == "small");
  EXPECT_TRUE(heard);
  const std::string said = capture_->everything();
  EXPECT_NE(said.find("big : a frame too large to cross to its front end"), std::string::npos);
  EXPECT_EQ(said.find("not understood"), std::string::npos);
  EXPECT_EQ(said.find("restarted"), std::string::npos);
}

// A client on a front end that does not read: its front end tells the core
// only what it has written, every relay::written_step, as a front end does.
// The core counts the rest as the connection's unsent output, as a socket's
// queue: what paces a single server's client paces it.
class PacedTest : public FrontCoreTest {
 protected:
  // Tells the core what `id` has read, as a front end would once the
  // client has read everything it was sent: a record per step.
  static void read_all(FakeFront& f, relay::ConnId id, uint64_t& told) {
    const uint64_t got = f.received(id);
    if (got - told < relay::written_step) return;
    told = got;
    f.wrote(id, told);
  }
};

TEST_F(PacedTest, TheLoginReplayIsPacedByWhatTheFrontEndHasWritten) {
  {
    Sdb db(dir_ + "/zandrelo.db");
    db.conf_set_field("max_message_size", 1 << 20);
    db.conf_set_field("max_offline_pms", 100);
  }
  NatsServer nats;
  FakeFront f1(nats, "f1");
  World w(dir_, {&f1}, &nats);
  w.add(1);
  w.send(0, ULogin("bob", "pw", 157));
  w.sync(0);
  w.close(0);
  w.add(1);
  w.send(1, ULogin("ann", "pw", 157));
  w.sync(1);
  // 40 messages of 100 KB held for bob: 16 times the replay's window.
  constexpr int held = 40;
  const auto text = [](int i) { return std::to_string(i) + ":" + std::string(100 * 1000, 'm'); };
  for (int i = 0; i < held; ++i) w.send(1, UMessageUser("bob", text(i)));
  w.sync(1);
  std::size_t all = 0;  // the bytes of the held messages
  for (int i = 0; i < held; ++i) all += SMessageUser(0, 0, "ann", text(i)).frame()->size();
  const std::size_t frame = SMessageUser(0, 0, "ann", text(held - 1)).frame()->size();

  // bob logs in and his front end writes nothing: the core sends about a
  // window of the replay, however long it runs.
  w.add(1);
  const relay::ConnId bob = w.id_of(2);
  w.send(2, ULogin("bob", "pw", 157));
  w.run_until([&] { return f1.received(bob) >= defines::replay_window; },
              "the replay did not begin");
  w.settle();
  w.sync(1);
  EXPECT_LE(f1.received(bob), defines::replay_window + 2 * frame);

  // As his client reads, the rest comes, never more than a window ahead of
  // what the front end last said it wrote.
  uint64_t told = 0;
  std::size_t most_ahead = 0;
  w.run_until(
      [&] {
        read_all(f1, bob, told);
        most_ahead = std::max(most_ahead, f1.received(bob) - static_cast<std::size_t>(told));
        return f1.received(bob) >= all;
      },
      "the replay did not go on as the front end wrote");
  w.settle();
  EXPECT_LE(most_ahead, defines::replay_window + frame);
  const std::vector<Frame> got = w.frames(2);
  ASSERT_EQ(got.size(), 2u + held);
  EXPECT_EQ(got[0].code, SLogin::wire_code);
  EXPECT_EQ(got[1].code, SRoomList::wire_code);
  for (int i = 0; i < held; ++i) {
    const Frame& f = got[2 + static_cast<std::size_t>(i)];
    ASSERT_EQ(f.code, SMessageUser::wire_code);
    EXPECT_TRUE(SMessageUser(f.stream()).message == text(i)) << "message " << i;
  }
  EXPECT_FALSE(f1.closed_by_core(bob));
}

TEST_F(PacedTest, AFlooderWhoseFrontEndWritesNothingIsHeldAtHalfTheCapAndNotCut) {
  {
    // Lines of 64 KiB: the core handles one a pass, and few passes reach
    // the cap.
    Sdb db(dir_ + "/zandrelo.db");
    db.conf_set_field("max_message_size", 1 << 20);
  }
  NatsServer nats;
  FakeFront f1(nats, "f1");
  World w(dir_, {&f1}, &nats);
  const char* names[] = {"flood", "other"};
  for (std::size_t i = 0; i < 2; ++i) {
    w.add(1);
    w.send(i, ULogin(names[i], "pw", 157));
    w.sync(i);
  }
  w.send(0, UJoinRoom("r"));
  w.sync(0);
  const relay::ConnId id = w.id_of(0);
  const std::size_t before = w.frames(0).size();
  uint64_t told = 0;

  // 12 MiB of lines, each echoed to its sender alone in the room, more than
  // the whole cap; the front end sends them while the core lets it read.
  constexpr int lines = 192;
  const std::size_t line_size = 64 * 1024;
  const auto line = [&](int i) {
    std::string t = std::to_string(i) + ":";
    t.resize(line_size, 'x');
    return t;
  };
  const std::size_t frame = SSayChatroom("r", "flood", line(0)).frame()->size();
  int sent = 0;
  std::size_t most_ahead = 0;
  const std::size_t start = f1.received(id);
  // As a client that waits for its echoes does, a few lines ahead of them,
  // and none while its front end is told to stop reading it.
  const auto send_some = [&] {
    const auto echoed = [&] { return static_cast<int>((f1.received(id) - start) / frame); };
    for (int k = 0; k < 4 && sent < lines && !f1.paused(id) && sent - echoed() < 8; ++k)
      w.send(0, USayChatroom("r", line(sent++)));
    most_ahead = std::max(most_ahead, f1.received(id) - static_cast<std::size_t>(told));
  };
  // Its front end writes nothing: the core stops taking its lines once
  // half the cap is unwritten, and another client is served meanwhile.
  w.run_until(
      [&] {
        send_some();
        return f1.received(id) - told > defines::max_pending_output / 2;
      },
      "the flooder's lines were not echoed");
  for (int k = 0; k < 3; ++k) {
    w.sync(1);
    send_some();
  }
  EXPECT_LE(most_ahead, defines::max_pending_output / 2 + frame);
  EXPECT_TRUE(f1.paused(id)) << "its front end was not told to stop reading it";

  // Once its client reads, every line comes back in order, and it was never
  // more than half the cap ahead of what its front end had written.
  w.run_until(
      [&] {
        read_all(f1, id, told);
        send_some();
        return sent == lines && f1.received(id) >= static_cast<std::size_t>(lines) * frame;
      },
      "the flooder's lines did not all come back");
  EXPECT_LE(most_ahead, defines::max_pending_output / 2 + frame);
  w.sync(0);
  const std::vector<Frame> got = w.frames(0);
  ASSERT_EQ(got.size(), before + lines + 1);
  for (int i = 0; i < lines; ++i) {
    const Frame& f = got[before + static_cast<std::size_t>(i)];
    ASSERT_EQ(f.code, SSayChatroom::wire_code);
    ASSERT_EQ(SSayChatroom(f.stream()).message, line(i));
  }
  EXPECT_FALSE(f1.closed_by_core(id));
  EXPECT_EQ(capture_->everything().find("waiting"), std::string::npos);
}

TEST_F(FrontCoreTest, AnIdHeldByARunStillHeardIsRefusedToAnotherUntilThatOneEnds) {
  // Two processes under one id, each numbering its connections from 1: the
  // second is refused while the first is heard, and nothing it is sent is
  // the first one's. How the first run ends decides who holds the id next.
  enum class End { stops, falls_silent, resets };
  struct Case {
    const char* what;
    End end;
    const char* line;       // the core's line at the end of the first run
    bool second_is_served;  // after it
  };
  const std::vector<Case> cases = {
      {"the first stops", End::stops, "Front end f1 stopped", true},
      {"the first falls silent", End::falls_silent, "Front end f1 silent for", true},
      {"the first resets itself", End::resets, "Front end f1 restarted", false},
  };
  NatsServer nats;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = dir_ + "/" + std::to_string(static_cast<int>(c.end));
    std::filesystem::create_directories(dir);
    FakeFront first(nats, "f1", 77), second(nats, "f1", 78);
    World w(dir, {&first, &second}, &nats);
    const std::size_t before = capture_->everything().size();
    const uint64_t refused_before = metrics::values.front_ends_refused_id_in_use.value();
    w.add(1);
    w.send(0, ULogin("alice", "pw", 157));
    w.sync(0);
    const relay::ConnId alice = w.id_of(0);

    // The second opens a connection of the same id and logs it in.
    const std::size_t held = w.server().sockets.size();
    const relay::ConnId stranger = second.open();
    ASSERT_EQ(stranger, alice);
    second.send(stranger, ULogin("mallory", "pw", 157));
    w.run_until([&] { return second.refusals() > 0; }, "the second run was not refused");
    // The first is still served; the second got nothing but its refusal,
    // and everything else on the subject was for the other run.
    w.send(0, UFileSearch(1, "still here"));
    w.sync(0);
    EXPECT_EQ(w.server().sockets.size(), held);
    EXPECT_TRUE(second.frames(stranger).empty());
    EXPECT_EQ(second.core_heartbeats(), 0);
    EXPECT_GT(second.foreign(), 0);
    EXPECT_FALSE(first.closed_by_core(alice));
    std::string said = capture_->everything().substr(before);
    EXPECT_NE(said.find("Front end f1 heard from another process while the one it serves is "
                        "heard: refusing it"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("restarted"), std::string::npos) << said;
    // Counted once for the run, however many of its messages were refused.
    EXPECT_EQ(metrics::values.front_ends_refused_id_in_use.value() - refused_before, 1u);

    switch (c.end) {
      case End::stops:
        first.stop();
        break;
      case End::falls_silent: {
        // The second goes on beating, a heartbeat's time apart on the test
        // clock; the first says nothing more.
        const int64_t until = zclock::mono_ms() + 10'000;
        while (!first.closed_by_core(alice) && zclock::mono_ms() < until) {
          zclock::advance_ms(1000);
          const int refusals = second.refusals();
          second.beat();
          w.run_until([&] { return second.refusals() > refusals || first.closed_by_core(alice); },
                      "the second run was not answered");
        }
        EXPECT_TRUE(first.closed_by_core(alice)) << "told to close what the core gave up";
        break;
      }
      case End::resets:
        first.reset(79);
        break;
    }
    w.run_until([&] { return w.server().sockets.size() < held; }, "alice was not logged out");
    said = capture_->everything().substr(before);
    EXPECT_NE(said.find(c.line), std::string::npos) << said;

    zclock::advance_ms(1000);
    const int refusals = second.refusals();
    second.beat();
    w.run_until([&] { return second.core_heartbeats() > 0 || second.refusals() > refusals; },
                "the second run was not answered");
    EXPECT_EQ(second.core_heartbeats() > 0, c.second_is_served);
    if (c.second_is_served) {
      // Its connections are taken now, its own ids meaning its own clients.
      w.add(2);
      w.send(1, ULogin("mallory", "pw", 157));
      w.sync(1);
      EXPECT_TRUE(second.frames(stranger).empty()) << "the refused connection got something";
    } else {
      // The first process, under its next run, is served.
      w.run_until([&] { return first.core_heartbeats() > 0; }, "the next run was not served");
    }
  }
}

// How many times `text` occurs in `in`.
std::size_t occurrences(const std::string& in, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
  return n;
}

TEST_F(FrontCoreTest, FrontEndsPastTheBoundAreRefusedWithALinePerRunAndServedOnceALinkIsGone) {
  NatsServer nats;
  // The ways a link goes, each leaving room for a front end refused.
  struct Way {
    const char* name;
    bool silent;       // f1 stops beating; else it sends what no front end sends
    const char* line;  // how the core says it dropped f1
  };
  const Way ways[] = {
      {"silence", true, "Front end f1 silent for "},
      {"a message not understood", false, "Front end f1 sent a message not understood"},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string dir = dir_ + "/" + std::to_string(&way - ways);
    std::filesystem::create_directories(dir);
    FakeFront f1(nats, "f1"), f2(nats, "f2"), f3(nats, "f3"), f4(nats, "f4");
    World w(dir, {&f1, &f2, &f3, &f4}, nullptr);
    CoreSettings core;
    core.broker.urls = {nats.url()};
    core.max_front_ends = 2;
    w.join_fronts(core);
    capture_->out_lines();
    const uint64_t refused_before = metrics::values.front_ends_refused_limit.value();
    std::string log;  // the core's lines in this case
    const auto said = [&] {
      for (const std::string& l : capture_->out_lines()) log += l + "\n";
      return log;
    };
    for (int where : {1, 2}) {
      w.add(where);
      const std::size_t i = w.clients() - 1;
      w.send(i, ULogin("u" + std::to_string(where), "pw", 157));
      w.sync(i);
    }
    // Two more front ends, each speaking again and again: the core takes
    // none of their connections, sends them nothing, and says so once.
    const relay::ConnId refused = f3.open();
    for (int i = 0; i < 5; ++i) f3.beat();
    f3.flush();
    for (int i = 0; i < 5; ++i) f4.open();
    f4.flush();
    w.sync(0);  // f1's answer: handled after everything f3 and f4 sent
    EXPECT_EQ(w.server().fronts()->fronts(), 2u);
    EXPECT_EQ(w.server().sockets.size(), 2u);
    EXPECT_EQ(f3.core_heartbeats(), 0);
    EXPECT_EQ(f4.core_heartbeats(), 0);
    EXPECT_FALSE(f3.closed_by_core(refused));
    EXPECT_EQ(occurrences(said(), " refused: "), 1u) << said();
    EXPECT_NE(said().find("Front end f3 refused: 2 front ends served"), std::string::npos)
        << said();
    // One spell of refusals, as the one line says.
    EXPECT_EQ(metrics::values.front_ends_refused_limit.value() - refused_before, 1u);

    // f1 goes; f2 is served throughout.
    if (way.silent) {
      // Time passes with f2 beating and f1 not; each step is short enough
      // not to be taken for the core's own stall.
      const int64_t until = zclock::mono_ms() + 10'000;
      while (w.server().fronts()->fronts() == 2 && zclock::mono_ms() < until) {
        zclock::advance_ms(500);
        f2.beat();
        w.sync(1);
      }
    } else {
      f1.garble();
      w.run_until([&] { return w.server().fronts()->fronts() == 1; }, "f1 was not dropped");
    }
    ASSERT_NE(said().find(way.line), std::string::npos) << said();
    EXPECT_FALSE(f2.closed_by_core(w.id_of(1)));

    // The room is f3's at its next message, and its clients are served.
    w.add(3);
    const std::size_t on_f3 = w.clients() - 1;
    w.send(on_f3, ULogin("u3", "pw", 157));
    w.sync(on_f3);
    EXPECT_NE(said().find("Front end f3 joined"), std::string::npos) << said();
    EXPECT_GT(f3.core_heartbeats(), 0);
    // A front end joined: the next refusal starts a run of its own.
    f4.open();
    f4.flush();
    w.sync(on_f3);
    EXPECT_EQ(occurrences(said(), " refused: "), 2u) << said();
    EXPECT_NE(said().find("Front end f4 refused: 2 front ends served"), std::string::npos)
        << said();
    EXPECT_EQ(f4.core_heartbeats(), 0);
  }
}

TEST_F(FrontCoreTest, TheCoresBrokerKeepsAtMostAFewPassesWorthOfMessages) {
  // The library's own queue is bounded as the hand-over is: room for the
  // pieces of the largest record a front end sends, and not much more.
  NatsServer nats;
  World w(dir_, {}, &nats);
  const Broker::PendingLimits most = w.server().fronts()->broker().pending_limits();
  EXPECT_GE(static_cast<std::size_t>(most.bytes), relay::max_record);
  EXPECT_LE(static_cast<std::size_t>(most.bytes), 2 * relay::max_record);
  EXPECT_GT(most.messages, 0);
  EXPECT_LE(static_cast<std::size_t>(most.messages),
            static_cast<std::size_t>(most.bytes) / Broker::message_overhead);
}

TEST(CoreSettingsTest, TheMostFrontEndsIsReadOrRefusedByName) {
  ::setenv("ZANDRELO_BROKER_URL", "nats://127.0.0.1:1", 1);
  struct Case {
    const char* value;  // null: unset
    std::size_t most;   // 0: refused
  };
  const Case cases[] = {
      {nullptr, 64}, {"1", 1},  {"200", 200}, {"65535", 65535}, {"0", 0},
      {"65536", 0},  {"-3", 0}, {"12x", 0},   {" 5", 0},        {"off", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      ::setenv("ZANDRELO_MAX_FRONT_ENDS", c.value, 1);
    else
      ::unsetenv("ZANDRELO_MAX_FRONT_ENDS");
    try {
      const CoreSettings s = CoreSettings::from_environment();
      EXPECT_EQ(s.max_front_ends, c.most);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.most, 0u);
      EXPECT_NE(std::string(e.what()).find("ZANDRELO_MAX_FRONT_ENDS"), std::string::npos)
          << e.what();
    }
  }
  ::unsetenv("ZANDRELO_MAX_FRONT_ENDS");
  ::unsetenv("ZANDRELO_BROKER_URL");
}

}  // namespace
