#include "admin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "client.h"
#include "login_limit.h"
#include "network.h"
#include "pm.h"
#include "room.h"
#include "server.h"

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

// The information block of one user; see admin::show_user.
std::string info_block(User& u) {
  std::string out = u.name;
  out += " : connected at ";
  out += local_time_text(u.connected_at);
  out += "\n\tclient version :";
  out += std::to_string(u.client_version);
  out += "\n\taddress : ";
  out += u.socket.transport().address_text(static_cast<uint32_t>(u.ip));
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
    "limitedips\n"
    "\tList addresses limited in their connections or new accounts\n"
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
  admin::adminpm(s, admin, admin_help_text);
}

void admin_nbusers(Server& s, User& admin, const Words&) {
  admin::adminpm(s, admin, std::to_string(s.nb_users()) + " connected users.");
}

void admin_users(Server& s, User& admin, const Words&) {
  admin::adminpm(s, admin, admin::show_users(s));
}

void admin_info(Server& s, User& admin, const Words& words) {
  admin::adminpm(s, admin, admin::show_user(s, joined(words, 1)));
}

void admin_killall(Server& s, User&, const Words&) {
  print_line("Admin request to kill ALL users...");
  admin::kill_all_users(s);
}

// The fixed replies of kill, ban and unban go out whether or not the user or
// the account exists.
void admin_kill(Server& s, User& admin, const Words& words) {
  const std::string name = joined(words, 1);
  admin::kill_user(s, name);
  admin::adminpm(s, admin, "User " + name + " kicked from the server");
}

void admin_ban(Server& s, User& admin, const Words& words) {
  const std::string name = joined(words, 1);
  admin::ban_user(s, name);
  admin::adminpm(s, admin, "User " + name + " banned from the server");
}

void admin_unban(Server& s, User& admin, const Words& words) {
  const std::string name = joined(words, 1);
  admin::unban_user(s, name);
  admin::adminpm(s, admin, "User " + name + " not banned anymore");
}

void admin_bannedips(Server& s, User& admin, const Words&) {
  const int64_t now = zclock::mono_ms();
  LoginLimit& limits = s.sessions().login_limit();
  limits.expire(now);
  std::string out;
  for (const LoginLimit::Ban& b : limits.bans()) {
    out += ip_text(b.ip);
    out += " : ";
    out += print_length((b.ends_at - now + 999) / 1000);
    out += " left, ";
    out += std::to_string(b.refused);
    out += " logins refused\n";
  }
  admin::adminpm(s, admin, out);
}

// Beside bannedips, in its style: what each limited address meets now, and
// what it had refused so far; the soonest to be released first.
void admin_limitedips(Server& s, User& admin, const Words&) {
  LoginLimit& limits = s.sessions().login_limit();
  limits.expire(zclock::mono_ms());
  std::string out;
  for (const LoginLimit::Limited& l : limits.limited()) {
    out += ip_text(l.ip);
    out += " : ";
    out += limits.limit_text(l.kind);
    out += ", ";
    out += LoginLimit::refused_text(l.kind, l.refused);
    out += '\n';
  }
  admin::adminpm(s, admin, out);
}

void admin_unbanip(Server& s, User& admin, const Words& words) {
  const std::string text = joined(words, 1);
  const std::optional<uint32_t> ip = parse_ip(text);
  if (!ip) {
    admin::adminpm(s, admin, "Badly formatted address.");
    return;
  }
  s.sessions().login_limit().lift(*ip);
  admin::adminpm(s, admin, "Address " + ip_text(*ip) + " not banned anymore");
}

void admin_addadmin(Server& s, User&, const Words& words) {
  admin::add_admin(s, joined(words, 1));
}

void admin_deladmin(Server& s, User&, const Words& words) {
  admin::del_admin(s, joined(words, 1));
}

void admin_admins(Server& s, User& admin, const Words&) {
  std::string out;
  for (const std::string& n : s.network().admins()) {
    out += n;
    out += ' ';
  }
  admin::adminpm(s, admin, out);
}

void admin_rooms(Server& s, User& admin, const Words&) {
  std::string out;
  for (const Room* r : s.network().rooms().rooms()) {
    out += r->name;
    out += ':';
    out += std::to_string(r->nb_users());
    out += ' ';
  }
  admin::adminpm(s, admin, out);
}

void admin_addprivileges(Server& s, User& admin, const Words& words) {
  const std::optional<int32_t> seconds = days_as_seconds(words[1]);
  if (!seconds) {
    admin::adminpm(s, admin, "Badly formatted number.");
    return;
  }
  const std::string name = joined(words, 2);
  if (User* u = s.get_user(name))
    u->add_privileges(*seconds);
  else
    admin::adminpm(s, admin, "User " + name + " does not exist.");
}

void admin_global_message(Server& s, User&, const Words& words) {
  admin::global_message(s, joined(words, 1));
}

void admin_uptime(Server& s, User& admin, const Words&) {
  admin::adminpm(s, admin, print_length(s.uptime()));
}

void admin_reload(Server& s, User& admin, const Words&) {
  s.config(true);
  admin::adminpm(s, admin, "Configuration and admins list reloaded");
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

void run_admin_command(Server& s, User& admin, std::string_view text) {
  const Words words = split_words(text);
  if (words.empty()) return;
  const auto* cmd = std::find_if(std::begin(admin_commands), std::end(admin_commands),
                                 [&](const AdminCommand& c) { return c.name == words[0]; });
  if (cmd == std::end(admin_commands)) {
    admin::adminpm(s, admin, unknown_command);
  } else if (words.size() < cmd->words) {
    admin::adminpm(s, admin, "Syntax is : " + std::string(cmd->usage));
  } else {
    cmd->run(s, admin, words);
  }
}

// --- The administration operations ---

namespace admin {

void admin_message(Server& server, User& admin, std::string_view text) {
  run_admin_command(server, admin, text);
}

void adminpm(Server& server, User& admin, std::string_view text) {
  PM pm = server.network().pms().make(text, server.network().settings().server_user, admin.name);
  admin.send_pm(pm);
}

void global_message(Server& server, std::string_view text) {
  server.send_to_all(SAdminMessage(text));
}

std::string show_users(Server& server) {
  ::tzset();
  std::string out;
  for (User* u : server.users()) {
    out += info_block(*u);
    out += '\n';
  }
  return out;
}

std::string show_user(Server& server, std::string_view name) {
  User* u = server.get_user(name);
  if (!u) return {};
  ::tzset();
  return info_block(*u);
}

void kill_all_users(Server& server) {
  // exit() leaves the registry as it is; the list is taken first all the same.
  for (User* u : server.users()) u->exit();
}

void kill_user(Server& server, std::string_view name) {
  if (User* u = server.get_user(name)) u->exit();
}

void ban_user(Server& server, std::string_view name) {
  if (!server.db.user_exists(name)) return;
  server.db.user_update_field(name, "banned", 1);
  if (User* u = server.get_user(name)) u->exit();
}

void unban_user(Server& server, std::string_view name) {
  if (server.db.user_exists(name)) server.db.user_update_field(name, "banned", 0);
}

void add_admin(Server& server, std::string_view name) {
  server.network().admins().emplace(name);
  server.db.add_admin(name, 0);
  if (User* u = server.get_user(name)) u->admin = true;
}

void del_admin(Server& server, std::string_view name) {
  NameSet& admins = server.network().admins();
  if (auto it = admins.find(name); it != admins.end()) admins.erase(it);
  server.db.del_admin(name);
}

}  // namespace admin

// The Server's named operations of administration, forwarding here.
void Server::admin_message(User& admin, std::string_view text) {
  admin::admin_message(*this, admin, text);
}
void Server::adminpm(User& admin, std::string_view text) {
  admin::adminpm(*this, admin, text);
}
void Server::global_message(std::string_view text) {
  admin::global_message(*this, text);
}
std::string Server::show_users() {
  return admin::show_users(*this);
}
std::string Server::show_user(std::string_view name) {
  return admin::show_user(*this, name);
}
void Server::kill_all_users() {
  admin::kill_all_users(*this);
}
void Server::kill_user(std::string_view name) {
  admin::kill_user(*this, name);
}
void Server::ban_user(std::string_view name) {
  admin::ban_user(*this, name);
}
void Server::unban_user(std::string_view name) {
  admin::unban_user(*this, name);
}
void Server::add_admin(std::string_view name) {
  admin::add_admin(*this, name);
}
void Server::del_admin(std::string_view name) {
  admin::del_admin(*this, name);
}
