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
// - sockets owns every open client connection, and seats_ holds a Seat for
//   each, under the same descriptor; the registry, the output rule's lists,
//   ready_, work_, held_, doomed_ and awaiting_login_ only refer to
//   connections that sockets holds, and a connection leaves all of them
//   before it is destroyed (close_connection);
// - a Seat is on ready_ (held_, awaiting_login_) exactly when its on_ready
//   (charge.held, on_awaiting_login) is set; a User is on doomed_ exactly when
//   its connection is doomed and not yet closed.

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

// --- Server: construction and settings ---

Server::Server(const std::string& db_path)
    : started_at(zclock::now_ms()),
      lock_(lock_database(db_path)),
      db(db_path),
      scratch_(new char[scratch_size]),
      output_([this] { db.commit_pass(); }) {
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
  work_.clear();
  held_.clear();
  doomed_.clear();
  unconfirmed_.clear();
  db.on_accounts_settled({});
  registry_.clear();
  sockets.clear();
  seats_.clear();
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
  return (zclock::mono_ms() - started_mono_ms_) / 1000;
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
                         std::string& error) {
  (void)version;  // takes no part in the decision
  error.clear();
  if (!db.user_exists(name)) {
    if (!check_string(name) || name == server_user) {
      error = "Bad username";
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
  return registry_.names();
}

std::vector<User*> Server::users() const {
  return registry_.users();
}

bool Server::find_user(const User& user) const {
  return find_user(user.name);
}

bool Server::find_user(std::string_view name) const {
  return registry_.find(name);
}

User* Server::get_user(std::string_view name) const {
  return registry_.get(name);
}

void Server::add_user(User& user) {
  registry_.add(user);
}

void Server::del_user(User& user) {
  registry_.del(user);
}

void Server::send_pings() {
  const int64_t now = zclock::now_ms();
  const int64_t threshold = timeout_us / 1000;
  std::shared_ptr<const std::string> frame;
  for (const auto& [n, u] : registry_.by_name()) {
    if (now - u->last_message_at < threshold) continue;
    if (!frame) frame = SServerPing().frame();
    u->send_frame(frame);
  }
}

void Server::send_to_all(const Message& message) {
  send_frame_to_all(message.frame());
}

void Server::send_frame_to_all(const std::shared_ptr<const std::string>& frame) {
  registry_.send_frame_to_all(frame);
}

IntMap Server::global_recommendations() const {
  return ::global_recommendations(registry_.index());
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
  out += peer_address(u.socket.fd());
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
  const int64_t now = zclock::mono_ms();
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
  while (stop_signal_ == 0) pass(timeout_us / 1000);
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
  if (!watch_fd(EPOLL_CTL_ADD, signals_.get(), EPOLLIN))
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
  const int64_t deadline = zclock::mono_ms() + stop_drain_ms;
  std::size_t waiting = 0;
  for (auto& [fd, u] : sockets) {
    Connection& c = u->socket;
    const bool writes = !c.doomed() || c.refused();
    if (writes) c.flush(false);
    if (!writes || c.pending_output() == 0) {
      epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
      continue;
    }
    // Write readiness only: nothing more is read. A connection held when its
    // peer hung up is out of the wait set, and goes back in.
    if (!watch_fd(EPOLL_CTL_MOD, fd, EPOLLOUT) && errno == ENOENT)
      watch_fd(EPOLL_CTL_ADD, fd, EPOLLOUT);
    c.set_writable_wanted(true);
    ++waiting;
  }
  const int cap = static_cast<int>(events_.size());
  while (waiting > 0) {
    const int64_t left = deadline - zclock::mono_ms();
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
  if (!watch_fd(EPOLL_CTL_ADD, s.get(), EPOLLIN))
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
  return n > 0 || !work_.empty() || output_.output_left();
}

int Server::wait_for_readiness(int max_wait_ms, bool& idle) {
  const int wait = ready_.empty() ? std::max(max_wait_ms, 0) : 0;
  const int cap = static_cast<int>(events_.size());
  int n;
  bool waited = false;
  if (ready_.empty() && output_.dirty()) {
    // Queued output goes out before the loop blocks.
    n = epoll_wait(epoll_.get(), events_.data(), cap, 0);
    if (n == 0) {
      output_.flush_all();
      // A flush cut at its slice leaves output for the next pass: no
      // blocking while it waits.
      if (wait > 0 && !output_.cut()) {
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
  idle = n == 0 && waited && static_cast<int64_t>(wait) >= timeout_us / 1000;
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
    auto it = seats_.find(fd);
    if (it == seats_.end()) continue;
    Seat& s = it->second;
    Connection& c = s.user->socket;
    if ((events_[i].events & EPOLLOUT) && c.writable_wanted()) c.flush();
    if (s.charge.held) {
      // A hang-up is reported whatever the interest; the connection leaves
      // the wait set until its hold ends, or every pass would wake for it.
      if ((events_[i].events & (EPOLLHUP | EPOLLERR)) && !s.charge.out_of_epoll) {
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        s.charge.out_of_epoll = true;
      }
      continue;
    }
    if ((events_[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && s.pass_seen != pass_no_) {
      s.pass_seen = pass_no_;
      work_.push_back(&s);
    }
  }
  if (stop_signal_ != 0) return;  // nothing more is handled
  // The listening socket is served before any client, a bounded number of
  // accepts per pass: a new connection has nothing to read before the next
  // pass, so the established ones are still served first.
  if (listener_ready)
    for (int k = 0; k < defines::accepts_per_pass && listen_ && !listen_paused_; ++k)
      if (!accept_one()) break;
  for (Seat* s : ready_) {
    s->on_ready = false;
    if (s->pass_seen != pass_no_) {
      s->pass_seen = pass_no_;
      work_.push_back(s);
    }
  }
  ready_.clear();

  // At most one frame per connection per pass, each charged the frames it
  // queued.
  for (std::size_t i = 0; i < work_.size(); ++i) {
    Seat& s = *work_[i];
    User& u = *s.user;
    if (u.socket.doomed() || s.charge.held || hold_reading(s)) continue;
    const uint64_t queued = frames_queued_;
    if (!u.recv_message()) {
      close_connection(u);
      continue;
    }
    const uint64_t reach = frames_queued_ - queued;
    const int64_t now = zclock::mono_ms();
    budget_.charge(s.charge, u.socket.fd(), reach, now);
    const bool more = !u.socket.doomed() && !s.on_ready && u.needs_service();
    output_.handled(u.socket, reach, more || s.on_ready);
    if (more) {
      s.on_ready = true;
      ready_.push_back(&s);
    }
  }
}

void Server::before_next_wait(bool idle) {
  // An idle wait leaves nothing to serve (it waits only with no frame held
  // and ends with nothing ready), so the pings go first all the same.
  if (idle) send_pings();
  close_doomed();
  output_.end_of_pass();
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
  // Output is gathered into few writes already; Nagle's delay would only
  // hold a reply back behind an unacknowledged one.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!watch_fd(EPOLL_CTL_ADD, fd, EPOLLIN)) {
    accept_failed(errno);
    return false;
  }
  const int32_t ip = static_cast<int32_t>(ntohl(addr.sin_addr.s_addr));
  User& u = *sockets.emplace(fd, std::make_unique<User>(*this, std::move(s), ip)).first->second;
  Seat& seat = seats_[fd];
  seat.user = &u;
  seat.accepted_at = zclock::mono_ms();
  seat.awaiting_login = awaiting_login_.insert(awaiting_login_.end(), &seat);
  seat.on_awaiting_login = true;
  return true;
}

Server::Seat& Server::seat_of(const User& user) {
  return seats_.at(user.socket.fd());
}

bool Server::hold_reading(Seat& s) {
  User& u = *s.user;
  if (!budget_.hold(s.charge, u.socket.fd(), u.pending_output(), zclock::mono_ms())) return false;
  held_.push_back(&s);
  update_interest(s, EPOLL_CTL_MOD);
  return true;
}

int64_t Server::release_held() {
  const int64_t now = zclock::mono_ms();
  int64_t next = -1;
  for (std::size_t i = 0; i < held_.size();) {
    Seat& s = *held_[i];
    int64_t due = 0;
    if (!Budget::may_resume(s.charge, s.user->pending_output(), now, due)) {
      if (next < 0 || due < next) next = due;
      ++i;
      continue;
    }
    held_[i] = held_.back();
    held_.pop_back();
    s.charge.held = false;
    update_interest(s, s.charge.out_of_epoll ? EPOLL_CTL_ADD : EPOLL_CTL_MOD);
    s.charge.out_of_epoll = false;
    // It may hold whole frames already read, or bytes the kernel holds with
    // no new readiness to come: it is served in this pass.
    if (!s.on_ready && !s.user->socket.doomed()) {
      s.on_ready = true;
      ready_.push_back(&s);
    }
  }
  return next;
}

bool Server::watch_fd(int op, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return epoll_ctl(epoll_.get(), op, fd, &ev) == 0;
}

void Server::update_interest(const Seat& s, int op) {
  const Connection& c = s.user->socket;
  watch_fd(op, c.fd(),
           (s.charge.held ? 0u : static_cast<uint32_t>(EPOLLIN)) |
               (c.writable_wanted() ? static_cast<uint32_t>(EPOLLOUT) : 0u));
}

int64_t Server::run_timers() {
  const int64_t now = zclock::mono_ms();
  int64_t next = held_.empty() ? -1 : release_held();
  auto sooner = [&](int64_t due) {
    if (next < 0 || due - now < next) next = due - now;
  };
  while (!awaiting_login_.empty()) {
    Seat* s = awaiting_login_.front();
    const int64_t due = s->accepted_at + defines::login_timeout_ms;
    if (!s->admitted && due > now) {
      sooner(due);
      break;
    }
    awaiting_login_.pop_front();
    s->on_awaiting_login = false;
    if (s->admitted) continue;
    print_line(defines::visible(s->user->display_name()) + " : no login within " +
               std::to_string(defines::login_timeout_ms / 1000) +
               " seconds, closing the connection");
    close_connection(*s->user);
  }
  if (room_list_pending_) {
    const int64_t due = room_list_sent_at_ + room_list_interval_;
    if (due <= now)
      broadcast_room_list();
    else
      sooner(due);
  }
  login_limit.expire(now);
  if (const std::optional<int64_t> end = login_limit.next_end(); end) sooner(*end);
  // Listening paused after a failed accept resumes when its time is up.
  if (listen_paused_) {
    if (listen_resume_at_ <= now)
      resume_listening();
    else
      sooner(listen_resume_at_);
  }
  return next;
}

void Server::room_list_changed() {
  if (room_list_pending_) return;  // the broadcast due will carry this change too
  if (zclock::mono_ms() - room_list_sent_at_ >= room_list_interval_)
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
  room_list_sent_at_ = zclock::mono_ms();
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
  listen_resume_at_ = zclock::mono_ms() + ms;
}

void Server::resume_listening() {
  watch_fd(EPOLL_CTL_ADD, listen_.get(), EPOLLIN);
  listen_paused_ = false;
}

template <class T>
void Server::drop_from(std::vector<T*>& list, T* item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

void Server::close_connection(User& user) {
  const int fd = user.socket.fd();
  Seat& seat = seat_of(user);
  // A login on an account not committed yet learns first whether it stands:
  // one taken back leaves without the "has quit." line or a store write.
  if (std::any_of(unconfirmed_.begin(), unconfirmed_.end(),
                  [&](const auto& e) { return e.second == &user; }))
    db.commit_pass();
  // 1. leave rooms, offline
  if (user.socket.refused())
    user.take_back_login();
  else
    user.exit();
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);  // 2. out of the wait set
  del_user(user);                                       // 3. out of the registry
  if (seat.on_ready) drop_from(ready_, &seat);
  if (seat.charge.held) drop_from(held_, &seat);
  if (seat.on_awaiting_login) awaiting_login_.erase(seat.awaiting_login);
  // Whatever is still queued (a login refusal, the replies to frames that
  // came in just before the peer's end of stream) gets one last try: a peer
  // that has only shut down its sending side still reads.
  if (!user.socket.doomed() || user.socket.refused()) user.flush(false);
  // After the flush: its commit may have refused this very login.
  output_.forget(user.socket);
  if (user.socket.doomed()) drop_from(doomed_, &user);
  std::erase_if(unconfirmed_, [&](const auto& e) { return e.second == &user; });
  seats_.erase(fd);
  auto node = sockets.extract(fd);  // 4. out of the connections
  node.mapped()->socket.close();    // 5. close
  node = {};
}

void Server::close_doomed() {
  // Ending one connection can end others (its room departures and status go
  // to connections that may be full too).
  while (!doomed_.empty()) {
    User* u = doomed_.back();
    close_connection(*u);
  }
}

void Server::queued(User& user) {
  ++frames_queued_;
  output_.queued(user.socket);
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
    u->socket.set_refused();
    mark_doomed(*u);
  }
}

void Server::mark_doomed(User& user, bool by_frame) {
  // A frame that passed the cap was queued all the same: its request is
  // charged for it.
  if (by_frame) ++frames_queued_;
  if (user.socket.doomed()) return;
  user.socket.set_doomed();
  doomed_.push_back(&user);
}

void Server::want_write(User& user, bool on) {
  Connection& c = user.socket;
  if (c.writable_wanted() == on) return;
  c.set_writable_wanted(on);
  const Seat& s = seat_of(user);
  if (s.charge.out_of_epoll) return;  // back in the wait set when its hold ends
  update_interest(s, EPOLL_CTL_MOD);
}

void Server::admitted(User& user) {
  seat_of(user).admitted = true;
}
