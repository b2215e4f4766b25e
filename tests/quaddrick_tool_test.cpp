// The setup tool end to end: the built program run on a temporary database
// with its standard input and output on pipes, transcripts compared byte for
// byte.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ the child

// One run of the tool with its three standard streams on pipes. The
// destructor kills the process by its pid if it is still running.
class Tool {
 public:
  // `as`: runs the tool as that user instead of this one; `program`: the
  // tool to run, by default the one built.
  explicit Tool(const std::vector<std::string>& args, const fs::path& cwd = {},
                std::optional<UnprivilegedUser> as = std::nullopt,
                const std::string& program = QUADDRICK_BIN) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      if (as && !become(*as)) _exit(125);
      std::vector<char*> argv;
      std::string bin = program;
      argv.push_back(bin.data());
      std::vector<std::string> copy = args;
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    for (int fd : {in_, out_, err_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  ~Tool() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) close(fd);
  }

  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  // Queues bytes for the tool's standard input; they are written while
  // output is read, so neither side can block the other.
  void send(std::string_view bytes) { pending_ += bytes; }

  // Reads until the output read so far ends with `suffix`. False on timeout
  // or when the output ends first.
  bool expect_suffix(std::string_view suffix, std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (!(out.size() >= suffix.size() &&
             std::string_view(out).substr(out.size() - suffix.size()) == suffix)) {
      if (out_ < 0 || !pump(deadline)) return false;
    }
    return true;
  }

  // Sends what is left, closes the tool's input, reads all of its output
  // and waits for it to end. Returns its exit status, or -1 when it did not
  // end in time (it is then killed) or ended by a signal.
  int finish(std::chrono::milliseconds timeout = 10s) {
    close_after_send_ = true;
    auto deadline = Clock::now() + timeout;
    while (out_ >= 0 || err_ >= 0) {
      if (!pump(deadline)) return -1;
    }
    int status = 0;
    pid_t r = waitpid(pid_, &status, 0);
    pid_ = -1;
    if (r < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  std::string out;
  std::string err;

 private:
  // One round of waiting: writes pending input, reads output. False when
  // the deadline passed.
  bool pump(Clock::time_point deadline) {
    if (in_ >= 0 && pending_.empty() && close_after_send_) {
      close(in_);
      in_ = -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_ >= 0) fds[out_i = n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[err_i = n++] = {err_, POLLIN, 0};
    if (in_ >= 0 && !pending_.empty()) fds[in_i = n++] = {in_, POLLOUT, 0};
    int r = poll(fds, n, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) return true;
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in_, pending_.data(), pending_.size());
      if (w > 0) {
        pending_.erase(0, static_cast<size_t>(w));
      } else if (w < 0 && errno != EAGAIN) {
        // The tool stopped reading (it ended): the rest is not wanted.
        pending_.clear();
      }
    }
    if (out_i >= 0 && fds[out_i].revents) drain(out_, out);
    if (err_i >= 0 && fds[err_i].revents) drain(err_, err);
    return true;
  }

  static void drain(int& fd, std::string& into) {
    char buf[65536];
    for (;;) {
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EAGAIN) return;
      if (r < 0 && errno == EINTR) continue;
      close(fd);
      fd = -1;
      return;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;
  bool close_after_send_ = false;
};

struct Result {
  std::string out;
  std::string err;
  int status;
};

// Runs the tool with `args` and the whole of `input` on its standard input.
Result run(const std::vector<std::string>& args, std::string_view input,
           std::chrono::milliseconds timeout = 10s, const fs::path& cwd = {},
           std::optional<UnprivilegedUser> as = std::nullopt,
           const std::string& program = QUADDRICK_BIN) {
  Tool t(args, cwd, as, program);
  t.send(input);
  int status = t.finish(timeout);
  return {t.out, t.err, status};
}

// ------------------------------------------------------------ the screens

const std::string kMain =
    "\n\nZandrelo 0.4.6 configuration\n\n"
    "1. Admins\n2. Listen port\n3. Max users allowed\n4. Max message size\n"
    "5. Max offline PMs\n6. MOTD\n7. Banned users\n8. Server username\n9. Case sensitivity\n"
    "i. Server info.\nq. Exit\n\nYour choice : ";
const std::string kAdmins =
    "\n\nAdmins\n\n1. Add an admin\n2. Remove an admin\n3. List admins\nq. Return\n\n"
    "Your choice : ";
const std::string kBanned =
    "\n\nBanned users\n\n1. Ban an user\n2. Unban an user\n3. List banned users\nq. Return\n\n"
    "Your choice : ";
const std::string kWrong = "Next time, try a number which has an action assigned to it...\n";
const std::string kBye = "\nA la prochaine...\n";
const std::string kMotdHelp =
    "You can use the following variables :\n"
    "%version%     : server version (0.4.6)\n"
    "%nbusers%     : number of users already connected\n"
    "%username%    : name of the connecting user\n"
    "%userversion% : version of the user's client software\n"
    "New MOTD (end with a dot on a single line) :\n";

// A screen whose only items are "1" (the change) and "q. Return".
std::string screen(const std::string& title, const std::string& change) {
  return "\n\n" + title + "\n\n1. " + change + "\nq. Return\n\nYour choice : ";
}
std::string listen(const std::string& port) {
  return screen("Listen port : " + port, "Change listen port");
}
std::string motd(const std::string& text) {
  return screen("Current message of the day :\n--\n" + text + "\n--\n", "Change MOTD");
}
std::string case_screen(const char* how) {
  return screen(std::string("Usernames are now case ") + how, "Toggle");
}

// ------------------------------------------------------------ fixture

class QuaddrickTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quaddrick-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    db_ = (dir_ / "z.db").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the tool on the test's database.
  Result tool(std::string_view input, std::chrono::milliseconds timeout = 10s) {
    return run({db_}, input, timeout);
  }

  fs::path dir_;
  std::string db_;
};

// ------------------------------------------------------------ command line

TEST_F(QuaddrickTool, HelpPrintsUsageAndOpensNothing) {
  for (const std::string word : {"--help", "-h"}) {
    Result r = run({word, db_}, "");
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, std::string("Usage: ") + QUADDRICK_BIN +
                         " [database_file]\n\tdatabase_file: path to Zandrelo's database "
                         "(default: /var/db/zandrelo/zandrelo.db)\n")
        << word;
    EXPECT_FALSE(fs::exists(db_)) << word;
  }
}

TEST_F(QuaddrickTool, FirstArgumentIsThePathEvenWithADash) {
  Result r = run({"a.db", "b.db"}, "q\n", 10s, dir_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kMain + kBye);
  EXPECT_TRUE(fs::exists(dir_ / "a.db"));
  EXPECT_FALSE(fs::exists(dir_ / "b.db"));

  r = run({"-x"}, "q\n", 10s, dir_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kMain + kBye);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "-x"));
}

TEST_F(QuaddrickTool, NoArgumentOpensTheDefaultPath) {
  if (fs::exists("/var/db/zandrelo")) GTEST_SKIP() << "/var/db/zandrelo exists on this machine";
  Result r = run({}, "q\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error: Cannot create database file /var/db/zandrelo/zandrelo.db\n");
}

TEST_F(QuaddrickTool, StoreErrorsAtOpeningEndWithStatusOne) {
  { Sdb create(db_); }
  ASSERT_EQ(chmod(db_.c_str(), 0444), 0);
  Result r = tool("q\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error: Database file (" + db_ + ") not writable\n");

  std::string dir = (dir_ / "sub").string();
  fs::create_directory(dir);
  r = run({dir}, "q\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error: Cannot create database file " + dir + "\n");
}

// A database that root made (with `sudo quaddrick` before the service's
// first start, say) and that the service's user opens: the owner's write bit
// is set, but the file is not this user's to write. The tool must refuse it
// at start, as it refuses a read-only file, and not fail at the first change.
TEST_F(QuaddrickTool, AFileThisUserCannotWriteIsRefusedAtStart) {
  const auto user = unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root, to run the tool as an unprivileged user";
  { Sdb create(db_); }
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(give_to(dir_.string(), *user));
  const std::string program = runnable_copy(QUADDRICK_BIN, dir_.string());
  const std::string wal = db_ + "-wal", shm = db_ + "-shm";
  const struct {
    const char* what;
    bool db_theirs;        // the database file given to the user
    const char* left;      // a companion file root left behind, or none
    std::string expected;  // empty: the tool opens the file
  } cases[] = {
      {"database made by root", false, nullptr, "Error: Database file (" + db_ + ") not writable\n"},
      {"write-ahead log left by root", true, "-wal", "Error: Database file (" + wal + ") not writable\n"},
      {"its index left by root", true, "-shm", "Error: Database file (" + shm + ") not writable\n"},
      {"all the user's own", true, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chown(db_.c_str(), c.db_theirs ? user->uid : 0, c.db_theirs ? user->gid : 0), 0);
    ASSERT_EQ(chmod(db_.c_str(), 0644), 0);
    fs::remove(wal);
    fs::remove(shm);
    if (c.left) {
      const std::string left = db_ + c.left;
      ASSERT_TRUE(std::ofstream(left).good());
      ASSERT_EQ(chmod(left.c_str(), 0644), 0);
    }
    const auto size = fs::file_size(db_);
    Result r = run({db_}, "q\n", 10s, {}, *user, program);
    if (c.expected.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, kMain + kBye);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.expected);
    // Nothing was opened: no log made, the database as it was.
    if (!c.left) {
      EXPECT_FALSE(fs::exists(wal));
    }
    EXPECT_EQ(fs::file_size(db_), size);
  }
}

TEST_F(QuaddrickTool, StoreErrorDuringAnActionEndsWithStatusOne) {
  // Another connection holds the write lock: the tool can read, but its
  // update fails with SQLite's busy code.
  Sdb other(db_);
  other.query("BEGIN IMMEDIATE;");
  Result r = tool("2\n1\n2241\nq\nq\n", 30s);
  other.query("COMMIT;");
  EXPECT_EQ(r.status, 1);
  const std::string before = kMain + listen("2240") + "New listen port : ";
  ASSERT_TRUE(r.out.starts_with(before + "Error: SQL Error nb 5, query was : ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\"\n")) << r.out;
  EXPECT_EQ(other.conf_get_int("port"), 2240);
}

// ------------------------------------------------------------ menu answers

TEST_F(QuaddrickTool, MainMenuAnswers) {
  struct Case {
    std::string input;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"q\n", kMain + kBye},
      {"q", kMain + kBye},
      {"q\r\n", kMain + kBye},
      {"q\r", kMain + kBye},
      {"Q\n", kMain + kWrong},
      {"\n", kMain + kWrong},
      {"10\n", kMain + kWrong},
      {" q\n", kMain + kWrong},
      {"q \n", kMain + kWrong},
      {"", kMain + kWrong},
      // An answer that is not a key ends the tool, whatever follows.
      {"x\nq\n", kMain + kWrong},
      // A wrong answer on an inner screen ends the tool with nothing more.
      {"1\nx\nq\n", kMain + kAdmins + kWrong},
      // Every "q. Return" leads back to the main menu.
      {"1\nq\n2\nq\nq\n", kMain + kAdmins + kMain + listen("2240") + kMain + kBye},
  };
  for (const Case& c : cases) {
    Result r = tool(c.input);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(c.input);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.input);
  }
}

TEST_F(QuaddrickTool, CarriageReturnEndingsMatchTheirKeys) {
  const std::string expected =
      kMain + listen("2240") + "New listen port : " + listen("2241") + kMain + kBye;
  for (const std::string input :
       {"2\r\n1\r\n2241\r\nq\r\nq\r\n", "2\r1\r2241\rq\rq\r", "2\n1\r\n2241\rq\nq"}) {
    {
      Sdb s(db_);
      s.conf_set_field("port", 2240);
    }
    Result r = tool(input);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(input);
    EXPECT_EQ(r.out, expected) << ::testing::PrintToString(input);
  }
  // Two carriage returns are two endings: the second reads an empty answer.
  Result r = tool("2\r\rq\n");
  EXPECT_EQ(r.out, kMain + listen("2241") + kWrong);
}

TEST_F(QuaddrickTool, EveryPromptIsVisibleBeforeTheToolReads) {
  // Answers are sent one at a time, each only after its prompt arrived; the
  // value ends with a bare carriage return, which must not make the tool
  // wait for one more byte.
  Tool t({db_});
  ASSERT_TRUE(t.expect_suffix(kMain));
  t.send("2\n");
  ASSERT_TRUE(t.expect_suffix(listen("2240")));
  t.send("1\n");
  ASSERT_TRUE(t.expect_suffix("New listen port : "));
  t.send("2241\r");
  ASSERT_TRUE(t.expect_suffix(listen("2241")));
  t.send("\nq\r");
  ASSERT_TRUE(t.expect_suffix(listen("2241") + kMain));
  t.send("q\n");
  EXPECT_EQ(t.finish(), 0);
  EXPECT_EQ(t.out, kMain + listen("2240") + "New listen port : " + listen("2241") + kMain + kBye);
}

// ------------------------------------------------------------ settings

TEST_F(QuaddrickTool, ListenPortTakesTheLineAsTyped) {
  Result r = tool("2\n1\n2241\nq\nq\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kMain + listen("2240") + "New listen port : " + listen("2241") + kMain + kBye);

  r = tool("2\n1\nabc\nq\nq\n");
  EXPECT_EQ(r.out, kMain + listen("2241") + "New listen port : " + listen("0") + kMain + kBye);
  Sdb s(db_);
  EXPECT_EQ(s.conf_get_str("port"), "abc");
}

TEST_F(QuaddrickTool, EachSettingScreen) {
  struct Case {
    std::string key;
    std::string title;  // without the value
    std::string before;
    std::string change;
    std::string prompt;
    std::string typed;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"3", "Max users allowed : ", "65535", "Change max users", "Max users : ", "100",
       "max_users"},
      {"4", "Max client message size : ", "16384", "Change max size", "Max size : ", "-7",
       "max_message_size"},
      {"5", "Max number of offline PMs : ", "15", "Change number", "Max PMs : ", " 30x",
       "max_offline_pms"},
      {"8", "Current username : ", "server", "Change name", "New name : ", "O'Brien %s",
       "server_user"},
  };
  for (const Case& c : cases) {
    Result r = tool(c.key + "\n1\n" + c.typed + "\nq\nq\n");
    std::string shown = c.field == "max_offline_pms" ? "30" : c.typed;
    EXPECT_EQ(r.status, 0) << c.key;
    EXPECT_EQ(r.out, kMain + screen(c.title + c.before, c.change) + c.prompt +
                         screen(c.title + shown, c.change) + kMain + kBye)
        << c.key;
    Sdb s(db_);
    EXPECT_EQ(s.conf_get_str(c.field), c.typed) << c.key;
  }
}

TEST_F(QuaddrickTool, CaseSensitivityToggles) {
  Result r = tool("9\n1\n1\nq\nq\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kMain + case_screen("sensitive") + case_screen("insensitive") +
                       case_screen("sensitive") + kMain + kBye);
  r = tool("9\n1\nq\nq\n");
  EXPECT_EQ(r.out, kMain + case_screen("sensitive") + case_screen("insensitive") + kMain + kBye);
  Sdb s(db_);
  EXPECT_EQ(s.conf_get_int("case_insensitive"), 1);
}

TEST_F(QuaddrickTool, EndOfInputAtAValuePromptStoresAnEmptyLine) {
  Result r = tool("2\n1\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kMain + listen("2240") + "New listen port : " + listen("0") + kWrong);
  r = tool("1\n1\n");
  EXPECT_EQ(r.out, kMain + kAdmins + "Admin to add : " + kAdmins + kWrong);
  Sdb s(db_);
  EXPECT_EQ(s.conf_get_str("port"), "");
  EXPECT_EQ(s.get_admins(), std::vector<std::string>{""});
}

// ------------------------------------------------------------ admins, bans

TEST_F(QuaddrickTool, AdminsAreAddedListedAndRemoved) {
  Result r = tool("1\n3\n1\nbob\n3\nq\nq\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kMain + kAdmins + "No admin on this server.\n" + kAdmins + "Admin to add : " +
                       kAdmins + "\nAdmins :\n- bob\n" + kAdmins + kMain + kBye);

  // Names are not looked up: a second bob is a second row, and one removal
  // takes both.
  r = tool("1\n1\nO'Brien\n1\nbob\n3\n2\nbob\n3\n2\nO'Brien\n3\nq\nq\n");
  EXPECT_EQ(r.out, kMain + kAdmins + "Admin to add : " + kAdmins + "Admin to add : " + kAdmins +
                       "\nAdmins :\n- bob\n- O'Brien\n- bob\n" + kAdmins +
                       "Admin to remove : " + kAdmins + "\nAdmins :\n- O'Brien\n" + kAdmins +
                       "Admin to remove : " + kAdmins + "No admin on this server.\n" + kAdmins +
                       kMain + kBye);
}

TEST_F(QuaddrickTool, BansChangeOnlyExistingAccounts) {
  {
    Sdb s(db_);
    s.add_user("alice", "x");
  }
  Result r = tool("7\n1\nghost\n3\n1\nalice\n3\n2\nalice\n3\nq\nq\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kMain + kBanned + "User to ban : " + kBanned + "No user is banned.\n" + kBanned +
                       "User to ban : " + kBanned + "\nBanned users :\n- alice\n" + kBanned +
                       "User to unban : " + kBanned + "No user is banned.\n" + kBanned + kMain +
                       kBye);
  Sdb s(db_);
  EXPECT_FALSE(s.user_exists("ghost"));
  EXPECT_FALSE(s.is_banned("alice"));
}

// ------------------------------------------------------------ message of the day

TEST_F(QuaddrickTool, MessageOfTheDayEntry) {
  struct Case {
    std::string answers;  // how the entry is reached
    std::string typed;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"6\n1\n", "Hello\n\n%username%\n.\n", "Hello\n\n%username%"},
      {"6\n1\n", ".\n", ""},
      {"6\n1\n", ".x\nmore\n.\n", ".x\nmore"},
      {"6\n1\n", "a\r\nb\n.\n", "a\r\nb"},
      // The line feed of the answer's CR LF is not an empty first line.
      {"6\r\n1\r\n", "Hi\n.\n", "Hi"},
  };
  for (const Case& c : cases) {
    {
      Sdb s(db_);
      s.conf_set_field("motd", std::string_view("before"));
    }
    Result r = tool(c.answers + c.typed + "q\nq\n");
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(c.typed);
    EXPECT_EQ(r.out, kMain + motd("before") + kMotdHelp + motd(c.stored) + kMain + kBye)
        << ::testing::PrintToString(c.typed);
    Sdb s(db_);
    EXPECT_EQ(s.conf_get_str("motd"), c.stored) << ::testing::PrintToString(c.typed);
  }
}

TEST_F(QuaddrickTool, MessageOfTheDayEndedByEndOfInput) {
  Result r = tool("6\n1\nline one\nline two\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            kMain + motd("Zandrelo 0.4.6") + kMotdHelp + motd("line one\nline two") + kWrong);
  Sdb s(db_);
  EXPECT_EQ(s.conf_get_str("motd"), "line one\nline two");
}

// ------------------------------------------------------------ information

TEST_F(QuaddrickTool, InformationScreenCountsAccounts) {
  {
    Sdb s(db_);
    for (const char* n : {"alice", "bob", "carol"}) s.add_user(n, "x");
  }
  Result r = tool("i\nq\nq\n");
  EXPECT_EQ(r.status, 0);
  std::smatch m;
  const std::regex shape(
      "\n\nMisc\\. information :\n\n"
      "Quaddrick for Zandrelo 0\\.4\\.6, compiled on ([A-Z][a-z]{2} [1-9][0-9]? [0-9]{4})\n"
      "3 registered users\n\nq\\. Return\n\nYour choice : ");
  ASSERT_TRUE(r.out.starts_with(kMain) && r.out.ends_with(kMain + kBye)) << r.out;
  std::string info = r.out.substr(kMain.size(), r.out.size() - 2 * kMain.size() - kBye.size());
  EXPECT_TRUE(std::regex_match(info, m, shape)) << info;
}

// ------------------------------------------------------------ long sessions

TEST_F(QuaddrickTool, HundredThousandAnswersEndNormally) {
  // Each round is four answers: listen port, change it, 2241, return.
  const int rounds = 25000;
  std::string input;
  for (int i = 0; i < rounds; ++i) input += "2\n1\n2241\nq\n";
  input += "q\n";
  Result r = tool(input, 120s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string round = kMain + listen("2241") + "New listen port : " + listen("2241");
  std::string expected = kMain + listen("2240") + "New listen port : " + listen("2241");
  for (int i = 1; i < rounds; ++i) expected += round;
  expected += kMain + kBye;
  // Compared as a whole, but reported by size: the texts are megabytes long.
  EXPECT_TRUE(r.out == expected) << "output of " << r.out.size() << " bytes, expected "
                                 << expected.size() << "; ends with: "
                                 << r.out.substr(r.out.size() -
                                                 std::min<size_t>(r.out.size(), 400));
}

}  // namespace
