#include "requests.h"
#include "login.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "admin.h"
#include "client.h"
#include "defines.h"
#include "login_limit.h"
#include "metrics.h"
#include "network.h"
#include "pm.h"
#include "room.h"
#include "server.h"

namespace requests {

namespace {

// Saturates instead of wrapping: 2147483648 becomes 2147483647. The caller must do its arithmetic
// in 64 bits first, since a sum that has already overflowed cannot be repaired here.
int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// --- The login handshake ---

bool on_login(User& u, InStream in) {
  Server& server = u.server;
  ULogin request(in);
  // A banned address is refused before anything else is looked at, and
  // without a line: its ban printed one, and its end prints the count.
  const uint32_t address = static_cast<uint32_t>(u.ip);
  if (server.sessions().login_limit().refuses(address, zclock::mono_ms())) {
    metrics::values.login(metrics::Login::address_limited);
    u.send_message(SLogin(0, LoginLimit::reason, 0, ""));
    return false;
  }
  // Begins the first line printed below: the login checks may print a store
  // line of their own, which must not land inside this one.
  std::string head = "User logging in : ";
  if (server.db.conf_get_int("case_insensitive") != 0) {
    std::string existing = server.db.get_insensitive_username(request.user);
    if (!existing.empty()) request.user = existing;
  }
  std::string error;
  const AddressOrigin origin = u.socket.transport().origin();
  if (!server.check_login(request.user, request.password, request.version, error, address,
                          origin)) {
    // An address out of new-account tokens printed its one line when it
    // was limited; its refusals print none.
    if (error != LoginLimit::accounts_reason)
      print_line(login::refused_login_line(request.user, error));
    u.send_message(SLogin(0, error, 0, ""));
    // Only a wrong password is a guess; the other refusals check none.
    if (error == "Bad password") server.sessions().login_limit().failed(address, zclock::mono_ms());
    return false;
  }
  // A new account (or one another login of this pass has just made) is
  // committed with the pass, before any of its output is written; the login
  // goes on now and is taken back should that commit fail. Known before
  // anything is queued: the commit may come with the first frame.
  if (const uint64_t ticket = server.db.pending_account(request.user))
    server.sessions().login_unconfirmed(u, ticket);
  if (User* earlier = server.get_user(request.user); earlier && earlier->logged_in) {
    print_line(head + defines::visible(request.user) + " : Already logged in");
    head.clear();
    earlier->send_message(SRelogged());
    earlier->exit();
  }
  print_line(head + std::string(defines::blue) + defines::visible(request.user) +
             std::string(defines::black) + ", version " + std::to_string(request.version));
  return u.login(request);
}

// --- Presence and peers ---

bool on_set_wait_port(User& u, InStream in) {
  USetWaitPort m(in);
  u.port = m.port;
  return true;
}

// Always answers: a name that is not registered now gets address 0 and port 0.
bool on_get_peer_address(User& u, InStream in) {
  UGetPeerAddress m(in);
  if (User* p = u.server.get_user(m.user))
    u.send_message(SGetPeerAddress(p->name, p->ip, p->port));
  else
    u.send_message(SGetPeerAddress(m.user, 0, 0));
  return true;
}

bool on_user_exists(User& u, InStream in) {
  Server& server = u.server;
  UAddUser m(in);
  if (server.db.user_exists(m.user)) {
    u.send_message(SUserExists(m.user, 1));
    int32_t sp, dl, so, fi, fo;
    server.db.get_user(m.user, sp, dl, so, fi, fo);
    u.send_message(SGetUserStats(m.user, sp, dl, so, fi, fo));
    u.watch(m.user);
  } else if (m.user == server.network().settings().server_user) {
    u.send_message(SUserExists(m.user, 1));
    u.send_message(SGetUserStats(m.user, 0, 0, 0, 0, 0));
  } else {
    u.send_message(SUserExists(m.user, 0));
  }
  return true;
}

bool on_get_user_status(User& u, InStream in) {
  Server& server = u.server;
  UGetUserStatus m(in);
  if (User* p = server.get_user(m.user))
    u.send_message(SGetUserStatus(m.user, p->status));
  else if (server.db.user_exists(m.user))
    u.send_message(SGetUserStatus(m.user, Offline));
  else if (m.user == server.network().settings().server_user)
    u.send_message(SGetUserStatus(m.user, Online));
  else
    u.send_message(SUserExists(m.user, 0));
  return true;
}

// Passes the request on to the named user with the sender's own name, address and port, as the
// server knows them, so the message cannot claim another origin. Nothing is sent back when the
// target is not registered.
bool on_connect_to_peer(User& u, InStream in) {
  UConnectToPeer m(in);
  if (User* p = u.server.get_user(m.user))
    p->send_message(SConnectToPeer(u.name, m.type, u.ip, u.port, m.token));
  return true;
}

bool on_cant_connect_to_peer(User& u, InStream in) {
  UCantConnectToPeer m(in);
  if (User* p = u.server.get_user(m.user)) p->send_message(SCantConnectToPeer(m.token));
  return true;
}

bool on_set_status(User& u, InStream in) {
  USetStatus m(in);
  u.set_status(m.status);
  return true;
}

bool on_server_ping(User& u, InStream) {
  u.send_message(SServerPing());
  return true;
}

// The speed is credited to the user named in the message, not to the sender.
bool on_send_speed(User& u, InStream in) {
  USendSpeed m(in);
  if (User* p = u.server.get_user(m.user)) p->calc_speed(m.speed);
  return true;
}

// Both counts are stored before the message is built, since it reads them back from the user;
// watchers would otherwise get the old figures.
bool on_shared_folders_files(User& u, InStream in) {
  USharedFoldersFiles m(in);
  u.set_shared_folders(m.folders);
  u.set_shared_files(m.files);
  u.send_to_watching(SGetUserStats(u.name, u.speed, u.download_number, u.something, u.shared_files,
                                   u.shared_folders));
  return true;
}

bool on_get_user_stats(User& u, InStream in) {
  UGetUserStats m(in);
  int32_t sp, dl, so, fi, fo;
  u.server.db.get_user(m.user, sp, dl, so, fi, fo);
  u.send_message(SGetUserStats(m.user, sp, dl, so, fi, fo));
  return true;
}

// --- Rooms ---

bool on_say_chatroom(User& u, InStream in) {
  USayChatroom m(in);
  if (Room* r = u.server.network().rooms().get_room(m.room)) r->say(u.name, m.message);
  return true;
}

bool on_join_room(User& u, InStream in) {
  UJoinRoom m(in);
  if (login::check_string(m.room) && u.server.network().rooms().may_join(u, m.room))
    u.server.network().rooms().join_room(m.room, u);
  return true;
}

bool on_leave_room(User& u, InStream in) {
  ULeaveRoom m(in);
  if (Room* r = u.server.network().rooms().get_room(m.room)) r->leave(u);
  u.leave_room(m.room);
  u.send_message(SLeaveRoom(m.room));
  return true;
}

bool on_room_list(User& u, InStream) {
  u.send_message(SRoomList(u.server.network().rooms().room_stats()));
  return true;
}

bool on_set_room_ticker(User& u, InStream in) {
  USetRoomTicker m(in);
  if (Room* r = u.server.network().rooms().get_room(m.room)) r->add_ticker(u.name, m.ticker);
  return true;
}

// --- Private messages ---

bool on_message_user(User& u, InStream in) {
  Server& server = u.server;
  HeldPms& held = server.network().pms();
  UMessageUser m(in);
  if (u.admin && m.user == server.network().settings().server_user) {
    admin::admin_message(server, u, m.message);
  } else if (User* to = server.get_user(m.user)) {
    // Held until acknowledged: bounded like an offline recipient's store.
    if (held.nb_messages(m.user) >= defines::max_held_pms) return true;
    // A store that has not been able to write for a long time refuses, as
    // it does for an offline recipient, instead of holding ever more.
    if (server.durability().store_full()) {
      print_line("The store keeps " + std::to_string(server.db.unsaved()) +
                 " writes it could not make; message from " + defines::visible(u.name) + " to " +
                 defines::visible(m.user) + " refused");
      return true;
    }
    PM pm = held.make(m.message, u.name, m.user);
    held.add_pm(pm);
    metrics::values.private_messages.inc();
    server.db.add_pm(pm.stored(), false);  // committed before the recipient is shown it
    server.durability().note_durable_write();
    held.replays().deliver(*to, pm);
  } else if (server.db.user_exists(m.user)) {
    if (held.nb_messages(m.user) >= server.network().settings().max_offline_pms) return true;
    PM pm = held.make(m.message, u.name, m.user);
    try {
      server.db.add_pm(pm.stored(), true);
    } catch (const std::exception& e) {
      // Only what is stored is held for an offline recipient.
      print_line(error_line(e) + "; message from " + defines::visible(u.name) + " to " +
                 defines::visible(m.user) + " refused");
      return true;
    }
    held.add_pm(pm);
    metrics::values.private_messages.inc();
  }
  return true;
}

bool on_message_acked(User& u, InStream in) {
  UMessageAcked m(in);
  HeldPms& held = u.server.network().pms();
  const PM* pm = held.get_pm(m.id);
  if (!pm || pm->to != u.name) return true;
  held.del_pm(m.id);
  held.replays().acked(u, m.id);
  u.server.db.del_pm(m.id);
  return true;
}

// --- Searches and broadcasts ---

bool on_file_search(User& u, InStream in) {
  UFileSearch m(in);
  u.server.do_FileSearch(m.token, m.text, u.name);
  return true;
}

bool on_admin_message(User& u, InStream in) {
  UAdminMessage m(in);
  u.server.send_to_all(SAdminMessage(m.message));
  return true;
}

// --- Interests ---

bool on_add_thing_i_like(User& u, InStream in) {
  UAddThingILike m(in);
  u.add_thing_he_likes(m.item);
  return true;
}

bool on_remove_thing_i_like(User& u, InStream in) {
  URemoveThingILike m(in);
  u.del_thing_he_likes(m.item);
  return true;
}

bool on_add_thing_i_hate(User& u, InStream in) {
  UAddThingIHate m(in);
  u.add_thing_he_hates(m.item);
  return true;
}

bool on_remove_thing_i_hate(User& u, InStream in) {
  URemoveThingIHate m(in);
  u.del_thing_he_hates(m.item);
  return true;
}

bool on_get_recommendations(User& u, InStream) {
  u.send_message(SGetRecommendations(u.get_recommendations()));
  return true;
}

bool on_global_recommendations(User& u, InStream) {
  u.send_message(SGetGlobalRecommendations(u.server.global_recommendations()));
  return true;
}

bool on_similar_users(User& u, InStream) {
  u.send_message(SSimilarUsers(u.get_similar_users()));
  return true;
}

// The item is sent back with the result, so that the client can tell which question is being
// answered.
bool on_item_recommendations(User& u, InStream in) {
  UGetItemRecommendations m(in);
  u.send_message(SGetItemRecommendations(m.item, u.get_item_recommendations(m.item)));
  return true;
}

bool on_item_similar_users(User& u, InStream in) {
  UItemSimilarUsers m(in);
  u.send_message(SItemSimilarUsers(m.item, u.get_item_similar_users(m.item)));
  return true;
}

// --- Privileges ---

bool on_add_to_privileged(User& u, InStream in) {
  UAddToPrivileged m(in);
  // Added directly, without a count-down or a floor; kept within 32 bits.
  if (User* p = u.server.get_user(m.user))
    p->privileges = clamp32(static_cast<int64_t>(p->privileges) + m.amount);
  return true;
}

bool on_check_privileges(User& u, InStream) {
  u.send_message(SCheckPrivileges(u.get_privileges()));
  return true;
}

bool on_user_privileges(User& u, InStream in) {
  UUserPrivileges m(in);
  if (User* p = u.server.get_user(m.user)) u.send_message(SUserPrivileges(p->name, p->privileges));
  return true;
}

bool on_give_privileges(User& u, InStream in) {
  UGivePrivileges m(in);
  if (m.days < 1 || m.days > std::numeric_limits<int32_t>::max() / 86400) return true;
  const int32_t gift = m.days * 86400;
  if (!u.admin && gift > u.privileges) return true;
  User* p = u.server.get_user(m.user);
  if (!p) return true;
  p->privileges = gift;  // replaces what the receiver had
  if (!u.admin) u.privileges -= gift;
  return true;
}

using G = Gate;
namespace c = codes;

// The one place where a request is tied to its gate and handler; the index below is built from it.
// Each code may appear once: with a duplicate, the index would keep the later entry.
constexpr Request entries[] = {
    {c::Login, G::BeforeLogin, on_login},
    {c::SetWaitPort, G::LoggedIn, on_set_wait_port},
    {c::GetPeerAddress, G::LoggedIn, on_get_peer_address},
    {c::UserExists, G::LoggedIn, on_user_exists},
    {c::AddUser, G::LoggedIn, on_user_exists},
    {c::GetUserStatus, G::LoggedIn, on_get_user_status},
    {c::SayChatroom, G::LoggedIn, on_say_chatroom},
    {c::JoinRoom, G::LoggedIn, on_join_room},
    {c::LeaveRoom, G::LoggedIn, on_leave_room},
    {c::ConnectToPeer, G::LoggedIn, on_connect_to_peer},
    {c::MessageUser, G::LoggedIn, on_message_user},
    {c::MessageAcked, G::LoggedIn, on_message_acked},
    {c::FileSearch, G::LoggedIn, on_file_search},
    {c::SetStatus, G::LoggedIn, on_set_status},
    {c::ServerPing, G::LoggedIn, on_server_ping},
    {c::SendSpeed, G::LoggedIn, on_send_speed},
    {c::SharedFoldersFiles, G::LoggedIn, on_shared_folders_files},
    {c::GetUserStats, G::LoggedIn, on_get_user_stats},
    {c::AddThingILike, G::LoggedIn, on_add_thing_i_like},
    {c::RemoveThingILike, G::LoggedIn, on_remove_thing_i_like},
    {c::GetRecommendations, G::LoggedIn, on_get_recommendations},
    {c::GlobalRecommendations, G::LoggedIn, on_global_recommendations},
    {c::RoomList, G::LoggedIn, on_room_list},
    {c::AdminMessage, G::Admin, on_admin_message},
    {c::AddToPrivileged, G::Admin, on_add_to_privileged},
    {c::CheckPrivileges, G::LoggedIn, on_check_privileges},
    {c::SimilarUsers, G::LoggedIn, on_similar_users},
    {c::ItemRecommendations, G::LoggedIn, on_item_recommendations},
    {c::ItemSimilarUsers, G::LoggedIn, on_item_similar_users},
    {c::SetRoomTicker, G::LoggedIn, on_set_room_ticker},
    {c::AddThingIHate, G::LoggedIn, on_add_thing_i_hate},
    {c::RemoveThingIHate, G::LoggedIn, on_remove_thing_i_hate},
    {c::UserPrivileges, G::LoggedIn, on_user_privileges},
    {c::GivePrivileges, G::LoggedIn, on_give_privileges},
    {c::CantConnectToPeer, G::LoggedIn, on_cant_connect_to_peer},
};

// Code -> entry, for the codes below the table's bound; every request code
// is below it.
constexpr int32_t index_bound = 1024;
// Runs at compile time and leaves null for every code without an entry. The pointers refer to
// elements of `entries`, which has static storage, so they stay valid for the whole run.
constexpr std::array<const Request*, index_bound> build_index() {
  std::array<const Request*, index_bound> out{};
  for (const Request& r : entries)
    if (r.code >= 0 && r.code < index_bound) out[static_cast<std::size_t>(r.code)] = &r;
  return out;
}
constexpr std::array<const Request*, index_bound> by_code = build_index();

}  // namespace

std::span<const Request> table() {
  return entries;
}

// A code inside the index costs one array read. Anything else, such as -1 or 1024, must not be
// used as a subscript and goes to the scan, which ends in null when no entry matches.
const Request* find(int32_t code) {
  if (code >= 0 && code < index_bound) return by_code[static_cast<std::size_t>(code)];
  for (const Request& r : entries)
    if (r.code == code) return &r;
  return nullptr;
}

bool dispatch(User& user, InStream body) {
  // read_le32 takes four bytes, so this test has to come before it. A body of exactly four bytes
  // is a code without fields.
  if (body.data.size() < 4) return false;
  const int32_t code = read_le32(body.data.data());
  // Starts the handler's stream at offset 4, just past the code.
  InStream in{body.data, 4};
  // Counted before the gate, so unknown, ignored and refused codes are counted too.
  metrics::values.request(code);
  const Request* r = find(code);
  // Before login an unknown code and a known one with another gate end the same way, with false.
  // Past this line the user is logged in, which the handlers behind the other gates rely on.
  if (!user.logged_in) return r && r->gate == Gate::BeforeLogin ? r->run(user, in) : false;
  if (!r) return true;  // any other code is ignored
  switch (r->gate) {
    case Gate::BeforeLogin:
      return true;  // already logged in: ignored
    case Gate::Admin:
      if (!user.admin) return true;  // ignored without being decoded
      break;
    case Gate::LoggedIn:
      break;
  }
  return r->run(user, in);
}

}  // namespace requests

// --- The dispatcher of User ---

bool User::proc_message(InStream body) {
  return requests::dispatch(*this, body);
}
