// What a stop keeps and how the program stops: held private messages across
// an orderly stop and a kill, the stop on SIGTERM and SIGINT, the reload on
// SIGHUP and one server per database file. Each case runs on the single
// server, a process in a network namespace of its own, and again with its
// clients on a front end of a network whose core is that server.
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "login.h"
#include "support/served.h"

namespace {

namespace fs = std::filesystem;

// Everything the client sent has been handled: its round trip's reply came,
// whatever frames came before it, within `limit`.
bool handled(TestClient& c, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  c.send(UGetPeerAddress("-nobody-"));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto f = wait_frame(c, left);
    if (!f) return false;
    if (f->code == SGetPeerAddress::wire_code && SGetPeerAddress(f->stream()).user == "-nobody-")
      return true;
  }
}

class StopFixture : public ::testing::Test {
 protected:
  virtual Layout layout() const { return Layout::one_server; }

  void SetUp() override {
    if (!namespaces_available()) GTEST_SKIP() << "no network namespaces here";
    served = std::make_unique<Served>(layout());
    char tmpl[] = "/tmp/zandrelo-stop-XXXXXX";
    dir = ::mkdtemp(tmpl);
    db = dir + "/z.db";
    fresh_store();
  }
  // A new store listening on 2240 with the one account bob.
  void fresh_store() {
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((db + suffix).c_str());
    Sdb s(db);
    s.conf_set_field("port", 2240);
    s.add_user("bob", login::encode_password("pw"));
  }
  void TearDown() override {
    if (served && HasFailure())
      std::fprintf(stderr, "--- front end ---\n%s", served->front_output().c_str());
    served.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  // The server on the store, once its clients can reach it.
  Proc& start() {
    std::string rest;
    Proc& p = served->start({"zandrelo", db}, dir, 2240, {}, rest);
    EXPECT_EQ(rest, "");
    return p;
  }
  // A connection to the server that runs, logged in as `name`.
  std::unique_ptr<TestClient> user(std::string_view name) {
    auto c = served->client();
    EXPECT_TRUE(c && log_in(*c, name)) << name;
    if (!c) throw std::runtime_error("no connection");
    return c;
  }

  std::string dir;
  std::string db;
  std::unique_ptr<Served> served;
};

// The cases that hold alike on the single server and through a front end.
class StopTest : public StopFixture, public ::testing::WithParamInterface<Layout> {
 protected:
  Layout layout() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(, StopTest, ::testing::Values(Layout::one_server, Layout::network),
                         layout_param_name);

// The cases of the single server alone: through a front end they differ, as
// each says.
using StopOnOneServerTest = StopFixture;

TEST_P(StopTest, HeldMessagesSurviveAStopAndAKill) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    fresh_store();
    Proc& p = start();
    auto alice = user("alice");
    auto carol = user("carol");
    alice->send(UMessageUser("carol", "seen"));
    alice->send(UMessageUser("carol", "acknowledged"));
    for (const char* t : {"b1", "b2", "b3"}) alice->send(UMessageUser("bob", t));  // offline
    auto seen = wait_for<SMessageUser>(*carol);
    auto acked = wait_for<SMessageUser>(*carol);
    ASSERT_TRUE(seen && acked);
    carol->send(UMessageAcked(acked->id));
    ASSERT_TRUE(round_trip(*alice));
    ASSERT_TRUE(round_trip(*carol));
    ::kill(p.pid, sig);
    const int status = wait_status(p.pid);
    if (sig == SIGTERM) {
      EXPECT_EQ(status, 0);
    }

    Proc& q = start();
    auto bob = user("bob");
    std::set<int32_t> ids{seen->id};
    for (const char* t : {"b1", "b2", "b3"}) {
      auto m = wait_for<SMessageUser>(*bob);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->user, "alice");
      EXPECT_EQ(m->message, t);
      ids.insert(m->id);
    }
    EXPECT_TRUE(round_trip(*bob));  // and nothing more
    auto carol2 = user("carol");
    auto again = wait_for<SMessageUser>(*carol2);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, seen->id);
    EXPECT_EQ(again->timestamp, seen->timestamp);
    EXPECT_EQ(again->message, "seen");
    EXPECT_TRUE(round_trip(*carol2));  // the acknowledged one is gone
    // An id given after the start meets none of the held ones.
    EXPECT_EQ(ids.size(), 4u);
    alice = user("alice");
    alice->send(UMessageUser("carol", "new"));
    auto fresh = wait_for<SMessageUser>(*carol2);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(ids.count(fresh->id), 0u);
    ::kill(q.pid, SIGKILL);
    wait_status(q.pid);
  }
}

// Logins under new names sent together share their passes' commits: every
// one told it is in has its account on disk, however the server ends.
TEST_P(StopTest, NewAccountsToldTheyAreInSurviveAKill) {
  Proc& p = start();
  std::vector<std::unique_ptr<TestClient>> cs;
  for (int i = 0; i < 8; ++i) {
    cs.push_back(served->client());
    ASSERT_TRUE(cs.back());
  }
  for (int i = 0; i < 8; ++i) cs[i]->send(ULogin("new" + std::to_string(i), "pw", 157));
  for (int i = 0; i < 8; ++i) {
    auto reply = wait_for<SLogin>(*cs[i]);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->success, 1) << i;
  }
  ::kill(p.pid, SIGKILL);
  wait_status(p.pid);
  Sdb s(db);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(s.user_exists("new" + std::to_string(i))) << i;
}

TEST_P(StopTest, TermAndIntStopWithALineStatusZeroAndTheLogCheckpointed) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    fresh_store();
    Proc& p = start();
    auto alice = user("alice");
    alice->send(USharedFoldersFiles(2, 20));
    ASSERT_TRUE(round_trip(*alice));
    ::kill(p.pid, sig);
    EXPECT_EQ(wait_status(p.pid), 0);
    EXPECT_EQ(read_all(p.out.get()), "User logging in : " + blue("alice") +
                                         ", version 157\nServer stopped on " +
                                         (sig == SIGTERM ? "SIGTERM" : "SIGINT") + "\n");
    EXPECT_FALSE(wait_frame(*alice));
    EXPECT_TRUE(alice->ended());
    struct stat st {};
    EXPECT_TRUE(::stat((db + "-wal").c_str(), &st) != 0 || st.st_size == 0);
    Sdb s(db);
    int32_t speed, dlnum, something, files, folders;
    ASSERT_TRUE(s.get_user("alice", speed, dlnum, something, files, folders));
    EXPECT_EQ(files, 20);
    EXPECT_EQ(folders, 2);
  }
}

// Writes kept while another program held the file get a last try at the
// stop, which waits for the lock as long as any write would (5 s), although
// writes had stopped waiting once the first one had waited in vain. What it
// still cannot save is told kind by kind.
// Through a front end the first write's wait of 5 s also outlasts the 3 s
// after which a front end takes a core it does not hear for gone: the core
// goes on beating while it waits.
TEST_P(StopTest, TheStopWaitsForTheLockAndTellsWhatItCouldNotSave) {
  struct Case {
    const char* what;
    bool released;  // the other program lets go during the stop's wait
  };
  for (const Case& k :
       {Case{"the lock goes during the wait", true}, Case{"the lock outlasts the wait", false}}) {
    SCOPED_TRACE(k.what);
    fresh_store();
    Proc& p = start();
    auto alice = user("alice");
    auto carol = user("carol");
    alice->send(UMessageUser("carol", "first"));
    alice->send(UMessageUser("carol", "kept"));
    auto first = wait_for<SMessageUser>(*carol);
    ASSERT_TRUE(first && wait_for<SMessageUser>(*carol));
    ASSERT_TRUE(round_trip(*alice));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE conf SET motd = motd;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    // The first write waits the whole timeout, the later ones not at all.
    alice->send(USharedFoldersFiles(2, 20));
    ASSERT_TRUE(handled(*alice, std::chrono::seconds(30)));
    carol->send(UMessageAcked(first->id));
    ASSERT_TRUE(handled(*carol));
    // Held for carol, and not shown to her while it is not stored.
    alice->send(UMessageUser("carol", "second"));
    ASSERT_TRUE(handled(*alice));

    ::kill(p.pid, SIGTERM);
    if (k.released) {
      ::usleep(500 * 1000);
      EXPECT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    EXPECT_EQ(wait_status(p.pid, std::chrono::seconds(30)), 0);
    const std::string out = read_all(p.out.get());
    if (!k.released) {
      EXPECT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(other);

    Sdb s(db);
    int32_t speed, dlnum, something, files, folders;
    ASSERT_TRUE(s.get_user("alice", speed, dlnum, something, files, folders));
    std::vector<std::string> held;
    for (const StoredPm& pm : s.held_pms()) held.push_back(pm.message);
    if (k.released) {
      EXPECT_TRUE(out.ends_with("\nServer stopped on SIGTERM\n")) << out;
      EXPECT_EQ(out.find("Not saved"), std::string::npos) << out;
      EXPECT_EQ(files, 20);
      EXPECT_EQ(folders, 2);
      EXPECT_EQ(held, (std::vector<std::string>{"kept", "second"}));
    } else {
      EXPECT_TRUE(
          out.ends_with("\nNot saved: account shared folder counts: 1\n"
                        "Not saved: account shared file counts: 1\n"
                        "Not saved: held private messages: 1\n"
                        "Not saved: removals of acknowledged private messages: 1\n"
                        "Server stopped on SIGTERM; 4 store writes could not be made\n"))
          << out;
      EXPECT_EQ(files, 0);
      EXPECT_EQ(held, (std::vector<std::string>{"first", "kept"}));
    }
  }
}

// (Single server only: through a front end the output waits there, not in
// the core, which stops at once, and the front end closes its clients at the
// core's word with one last write, without the two seconds.)
TEST_F(StopOnOneServerTest, QueuedOutputGetsTwoSecondsAndASecondSignalEndsTheStopAtOnce) {
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "a second signal" : "one signal");
    fresh_store();
    Proc& p = start();
    auto alice = user("alice");
    // carol never reads from here on, with a small receive buffer: the
    // output piles up in the server.
    auto carol = served->client();
    ASSERT_TRUE(carol);
    const int small = 4096;
    setsockopt(carol->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(log_in(*carol, "carol"));
    // With carol's window that small, nearly all of it stays queued in the
    // server: 6.4 MB, under the 8 MiB output cap.
    const std::string text(16000, 'x');
    for (int i = 0; i < 400; ++i) alice->send(UMessageUser("carol", text));
    ASSERT_TRUE(round_trip(*alice));
    const auto asked = std::chrono::steady_clock::now();
    ::kill(p.pid, SIGTERM);
    if (again) {
      ::usleep(200 * 1000);
      ::kill(p.pid, SIGINT);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(p.pid, &st, 0), p.pid);
    const auto took = std::chrono::steady_clock::now() - asked;
    const std::string out = read_all(p.out.get());
    if (again) {
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << st;
      EXPECT_TRUE(out.ends_with("Stop cut short by SIGINT\n")) << out;
    } else {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
      EXPECT_TRUE(out.ends_with("Server stopped on SIGTERM\n")) << out;
      EXPECT_GE(took, std::chrono::milliseconds(1900));  // carol's output was given its time
    }
  }
}

TEST_P(StopTest, HupReloadsTheSettingsAndSaysSo) {
  Proc& p = start();
  Sdb(db).conf_set_field("motd", "after the reload");
  ::kill(p.pid, SIGHUP);
  EXPECT_EQ(read_output(p.out.get(), has_line), "Configuration and admins list reloaded\n");
  auto c = served->client();
  ASSERT_TRUE(c);
  c->send(ULogin("alice", "pw", 157));
  auto reply = wait_for<SLogin>(*c);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message, "after the reload");
}

TEST_P(StopTest, ASecondServerOnTheSameFileEndsAtOnce) {
  start();
  Proc& second = served->spawn_server({"zandrelo", db}, dir);
  EXPECT_EQ(read_all(second.out.get()),
            "Error: Database file " + db + " is held by another server\n");
  EXPECT_EQ(wait_status(second.pid), 1);
  user("alice");  // the first one goes on
}

}  // namespace
