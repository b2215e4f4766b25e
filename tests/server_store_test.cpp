// A store that fails under the running server: another program's write lock
// held past the timeout, a full disk, the database file deleted or replaced.
// Each failed write ends only its request, with one line naming the cause.
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "support/test_client.h"

namespace {

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The stored statistics (files, folders) of an account.
std::pair<int32_t, int32_t> shared_counts(Sdb& db, std::string_view name) {
  int32_t speed, dlnum, something, files, folders;
  db.get_user(name, speed, dlnum, something, files, folders);
  return {files, folders};
}

std::vector<std::string> held_texts(Sdb& db) {
  std::vector<std::string> out;
  for (const StoredPm& pm : db.held_pms()) out.push_back(pm.to + ":" + pm.message);
  return out;
}

// What a failing store meets: alice, bob online and carol offline, then a
// statistics write, a message to the online bob, one to the offline carol
// and the new account dave; and, once the store works again, the next write.
class StoreTest : public ServerTest {
 protected:
  void log_users_in() {
    alice = &login("alice");
    bob = &login("bob");
    login("carol").close();
    settle();
    out_lines();
  }
  // The requests, with what clients see; the lines they printed.
  std::vector<std::string> meet_the_failure() {
    alice->send(USharedFoldersFiles(3, 30));
    settle();
    // Not shown to bob while the store cannot keep it.
    alice->send(UMessageUser("bob", "shown once stored"));
    expect_nothing(*bob);
    alice->send(UMessageUser("carol", "not held"));
    settle();
    TestClient& dave = connect();
    dave.send(ULogin("dave", "pw", 157));
    auto refused = expect<SLogin>(dave);
    EXPECT_EQ(refused->success, 0);
    EXPECT_EQ(refused->message, "The server could not create the account");
    EXPECT_TRUE(ended_by_server(dave));
    // The server goes on serving.
    alice->send(UGetPeerAddress("bob"));
    EXPECT_EQ(expect<SGetPeerAddress>(*alice)->user, "bob");
    EXPECT_EQ(PM::nb_messages("carol"), 0);
    EXPECT_GT(server->db.unsaved(), 0u);
    const auto lines = out_lines();
    EXPECT_TRUE(has(lines,
                    "User logging in : dave : Impossible to login (The server could not create "
                    "the account)"));
    return lines;
  }
  // The next write makes the kept ones too, and bob is shown his message,
  // once; nothing refused was made.
  void check_the_next_write() {
    bob->send(USharedFoldersFiles(1, 10));
    EXPECT_EQ(expect<SMessageUser>(*bob)->message, "shown once stored");
    expect_nothing(*bob);
    EXPECT_EQ(server->db.unsaved(), 0u);
    EXPECT_EQ(shared_counts(server->db, "alice"), std::make_pair(30, 3));
    EXPECT_EQ(shared_counts(server->db, "bob"), std::make_pair(10, 1));
    EXPECT_EQ(held_texts(server->db), std::vector<std::string>{"bob:shown once stored"});
    EXPECT_FALSE(server->db.user_exists("dave"));
  }
  // A store line of that cause whose end is `tail`.
  static bool has_store_line(const std::vector<std::string>& lines, std::string_view cause,
                             std::string_view tail) {
    const std::string head = "Store error (" + std::string(cause) + "), query was : ";
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with(head) && l.ends_with(tail);
    });
  }

  TestClient* alice = nullptr;
  TestClient* bob = nullptr;
};

TEST_F(StoreTest, AWriteLockPastTheTimeoutEndsOnlyTheRequests) {
  server->db.set_busy_timeout(50);
  log_users_in();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE conf SET motd = motd;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  const auto lines = meet_the_failure();
  const std::string locked = "Store error (database is locked), query was : ";
  EXPECT_TRUE(has(lines, locked +
                             "\"UPDATE users SET folders = ? WHERE username = ?;\"; kept to be "
                             "written again"))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(has(lines, locked + "\"INSERT OR REPLACE INTO pms (id, timestamp, sender, recipient, "
                                  "message, seq) VALUES (?, ?, ?, ?, ?, ?);\"; message from alice "
                                  "to carol refused"));
  EXPECT_TRUE(has(lines, locked + "\"INSERT INTO users (username, password) VALUES (?, ?);\"; "
                                  "account dave not created"));
  ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  check_the_next_write();
}

// A write that needs more room than the file may take fails. Where a
// statement may be undone alone (here the users table has a trigger that
// may abort, as another program may add one), SQLite undoes only that
// statement and keeps the transaction, and a later write that fits in place
// goes in. The failed write must still land before the later ones, and a
// retry that meets the same full file keeps it again: the file is full for
// now, not for ever. The file may not grow past its size; a long text needs
// pages of its own, a number does not.
TEST_F(StoreTest, AWriteFailedInsideItsTransactionKeepsItsPlaceAndIsNotDropped) {
  TestClient& alice = login("alice");
  settle();
  Sdb& db = server->db;
  db.query(
      "CREATE TRIGGER audit AFTER UPDATE ON users BEGIN "
      "SELECT RAISE(ABORT, 'no name') WHERE NEW.username IS NULL; END;");
  struct Case {
    const char* what;
    int full_retries;  // passes whose retry meets the full file again
  };
  for (const Case& k : {Case{"the next try has room", 0}, Case{"the next try fails too", 2}}) {
    SCOPED_TRACE(k.what);
    for (const char* field : {"speed", "files", "folders"}) db.user_update_field("alice", field, 0);
    db.query("VACUUM;");  // no free pages: a long text needs new ones
    db.query("PRAGMA max_page_count = " + db.query("PRAGMA page_count;").at(0).at(0) + ";");
    out_lines();
    const std::string pad(20000, 'x');
    {
      Sdb::Pass pass(db);
      db.user_update_field("alice", "speed", "7" + pad);  // needs new pages: kept
      db.user_update_field("alice", "speed", 8);          // fits: the newer value
      db.user_update_field("alice", "folders", "3" + pad);
    }
    for (int i = 0; i < k.full_retries; ++i) {
      Sdb::Pass pass(db);
      db.user_update_field("alice", "files", 40 + i);
    }
    EXPECT_GT(db.unsaved(), 0u);
    db.query("PRAGMA max_page_count = 1000000000;");
    alice.send(USharedFoldersFiles(3, 50));  // a write of its own: the kept ones go first
    settle();
    EXPECT_EQ(db.unsaved(), 0u);
    int32_t speed, dlnum, something, files, folders;
    ASSERT_TRUE(Sdb(db_path).get_user("alice", speed, dlnum, something, files, folders));
    EXPECT_EQ(speed, 8);
    EXPECT_EQ(files, 50);
    EXPECT_EQ(folders, 3);
    const auto lines = out_lines();
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.ends_with("; dropped");
    })) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has_store_line(lines, "database or disk is full", "; kept to be written again"))
        << ::testing::PrintToString(lines);
  }
}

TEST_F(StoreTest, AFileDeletedOrReplacedIsNoticedAndTakesNoNewAccounts) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "deleted");
    clients.clear();
    server.reset();
    std::filesystem::remove_all(dir + "/store");
    std::filesystem::create_directory(dir + "/store");
    const std::string path = dir + "/store/zandrelo.db";
    restart_server(path);
    TestClient& alice = login("alice");
    out_lines();
    if (replace) {
      Sdb(dir + "/store/other.db");
      std::filesystem::rename(dir + "/store/other.db", path);
    } else {
      ::unlink(path.c_str());
    }
    alice.send(USharedFoldersFiles(1, 1));  // the next write notices
    settle();
    EXPECT_EQ(out_lines(), std::vector<std::string>{"Database file " + path +
                                                    " was deleted or replaced: no new accounts "
                                                    "until the server is restarted"});
    TestClient& erin = connect();
    erin.send(ULogin("erin", "pw", 157));
    auto refused = expect<SLogin>(erin);
    EXPECT_EQ(refused->success, 0);
    EXPECT_EQ(refused->message, "The server could not create the account");
    // Accounts it has go on logging in.
    login("alice");
    EXPECT_FALSE(server->db.user_exists("erin"));
    if (replace) {
      EXPECT_FALSE(Sdb(path).user_exists("erin"));
    }
  }
}

// A fixture whose server runs on a store in a small tmpfs of its own, in a
// mount namespace of the test's own; skipped where mounting is not allowed.
class FullDiskTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "cannot make a mount namespace here: " << std::strerror(errno);
    mnt = dir + "/small";
    std::filesystem::create_directory(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    mounted = true;
    server.reset();
    restart_server(mnt + "/zandrelo.db");
    out_lines();
  }
  void TearDown() override {
    clients.clear();
    server.reset();
    if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
    StoreTest::TearDown();
  }
  // Fills the file system up to its last byte.
  void fill() {
    Fd f(::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(f);
    const std::string chunk(4096, 'x');
    for (std::size_t size = chunk.size(); size > 0; size /= 2)
      while (::write(f.get(), chunk.data(), size) == static_cast<ssize_t>(size)) {
      }
  }

  std::string mnt;
  bool mounted = false;
};

TEST_F(FullDiskTest, AFullDiskRefusesOnlyWhatCannotBeStored) {
  log_users_in();
  fill();
  const auto lines = meet_the_failure();
  EXPECT_TRUE(
      has_store_line(lines, "database or disk is full", "; message from alice to carol refused"))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(has_store_line(lines, "database or disk is full", "; account dave not created"));
  ::unlink((mnt + "/filler").c_str());
  check_the_next_write();
}

// New accounts share the commit of their pass. When it fails, every login
// that rested on it is refused as a failed creation is, before any byte of
// its acceptance goes out, wherever that commit came: at the end of the pass,
// or inside the flush of a queue that passed the flush threshold (the
// searches fill every queue, the newcomers' own included).
TEST_F(FullDiskTest, NewAccountsOfOnePassAreAllRefusedWhenTheirCommitFails) {
  SKIP_THROUGH_FRONT("it needs the logins read from the sockets in one pass of the server");
  TestClient& alice = login("alice");
  std::vector<TestClient*> searchers;
  for (const char* n : {"s1", "s2", "s3", "s4", "s5"}) searchers.push_back(&login(n));
  struct Case {
    const char* what;
    bool searches;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"the end of the pass", false, {"erin", "frank", "gina", "hank"}},
      {"the flush of a queue past the threshold", true, {"ivan", "judy", "kurt", "lena"}}};
  int32_t accounts = 6;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<TestClient*> newcomers;
    for (std::size_t i = 0; i < k.names.size(); ++i) newcomers.push_back(&connect());
    drain(alice);
    out_lines();
    fill();
    for (std::size_t i = 0; i < k.names.size(); ++i)
      newcomers[i]->send(ULogin(k.names[i], "pw", 157));
    if (k.searches)
      for (int32_t i = 0; i < 5; ++i) searchers[i]->send(UFileSearch(i, std::string(16000, 'x')));
    const std::size_t connections = server->sockets.size();
    // One pass reads every request, commits the accounts together and, that
    // commit failed, closes the refused connections.
    pass(100);
    EXPECT_EQ(server->sockets.size(), connections - k.names.size());
    const auto lines = out_lines();
    for (const std::string& n : k.names) {
      SCOPED_TRACE(n);
      EXPECT_TRUE(
          has_store_line(lines, "database or disk is full", "; account " + n + " not created"))
          << ::testing::PrintToString(lines);
      EXPECT_TRUE(
          has(lines, "User logging in : " + n +
                         " : Impossible to login (The server could not create the account)"));
    }
    for (TestClient* c : newcomers) {
      auto refused = expect<SLogin>(*c);
      EXPECT_EQ(refused->success, 0);
      EXPECT_EQ(refused->message, "The server could not create the account");
      EXPECT_TRUE(ended_by_server(*c));
      EXPECT_FALSE(c->take().has_value()) << "a frame after the refusal";
    }
    if (k.searches) {
      for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(expect<SFileSearch>(alice)->token, i);
    }
    // The lost accounts are not made again once the disk has room, and a
    // later login under one of the names creates it.
    ::unlink((mnt + "/filler").c_str());
    alice.send(USharedFoldersFiles(1, 1));
    settle();
    EXPECT_EQ(server->db.unsaved(), 0u);
    for (const std::string& n : k.names) EXPECT_FALSE(server->db.user_exists(n)) << n;
    login(k.names[1]);
    EXPECT_TRUE(Sdb(mnt + "/zandrelo.db").user_exists(k.names[1]));
    EXPECT_EQ(server->db.nb_users(), ++accounts);
  }
}

}  // namespace

namespace {

// A store that cannot commit for a while: another program holds the write
// lock past the (shortened) wait.
class OutageTest : public ServerTest {
 protected:
  void lock_the_store() {
    server->db.set_busy_timeout(20);
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE conf SET motd = motd;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
  }
  void release_the_store() {
    ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    other = nullptr;
  }
  void TearDown() override {
    if (other) sqlite3_close(other);
    ServerTest::TearDown();
  }
  sqlite3* other = nullptr;
};

TEST_F(OutageTest, AMessageIsShownOnlyOnceStoredAndNothingElseWaitsForIt) {
  TestClient& alice = login("alice");
  TestClient& bob = login("bob");
  TestClient& carol = login("carol");
  for (TestClient* c : {&alice, &bob, &carol}) c->send(UJoinRoom("r"));
  settle();
  for (TestClient* c : {&alice, &bob, &carol}) drain(*c);
  lock_the_store();
  out_lines();

  alice.send(UMessageUser("bob", "held for bob"));
  settle();
  alice.send(UFileSearch(7, "needle"));
  alice.send(USayChatroom("r", "a line"));
  alice.send_code(codes::ServerPing);
  // Everyone else is served as before: the search, the line, the ping.
  EXPECT_EQ(expect<SFileSearch>(carol)->token, 7);
  EXPECT_EQ(expect<SSayChatroom>(carol)->message, "a line");
  EXPECT_EQ(expect<SFileSearch>(alice)->token, 7);
  EXPECT_EQ(expect<SSayChatroom>(alice)->message, "a line");
  EXPECT_EQ(next(alice).code, codes::ServerPing);
  // Bob is shown nothing, not even what came after the message.
  expect_nothing(bob);
  EXPECT_GT(server->db.unsaved(), 0u);

  // Once the store takes the kept writes (tried again on a timer, with no
  // other request to bring them), bob gets all of it once, in order.
  release_the_store();
  zclock::advance_ms(defines::store_retry_ms);
  EXPECT_EQ(expect<SMessageUser>(bob)->message, "held for bob");
  EXPECT_EQ(expect<SFileSearch>(bob)->token, 7);
  EXPECT_EQ(expect<SSayChatroom>(bob)->message, "a line");
  expect_nothing(bob);
  EXPECT_EQ(server->db.unsaved(), 0u);
  ASSERT_EQ(server->db.held_pms().size(), 1u);
  EXPECT_EQ(server->db.held_pms()[0].message, "held for bob");
}

// What one client can make the server keep, by its own actions, stays
// bounded: the changes of held messages while the store cannot write them,
// and the login replay's list while it is kept under way.
TEST_F(OutageTest, WhatAClientCanMakeTheServerKeepIsBounded) {
  struct Attack {
    const char* what;
    bool outage;  // the store is locked throughout
  };
  for (const Attack& k : {Attack{"messages and acknowledgements while the store is down", true},
                          Attack{"a replay kept under way", false}}) {
    SCOPED_TRACE(k.what);
    const std::string name = k.outage ? "eve" : "mallory";
    std::size_t replay_before = 0;
    if (!k.outage) {
      // Held messages for the attacker, more than the socket takes, so that
      // its replay stays under way while it does not read.
      set_conf("max_offline_pms", 2000);
      set_conf("max_message_size", 1 << 20);
      login(name).close();  // the account, offline
      TestClient& sender = login("sender");
      for (int i = 0; i < 600; ++i)
        push(sender, UMessageUser(name, std::to_string(i) + std::string(16000, 'p')));
      settle();
    }
    TestClient& c = connect();
    const int small = 16 * 1024;  // a reader's window far below what is held for it
    ASSERT_EQ(setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    c.send(ULogin(name, "pw", 157));
    ASSERT_EQ(expect<SLogin>(c)->success, 1);
    settle();
    User& u = *server->get_user(name);
    constexpr std::size_t kept_max = 20;  // writes the store may keep before refusing
    if (k.outage) {
      server->durability().set_unsaved_writes_max(kept_max);
      lock_the_store();
    } else {
      replay_before = server->network().pms().replays().left(u);
      ASSERT_GT(replay_before, 0u) << "the replay is not under way";
    }
    out_lines();
    // Message itself, acknowledge, again and again.
    for (int i = 0; i < 100; ++i) {
      c.send(UMessageUser(name, "again"));
      settle();
      const auto mine = PM::get_pms_for(name);
      if (!mine.empty() && mine.back()->message == "again") c.send(UMessageAcked(mine.back()->id));
      settle();
    }
    if (k.outage) {
      EXPECT_LE(server->db.unsaved(), kept_max + 1);
      const auto lines = out_lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.ends_with("writes it could not make; message from eve to eve refused");
      }));
      release_the_store();
    } else {
      EXPECT_LE(server->network().pms().replays().left(u), replay_before);
    }
    clients.clear();
    settle();
  }
}

}  // namespace
