// The program as a process: its command line, the fork into the background,
// exit statuses and the lines of a real run. A run that binds 0.0.0.0 does so
// inside a fresh network namespace of its own, so that nothing is exposed;
// the test enters that namespace only to make its client socket. The cases
// of CliTest are about the program's start, which a front end takes no part
// in, so they run on the single server only.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/served.h"

namespace {

namespace fs = std::filesystem;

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

// The service's user on a database that root made: the owner's write bit is
// set, but the file is not this user's to write. The server must refuse it at
// start, as it refuses a read-only file, rather than listen and then refuse
// every new account. A write-ahead log that root left is the same fault.
TEST_F(CliTest, AFileThisUserCannotWriteIsRefusedAtStart) {
  const auto user = unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root, to run the server as an unprivileged user";
  // In a namespace of its own even where it should not start: one that does
  // would listen on every address.
  if (!namespaces_available()) GTEST_SKIP() << "no network namespaces here";
  const std::string db = make_db(2240), wal = db + "-wal";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(give_to(dir, *user));
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  const std::string program = runnable_copy(ZANDRELO_BIN, dir);

  // Made by root.
  {
    Proc p = spawn({"zandrelo", db}, dir, true, {}, user, program);
    started.push_back(p.pid);
    EXPECT_EQ(read_all(p.out.get()), "Error: Database file (" + db + ") not writable\n");
    EXPECT_EQ(wait_status(p.pid), 1);
    EXPECT_FALSE(fs::exists(wal));
  }
  // The user's own, but with the log of an earlier run by root.
  ASSERT_TRUE(give_to(db, *user));
  {
    ASSERT_TRUE(std::ofstream(wal).good());
    ASSERT_EQ(::chmod(wal.c_str(), 0644), 0);
    Proc p = spawn({"zandrelo", db}, dir, true, {}, user, program);
    started.push_back(p.pid);
    EXPECT_EQ(read_all(p.out.get()), "Error: Database file (" + wal + ") not writable\n");
    EXPECT_EQ(wait_status(p.pid), 1);
    fs::remove(wal);
  }
  // All the user's own: it starts, and creates an account.
  Proc p = spawn({"zandrelo", db}, dir, true, {}, user, program);
  started.push_back(p.pid);
  ASSERT_EQ(read_output(p.out.get(), has_line), std::to_string(p.pid) + ":2240\n");
  Fd s = socket_in_namespace_of(p.pid);
  ASSERT_TRUE(s);
  timeval tv{5, 0};
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = loopback_address(2240);
  ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string login = *ULogin("newcomer", "pw", 157).frame();
  ASSERT_EQ(::send(s.get(), login.data(), login.size(), 0), static_cast<ssize_t>(login.size()));
  char head[9];
  ASSERT_EQ(::recv(s.get(), head, sizeof head, MSG_WAITALL), 9);
  EXPECT_EQ(head[4], codes::Login);
  EXPECT_EQ(head[8], 1) << "the login was refused";
  EXPECT_EQ(read_output(p.out.get(), has_line),
            "User logging in : " + blue("newcomer") + ", version 157\n");
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(wait_status(p.pid), 0);
}

TEST_F(CliTest, DaemonStartErrorsShowWithTheirStatus) {
  // The parent returns only once the daemon listens, so whatever stops the
  // start is seen, with its status.
  Occupied taken;
  ASSERT_TRUE(taken.fd);
  const std::string db = make_db(taken.port);
  const std::string uncreatable = dir + "/missing/z.db";
  const struct {
    std::string path;
    int status;
    std::string out;
  } cases[] = {
      {db, 253, "Unable to bind socket to port " + std::to_string(taken.port) + "\n"},
      {uncreatable, 1, "Error: Cannot create database file " + uncreatable + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    Proc p = spawn({"zandrelo", "-d", c.path}, dir, false);
    EXPECT_EQ(wait_status(p.pid), c.status);
    EXPECT_EQ(read_all(p.out.get()), c.out);
  }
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

TEST_F(CliTest, TheDaemonListensInItsOwnSessionWithItsOutputInTheLog) {
  if (!namespaces_available()) GTEST_SKIP() << "no network namespaces here";
  const std::string db = make_db(2240);
  Proc p = spawn({"zandrelo", db, "--deamon"}, dir, true);
  EXPECT_EQ(wait_status(p.pid), 0);
  // The pipe ends with the parent: the daemon does not hold it open.
  const std::string out = read_all(p.out.get());
  ASSERT_TRUE(has_line(out)) << out;
  const pid_t served = std::stoi(out.substr(0, out.find(':')));
  started.push_back(served);
  EXPECT_NE(served, p.pid);
  EXPECT_EQ(out, std::to_string(served) + ":2240\n");
  EXPECT_EQ(::getsid(served), served);
  // It listened before the parent returned.
  auto c = client_of(served, 2240);
  ASSERT_TRUE(c);
  ASSERT_TRUE(log_in(*c, "bob"));
  ::kill(served, SIGTERM);
  const std::string stopped =
      "User logging in : " + blue("bob") + ", version 157\nServer stopped on SIGTERM\n";
  std::string log;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       log != stopped && std::chrono::steady_clock::now() < end;) {
    ::usleep(10000);
    Fd f(::open((dir + "/z.db.log").c_str(), O_RDONLY | O_CLOEXEC));
    if (f) log = read_all(f.get());
  }
  EXPECT_EQ(log, stopped);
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

// A real run as its clients make it, on the single server and as the core
// of a network with the client on its front end: the lines are the same.
class CliRunTest : public CliTest, public ::testing::WithParamInterface<Layout> {};

INSTANTIATE_TEST_SUITE_P(, CliRunTest, ::testing::Values(Layout::one_server, Layout::network),
                         layout_param_name);

TEST_P(CliRunTest, ARealRunPrintsEachLineAsItCompletes) {
  if (!namespaces_available()) GTEST_SKIP() << "no network namespaces here";
  const std::string db = make_db(2240);
  Served served(GetParam());
  std::string out;
  Proc& p = served.start({"zandrelo", db}, dir, 2240, {}, out);
  EXPECT_EQ(out, "");

  auto c = served.client();
  ASSERT_TRUE(c);
  c->send(ULogin("bob", "pw", 157));
  auto reply = wait_frame(*c);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, codes::Login);
  // The login line is out while the server still runs.
  out = read_output(p.out.get(), has_line);
  EXPECT_EQ(out, "User logging in : " + blue("bob") + ", version 157\n");
  c->close();
  out = read_output(p.out.get(), has_line);
  EXPECT_EQ(out, "User " + blue("bob") + " has quit.\n");
}

}  // namespace
