// The login checks: which names may create an account, how passwords are
// stored and compared, the decision on a login, the lines a refused login and
// a lost account print, and the message of the day a login is greeted with.
// Server::check_login and Server::get_motd (server.h) forward here.
#pragma once

#include <functional>

#include <cstdint>
#include <string>
#include <string_view>

class Sdb;

namespace login {

// What a login is refused with when the store could not create its account.
inline constexpr std::string_view account_not_created = "The server could not create the account";

// Whether a name is acceptable: strict UTF-8 without any forbidden code
// point (controls other than form feed, U+007F-U+00A0, U+00AD,
// U+2000-U+200F).
bool check_string(std::string_view text);

// MD5 of the password as 32 lowercase hex digits.
std::string encode_password(std::string_view password);
// Whether `stored` has the form encode_password gives: the stored form of
// every password this server writes.
bool is_encoded_password(std::string_view stored);

// Decides a login on the accounts of `db`; creates the account of a new
// acceptable name that is not `server_user`, printing the lost account's
// line when the store refuses it, and only when `may_create` (if given)
// allows it, once the name is known to be acceptable. On false, `error` is
// "Bad username", "Banned", "Bad password", account_not_created, or
// LoginLimit::accounts_reason when `may_create` refused.
bool check_login(Sdb& db, std::string_view server_user, std::string_view name,
                 std::string_view password, std::string& error,
                 const std::function<bool()>& may_create = {});

// The line of a login refused with `error`.
std::string refused_login_line(std::string_view name, std::string_view error);
// The line of an account the store did not create, after `cause` (a store
// error's line).
std::string lost_account_line(const std::string& cause, std::string_view name);

// The message of the day `motd` (a template) rendered for a user with
// `nb_users` users logged in: %version%, %nbusers%, %username% and
// %userversion% replaced in that order, each over the text the ones before
// it made.
std::string render_motd(std::string_view motd, int32_t nb_users, std::string_view name,
                        int32_t version);

}  // namespace login
