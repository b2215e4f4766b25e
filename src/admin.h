// The administrators' commands: the private messages an administrator writes
// to the server's own user, read as commands. The command table, the word
// splitting and the texts of the replies live in admin.cpp; so do the
// administration operations on a server (namespace admin), which the
// commands and the private-message handler use.
#pragma once

#include <string>
#include <string_view>

class Server;
class User;

// Interprets one administration command from `admin` (a user whose admin flag
// is set, writing to the server's own user). The text is split into words at
// runs of space, tab, LF, VT, FF and CR; the first word names the command
// (case matters) and the further words, joined with one space each, are its
// argument. An unknown command, or one given fewer words than it needs, gets
// a reply saying so; white space alone gets none. Replies go through
// admin::adminpm. Store errors propagate.
void run_admin_command(Server& server, User& admin, std::string_view text);

namespace admin {

// Interprets one administration command from `admin` (a user whose admin
// flag is set, writing to server_user): run_admin_command (module admin).
// The text is split into words at runs of space, tab, LF, VT, FF and CR;
// the first word names the command (case matters) and the further words,
// joined with one space each, are its argument. Replies go through
// adminpm; white space alone gets none. Store errors propagate.
void admin_message(Server& server, User& admin, std::string_view text);
// Sends `text` to `admin` as a private message from server_user; the record
// is not stored.
void adminpm(Server& server, User& admin, std::string_view text);
// One SAdminMessage carrying `text`, encoded once, to every registered user.
void global_message(Server& server, std::string_view text);
// show_user of every registered user, each followed by a line feed, in the
// registry's order.
std::string show_users(Server& server);
// The information block of the user registered under `name`: connection
// time (local, with its offset from UTC), client version, peer address
// (or "unknown (<reason>)" when the socket no longer reports one), admin
// flag, shared counts, status, privileges and joined rooms. Empty when no
// user of that name is registered.
std::string show_user(Server& server, std::string_view name);
// exit() of every registered user; they stay registered until their
// connections next speak.
void kill_all_users(Server& server);
// exit() of the user registered under `name`, if any.
void kill_user(Server& server, std::string_view name);
// With an account of that name: marks it banned, then exit() of its
// registered user, if any. Nothing without an account.
void ban_user(Server& server, std::string_view name);
// With an account of that name: clears its ban.
void unban_user(Server& server, std::string_view name);
// Adds the name to admins and to the store (level 0), and sets the admin
// flag of its registered user, if any. No account is needed.
void add_admin(Server& server, std::string_view name);
// Removes the name from admins and the store. A logged-in user of that name
// keeps its admin flag until it logs in again.
void del_admin(Server& server, std::string_view name);

}  // namespace admin
