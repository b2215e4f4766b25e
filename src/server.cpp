#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>

#include "client.h"
#include "defines.h"
#include "pm.h"
#include "room.h"

// Invariants of Server:
// - sockets owns every open client connection; users_by_name, the indexes,
//   the ready/dirty/doomed lists and awaiting_login_ only refer to Users that
//   sockets holds, and a User leaves all of them before it is destroyed
//   (close_connection);
// - User::registered is true exactly when users_by_name maps the user's name
//   to that User, and the index holds a User's entries exactly while it is
//   registered;
// - a User is on ready_ (dirty_) exactly when its on_ready (on_dirty) flag is set;
// - while everyone_known_, everyone_ is users(): add_user and del_user, the
//   only places that change users_by_name, clear it.

struct Server::WriteOutcome {
  FrameQueue::Wrote wrote = FrameQueue::Wrote::All;
  int err = 0;
  std::size_t written = 0;
};

namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The stored form of every password this server writes.
bool is_encoded_password(std::string_view s) {
  if (s.size() != 32) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool forbidden_code_point(uint32_t cp) {
  return cp <= 0x0B || (cp >= 0x0D && cp <= 0x1F) || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD ||
         (cp >= 0x2000 && cp <= 0x200F);
}

void raise_descriptor_limit(int64_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur != RLIM_INFINITY && static_cast<int64_t>(lim.rlim_cur) >= wanted) return;
  rlimit want = lim;
  want.rlim_cur = static_cast<rlim_t>(wanted);
  if (lim.rlim_max != RLIM_INFINITY && static_cast<int64_t>(lim.rlim_max) < wanted) {
    want.rlim_max = want.rlim_cur;  // succeeds only with the privilege to raise the hard limit
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) return;
    want.rlim_cur = lim.rlim_max;
    want.rlim_max = lim.rlim_max;
  }
  setrlimit(RLIMIT_NOFILE, &want);
}

// The database file opened and locked for this process; empty when the path
// does not name a regular file that can be opened (the store then says why).
Fd lock_database(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) fd.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  // flock, not SQLite's own locks: the setup tool must go on working beside
  // the server, and an advisory lock of another kind is one it never meets.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      throw std::runtime_error("Database file " + path + " is held by another server");
    throw std::runtime_error("Cannot lock database file " + path + ": " + errno_text(errno));
  }
  return fd;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

// The daemon's own output: its lines go on in a file beside the database.
Fd open_daemon_log(const std::string& db_path) {
  const std::string path = db_path + ".log";
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644));
  if (!fd) throw std::runtime_error("Cannot open the log file " + path + ": " + errno_text(errno));
  return fd;
}

// The daemon listens: its output leaves the caller's terminal or pipe for
// the log, and the waiting parent is told.
void detach(Fd& log, Fd& ready) {
  std::fflush(stdout);
  std::fflush(stderr);
  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null) ::dup2(null.get(), 0);
  ::dup2(log.get(), 1);
  ::dup2(log.get(), 2);
  log.reset();
  const char ok = 1;
  while (::write(ready.get(), &ok, 1) < 0 && errno == EINTR) {
  }
  ready.reset();
}

// The parent of a daemon: 0 once the daemon has said it listens, else the
// daemon's own exit status.
int wait_for_daemon(Fd ready, pid_t pid) {
  char ok = 0;
  ssize_t n;
  while ((n = ::read(ready.get(), &ok, 1)) < 0 && errno == EINTR) {
  }
  if (n == 1) return 0;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return 1;
}

}  // namespace

void help(const char* program) {
  print_line("Usage: " + std::string(program) + " [database_file] [-d|--deamon]");
  print_line("\tdatabase_file: path to the sqlite3 database (default: " +
             std::string(defines::default_db_file) + ")");
  print_line("\t-d, --deamon : fork in the background");
  std::exit(0);
}

void sigpipe(int) {}

int server_main(int argc, char** argv) {
  // Whole lines reach a pipe or a log collector as soon as they are complete.
  static char out_buf[BUFSIZ];
  static char err_buf[BUFSIZ];
  std::setvbuf(stdout, out_buf, _IOLBF, sizeof out_buf);
  std::setvbuf(stderr, err_buf, _IOLBF, sizeof err_buf);
  try {
    const char* program = argc > 0 && argv[0] ? argv[0] : "";
    if (argc > 3) help(program);
    std::string path(defines::default_db_file);
    bool daemon = false;
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg == "-d" || arg == "--deamon")
        daemon = true;
      else if (arg == "-h" || arg == "--help")
        help(program);
      else
        path = arg;
    }
    Fd ready;  // the daemon's end of the pipe its parent waits on
    if (daemon) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("Unable to make a pipe: " + errno_text(errno));
      Fd parent_end(fds[0]);
      ready.reset(fds[1]);
      std::fflush(stdout);
      std::fflush(stderr);
      pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("Unable to fork: " + errno_text(errno));
      if (pid > 0) {
        ready.reset();
        return wait_for_daemon(std::move(parent_end), pid);
      }
      parent_end.reset();
      // Out of the caller's session: its terminal hanging up no longer ends us.
      ::setsid();
    }
    Server server(path);
    Fd log;
    if (daemon) log = open_daemon_log(path);
    server.listen([&] {
      if (daemon) detach(log, ready);
    });
    return 0;
  } catch (const std::exception& e) {
    // An error text may carry a client's name ("User ... does not exist.").
    print_line("Error: " + defines::visible(e.what()));
    return 1;
  }
}

// --- UserIndex ---

void UserIndex::link(NameMap<std::unordered_set<User*>>& m, std::string_view key, User* u) {
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), std::unordered_set<User*>{}).first;
  it->second.insert(u);
}

void UserIndex::unlink(NameMap<std::unordered_set<User*>>& m, std::string_view key, User* u) {
  auto it = m.find(key);
  if (it == m.end()) return;
  it->second.erase(u);
  if (it->second.empty()) m.erase(it);
}

void UserIndex::add(User& u) {
  for (const std::string& n : u.watch_list) link(watchers_of, n, &u);
  for (const std::string& r : u.rooms) link(holders_of, r, &u);
  for (const std::string& t : u.liked_things) link(likers, t, &u);
  for (const std::string& t : u.hated_things) link(haters, t, &u);
}

void UserIndex::remove(User& u) {
  for (const std::string& n : u.watch_list) unlink(watchers_of, n, &u);
  for (const std::string& r : u.rooms) unlink(holders_of, r, &u);
  for (const std::string& t : u.liked_things) unlink(likers, t, &u);
  for (const std::string& t : u.hated_things) unlink(haters, t, &u);
}

// --- Server: construction and settings ---

Server::Server(const std::string& db_path)
    : started_at(zclock::now_ms()),
      lock_(lock_database(db_path)),
      db(db_path),
      scratch_(new char[scratch_size]) {
  // A file the store has just created is locked now that it exists.
  if (!lock_) lock_ = lock_database(db_path);
  if (!lock_) throw std::runtime_error("Cannot lock database file " + db_path);
  config(false);
  db.on_accounts_settled(
      [this](const std::vector<Sdb::LostAccount>& lost) { accounts_settled(lost); });
  PM::load(db);
  // The loop never waits for the log to be copied into the file.
  db.checkpoint_in_background();
  struct sigaction sa {};
  sa.sa_handler = sigpipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGPIPE, &sa, nullptr);
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) throw std::runtime_error("Unable to create the event set: " + errno_text(errno));
  events_.resize(1024);
}

Server::~Server() {
  awaiting_login_.clear();
  ready_.clear();
  dirty_.clear();
  doomed_.clear();
  unconfirmed_.clear();
  db.on_accounts_settled({});
  users_by_name.clear();
  everyone_known_ = false;
  index = UserIndex{};
  sockets.clear();
  // Rooms refer to their server; they end with it.
  Room::clear();
}

void Server::config(bool reload) {
  if (!reload) {
    port = db.conf_get_int("port");
    max_users = db.conf_get_int("max_users");
  }
  max_message_size = db.conf_get_int("max_message_size");
  max_offline_pms = db.conf_get_int("max_offline_pms");
  motd = db.conf_get_str("motd");
  server_user = db.conf_get_str("server_user");
  admins.clear();
  for (std::string& n : db.get_admins()) admins.insert(std::move(n));
}

std::string Server::get_motd(std::string_view name, int32_t version) const {
  std::string out = motd;
  replace_all(out, "%version%", defines::VERSION);
  replace_all(out, "%nbusers%", std::to_string(nb_users()));
  replace_all(out, "%username%", name);
  replace_all(out, "%userversion%", std::to_string(version));
  return out;
}

int64_t Server::uptime() const {
  return (zclock::now_ms() - started_at) / 1000;
}

std::string Server::encode_password(std::string_view password) {
  return md5_hex(password);
}

bool Server::check_string(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const int32_t cp = defines::utf8_next(text, i);
    if (cp < 0 || forbidden_code_point(static_cast<uint32_t>(cp))) return false;
  }
  return true;
}

bool Server::check_login(std::string_view name, std::string_view password, int32_t version,
                         std::string& error, std::optional<uint32_t> from) {
  (void)version;  // takes no part in the decision
  error.clear();
  if (!db.user_exists(name)) {
    if (!check_string(name) || name == server_user) {
      error = "Bad username";
      return false;
    }
    // One address cannot fill the store with accounts.
    if (from && !login_limit.takes_account(*from, zclock::now_ms())) {
      error = LoginLimit::accounts_reason;
      return false;
    }
    try {
      db.add_user(name, encode_password(password));
    } catch (const std::exception& e) {
      print_line(lost_account_line(error_line(e), name));
      error = account_not_created;
      return false;
    }
    return true;
  }
  if (db.is_banned(name)) {
    error = "Banned";
    return false;
  }
  const std::string stored = db.get_pass(name);
  if (stored == encode_password(password)) return true;
  // The password as received is compared only with stored text that is not
  // in the encoded form; otherwise knowing an account's stored digest would
  // be enough to log in with it.
  if (!is_encoded_password(stored) && stored == password) return true;
  error = "Bad password";
  return false;
}

// --- Registry, broadcast, search relay, pings ---

void Server::do_FileSearch(int32_t token, std::string_view text, std::string_view user) {
  send_to_all(SFileSearch(user, token, text));
}

std::vector<std::string> Server::user_names() const {
  std::vector<std::string> out;
  out.reserve(users_by_name.size());
  for (const auto& [n, u] : users_by_name) out.push_back(n);
  return out;
}

std::vector<User*> Server::users() const {
  std::vector<User*> out;
  out.reserve(users_by_name.size());
  for (const auto& [n, u] : users_by_name) out.push_back(u);
  return out;
}

bool Server::find_user(const User& user) const {
  return find_user(user.name);
}

bool Server::find_user(std::string_view name) const {
  return users_by_name.find(name) != users_by_name.end();
}

User* Server::get_user(std::string_view name) const {
  auto it = users_by_name.find(name);
  return it == users_by_name.end() ? nullptr : it->second;
}

void Server::add_user(User& user) {
  auto [it, inserted] = users_by_name.try_emplace(user.name, &user);
  everyone_known_ = false;
  if (!inserted) {
    if (it->second == &user) return;
    User* old = it->second;
    index.remove(*old);
    old->registered = false;
    it->second = &user;
  }
  user.registered = true;
  index.add(user);
}

void Server::del_user(User& user) {
  if (!user.registered) return;
  auto it = users_by_name.find(user.name);
  if (it != users_by_name.end() && it->second == &user) {
    users_by_name.erase(it);
    everyone_known_ = false;
  }
  index.remove(user);
  user.registered = false;
}

void Server::send_pings() {
  const int64_t now = zclock::now_ms();
  const int64_t threshold = timeout / 1000;
  std::shared_ptr<const std::string> frame;
  for (const auto& [n, u] : users_by_name) {
    if (now - u->last_message_at < threshold) continue;
    if (!frame) frame = SServerPing().frame();
    u->send_frame(frame);
  }
}

void Server::send_to_all(const Message& message) {
  send_frame_to_all(message.frame());
}

void Server::send_frame_to_all(const std::shared_ptr<const std::string>& frame) {
  // Queuing a frame never changes the registry, so the list stays as it is
  // while the frame goes to each.
  if (!everyone_known_) {
    everyone_ = users();
    everyone_known_ = true;
  }
  User::send_frame_to_each(everyone_, frame);
}

IntMap Server::global_recommendations() const {
  IntMap out;
  out.reserve(index.likers.size());
  for (const auto& [item, who] : index.likers)
    if (!who.empty()) out.emplace(item, static_cast<int32_t>(who.size()));
  return out;
}

// --- Administration by private message ---

namespace {

using Words = std::vector<std::string_view>;

// Runs of these bytes separate the words of a command.
bool is_command_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

Words split_words(std::string_view text) {
  Words out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_command_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_command_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// words[first..] joined with one space each.
std::string joined(const Words& words, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (i > first) out += ' ';
    out.append(words[i]);
  }
  return out;
}

// A number of days as privilege seconds: decimal with an optional sign, and
// both the days and the seconds within the signed 32-bit range.
std::optional<int32_t> days_as_seconds(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  if (word.empty() ||
      !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t days = 0;
  const auto [end, err] = std::from_chars(word.data(), word.data() + word.size(), days);
  if (err != std::errc() || end != word.data() + word.size()) return std::nullopt;
  if (negative) days = -days;
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  if (days < lo || days > hi) return std::nullopt;
  // Days that fit but whose seconds do not would wrap to a wrong grant.
  const int64_t seconds = days * 86400;
  if (seconds < lo || seconds > hi) return std::nullopt;
  return static_cast<int32_t>(seconds);
}

// A time in ms since 1970 as local time with its offset from UTC:
// "Tue Apr 05 14:03:27 GMT+0200 2005". localtime_r need not notice a change
// of time zone by itself: callers run tzset() first.
std::string local_time_text(int64_t ms) {
  static constexpr const char* weekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                             "Thursday", "Friday", "Saturday"};
  static constexpr const char* months[] = {"January",   "February", "March",    "April",
                                           "May",       "June",     "July",     "August",
                                           "September", "October",  "November", "December"};
  // Whole seconds, rounded down also before 1970.
  const time_t t = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "unknown time";
  const long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.3s %.3s %02d %02d:%02d:%02d GMT%c%02d%02d %d",
                weekdays[tm.tm_wday], months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec, tm.tm_gmtoff < 0 ? '-' : '+', static_cast<int>(off / 3600),
                static_cast<int>(off % 3600 / 60), tm.tm_year + 1900);
  return buf;
}

// The peer of a connection as "a.b.c.d:port", asked of the socket now. A
// connection reset by its peer may no longer have one: the reason is shown
// instead.
std::string peer_address(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return "unknown (" + errno_text(errno) + ")";
  char text[INET_ADDRSTRLEN];
  if (a.sin_family != AF_INET || !inet_ntop(AF_INET, &a.sin_addr, text, sizeof text))
    return "unknown (not an IPv4 address)";
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// The information block of one user; see Server::show_user.
std::string info_block(User& u) {
  std::string out = u.name;
  out += " : connected at ";
  out += local_time_text(u.connected_at);
  out += "\n\tclient version :";
  out += std::to_string(u.client_version);
  out += "\n\taddress : ";
  out += peer_address(u.socket.get());
  out += "\n\tadmin : ";
  out += u.admin ? "true" : "false";
  out += "\n\tfiles : ";
  out += std::to_string(u.shared_files);
  out += "\n\tdirs : ";
  out += std::to_string(u.shared_folders);
  out += "\n\tstatus : ";
  out += std::to_string(u.status);
  out += "\n\tprivileges : ";
  out += u.print_privileges();
  out += "\n\tjoined rooms : ";
  out += u.list_joined_rooms();
  return out;
}

constexpr std::string_view admin_help_text =
    "Available commands :\n"
    "\n"
    "nbusers\n"
    "\tNumber of users connected\n"
    "\n"
    "users\n"
    "\tInfo about each connected user\n"
    "\n"
    "info <user>\n"
    "\tInfo about user <user>\n"
    "\n"
    "killall\n"
    "\tDisconnect all users\n"
    "\n"
    "kill <user>\n"
    "\tDisconnect <user>\n"
    "\n"
    "[un]ban <user>\n"
    "\tUnban or ban and disconnect user <user>\n"
    "\n"
    "bannedips\n"
    "\tList addresses banned for failed logins\n"
    "\n"
    "unbanip <ip>\n"
    "\tLift the ban of address <ip>\n"
    "\n"
    "(add|del)admin <user>\n"
    "\tMake <user> an admin\n"
    "\n"
    "admins\n"
    "\tList admins\n"
    "\n"
    "rooms\n"
    "\tList rooms and number of occupiants\n"
    "\n"
    "addprivileges <days> <user>\n"
    "\tAdd <days> days of privileges to user <user>\n"
    "\n"
    "message <message>\n"
    "\tSend global message <message> (Note: some clients will not show it)\n"
    "\n"
    "uptime\n"
    "\tShow server uptime\n"
    "\n"
    "reload\n"
    "\tReload settings (Admins, MOTD, max sixes, etc)";

constexpr std::string_view unknown_command =
    "Don't expect me to understand what you want if you don't use a correct command...";

// The commands. `words` holds at least as many words as the command needs;
// the name they act on is words[1..] (words[2..] for addprivileges).

void admin_help(Server& s, User& admin, const Words&) {
  s.adminpm(admin, admin_help_text);
}

void admin_nbusers(Server& s, User& admin, const Words&) {
  s.adminpm(admin, std::to_string(s.nb_users()) + " connected users.");
}

void admin_users(Server& s, User& admin, const Words&) {
  s.adminpm(admin, s.show_users());
}

void admin_info(Server& s, User& admin, const Words& words) {
  s.adminpm(admin, s.show_user(joined(words, 1)));
}

void admin_killall(Server& s, User&, const Words&) {
  print_line("Admin request to kill ALL users...");
  s.kill_all_users();
}

// The fixed replies of kill, ban and unban go out whether or not the user or
// the account exists.
void admin_kill(Server& s, User& admin, const Words& words) {
  const std::string name = joined(words, 1);
  s.kill_user(name);
  s.adminpm(admin, "User " + name + " kicked from the server");
}

void admin_ban(Server& s, User& admin, const Words& words) {
  const std::string name = joined(words, 1);
  s.ban_user(name);
  s.adminpm(admin, "User " + name + " banned from the server");
}

void admin_unban(Server& s, User& admin, const Words& words) {
  const std::string name = joined(words, 1);
  s.unban_user(name);
  s.adminpm(admin, "User " + name + " not banned anymore");
}

void admin_bannedips(Server& s, User& admin, const Words&) {
  const int64_t now = zclock::now_ms();
  s.login_limit.expire(now);
  std::string out;
  for (const LoginLimit::Ban& b : s.login_limit.bans()) {
    out += ip_text(b.ip);
    out += " : ";
    out += print_length((b.ends_at - now + 999) / 1000);
    out += " left, ";
    out += std::to_string(b.refused);
    out += " logins refused\n";
  }
  s.adminpm(admin, out);
}

// Beside bannedips, in its style: what each limited address meets now, and
// what it had refused so far; the soonest to be released first.
void admin_limitedips(Server& s, User& admin, const Words&) {
  s.login_limit.expire(zclock::now_ms());
  std::string out;
  for (const LoginLimit::Limited& l : s.login_limit.limited()) {
    out += ip_text(l.ip);
    out += " : ";
    out += s.login_limit.limit_text(l.kind);
    out += ", ";
    out += LoginLimit::refused_text(l.kind, l.refused);
    out += '\n';
  }
  s.adminpm(admin, out);
}

void admin_unbanip(Server& s, User& admin, const Words& words) {
  const std::string text = joined(words, 1);
  const std::optional<uint32_t> ip = parse_ip(text);
  if (!ip) {
    s.adminpm(admin, "Badly formatted address.");
    return;
  }
  s.login_limit.lift(*ip);
  s.adminpm(admin, "Address " + ip_text(*ip) + " not banned anymore");
}

void admin_addadmin(Server& s, User&, const Words& words) {
  s.add_admin(joined(words, 1));
}

void admin_deladmin(Server& s, User&, const Words& words) {
  s.del_admin(joined(words, 1));
}

void admin_admins(Server& s, User& admin, const Words&) {
  std::string out;
  for (const std::string& n : s.admins) {
    out += n;
    out += ' ';
  }
  s.adminpm(admin, out);
}

void admin_rooms(Server& s, User& admin, const Words&) {
  std::string out;
  for (const Room* r : Room::rooms()) {
    out += r->name;
    out += ':';
    out += std::to_string(r->nb_users());
    out += ' ';
  }
  s.adminpm(admin, out);
}

void admin_addprivileges(Server& s, User& admin, const Words& words) {
  const std::optional<int32_t> seconds = days_as_seconds(words[1]);
  if (!seconds) {
    s.adminpm(admin, "Badly formatted number.");
    return;
  }
  const std::string name = joined(words, 2);
  if (User* u = s.get_user(name))
    u->add_privileges(*seconds);
  else
    s.adminpm(admin, "User " + name + " does not exist.");
}

void admin_global_message(Server& s, User&, const Words& words) {
  s.global_message(joined(words, 1));
}

void admin_uptime(Server& s, User& admin, const Words&) {
  s.adminpm(admin, print_length(s.uptime()));
}

void admin_reload(Server& s, User& admin, const Words&) {
  s.config(true);
  s.adminpm(admin, "Configuration and admins list reloaded");
}

// One command: its name, the number of words it needs (its own included), the
// usage shown when it is given fewer, and what it does.
struct AdminCommand {
  std::string_view name;
  std::size_t words;
  std::string_view usage;
  void (*run)(Server& s, User& admin, const Words& words);
};

constexpr AdminCommand admin_commands[] = {
    {"help", 1, "", admin_help},
    {"nbusers", 1, "", admin_nbusers},
    {"users", 1, "", admin_users},
    {"info", 2, "info <user>", admin_info},
    {"killall", 1, "", admin_killall},
    {"kill", 2, "kill <user>", admin_kill},
    {"ban", 2, "ban <user>", admin_ban},
    {"unban", 2, "unban <user>", admin_unban},
    {"bannedips", 1, "", admin_bannedips},
    {"limitedips", 1, "", admin_limitedips},
    {"unbanip", 2, "unbanip <ip>", admin_unbanip},
    {"addadmin", 2, "addadmin <user>", admin_addadmin},
    {"deladmin", 2, "deladmin <user>", admin_deladmin},
    {"admins", 1, "", admin_admins},
    {"rooms", 1, "", admin_rooms},
    {"addprivileges", 3, "addprivileges <days> <user>", admin_addprivileges},
    {"message", 2, "message <message>", admin_global_message},
    {"uptime", 1, "", admin_uptime},
    {"reload", 1, "", admin_reload},
};

}  // namespace

void Server::admin_message(User& admin, std::string_view text) {
  const Words words = split_words(text);
  if (words.empty()) return;
  const auto* cmd = std::find_if(std::begin(admin_commands), std::end(admin_commands),
                                 [&](const AdminCommand& c) { return c.name == words[0]; });
  if (cmd == std::end(admin_commands)) {
    adminpm(admin, unknown_command);
  } else if (words.size() < cmd->words) {
    adminpm(admin, "Syntax is : " + std::string(cmd->usage));
  } else {
    cmd->run(*this, admin, words);
  }
}

void Server::adminpm(User& admin, std::string_view text) {
  PM pm(text, server_user, admin.name);
  admin.send_pm(pm);
}

void Server::global_message(std::string_view text) {
  send_to_all(SAdminMessage(text));
}

std::string Server::show_users() {
  ::tzset();
  std::string out;
  for (User* u : users()) {
    out += info_block(*u);
    out += '\n';
  }
  return out;
}

std::string Server::show_user(std::string_view name) {
  User* u = get_user(name);
  if (!u) return {};
  ::tzset();
  return info_block(*u);
}

void Server::kill_all_users() {
  // exit() leaves the registry as it is; the list is taken first all the same.
  for (User* u : users()) u->exit();
}

void Server::kill_user(std::string_view name) {
  if (User* u = get_user(name)) u->exit();
}

void Server::ban_user(std::string_view name) {
  if (!db.user_exists(name)) return;
  db.user_update_field(name, "banned", 1);
  if (User* u = get_user(name)) u->exit();
}

void Server::unban_user(std::string_view name) {
  if (db.user_exists(name)) db.user_update_field(name, "banned", 0);
}

void Server::add_admin(std::string_view name) {
  admins.emplace(name);
  db.add_admin(name, 0);
  if (User* u = get_user(name)) u->admin = true;
}

void Server::del_admin(std::string_view name) {
  if (auto it = admins.find(name); it != admins.end()) admins.erase(it);
  db.del_admin(name);
}

// --- The loop ---

void Server::listen(const std::function<void()>& on_listening) {
  watch_signals();
  // Room for every client connection and the server's own descriptors.
  raise_descriptor_limit(static_cast<int64_t>(std::max(max_users, 0)) + 64);
  if (!open_listener("0.0.0.0", port)) std::exit(1789);  // seen as status 253
  if (on_listening) on_listening();
  while (stop_signal_ == 0) pass(timeout / 1000);
  stop();
}

std::string Server::error_line(const std::exception& e) {
  if (const auto* store = dynamic_cast<const StoreError*>(&e)) return store->line();
  return "Request failed: " + defines::visible(e.what());
}

std::string Server::refused_login_line(std::string_view name, std::string_view error) {
  return "User logging in : " + defines::visible(name, defines::max_shown_name) +
         " : Impossible to login (" + std::string(error) + ")";
}

std::string Server::lost_account_line(const std::string& cause, std::string_view name) {
  return cause + "; account " + defines::visible(name) + " not created";
}

void Server::watch_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Taken from the loop's own wait, so they are acted on between passes.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
    throw std::runtime_error("Unable to block signals: " + errno_text(errno));
  signals_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals_) throw std::runtime_error("Unable to watch signals: " + errno_text(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = signals_.get();
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, signals_.get(), &ev) != 0)
    throw std::runtime_error("Unable to watch signals: " + errno_text(errno));
}

void Server::handle_signals() {
  signalfd_siginfo si{};
  while (::read(signals_.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    const int sig = static_cast<int>(si.ssi_signo);
    if (sig == SIGHUP) {
      if (stop_signal_ != 0) continue;  // nothing more is done once stopping
      try {
        config(true);
        print_line("Configuration and admins list reloaded");
      } catch (const std::exception& e) {
        print_line(error_line(e) + "; configuration not reloaded");
      }
    } else if (stop_signal_ == 0) {
      stop_signal_ = sig;
    } else {
      // A second stop signal: the operator will not wait.
      print_line(std::string("Stop cut short by ") + signal_name(sig));
      std::fflush(stdout);
      ::signal(sig, SIG_DFL);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, sig);
      sigprocmask(SIG_UNBLOCK, &set, nullptr);
      ::raise(sig);
      std::_Exit(1);
    }
  }
}

void Server::stop() {
  if (listen_) {
    if (!listen_paused_) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listen_.get(), nullptr);
    listen_.reset();
  }
  // Whatever failed writes the store still keeps gets a last try first: a
  // second signal may cut the rest short.
  db.save_kept();
  drain_output();
  std::string line = std::string("Server stopped on ") + signal_name(stop_signal_);
  // The last checkpoint empties the log, so the thread that copies it goes
  // first.
  db.stop_background_checkpoints();
  try {
    db.checkpoint();
  } catch (const std::exception& e) {
    print_line(error_line(e));
  }
  if (const std::size_t lost = db.unsaved(); lost > 0)
    line += "; " + std::to_string(lost) + " store writes could not be made";
  print_line(line);
}

void Server::drain_output() {
  const int64_t deadline = zclock::now_ms() + stop_drain_ms;
  std::size_t waiting = 0;
  for (auto& [fd, u] : sockets) {
    const bool writes = !u->loop.doomed || u->loop.refused;
    if (writes) u->flush(false);
    if (!writes || u->pending_output() == 0) {
      epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
      continue;
    }
    // Write readiness only: nothing more is read.
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.fd = fd;
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
    u->loop.writable_wanted = true;
    ++waiting;
  }
  const int cap = static_cast<int>(events_.size());
  while (waiting > 0) {
    const int64_t left = deadline - zclock::now_ms();
    if (left <= 0) break;
    const int n = epoll_wait(epoll_.get(), events_.data(), cap, static_cast<int>(left));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const int fd = events_[i].data.fd;
      if (fd == signals_.get()) {
        handle_signals();
        continue;
      }
      auto it = sockets.find(fd);
      if (it == sockets.end() || it->second->pending_output() == 0) continue;
      it->second->flush(false);
      if (it->second->pending_output() == 0) {
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        --waiting;
      }
    }
  }
}

bool Server::open_listener(const char* address, int port_no) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) throw std::runtime_error("Unable to create a socket: " + errno_text(errno));
  int one = 1;
  if (setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    print_line("Unable to set socket option REUSEADDR.");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_no));
  if (inet_pton(AF_INET, address, &addr.sin_addr) != 1)
    throw std::runtime_error(std::string("Bad listen address ") + address);
  // A deep backlog: connections are accepted a few per pass, and a burst of
  // logins must not be dropped at the door.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.get(), SOMAXCONN) != 0) {
    std::string line = "Unable to bind socket to port " + std::to_string(port_no);
    if (port_no < 1024)
      line +=
          ", could it be that you're trying to use a port less than 1024 while running as a user ?";
    print_line(line);
    return false;
  }
  // Readiness says a connection is pending, but it may be gone by the time
  // accept runs; a blocking accept would then hold the loop.
  ::fcntl(s.get(), F_SETFL, ::fcntl(s.get(), F_GETFL) | O_NONBLOCK);
  socklen_t len = sizeof addr;
  if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    bound_port_ = ntohs(addr.sin_port);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = s.get();
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s.get(), &ev) != 0)
    throw std::runtime_error("Unable to watch the listening socket: " + errno_text(errno));
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  listen_ = std::move(s);
  print_line(std::to_string(::getpid()) + ":" + std::to_string(bound_port_));
  return true;
}

int Server::bound_port() const {
  return bound_port_;
}

bool Server::pass(int max_wait_ms) {
  ++pass_no_;
  bool idle = false;
  if (const int64_t next = run_timers(); next >= 0)
    max_wait_ms = static_cast<int>(std::min<int64_t>(max_wait_ms, next));
  const int n = wait_for_readiness(max_wait_ms, idle);
  if (n < 0) return true;  // interrupted: the pass starts over
  // The pass's writes are one transaction, committed before its output goes.
  Sdb::Pass batch(db);
  serve_ready(n);
  before_next_wait(idle);
  // A login refused because its account did not commit is closed in its own
  // pass, as any refused login is, not after the next wait; so is one its
  // flush refused.
  if (db.accounts_to_settle()) db.commit_pass();
  if (!doomed_.empty()) close_doomed();
  return n > 0 || !work_.empty() || (flush_cut_ && !dirty_.empty());
}

int Server::wait_for_readiness(int max_wait_ms, bool& idle) {
  if (listen_paused_) {
    const int64_t left = listen_resume_at_ - zclock::now_ms();
    if (left <= 0)
      resume_listening();
    else
      max_wait_ms = static_cast<int>(std::min<int64_t>(max_wait_ms, left));
  }
  const int wait = ready_.empty() ? std::max(max_wait_ms, 0) : 0;
  const int cap = static_cast<int>(events_.size());
  int n;
  bool waited = false;
  if (ready_.empty() && !dirty_.empty()) {
    // Queued output goes out before the loop blocks.
    n = epoll_wait(epoll_.get(), events_.data(), cap, 0);
    if (n == 0) {
      flush_all();
      // A flush cut at its slice leaves output for the next pass: no
      // blocking while it waits.
      if (wait > 0 && !flush_cut_) {
        n = epoll_wait(epoll_.get(), events_.data(), cap, wait);
        waited = true;
      }
    }
  } else {
    n = epoll_wait(epoll_.get(), events_.data(), cap, wait);
    waited = wait > 0;
  }
  if (n < 0) {
    if (errno == EINTR) return -1;
    throw std::runtime_error("Unable to wait for the connections: " + errno_text(errno));
  }
  // Only a wait of the full timeout with nothing ready pings; a pass that did
  // not wait never does.
  idle = n == 0 && waited && static_cast<int64_t>(wait) >= timeout / 1000;
  return n;
}

void Server::serve_ready(int n) {
  bool listener_ready = false;
  work_.clear();
  for (int i = 0; i < n; ++i) {
    const int fd = events_[i].data.fd;
    if (fd == listen_.get()) {
      listener_ready = true;
      continue;
    }
    if (fd == signals_.get()) {
      handle_signals();
      continue;
    }
    auto it = sockets.find(fd);
    if (it == sockets.end()) continue;
    User* u = it->second.get();
    if ((events_[i].events & EPOLLOUT) && u->loop.writable_wanted) u->flush();
    if (u->charge.held) {
      // A hang-up is reported whatever the interest; the connection leaves
      // the wait set until its hold ends, or every pass would wake for it.
      if ((events_[i].events & (EPOLLHUP | EPOLLERR)) && !u->charge.out_of_epoll) {
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        u->charge.out_of_epoll = true;
      }
      continue;
    }
    if ((events_[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && u->loop.pass_seen != pass_no_) {
      u->loop.pass_seen = pass_no_;
      work_.push_back(u);
    }
  }
  if (stop_signal_ != 0) return;  // nothing more is handled
  // The listening socket is served before any client, a bounded number of
  // accepts per pass: a new connection has nothing to read before the next
  // pass, so the established ones are still served first.
  if (listener_ready)
    for (int k = 0; k < defines::accepts_per_pass && listen_ && !listen_paused_; ++k)
      if (!accept_one()) break;
  for (User* u : ready_) {
    u->loop.on_ready = false;
    if (u->loop.pass_seen != pass_no_) {
      u->loop.pass_seen = pass_no_;
      work_.push_back(u);
    }
  }
  ready_.clear();

  // At most one frame per connection per pass, each charged the frames it
  // queued.
  for (std::size_t i = 0; i < work_.size(); ++i) {
    User* u = work_[i];
    if (u->loop.doomed || u->charge.held || hold_reading(*u)) continue;
    const uint64_t queued = frames_queued_;
    if (!u->recv_message()) {
      close_connection(*u);
      continue;
    }
    const uint64_t reach = frames_queued_ - queued;
    u->charge.left += static_cast<int64_t>(reach);
    // A request that reached many is a broadcast: what it queued on its own
    // connection (its echo) goes with the rest of it.
    if (reach <= reply_reach_max) {
      asked_at_ = zclock::mono_us();
      if (!u->loop.answered) {
        u->loop.answered = true;
        answered_.push_back(u);
      }
    }
    if (u->socket.get() != last_requester_) {
      last_requester_ = u->socket.get();
      other_request_at_ = last_request_at_;
    }
    last_request_at_ = zclock::now_ms();
    if (!u->loop.doomed && !u->loop.on_ready && u->needs_service()) {
      u->loop.on_ready = true;
      ready_.push_back(u);
    }
  }
}

void Server::before_next_wait(bool idle) {
  // An idle wait leaves nothing to serve (it waits only with no frame held
  // and ends with nothing ready), so the pings go first all the same.
  if (idle) send_pings();
  close_doomed();
  flush_answered();
  // Under continuous load the output waits about a millisecond, or as long
  // as the last flush took when that was longer: writing to many
  // connections costs far more than queuing to them, and flushing after
  // every frame would spend the loop on system calls of a few bytes each.
  // A flush stopped at its slice goes on after the same pause, counted from
  // its end, so the writes still carry as many frames as one whole flush
  // would have.
  const int64_t since = flush_cut_ ? last_flush_end_ : dirty_since_;
  if (!dirty_.empty() && zclock::mono_us() - since >= std::max<int64_t>(1000, last_flush_cost_))
    flush_all();
}

bool Server::accept_one() {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  const int fd = ::accept4(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    switch (err) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      case EINTR:
        return false;  // the queue is empty
      case ECONNABORTED:
      case EPROTO:
        return true;  // the connection went away before it was taken: nothing to report
      default:
        accept_failed(err);
        return false;
    }
  }
  accept_failing_ = false;
  Fd s(fd);
  // At most max_users client connections: one beyond is closed at once.
  if (static_cast<int64_t>(sockets.size()) >= max_users) return true;
  // So is one beyond what its address may hold, before anything is read:
  // one address cannot fill the slots.
  const uint32_t from = ntohl(addr.sin_addr.s_addr);
  if (!login_limit.accepts(from, zclock::now_ms())) return true;
  // Output is gathered into few writes already; Nagle's delay would only
  // hold a reply back behind an unacknowledged one.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int err = errno;
    login_limit.closed(from, true, zclock::now_ms());
    accept_failed(err);
    return false;
  }
  const int32_t ip = static_cast<int32_t>(from);
  User& u = *sockets.emplace(fd, std::make_unique<User>(*this, std::move(s), ip)).first->second;
  u.awaiting_login = awaiting_login_.insert(awaiting_login_.end(), &u);
  u.on_awaiting_login = true;
  return true;
}

bool Server::hold_reading(User& user) {
  User::Charge& c = user.charge;
  const int64_t now = zclock::now_ms();
  if (now > c.charged_at) {
    // Decay by whole deliveries; the remainder waits for the next look.
    const int64_t decayed = (now - c.charged_at) * delivery_budget / 1000;
    if (decayed > 0 || c.left == 0) {
      c.left = std::max<int64_t>(0, c.left - decayed);
      c.charged_at = now;
    }
  }
  // Pacing a client protects the others; while no other connection has
  // sent a request for a while there is nobody to protect, and a lone
  // client has the loop to itself.
  const int64_t others_at =
      user.socket.get() == last_requester_ ? other_request_at_ : last_request_at_;
  const bool contended = now - others_at < defines::contention_window_ms;
  const bool over_budget = contended && c.left > delivery_burst;
  // A client that floods and does not read slows itself down instead of
  // growing its queue up to the cap.
  const bool output_full = user.pending_output() > defines::max_pending_output / 2;
  if (!over_budget && !output_full) return false;
  c.read_again_at =
      over_budget ? now + ((c.left - delivery_burst) * 1000 + delivery_budget - 1) / delivery_budget
                  : now;
  c.held = true;
  held_.push_back(&user);
  update_interest(user, EPOLL_CTL_MOD);
  return true;
}

int64_t Server::release_held() {
  const int64_t now = zclock::now_ms();
  int64_t next = -1;
  for (std::size_t i = 0; i < held_.size();) {
    User& u = *held_[i];
    User::Charge& c = u.charge;
    const bool output_ok = u.pending_output() <= defines::max_pending_output / 2;
    if (c.read_again_at > now || !output_ok) {
      // The output drains through the flushes, which no timer sees: it is
      // looked at again after a short wait.
      const int64_t due = output_ok ? c.read_again_at - now : 10;
      if (next < 0 || due < next) next = due;
      ++i;
      continue;
    }
    held_[i] = held_.back();
    held_.pop_back();
    c.held = false;
    update_interest(u, c.out_of_epoll ? EPOLL_CTL_ADD : EPOLL_CTL_MOD);
    c.out_of_epoll = false;
    // It may hold whole frames already read, or bytes the kernel holds with
    // no new readiness to come: it is served in this pass.
    if (!u.loop.on_ready && !u.loop.doomed) {
      u.loop.on_ready = true;
      ready_.push_back(&u);
    }
  }
  return next;
}

void Server::update_interest(const User& user, int op) {
  epoll_event ev{};
  ev.events = (user.charge.held ? 0u : static_cast<uint32_t>(EPOLLIN)) |
              (user.loop.writable_wanted ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  ev.data.fd = user.socket.get();
  epoll_ctl(epoll_.get(), op, user.socket.get(), &ev);
}

int64_t Server::run_timers() {
  const int64_t now = zclock::now_ms();
  int64_t next = held_.empty() ? -1 : release_held();
  while (!awaiting_login_.empty()) {
    User* u = awaiting_login_.front();
    const int64_t due = u->connected_at + defines::login_timeout_ms;
    if (!u->admitted && due > now) {
      if (next < 0 || due - now < next) next = due - now;
      break;
    }
    awaiting_login_.pop_front();
    u->on_awaiting_login = false;
    if (u->admitted) continue;
    print_line(defines::visible(u->display_name()) + " : no login within " +
               std::to_string(defines::login_timeout_ms / 1000) +
               " seconds, closing the connection");
    close_connection(*u);
  }
  if (room_list_pending_) {
    const int64_t due = room_list_sent_at_ + room_list_interval_;
    if (due <= now) {
      broadcast_room_list();
    } else if (next < 0 || due - now < next) {
      next = due - now;
    }
  }
  login_limit.expire(now);
  if (const std::optional<int64_t> end = login_limit.next_end();
      end && (next < 0 || *end - now < next))
    next = *end - now;
  return next;
}

void Server::room_list_changed() {
  if (room_list_pending_) return;  // the broadcast due will carry this change too
  if (zclock::now_ms() - room_list_sent_at_ >= room_list_interval_)
    broadcast_room_list();
  else
    room_list_pending_ = true;
}

void Server::broadcast_room_list() {
  // Encoded once; the interval grows with what this broadcast costs in all,
  // so the room list's share of the output stays bounded however many users
  // there are and however often rooms are created.
  auto frame = SRoomList(Room::room_stats()).frame();
  send_frame_to_all(frame);
  const int64_t total = static_cast<int64_t>(frame->size()) * nb_users();
  room_list_interval_ =
      std::max(defines::room_list_min_interval_ms, total * 1000 / defines::room_list_rate);
  room_list_sent_at_ = zclock::now_ms();
  room_list_pending_ = false;
}

void Server::accept_failed(int err) {
  // One line per run of failures, not one per attempt.
  if (!accept_failing_) print_line("Unable to accept a connection: " + errno_text(err));
  accept_failing_ = true;
  if ((err == EMFILE || err == ENFILE) && spare_) {
    // Free the spare descriptor to take the pending connection and refuse it,
    // so that it does not stay pending and wake every pass.
    spare_.reset();
    const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (fd >= 0 && spare_) return;
  }
  pause_listening(100);
}

void Server::pause_listening(int64_t ms) {
  if (!listen_paused_) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listen_.get(), nullptr);
  listen_paused_ = true;
  listen_resume_at_ = zclock::now_ms() + ms;
}

void Server::resume_listening() {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_.get();
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listen_.get(), &ev);
  listen_paused_ = false;
}

void Server::flush_answered() {
  // A client waits for the answer to its own request no longer than the
  // pass that handled it: broadcast traffic to others may be thousands of
  // queues long, and the batched flush would put the answer behind all of
  // it. A requester's whole queue goes, so its order is unchanged. Three
  // kinds wait for the batched flush all the same:
  // - a request that reached more than reply_reach_max queues is not on
  //   answered_: it is a broadcast, and its echo to its sender goes with it;
  // - a queue past reply_flush_max is bulk traffic, not an awaited answer,
  //   better written in fewer, larger writes (a client that sends large
  //   lines and reads slowly would otherwise get a small write every pass);
  // - a connection that still holds whole frames (a pipelining client) is
  //   written once it has none left: it waits for the answers to all of
  //   them, and one write per frame would spend the loop on system calls of
  //   a few bytes.
  // With fewer than reply_backlog_min connections waiting and no slice left
  // over, the batched flush is due within a millisecond and reaches every
  // one of them: writing the answers apart would only split it into more,
  // smaller writes (a pipelining pinger's replies one by one).
  const bool backlog = flush_cut_ || dirty_.size() >= reply_backlog_min;
  std::size_t n = 0;
  for (User* u : answered_) {
    u->loop.answered = false;
    if (!backlog) continue;
    if (u->loop.on_dirty && !u->loop.on_ready && !u->loop.writable_wanted &&
        u->pending_output() <= reply_flush_max) {
      u->loop.on_dirty = false;
      answered_[n++] = u;
    }
  }
  answered_.resize(n);
  if (n > 0) {
    // Off the dirty list before writing: a write that queues more (the
    // login replay) puts its connection back at the end.
    dirty_.erase(std::remove_if(dirty_.begin(), dirty_.end(),
                                [](const User* u) { return !u->loop.on_dirty; }),
                 dirty_.end());
    if (write_threads > 1 && n >= parallel_flush_min) {
      // Many requesters at once (thousands of pingers) are written on the
      // writer threads like a batched flush; what the slice did not reach
      // waits for the batched flush.
      const std::size_t done = write_in_parallel(answered_, 0, zclock::mono_us());
      for (std::size_t i = done; i < n; ++i) mark_dirty(*answered_[i]);
    } else {
      for (User* u : answered_) u->flush();
    }
  }
  answered_.clear();
}

void Server::drop_from(std::vector<User*>& list, User* user) {
  list.erase(std::remove(list.begin(), list.end(), user), list.end());
}

void Server::close_connection(User& user) {
  const int fd = user.socket.get();
  // A login on an account not committed yet learns first whether it stands:
  // one taken back leaves without the "has quit." line or a store write.
  if (std::any_of(unconfirmed_.begin(), unconfirmed_.end(),
                  [&](const auto& e) { return e.second == &user; }))
    db.commit_pass();
  // 1. leave rooms, offline
  if (user.loop.refused)
    user.take_back_login();
  else
    user.exit();
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);  // 2. out of the wait set
  del_user(user);                                       // 3. out of the registry
  if (user.loop.on_ready) drop_from(ready_, &user);
  if (user.charge.held) drop_from(held_, &user);
  if (user.on_awaiting_login) awaiting_login_.erase(user.awaiting_login);
  login_limit.closed(static_cast<uint32_t>(user.ip), !user.admitted, zclock::now_ms());
  // Whatever is still queued (a login refusal, the replies to frames that
  // came in just before the peer's end of stream) gets one last try: a peer
  // that has only shut down its sending side still reads.
  if (!user.loop.doomed || user.loop.refused) user.flush(false);
  // After the flush: its commit may have refused this very login.
  if (user.loop.on_dirty) drop_from(dirty_, &user);
  if (user.loop.answered) drop_from(answered_, &user);
  if (user.loop.doomed) drop_from(doomed_, &user);
  std::erase_if(unconfirmed_, [&](const auto& e) { return e.second == &user; });
  auto node = sockets.extract(fd);  // 4. out of the connections
  Fd s = std::move(node.mapped()->socket);
  node = {};
  s.reset();  // 5. close
}

void Server::close_doomed() {
  // Ending one connection can end others (its room departures and status go
  // to connections that may be full too).
  while (!doomed_.empty()) {
    User* u = doomed_.back();
    close_connection(*u);
  }
}

bool Server::answers_wanted() const {
  // Slices buy answers their place between writes to many; with nobody
  // asking anything (only broadcasts, whose senders wait for the whole of
  // them anyway) a flush goes whole, as batching wants.
  return zclock::mono_us() - asked_at_ <= slice_need_ms * 1000;
}

bool Server::slice_over(int64_t start) const {
  return zclock::mono_us() - start >= flush_slice_ms * 1000 && answers_wanted();
}

void Server::flush_all() {
  const int64_t start = zclock::mono_us();
  // Both lists keep their memory: under load they fill up again at once.
  std::vector<User*>& list = flushing_;
  list.swap(dirty_);
  // The cost of a flush is the time writing took on all the threads that
  // wrote: a flush on four threads that lasted 1 ms is 4 ms of writing, and
  // the next waits as long, so that each write still carries as many frames
  // as when the loop writes alone.
  int64_t threads = 1;
  std::size_t done = 0;
  if (write_threads > 1 && list.size() >= parallel_flush_min) {
    done = write_in_parallel(list, 0, start);
    threads = write_threads;
  } else {
    for (; done < list.size(); ++done) {
      if (done > 0 && done % flush_group == 0 && slice_over(start)) break;
      User* u = list[done];
      u->loop.on_dirty = false;
      u->flush();
    }
  }
  last_flush_end_ = zclock::mono_us();
  // Counted in whole milliseconds of the clock: a flush that ends in the
  // millisecond it began is followed by the shortest pause. Counted finer,
  // flushes of a few hundred microseconds on several threads were followed
  // by pauses of several milliseconds, and the fan-out benchmark lost 5 %.
  last_flush_cost_ = (last_flush_end_ / 1000 - start / 1000) * 1000 * threads;
  // The slice is over: the connections not reached are the oldest, and go
  // first in the next flush.
  flush_cut_ = done < list.size();
  // (While a flush is cut, the next is timed from its end, not by dirty_since_.)
  if (flush_cut_)
    dirty_.insert(dirty_.begin(), list.begin() + static_cast<std::ptrdiff_t>(done), list.end());
  list.clear();
}

std::size_t Server::write_in_parallel(const std::vector<User*>& list, std::size_t begin,
                                      int64_t start) {
  if (!writers_ || writers_->threads() != write_threads)
    writers_ = std::make_unique<WriterPool>(write_threads);
  // What a client is shown is on disk first: the pass's writes are committed
  // here, once for the whole flush, as User::flush does for one connection.
  db.commit_pass();
  std::vector<WriteOutcome>& outcomes = outcomes_;
  // Each wake of the threads costs a few microseconds and leaves them
  // unevenly loaded at its end, so a group is sized from the last measured
  // cost of a connection to last about half a slice: a flush of thousands
  // is a few groups, not hundreds. A flush that cannot be cut is one group.
  const std::size_t min_group = flush_group * static_cast<std::size_t>(write_threads);
  const bool may_cut = answers_wanted();
  std::size_t at = begin;
  while (at < list.size()) {
    if (at > begin && slice_over(start)) break;
    std::size_t group = list.size() - at;
    if (may_cut) {
      group = min_group;
      if (write_ns_per_connection_ > 0)
        group = std::max<std::size_t>(
            group, static_cast<std::size_t>(flush_slice_ms * 500'000 / write_ns_per_connection_));
    }
    const std::size_t end = std::min(list.size(), at + group);
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = at; i < end; ++i) list[i]->loop.on_dirty = false;
    outcomes.assign(end - at, WriteOutcome{});
    // Each thread writes the queues of its own connections and records the
    // outcome in their own slots; nothing else is touched until all are done.
    writers_->run(end - at, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i)
        outcomes[i].wrote = list[at + i]->write_out(&outcomes[i].err, &outcomes[i].written);
    });
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    write_ns_per_connection_ = std::max<int64_t>(1, ns / static_cast<int64_t>(end - at));
    // What the writes mean is decided here, in the order of the list, as a
    // flush on this thread alone would have.
    for (std::size_t i = at; i < end; ++i)
      list[i]->after_write(outcomes[i - at].wrote, outcomes[i - at].err, outcomes[i - at].written,
                           true);
    at = end;
  }
  ++parallel_flushes_;
  return at;
}

void Server::mark_dirty(User& user) {
  if (user.loop.on_dirty) return;
  if (dirty_.empty()) dirty_since_ = zclock::mono_us();
  user.loop.on_dirty = true;
  dirty_.push_back(&user);
}

void Server::login_unconfirmed(User& user, uint64_t ticket) {
  unconfirmed_.emplace_back(ticket, &user);
}

void Server::accounts_settled(const std::vector<Sdb::LostAccount>& lost) {
  // No account of a pass is pending once its commit is settled.
  std::vector<std::pair<uint64_t, User*>> settled;
  settled.swap(unconfirmed_);
  // Called from inside a flush, maybe that of another connection: only the
  // refused connections' own queues and marks change here, and nothing is
  // queued to anyone else. Each is closed with the doomed ones, after its
  // refusal is written; what it still holds of the registry and the rooms
  // it leaves then, as a closing connection does.
  for (const auto& entry : settled) {
    const uint64_t ticket = entry.first;
    User* u = entry.second;
    const auto it = std::find_if(lost.begin(), lost.end(),
                                 [&](const Sdb::LostAccount& l) { return l.ticket == ticket; });
    if (it == lost.end()) continue;
    print_line(lost_account_line(it->cause.line(), u->name));
    print_line(refused_login_line(u->name, account_not_created));
    u->replace_output(SLogin(0, account_not_created, 0, "").frame());
    u->loop.refused = true;
    mark_doomed(*u);
  }
}

void Server::mark_doomed(User& user) {
  if (user.loop.doomed) return;
  user.loop.doomed = true;
  doomed_.push_back(&user);
}

void Server::want_write(User& user, bool on) {
  if (user.loop.writable_wanted == on) return;
  user.loop.writable_wanted = on;
  if (user.charge.out_of_epoll) return;  // back in the wait set when its hold ends
  update_interest(user, EPOLL_CTL_MOD);
}
