// The program as a process: its command line, the fork into the background,
// exit statuses and the lines of a real run. A run that binds 0.0.0.0 does so
// inside a fresh network namespace of its own, so that nothing is exposed;
// the test enters that namespace only to make its client socket.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/test_client.h"

namespace {

namespace fs = std::filesystem;

struct Proc {
  pid_t pid = -1;
  Fd out;  // the child's standard output and error
};

// Brings the loopback interface of the current network namespace up.
void loopback_up() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  ::close(s);
}

bool namespaces_available() {
  static const bool ok = [] {
    pid_t p = ::fork();
    if (p == 0) _exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int st = 0;
    ::waitpid(p, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }();
  return ok;
}

Proc spawn(const std::vector<std::string>& args, const std::string& cwd, bool isolated) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Proc p;
  p.pid = ::fork();
  if (p.pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    if (isolated) {
      if (::unshare(CLONE_NEWNET) != 0) _exit(120);
      loopback_up();
    }
    if (::chdir(cwd.c_str()) != 0) _exit(121);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(ZANDRELO_BIN, argv.data());
    _exit(122);
  }
  ::close(pipe_fds[1]);
  p.out.reset(pipe_fds[0]);
  return p;
}

// Reads the child's output until `done` says so, the output ends, or the
// time is up.
template <class Done>
std::string read_output(int fd, Done done,
                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(out)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string read_all(int fd) {
  return read_output(fd, [](const std::string&) { return false; });
}

// The exit status, or -1 when the process does not end in time (it is then killed).
int wait_status(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    ::usleep(2000);
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool has_line(const std::string& out) {
  return out.find('\n') != std::string::npos;
}

// A loopback listener on some free port, kept for the test's life.
struct Occupied {
  Fd fd;
  int port = 0;
  explicit Occupied(int wanted = 0) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(wanted));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), 1) != 0) {
      fd.reset();
      return;
    }
    socklen_t len = sizeof a;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zandrelo-cli-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    for (pid_t p : started) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, WNOHANG);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A store whose configuration row listens on `port`.
  std::string make_db(int port) {
    const std::string path = dir + "/z.db";
    Sdb db(path);
    db.conf_set_field("port", port);
    return path;
  }

  std::string dir;
  std::vector<pid_t> started;
};

const std::string usage_tail =
    " [database_file] [-d|--deamon]\n"
    "\tdatabase_file: path to the sqlite3 database (default: /var/db/zandrelo/zandrelo.db)\n"
    "\t-d, --deamon : fork in the background\n";

TEST_F(CliTest, UsageIsPrintedWithStatusZero) {
  const std::vector<std::vector<std::string>> cases = {
      {"zandrelo", "a", "b", "c"},  // too many arguments: nothing else is looked at
      {"zandrelo", "-d", "-d", "-h"},
      {"zandrelo", "-h"},
      {"zandrelo", "--help"},
      {"zandrelo", "x.db", "-h"},
      {"./some/name", "--help", "x.db"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    Proc p = spawn(args, dir, false);
    const std::string out = read_all(p.out.get());
    EXPECT_EQ(wait_status(p.pid), 0);
    EXPECT_EQ(out, "Usage: " + args[0] + usage_tail);
  }
  // No store was opened.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(CliTest, ABindFailureEndsWithStatus253) {
  Occupied taken;
  ASSERT_TRUE(taken.fd);
  const std::string db = make_db(taken.port);
  Proc p = spawn({"zandrelo", db}, dir, false);
  const std::string out = read_all(p.out.get());
  EXPECT_EQ(wait_status(p.pid), 253);
  EXPECT_EQ(out, "Unable to bind socket to port " + std::to_string(taken.port) + "\n");
}

TEST_F(CliTest, ABindFailureBelow1024SuggestsTheReason) {
  Occupied taken(1001);  // when it cannot be had, the server cannot have it either
  const std::string db = make_db(1001);
  Proc p = spawn({"zandrelo", db}, dir, false);
  const std::string out = read_all(p.out.get());
  EXPECT_EQ(wait_status(p.pid), 253);
  EXPECT_EQ(out,
            "Unable to bind socket to port 1001, could it be that you're trying to use a port "
            "less than 1024 while running as a user ?\n");
}

TEST_F(CliTest, AStoreThatCannotBeUsedIsAnError) {
  const std::string db = make_db(1);
  ::chmod(db.c_str(), 0444);
  Proc p = spawn({"zandrelo", db}, dir, false);
  const std::string out = read_all(p.out.get());
  EXPECT_EQ(wait_status(p.pid), 1);
  EXPECT_EQ(out, "Error: Database file (" + db + ") not writable\n");
}

TEST_F(CliTest, DaemonModeReturnsAtOnceAndTheChildServes) {
  // With the port taken the child cannot serve, but it reports so after the
  // parent has already returned 0.
  Occupied taken;
  const std::string db = make_db(taken.port);
  Proc p = spawn({"zandrelo", "-d", db}, dir, false);
  EXPECT_EQ(wait_status(p.pid), 0);
  const std::string out = read_all(p.out.get());
  EXPECT_EQ(out, "Unable to bind socket to port " + std::to_string(taken.port) + "\n");
}

TEST_F(CliTest, DaemonModeLineShowsTheChildsProcessId) {
  if (!namespaces_available()) GTEST_SKIP() << "no network namespaces here";
  const std::string db = make_db(2240);
  Proc p = spawn({"zandrelo", db, "--deamon"}, dir, true);
  EXPECT_EQ(wait_status(p.pid), 0);
  const std::string out = read_output(p.out.get(), has_line);
  ASSERT_TRUE(has_line(out)) << out;
  const pid_t served = std::stoi(out.substr(0, out.find(':')));
  started.push_back(served);
  EXPECT_NE(served, p.pid);
  EXPECT_EQ(out, std::to_string(served) + ":2240\n");
  ::kill(served, SIGKILL);
}

TEST_F(CliTest, ArgumentsOtherThanOptionWordsAreTheStorePath) {
  if (!namespaces_available()) GTEST_SKIP() << "no network namespaces here";
  const struct {
    std::vector<std::string> args;
    const char* created;
  } cases[] = {
      {{"zandrelo", "first.db", "second.db"}, "second.db"},
      {{"zandrelo", "--daemon"}, "--daemon"},  // misspelt: a path, and no fork
      {{"zandrelo", "-D", "x.db"}, "x.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created);
    Proc p = spawn(c.args, dir, true);
    started.push_back(p.pid);
    const std::string out = read_output(p.out.get(), has_line);
    EXPECT_EQ(out, std::to_string(p.pid) + ":2240\n");
    EXPECT_TRUE(fs::is_regular_file(dir + "/" + c.created));
    ::kill(p.pid, SIGKILL);
    wait_status(p.pid);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path(), ec);
  }
}

// Enters the network namespace of `pid` to make a socket there, then comes back.
Fd socket_in_namespace_of(pid_t pid) {
  Fd mine(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  Fd theirs(::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
  if (!mine || !theirs || ::setns(theirs.get(), CLONE_NEWNET) != 0) return Fd();
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setns(mine.get(), CLONE_NEWNET);
  return s;
}

TEST_F(CliTest, ARealRunPrintsEachLineAsItCompletes) {
  if (!namespaces_available()) GTEST_SKIP() << "no network namespaces here";
  const std::string db = make_db(2240);
  Proc p = spawn({"zandrelo", db}, dir, true);
  started.push_back(p.pid);
  std::string out = read_output(p.out.get(), has_line);
  ASSERT_EQ(out, std::to_string(p.pid) + ":2240\n");

  Fd s = socket_in_namespace_of(p.pid);
  ASSERT_TRUE(s);
  timeval tv{5, 0};
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(2240);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string login = *ULogin("bob", "pw", 157).frame();
  ASSERT_EQ(::send(s.get(), login.data(), login.size(), 0), static_cast<ssize_t>(login.size()));
  char head[8];
  ASSERT_EQ(::recv(s.get(), head, sizeof head, MSG_WAITALL), 8);
  EXPECT_EQ(head[4], codes::Login);
  // The login line is out while the server still runs.
  out = read_output(p.out.get(), has_line);
  EXPECT_EQ(out, "User logging in : " + blue("bob") + ", version 157\n");
  s.reset();
  out = read_output(p.out.get(), has_line);
  EXPECT_EQ(out, "User " + blue("bob") + " has quit.\n");
  ::kill(p.pid, SIGKILL);
  wait_status(p.pid);
}

}  // namespace
