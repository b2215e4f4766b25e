#include "login.h"

#include <functional>

#include <algorithm>
#include <exception>

#include "basics.h"
#include "client.h"
#include "db.h"
#include "defines.h"
#include "login_limit.h"
#include "messages.h"
#include "metrics.h"
#include "network.h"

namespace login {

namespace {

// REQUIRES: `from` is not empty; an empty one matches at every position and the loop would not
// end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues after the inserted text: a user named "%username%" would otherwise be replaced by
    // itself forever.
    pos += to.size();
  }
}

bool forbidden_code_point(uint32_t cp) {
  // The second range stops before 0x20, so a name may contain spaces.
  return cp <= 0x0B || (cp >= 0x0D && cp <= 0x1F) || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD ||
         (cp >= 0x2000 && cp <= 0x200F);
}

}  // namespace

bool check_string(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // utf8_next moves `i` on. The sign is tested before the cast, since -1 would become
    // 0xFFFFFFFF, which no range forbids.
    const int32_t cp = defines::utf8_next(text, i);
    if (cp < 0 || forbidden_code_point(static_cast<uint32_t>(cp))) return false;
  }
  return true;
}

std::string encode_password(std::string_view password) {
  return md5_hex(password);
}

// Judges the form alone: a plain stored text that happens to be 32 lowercase hex digits counts as
// encoded too.
bool is_encoded_password(std::string_view s) {
  if (s.size() != 32) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool check_login(Sdb& db, std::string_view server_user, std::string_view name,
                 std::string_view password, std::string& error,
                 const std::function<bool()>& may_create) {
  error.clear();
  if (!db.user_exists(name)) {
    if (!check_string(name) || name == server_user) {
      error = "Bad username";
      metrics::values.login(metrics::Login::bad_username);
      return false;
    }
    if (may_create && !may_create()) {
      error = LoginLimit::accounts_reason;
      metrics::values.login(metrics::Login::too_many_accounts);
      return false;
    }
    try {
      db.add_user(name, encode_password(password));
    } catch (const std::exception& e) {
      print_line(lost_account_line(error_line(e), name));
      error = account_not_created;
      metrics::values.login(metrics::Login::account_not_created);
      return false;
    }
    metrics::values.login(metrics::Login::new_account);
    return true;
  }
  if (db.is_banned(name)) {
    error = "Banned";
    metrics::values.login(metrics::Login::banned);
    return false;
  }
  const std::string stored = db.get_pass(name);
  if (stored == encode_password(password))
    return metrics::values.counted(metrics::Login::accepted, true);
  // The password as received is compared only with stored text that is not
  // in the encoded form; otherwise knowing an account's stored digest would
  // be enough to log in with it.
  if (!is_encoded_password(stored) && stored == password)
    return metrics::values.counted(metrics::Login::accepted, true);
  error = "Bad password";
  metrics::values.login(metrics::Login::bad_password);
  return false;
}

std::string refused_login_line(std::string_view name, std::string_view error) {
  return "User logging in : " + defines::visible(name, defines::max_shown_name) +
         " : Impossible to login (" + std::string(error) + ")";
}

std::string lost_account_line(const std::string& cause, std::string_view name) {
  return cause + "; account " + defines::visible(name) + " not created";
}

std::string render_motd(std::string_view motd, int32_t nb_users, std::string_view name,
                        int32_t version) {
  std::string out(motd);
  replace_all(out, "%version%", defines::VERSION);
  replace_all(out, "%nbusers%", std::to_string(nb_users));
  // Placeholders inside a name meet only the later step: with version 1405, "a%userversion%" shows
  // as "a1405", but "%nbusers%" in a name stays as typed.
  replace_all(out, "%username%", name);
  replace_all(out, "%userversion%", std::to_string(version));
  return out;
}

}  // namespace login

// --- The login handshake of User ---

bool User::login(ULogin& request) {
  Network& net = Network::current();
  Registry& registry = net.registry();
  const std::string motd =
      login::render_motd(net.settings().motd, registry.size(), request.user, request.version);
  // A connection ended under one name and logging in again under another
  // drops its earlier registration first: the registry keeps one entry per
  // User, and none for a connection that has closed.
  if (name != request.user && registry.holds(*this)) registry.del(*this);
  name = request.user;
  password = request.password;
  client_version = request.version;
  send_message(SLogin(1, motd, ip, password));
  logged_in = true;
  metrics::values.connections_logged_in.add(1);
  net.admitted(*this);
  if (!net.db().get_user(name, password, speed, download_number, shared_files, shared_folders,
                         privileges))
    throw std::runtime_error("User " + name + " does not exist.");
  privileges_updated_at = zclock::now_s();
  if (net.admins().count(name) != 0) admin = true;
  if (admin) print_line(defines::visible(name) + " is an admin.");
  registry.add(*this);
  send_message(SRoomList(net.rooms().room_stats()));
  set_status(Online);
  // The held messages go out as the client reads them: queued all at once,
  // a large store would end its own recipient as a slow consumer.
  net.pms().replays().begin(*this);
  return true;
}
