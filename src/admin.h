// The administrators' commands: the private messages an administrator writes
// to the server's own user, read as commands. The command table, the word
// splitting and the texts of the replies live in admin.cpp; so do the
// administration operations of Server (admin_message, adminpm,
// global_message, show_users, show_user, kill_all_users, kill_user, ban_user,
// unban_user, add_admin, del_admin), whose contracts are in server.h.
#pragma once

#include <string_view>

class Server;
class User;

// Interprets one administration command from `admin` (a user whose admin flag
// is set, writing to the server's own user). The text is split into words at
// runs of space, tab, LF, VT, FF and CR; the first word names the command
// (case matters) and the further words, joined with one space each, are its
// argument. An unknown command, or one given fewer words than it needs, gets
// a reply saying so; white space alone gets none. Replies go through
// Server::adminpm. Store errors propagate.
void run_admin_command(Server& server, User& admin, std::string_view text);
