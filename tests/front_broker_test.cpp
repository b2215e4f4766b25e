// The broker client against a real nats-server on loopback: messages handed
// to the owner's thread whole and in order, credentials from the
// environment, and the faults that mean messages may be missing.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "front.h"
#include "support/nats_process.h"

namespace {

// Tests a broker client by running it against a server process started inside each test. Most
// tests subscribe, flush, publish and then drain the client through helpers that poll its event
// descriptor and call take, giving up after 5 s so that a lost message fails the test instead of
// hanging it. The flush after subscribing matters because core NATS keeps nothing for a subscriber
// it does not know yet. Other tests check how settings are read from environment variables, and
// which fault bits appear when messages are dropped or the server dies.
BrokerSettings settings_for(const NatsServer& nats) {
  BrokerSettings s;
  s.urls = {nats.url()};
  return s;
}

// Takes messages from `b` until `want` have come or 5 s have passed.
std::vector<std::string> take_until(Broker& b, std::size_t want) {
  std::vector<std::string> got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{b.event_fd(), POLLIN, 0};
    // The short poll timeout lets the loop recheck its deadline; a timeout or an interrupted poll
    // just goes round again.
    if (::poll(&p, 1, 100) <= 0) continue;
    std::vector<Broker::Message> ms;
    b.take(ms);
    // A whole batch is kept even if it passes `want`, so the result can be longer than asked and
    // an equality check then fails on the extras.
    for (auto& m : ms) got.emplace_back(m.data());
  }
  return got;
}

// Waits up to 5 s for `bit` among the faults of `b`.
bool fault_seen(Broker& b, unsigned bit) {
  // Messages taken while waiting are thrown away, so use this only when their content no longer
  // matters. The poll result is ignored on purpose: faults are read on every round, even after a
  // timeout.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  unsigned seen = 0;
  while (!(seen & bit) && std::chrono::steady_clock::now() < end) {
    pollfd p{b.event_fd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    std::vector<Broker::Message> ignored;
    b.take(ignored);
    // Bits are gathered over the rounds, so other faults arriving first do not hide the wanted
    // one.
    seen |= b.take_faults();
  }
  return (seen & bit) != 0;
}

// Sets environment variables for one test and takes them back after it.
class EnvGuard {
 public:
  void set(const char* name, const std::string& value) {
    // Only the pointer is kept, so the name must outlive the guard; the callers pass string
    // literals.
    names_.push_back(name);
    ::setenv(name, value.c_str(), 1);
  }
  // The variables are removed, not put back to an earlier value.
  ~EnvGuard() {
    for (const char* n : names_) ::unsetenv(n);
  }

 private:
  std::vector<const char*> names_;
};

TEST(BrokerTest, MessagesArriveWholeAndInOrderOnTheOwnersThread) {
  NatsServer nats;
  Broker sub(settings_for(nats));
  Broker pub(settings_for(nats));
  sub.subscribe("z.up.*");
  sub.flush(2000);
  // Sizes from empty to well past a socket buffer, each message distinct.
  std::vector<std::string> sent;
  for (int i = 0; i < 300; ++i) {
    // For example, i = 26 gives 205894 % 200000 = 5894 times 'a', then "26". The number at the end
    // keeps messages distinct even where letters repeat.
    std::string m(static_cast<std::size_t>((i * 7919) % 200'000), static_cast<char>('a' + i % 26));
    m += std::to_string(i);
    sent.push_back(m);
    // Both subjects match the one wildcard subscription, so order is checked across subjects as
    // well.
    pub.publish(i % 2 ? "z.up.one" : "z.up.two", m);
  }
  pub.publish("z.down.one", "not subscribed");
  pub.flush(2000);
  const std::vector<std::string> got = take_until(sub, sent.size());
  EXPECT_EQ(got, sent);
  EXPECT_EQ(sub.take_faults(), 0u);
  EXPECT_TRUE(sub.connected());
}

TEST(BrokerTest, SubjectOfEachMessageIsKept) {
  NatsServer nats;
  Broker b(settings_for(nats));
  b.subscribe("z.up.*");
  b.flush(2000);
  b.publish("z.up.front-2", "x");
  b.flush(2000);
  // The first message is drained here so that the batch examined below holds just the second.
  ASSERT_EQ(take_until(b, 1).size(), 1u);
  b.publish("z.up.front-3", "y");
  b.flush(2000);
  std::vector<Broker::Message> ms;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ms.empty() && std::chrono::steady_clock::now() < end) {
    pollfd p{b.event_fd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    b.take(ms);
  }
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].subject(), "z.up.front-3");
  EXPECT_EQ(ms[0].data(), "y");
}

TEST(BrokerTest, CredentialsComeFromTheEnvironmentOrAFileAndAreNeverShown) {
  const std::string password = "s3cret-pw-7731";
  NatsServer nats(0, {"--user", "front", "--pass", password});
  const auto dir =
      std::filesystem::temp_directory_path() / ("zandrelo-broker-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "password").string();
  // The file ends in a newline, yet the password read back must equal the bare one.
  std::ofstream(file) << password << "\n";

  {
    // The inner scope ends the guard, so the password file variable is gone before the next case
    // sets a password directly.
    EnvGuard env;
    env.set("ZANDRELO_BROKER_URL", " nats://127.0.0.1:1 , " + nats.url() + " ");
    env.set("ZANDRELO_BROKER_USER", "front");
    env.set("ZANDRELO_BROKER_PASSWORD_FILE", file);
    const BrokerSettings s = BrokerSettings::from_environment();
    EXPECT_EQ(s.urls, (std::vector<std::string>{"nats://127.0.0.1:1", nats.url()}));
    EXPECT_EQ(s.password, password);
    Broker b(s);  // the first URL refuses; the second takes the password
    b.subscribe("z.x");
    b.flush(2000);
    b.publish("z.x", "hello");
    EXPECT_EQ(take_until(b, 1), std::vector<std::string>{"hello"});
  }
  {
    EnvGuard env;
    env.set("ZANDRELO_BROKER_URL", nats.url());
    env.set("ZANDRELO_BROKER_USER", "front");
    // The wrong password contains the right one, so a single search of the error text catches
    // either being printed.
    env.set("ZANDRELO_BROKER_PASSWORD", password + "-wrong");
    try {
      Broker b(BrokerSettings::from_environment());
      ADD_FAILURE() << "a wrong password was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).find(password), std::string::npos) << e.what();
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(BrokerTest, SettingsThatCannotBeUsedAreRefusedByName) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    std::string error;  // what the error names
  };
  const std::vector<Case> cases = {
      {{}, "ZANDRELO_BROKER_URL"},
      {{{"ZANDRELO_BROKER_URL", " , "}}, "ZANDRELO_BROKER_URL"},
      {{{"ZANDRELO_BROKER_URL", "nats://127.0.0.1:1"}, {"ZANDRELO_BROKER_PASSWORD", "pw-9"}},
       "ZANDRELO_BROKER_USER"},
      {{{"ZANDRELO_BROKER_URL", "nats://127.0.0.1:1"},
        {"ZANDRELO_BROKER_TOKEN_FILE", "/nonexistent/zandrelo-token"}},
       "ZANDRELO_BROKER_TOKEN_FILE"},
      // A URL may hold a password: the error does not show it.
      {{{"ZANDRELO_BROKER_URL", "ws://core:pw-9@127.0.0.1:1"}}, "neither nats:// nor tls://"},
      {{{"ZANDRELO_BROKER_URL", "127.0.0.1:4222"}}, "neither nats:// nor tls://"},
      {{{"ZANDRELO_BROKER_URL", "tls://a:1, nats://core:pw-9@b:1"}}, "mixes tls:// and nats://"},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    for (const auto& [n, v] : c.env) env.set(n, v);
    try {
      BrokerSettings::from_environment();
      ADD_FAILURE() << "taken: " << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("pw-9"), std::string::npos) << e.what();
    }
  }
}

TEST(BrokerTest, NoBrokerAtTheUrlsIsAnError) {
  Occupied closed;  // a port that listens but is no broker: the handshake fails
  BrokerSettings s;
  s.urls = {"nats://127.0.0.1:" + std::to_string(closed.port)};
  EXPECT_THROW(Broker(s, 300), std::runtime_error);
}

TEST(BrokerTest, ATlsUrlRefusesABrokerThatOffersNoTlsBeforeSendingCredentials) {
  // A real broker without TLS.
  {
    NatsServer nats;
    BrokerSettings s = settings_for(nats);
    s.urls = {"tls://127.0.0.1:" + std::to_string(nats.port())};
    EXPECT_THROW(Broker(s, 1000), std::runtime_error);
  }
  // A stand-in that offers no TLS and keeps what it is sent: no credential.
  Occupied fake;
  ASSERT_TRUE(fake.fd);
  std::string heard;
  std::thread serve([&] {
    pollfd p{fake.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    Fd c(::accept4(fake.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const std::string info =
        "INFO {\"server_id\":\"x\",\"version\":\"2.9.0\",\"proto\":1,"
        "\"max_payload\":1048576}\r\n";
    if (::send(c.get(), info.data(), info.size(), MSG_NOSIGNAL) < 0) return;
    char buf[4096];
    for (;;) {
      pollfd q{c.get(), POLLIN, 0};
      if (::poll(&q, 1, 2000) != 1) return;
      const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      heard.append(buf, static_cast<std::size_t>(n));
    }
  });
  BrokerSettings s;
  s.urls = {"tls://127.0.0.1:" + std::to_string(fake.port)};
  s.user = "core";
  s.password = "pw-in-clear";
  EXPECT_THROW(Broker(s, 1000), std::runtime_error);
  serve.join();
  EXPECT_EQ(heard.find("pw-in-clear"), std::string::npos) << heard;
}

bool readable(const Broker& b) {
  pollfd p{b.event_fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(BrokerTest, ATakeHandsOverAtMostItsBoundAndAnOwnerBehindLeavesTheRestWithTheBroker) {
  NatsServer nats;
  constexpr std::size_t bound = 8 * 1024;
  Broker sub(settings_for(nats), 2000, bound);
  Broker pub(settings_for(nats));
  sub.subscribe("z.q");
  sub.flush(2000);
  // The library's own queue holds no more than two takes' worth.
  EXPECT_EQ(sub.pending_limits().bytes, static_cast<int>(2 * bound));
  EXPECT_EQ(sub.pending_limits().messages, static_cast<int>(2 * bound / Broker::message_overhead));

  // Twelve messages, each charged its payload and the overhead: six to a
  // take, in order, the rest left readable for the next. The subscriber's
  // own round trip comes back after them: they have all been read then.
  const std::size_t each = 1000 + Broker::message_overhead;
  ASSERT_LE(6 * each, bound);
  ASSERT_GT(7 * each, bound);
  for (int i = 0; i < 12; ++i) pub.publish("z.q", std::string(997, 'a') + std::to_string(100 + i));
  pub.flush(2000);
  sub.flush(2000);
  ASSERT_EQ(sub.waiting(), 12 * each);
  std::vector<std::string> got;
  for (std::size_t want : {6u, 6u, 0u}) {
    std::vector<Broker::Message> ms;
    EXPECT_EQ(sub.take(ms), want * each);
    EXPECT_EQ(ms.size(), want);
    for (auto& m : ms) got.emplace_back(m.data().substr(997));
    EXPECT_EQ(readable(sub), want == 6 && got.size() < 12) << got.size() << " taken";
  }
  std::vector<std::string> sent;
  for (int i = 0; i < 12; ++i) sent.push_back(std::to_string(100 + i));
  EXPECT_EQ(got, sent);

  // A message larger than a take is taken alone.
  pub.publish("z.q", std::string(bound + 100, 'b'));
  pub.publish("z.q", "after");
  pub.flush(2000);
  sub.flush(2000);
  std::vector<Broker::Message> ms;
  sub.take(ms);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].data().size(), bound + 100);
  sub.take(ms);
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[1].data(), "after");
  EXPECT_EQ(sub.take_faults(), 0u);

  // An owner that falls behind: what it has not taken is read only up to
  // about two takes' worth, the rest waits with the broker, and nothing is
  // lost once it takes again.
  sent.clear();
  for (int i = 0; i < 100; ++i) {
    sent.push_back(std::string(1000, 'a') + std::to_string(i));
    pub.publish("z.q", sent.back());
  }
  pub.flush(2000);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sub.receive() < bound && std::chrono::steady_clock::now() < end) {
    pollfd p{sub.event_fd(), POLLIN, 0};
    ::poll(&p, 1, 100);
  }
  for (int i = 0; i < 3; ++i) EXPECT_LE(sub.receive(), 2 * bound);
  EXPECT_EQ(take_until(sub, sent.size()), sent);
  EXPECT_EQ(sub.take_faults(), 0u);

  // A message the library's queue cannot hold at all is dropped, and the
  // owner is told.
  pub.publish("z.q", std::string(3 * bound, 'c'));
  pub.publish("z.q", "next");
  pub.flush(2000);
  EXPECT_EQ(take_until(sub, 1), std::vector<std::string>{"next"});
  EXPECT_TRUE(fault_seen(sub, Broker::slow_consumer));
}

TEST(BrokerTest, ALostBrokerIsAFaultAndTheClientReconnects) {
  auto nats = std::make_unique<NatsServer>();
  // Read before the server is destroyed: the replacement must listen on the same port, the only
  // one the client's URL names.
  const int port = nats->port();
  Broker b(settings_for(*nats));
  b.subscribe("z.r");
  b.flush(2000);
  nats.reset();  // killed
  // Seeing the disconnect first keeps the wait below from being satisfied by the old connection.
  EXPECT_TRUE(fault_seen(b, Broker::disconnected));
  NatsServer again(port);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!b.connected() && std::chrono::steady_clock::now() < end) ::usleep(20'000);
  ASSERT_TRUE(b.connected());
  b.flush(2000);
  // The test does not subscribe again, so this message arrives only if the subscription outlived
  // the reconnect.
  b.publish("z.r", "after");
  EXPECT_EQ(take_until(b, 1), std::vector<std::string>{"after"});
}

// A certificate for 127.0.0.1 and its key, made by openssl as cert.pem and
// key.pem in `dir`; false when they cannot be made.
bool make_certificate(const std::filesystem::path& dir) {
  Proc p = spawn({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                  (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2",
                  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                 "/", false, {}, std::nullopt, "/usr/bin/openssl");
  read_all(p.out.get());
  return wait_status(p.pid, std::chrono::seconds(20)) == 0;
}

TEST(BrokerTest, OverTlsMessagesArriveWholeAndInOrderAndSoAfterTheBrokerIsBack) {
  if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "no openssl for a certificate";
  const auto dir =
      std::filesystem::temp_directory_path() / ("zandrelo-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(make_certificate(dir));
  // The library trusts what OpenSSL's default paths name.
  EnvGuard env;
  env.set("SSL_CERT_FILE", (dir / "cert.pem").string());
  const std::vector<std::string> tls = {"--tls", "--tlscert", (dir / "cert.pem").string(),
                                        "--tlskey", (dir / "key.pem").string()};
  auto nats = std::make_unique<NatsServer>(0, tls);
  const int port = nats->port();
  BrokerSettings s;
  s.urls = {"tls://127.0.0.1:" + std::to_string(port)};
  Broker sub(s);
  Broker pub(s);
  sub.subscribe("z.t");
  sub.flush(2000);
  // Sizes from empty to past a TLS record and a socket buffer: a read of
  // the socket may end in the middle of a record.
  std::vector<std::string> sent;
  for (int i = 0; i < 60; ++i) {
    sent.push_back(std::string(static_cast<std::size_t>((i * 7919) % 150'000), 'a' + i % 26) +
                   std::to_string(i));
    pub.publish("z.t", sent.back());
  }
  pub.flush(5000);
  EXPECT_EQ(take_until(sub, sent.size()), sent);

  // The reconnection, on the library's thread, hands the new socket over;
  // the messages go on over TLS. Each end sees the loss as its owner reads.
  nats.reset();
  EXPECT_TRUE(fault_seen(sub, Broker::disconnected));
  EXPECT_TRUE(fault_seen(pub, Broker::disconnected));
  NatsServer again(port, tls);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(sub.connected() && pub.connected()) && std::chrono::steady_clock::now() < end)
    ::usleep(20'000);
  ASSERT_TRUE(sub.connected() && pub.connected());
  sub.flush(2000);
  pub.publish("z.t", "after");
  pub.flush(2000);
  EXPECT_EQ(take_until(sub, 1), std::vector<std::string>{"after"});
  EXPECT_EQ(sub.take_faults() & Broker::slow_consumer, 0u);
  std::filesystem::remove_all(dir);
}

TEST(FrontSettingsTest, TheWaitForTheCoreAndTheListenAddressAreReadOrRefusedByName) {
  struct Case {
    const char* wait_ms;  // ZANDRELO_FRONT_CORE_WAIT_MS, null: unset
    const char* listen;   // ZANDRELO_FRONT_LISTEN, null: unset
    int64_t wait;         // what is taken, when it is
    std::string error;    // else what the error names
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, 5000, ""},
      {"250", "127.0.0.1:0", 250, ""},
      {"3600000", nullptr, 3'600'000, ""},
      {"0", nullptr, 0, "ZANDRELO_FRONT_CORE_WAIT_MS"},
      {"-5", nullptr, 0, "ZANDRELO_FRONT_CORE_WAIT_MS"},
      {"3600001", nullptr, 0, "ZANDRELO_FRONT_CORE_WAIT_MS"},
      {"2s", nullptr, 0, "ZANDRELO_FRONT_CORE_WAIT_MS"},
      {nullptr, "localhost:2240", 0, "ZANDRELO_FRONT_LISTEN"},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    env.set("ZANDRELO_FRONT_ID", "fe1");
    env.set("ZANDRELO_BROKER_URL", "nats://127.0.0.1:1");
    if (c.wait_ms) env.set("ZANDRELO_FRONT_CORE_WAIT_MS", c.wait_ms);
    if (c.listen) env.set("ZANDRELO_FRONT_LISTEN", c.listen);
    const std::string what =
        std::string(c.wait_ms ? c.wait_ms : "-") + " " + (c.listen ? c.listen : "-");
    try {
      const FrontSettings s = FrontSettings::from_environment();
      EXPECT_TRUE(c.error.empty()) << what << ": taken";
      EXPECT_EQ(s.core_wait_line_ms, c.wait) << what;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error.empty() ? "(taken)" : c.error),
                std::string::npos)
          << what << ": " << e.what();
    }
  }
}

}  // namespace
