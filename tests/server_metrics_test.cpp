// The metrics endpoint as an operator meets it: the real program, started
// alone in a network namespace of its own or as the core of a network with
// the clients on its front end, scraped over loopback with a plain HTTP GET.
// What was done moves the counters by exactly that much; the exposition
// parses, and every family has its HELP and TYPE (and passes promtool where
// it is installed). Without the variable nothing more listens and nothing
// more is printed; an endpoint that cannot listen leaves the server serving.
#include <arpa/inet.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "metrics_endpoint.h"
#include "support/served.h"

namespace {

namespace fs = std::filesystem;

// One sample line of the exposition.
struct Sample {
  std::string name;  // as written: a histogram's carry _bucket, _sum or _count
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct Family {
  std::string help;
  std::string type;
  bool help_seen = false;
  bool type_seen = false;
  std::vector<Sample> samples;
};

// An exposition parsed by the rules of the text format, with every breach
// of them recorded.
struct Exposition {
  std::map<std::string, Family> families;
  std::vector<std::string> errors;

  // The one sample of `name` whose labels include `want`; NaN when none.
  double value(const std::string& name, const std::map<std::string, std::string>& want = {}) const {
    const std::string base = family_of(name);
    auto f = families.find(base);
    if (f == families.end()) return std::nan("");
    for (const Sample& s : f->second.samples) {
      if (s.name != name) continue;
      bool all = true;
      for (const auto& [k, v] : want) {
        auto it = s.labels.find(k);
        all = all && it != s.labels.end() && it->second == v;
      }
      if (all) return s.value;
    }
    return std::nan("");
  }
  // The family a sample name belongs to.
  std::string family_of(const std::string& name) const {
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string sfx = suffix;
      if (name.size() > sfx.size() &&
          name.compare(name.size() - sfx.size(), sfx.size(), sfx) == 0) {
        auto f = families.find(name.substr(0, name.size() - sfx.size()));
        if (f != families.end() && (f->second.type == "histogram" || f->second.type == "summary"))
          return f->first;
      }
    }
    return name;
  }
};

const std::regex metric_name("[a-zA-Z_:][a-zA-Z0-9_:]*");
const std::regex label_name("[a-zA-Z_][a-zA-Z0-9_]*");

bool parse_value(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// Reads `{name="value",...}` at text[i] (just after the `{`); false on a
// breach of the syntax.
bool parse_labels(const std::string& text, std::size_t& i,
                  std::map<std::string, std::string>& out) {
  for (;;) {
    if (i < text.size() && text[i] == '}') return ++i, true;
    const std::size_t eq = text.find('=', i);
    if (eq == std::string::npos || eq + 1 >= text.size() || text[eq + 1] != '"') return false;
    const std::string name = text.substr(i, eq - i);
    if (!std::regex_match(name, label_name) || out.count(name)) return false;
    std::string value;
    std::size_t j = eq + 2;
    for (; j < text.size() && text[j] != '"'; ++j) {
      if (text[j] == '\\') {
        if (++j >= text.size()) return false;
        const char c = text[j];
        if (c == 'n')
          value += '\n';
        else if (c == '\\' || c == '"')
          value += c;
        else
          return false;
      } else {
        value += text[j];
      }
    }
    if (j >= text.size()) return false;
    out[name] = value;
    i = j + 1;
    if (i < text.size() && text[i] == ',') ++i;
  }
}

Exposition parse(const std::string& body) {
  Exposition e;
  std::istringstream in(body);
  std::string line;
  auto error = [&](const std::string& what) { e.errors.push_back(what + ": " + line); };
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream words(line.substr(1));
      std::string kind, name;
      words >> kind >> name;
      if (kind != "HELP" && kind != "TYPE") continue;  // a plain comment
      if (!std::regex_match(name, metric_name)) {
        error("bad name");
        continue;
      }
      Family& f = e.families[name];
      std::string rest;
      std::getline(words, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if (kind == "HELP") {
        if (f.help_seen) error("second HELP");
        f.help_seen = true;
        f.help = rest;
      } else {
        static const std::set<std::string> types = {"counter", "gauge", "histogram", "summary",
                                                    "untyped"};
        if (f.type_seen) error("second TYPE");
        if (!f.samples.empty()) error("TYPE after samples");
        if (!types.count(rest)) error("unknown type");
        f.type_seen = true;
        f.type = rest;
      }
      continue;
    }
    Sample s;
    std::size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    s.name = line.substr(0, i);
    if (!std::regex_match(s.name, metric_name)) {
      error("bad sample name");
      continue;
    }
    if (i < line.size() && line[i] == '{' && !parse_labels(line, ++i, s.labels)) {
      error("bad labels");
      continue;
    }
    if (i >= line.size() || line[i] != ' ') {
      error("no value");
      continue;
    }
    std::istringstream rest(line.substr(i + 1));
    std::string value, timestamp, extra;
    rest >> value >> timestamp >> extra;
    double ts = 0;
    if (!parse_value(value, s.value) || (!timestamp.empty() && !parse_value(timestamp, ts)) ||
        !extra.empty()) {
      error("bad value");
      continue;
    }
    e.families[e.family_of(s.name)].samples.push_back(std::move(s));
  }
  for (const auto& [name, f] : e.families) {
    if (!f.help_seen) e.errors.push_back(name + " has no HELP");
    if (!f.type_seen) e.errors.push_back(name + " has no TYPE");
    if (f.samples.empty()) e.errors.push_back(name + " has no sample");
    if (f.type != "histogram") continue;
    // Cumulative buckets in increasing order, the last +Inf, equal to the count.
    double last_le = -INFINITY, last_n = 0;
    bool inf = false;
    for (const Sample& s : f.samples) {
      if (s.name != name + "_bucket") continue;
      double le = 0;
      if (!s.labels.count("le") || !parse_value(s.labels.at("le"), le) || le <= last_le ||
          s.value < last_n)
        e.errors.push_back(name + ": buckets out of order");
      last_le = le;
      last_n = s.value;
      inf = std::isinf(le);
    }
    if (!inf || last_n != e.value(name + "_count"))
      e.errors.push_back(name + ": the +Inf bucket is not the count");
  }
  return e;
}

// The sockets of `pid`'s network namespace that listen, as "address:port".
std::set<std::string> listeners(pid_t pid) {
  std::set<std::string> out;
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (state != "0A") continue;  // TCP_LISTEN
    const std::size_t colon = local.find(':');
    in_addr a{};
    a.s_addr = static_cast<uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    out.insert(std::string(text) + ":" +
               std::to_string(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
  return out;
}

class MetricsTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    if (!namespaces_available()) GTEST_SKIP() << "no network namespaces here";
    served = std::make_unique<Served>(GetParam());
    char tmpl[] = "/tmp/zandrelo-metrics-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::unsetenv(MetricsEndpoint::variable);
    Sdb db(dir + "/z.db");
    db.conf_set_field("port", 2240);
  }
  void TearDown() override {
    if (served && HasFailure())
      std::fprintf(stderr, "--- front end ---\n%s", served->front_output().c_str());
    served.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The server on the store, the variable set to `listen` unless null, once
  // its clients can reach it; its first line (the "pid:port" line) read.
  void start(const char* listen) {
    std::vector<std::string> env;
    if (listen) env.push_back(std::string(MetricsEndpoint::variable) + "=" + listen);
    p = &served->start({"zandrelo", "z.db"}, dir, 2240, env, pending);
  }
  // The sockets that listen beside the server: `own`, and those of the
  // network's other processes where it is a core.
  std::set<std::string> listening(std::set<std::string> own) const {
    own.merge(served->network_listeners());
    return own;
  }
  // The next line the server prints, within the bound.
  std::string next_line() {
    while (pending.find('\n') == std::string::npos) {
      const std::string more = read_output(
          p->out.get(), [](const std::string& s) { return !s.empty(); }, std::chrono::seconds(5));
      if (more.empty()) break;
      pending += more;
    }
    const std::size_t nl = pending.find('\n');
    if (nl == std::string::npos) return std::exchange(pending, "");
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    return line;
  }
  // The port of the "Metrics served on" line.
  int served_port() {
    const std::string line = next_line();
    std::smatch m;
    static const std::regex served("Metrics served on http://127\\.0\\.0\\.1:([0-9]+)/metrics");
    if (!std::regex_match(line, m, served)) {
      ADD_FAILURE() << "not the line of a served endpoint: " << line;
      return 0;
    }
    return std::stoi(m[1]);
  }
  // GET /metrics on 127.0.0.1:`port` in the server's namespace: the body of
  // a 200 answer; empty (and a failure) otherwise.
  std::string scrape(int port) {
    Fd s = socket_in_namespace_of(p->pid);
    if (!s) return ADD_FAILURE() << "no socket", "";
    timeval tv{5, 0};
    setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a = loopback_address(port);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return ADD_FAILURE() << "connect: " << std::strerror(errno), "";
    const std::string get = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(s.get(), get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size()))
      return ADD_FAILURE() << "send", "";
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[65536];
    ssize_t n;
    while (std::chrono::steady_clock::now() < deadline &&
           (n = ::recv(s.get(), buf, sizeof buf, 0)) > 0)
      reply.append(buf, static_cast<std::size_t>(n));
    const std::size_t body = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos)
      return ADD_FAILURE() << "not a 200 answer: " << reply.substr(0, 200), "";
    return reply.substr(body + 4);
  }
  // Scrapes until `ok` holds of the exposition or the time is up; the last.
  template <class Ok>
  Exposition scrape_until(int port, Ok ok) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    Exposition e = parse(scrape(port));
    while (!ok(e) && std::chrono::steady_clock::now() < deadline) {
      ::usleep(20000);
      e = parse(scrape(port));
    }
    return e;
  }
  // A client in the server's namespace.
  std::unique_ptr<TestClient> client() {
    auto c = served->client();
    EXPECT_TRUE(c) << "cannot reach the server";
    return c;
  }
  // The next frame, its whole size added to `bytes`.
  std::optional<Frame> frame(TestClient& c) {
    auto f = wait_frame(c);
    if (f) bytes += 8 + f->body.size();
    return f;
  }
  // A login of `name`: its reply's success, after the room list of an
  // accepted one.
  int32_t login(TestClient& c, const std::string& name, const std::string& password) {
    c.send(ULogin(name, password, 157));
    auto f = frame(c);
    if (!f || f->code != codes::Login) return ADD_FAILURE() << "no login reply", -1;
    const int32_t ok = SLogin(f->stream()).success;
    if (ok == 1) {
      auto list = frame(c);
      EXPECT_TRUE(list && list->code == codes::RoomList);
    }
    return ok;
  }

  std::string dir;
  std::unique_ptr<Served> served;
  Proc* p = nullptr;      // the server that runs
  std::string pending;    // output read and not yet taken as lines
  std::size_t bytes = 0;  // frames received by the clients, in bytes
};

INSTANTIATE_TEST_SUITE_P(, MetricsTest, ::testing::Values(Layout::one_server, Layout::network),
                         layout_param_name);

TEST_P(MetricsTest, CountersMoveByExactlyWhatWasDone) {
  start("127.0.0.1:0");
  const int port = served_port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(listeners(p->pid), listening({"0.0.0.0:2240", "127.0.0.1:" + std::to_string(port)}));
  const Exposition before = parse(scrape(port));
  ASSERT_TRUE(before.errors.empty()) << before.errors.front();

  auto bob = client(), alice = client(), guesser = client();
  ASSERT_TRUE(bob && alice && guesser);
  ASSERT_EQ(login(*bob, "bob", "pw"), 1);
  ASSERT_EQ(login(*alice, "alice", "pw"), 1);
  bob->send(UFileSearch(7, "some words"));
  for (TestClient* c : {bob.get(), alice.get()}) {
    auto f = frame(*c);
    ASSERT_TRUE(f && f->code == codes::FileSearch);
  }
  bob->send_code(9999);  // no such request: ignored, and counted as unknown
  bob->send(UGetPeerAddress("alice"));
  ASSERT_TRUE(frame(*bob));
  EXPECT_EQ(login(*guesser, "bob", "wrong"), 0);
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !guesser->ended() && std::chrono::steady_clock::now() < end;)
    wait_frame(*guesser, std::chrono::milliseconds(100));
  ASSERT_TRUE(guesser->ended());

  // The gauges are published a few times a second: waited for.
  const Exposition after = scrape_until(port, [](const Exposition& e) {
    return e.value("zandrelo_users_online") == 2 &&
           e.value("zandrelo_connections", {{"state", "logged_in"}}) == 2 &&
           e.value("zandrelo_connections", {{"state", "logged_out"}}) == 0 &&
           e.value("zandrelo_connections", {{"state", "awaiting_login"}}) == 0;
  });
  ASSERT_TRUE(after.errors.empty()) << after.errors.front();
  auto moved = [&](const std::string& name, const std::map<std::string, std::string>& labels = {}) {
    const double b = before.value(name, labels);
    return after.value(name, labels) - (std::isnan(b) ? 0 : b);
  };
  const struct {
    const char* name;
    std::map<std::string, std::string> labels;
    double by;
  } counters[] = {
      {"zandrelo_connections_accepted_total", {}, 3},
      {"zandrelo_logins_total", {{"result", "new_account"}}, 2},
      {"zandrelo_logins_total", {{"result", "bad_password"}}, 1},
      {"zandrelo_logins_total", {{"result", "accepted"}}, 0},
      {"zandrelo_logins_total", {{"result", "address_limited"}}, 0},
      {"zandrelo_requests_total", {{"kind", "Login"}}, 3},
      {"zandrelo_requests_total", {{"kind", "FileSearch"}}, 1},
      {"zandrelo_requests_total", {{"kind", "GetPeerAddress"}}, 1},
      {"zandrelo_requests_total", {{"kind", "unknown"}}, 1},
      {"zandrelo_searches_relayed_total", {}, 1},
      // Two logins' reply and room list, the search to both, the address,
      // the refusal.
      {"zandrelo_deliveries_total", {}, 8},
      {"zandrelo_frames_written_total", {}, 8},
      {"zandrelo_written_bytes_total", {}, static_cast<double>(bytes)},
      {"zandrelo_slow_consumers_total", {}, 0},
      {"zandrelo_store_commit_failures_total", {}, 0},
  };
  for (const auto& c : counters) {
    SCOPED_TRACE(c.name + (c.labels.empty() ? "" : " " + c.labels.begin()->second));
    EXPECT_EQ(moved(c.name, c.labels), c.by);
  }
  EXPECT_GE(moved("zandrelo_store_commits_total"), 1);  // the two new accounts
  EXPECT_GE(moved("zandrelo_store_commit_duration_seconds_count"), 1);
  EXPECT_GT(moved("zandrelo_loop_pass_duration_seconds_count"), 0);
  EXPECT_EQ(after.value("zandrelo_users_online"), 2);
  EXPECT_EQ(after.value("zandrelo_connections", {{"state", "logged_out"}}), 0);
  EXPECT_EQ(after.value("zandrelo_login_limit_addresses"), 1);

  // The process, read from /proc/self of the server.
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_NEAR(after.value("process_start_time_seconds"), now, 60);
  EXPECT_GT(after.value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(after.value("process_virtual_memory_bytes"),
            after.value("process_resident_memory_bytes"));
  EXPECT_GE(after.value("process_open_fds"), 6);  // store, listeners, clients, epoll
  EXPECT_GE(after.value("process_max_fds"), after.value("process_open_fds"));
  EXPECT_GE(after.value("process_cpu_seconds_total"), 0);

  // Every family the endpoint names is in the scrape, and follows the
  // conventions.
  for (const std::string& name : MetricsEndpoint::family_names()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(after.families.count(name));
    const Family& f = after.families.at(name);
    EXPECT_FALSE(f.help.empty());
    if (f.type == "counter") {
      EXPECT_TRUE(name.ends_with("_total"));
    }
    if (f.type == "histogram") {
      EXPECT_TRUE(name.ends_with("_seconds"));
    }
  }

  // The orderly stop is the loop's: the endpoint's threads take no signal.
  pending.clear();
  ::kill(p->pid, SIGTERM);
  EXPECT_EQ(wait_status(p->pid), 0);
  const std::string rest = read_all(p->out.get());
  EXPECT_NE(rest.find("Server stopped on SIGTERM\n"), std::string::npos) << rest;
}

TEST_P(MetricsTest, PromtoolAcceptsAScrape) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  start("127.0.0.1:0");
  const int port = served_port();
  auto c = client();
  ASSERT_TRUE(c);
  ASSERT_EQ(login(*c, "bob", "pw"), 1);
  c->send(USayChatroom("nowhere", "a line to no room"));
  const std::string body = scrape(port);
  const std::string file = dir + "/scrape.txt";
  std::ofstream(file) << body;
  const std::string cmd = "promtool check metrics < " + file + " > " + dir + "/promtool.txt 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream said(dir + "/promtool.txt");
  std::string out((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "");
}

TEST_P(MetricsTest, UnsetOpensNothingAndPrintsNothingNew) {
  start(nullptr);
  EXPECT_EQ(listeners(p->pid), listening({"0.0.0.0:2240"}));
  auto c = client();
  ASSERT_TRUE(c);
  ASSERT_EQ(login(*c, "bob", "pw"), 1);
  c->close();
  EXPECT_EQ(next_line(), "User logging in : " + blue("bob") + ", version 157");
  EXPECT_EQ(next_line(), "User " + blue("bob") + " has quit.");
  EXPECT_EQ(listeners(p->pid), listening({"0.0.0.0:2240"}));
  ::kill(p->pid, SIGTERM);
  EXPECT_EQ(wait_status(p->pid), 0);
  EXPECT_EQ(pending + read_all(p->out.get()), "Server stopped on SIGTERM\n");
}

TEST_P(MetricsTest, AnEndpointThatCannotStartLeavesTheServerServing) {
  const struct {
    const char* value;
    const char* line;
  } cases[] = {
      // The server's own port is taken by the time the endpoint starts.
      {"127.0.0.1:2240", "Metrics not served: cannot listen on 127.0.0.1:2240"},
      {"2240", "Metrics not served: cannot listen on 127.0.0.1:2240"},
      {"localhost:9", "Metrics not served: ZANDRELO_METRICS_LISTEN must be ADDRESS:PORT or PORT"},
      {"127.0.0.1:", "Metrics not served: ZANDRELO_METRICS_LISTEN must be ADDRESS:PORT or PORT"},
      {"127.0.0.1:65536",
       "Metrics not served: ZANDRELO_METRICS_LISTEN must be ADDRESS:PORT or PORT"},
      {"127.0.0.1:80x", "Metrics not served: ZANDRELO_METRICS_LISTEN must be ADDRESS:PORT or PORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    pending.clear();
    start(c.value);
    EXPECT_EQ(next_line(), c.line);
    auto bob = client();
    ASSERT_TRUE(bob);
    ASSERT_EQ(login(*bob, "bob", "pw"), 1);
    EXPECT_EQ(next_line(), "User logging in : " + blue("bob") + ", version 157");
    EXPECT_EQ(listeners(p->pid), listening({"0.0.0.0:2240"}));
    ::kill(p->pid, SIGKILL);
    wait_status(p->pid);
  }
}

}  // namespace
