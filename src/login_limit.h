// Failed logins counted per source address, and the bans they lead to: an
// address that guesses passwords too often is refused, without a check, for
// a while. The limit is per address, never per account, so the owner of an
// account can still log in from elsewhere while a guesser is banned.
//
// The table lives in memory only: a restart forgets every count and ban.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "defines.h"

// An IPv4 address in host order as dotted text.
std::string ip_text(uint32_t ip);
// Dotted IPv4 text in host order; nothing for anything else.
std::optional<uint32_t> parse_ip(std::string_view text);

class LoginLimit {
 public:
  // The refusal reason sent to a banned address.
  static constexpr std::string_view reason = "Too many failed logins, try again later";

  // An empty table of at most `capacity` addresses (at least one).
  explicit LoginLimit(std::size_t capacity = defines::login_table_size);
  LoginLimit(const LoginLimit&) = delete;
  LoginLimit& operator=(const LoginLimit&) = delete;

  // Whether a login from `ip` is refused at `now_ms`, before anything else is
  // looked at. A refused login is counted for the ban's end line and prints
  // nothing; bans whose time has passed end first.
  bool refuses(uint32_t ip, int64_t now_ms);
  // Counts a wrong password from `ip`. The failure that brings the address
  // to login_failure_limit failures within login_failure_window_ms bans it
  // for login_ban_ms and prints one line: the address, the failures and the
  // ban time. A success never takes failures back; a banned address (which
  // refuses() turns away before any password is checked) counts nothing.
  void failed(uint32_t ip, int64_t now_ms);
  // Ends every ban whose time has passed by `now_ms`, with one line each
  // giving the logins refused during it. Costs nothing while no ban is due.
  void expire(int64_t now_ms);
  // Ends the ban of `ip` at once (one line) and forgets its failures.
  // Whether it was banned.
  bool lift(uint32_t ip);

  struct Ban {
    uint32_t ip;
    int64_t ends_at;  // ms since 1970-01-01 UTC
    int64_t refused;  // logins refused so far
  };
  // When the soonest ban ends (ms since 1970-01-01 UTC); nothing without a
  // ban.
  std::optional<int64_t> next_end() const;
  // The bans in force, the soonest to end first.
  std::vector<Ban> bans() const;
  // Addresses held (failing or banned).
  std::size_t size() const { return by_ip_.size(); }
  // Bans in force.
  std::size_t bans_in_force() const { return ends_.size(); }

 private:
  struct Entry {
    uint32_t ip = 0;
    // The latest failures, a ring: `count` of them, the oldest at `next` once
    // the ring is full.
    std::array<int64_t, defines::login_failure_limit> failures{};
    int count = 0;
    int next = 0;
    bool banned = false;
    int64_t ban_ends = 0;  // while banned
    int64_t refused = 0;   // logins refused during the ban
  };
  using Order = std::list<Entry>;

  Entry& touch(uint32_t ip);
  void end_ban(Order::iterator it, std::string_view why);
  void forget(Order::iterator it);

  std::size_t capacity_;
  Order order_;  // least recently seen first
  std::unordered_map<uint32_t, Order::iterator> by_ip_;
  std::set<std::pair<int64_t, uint32_t>> ends_;  // (ban end, address) of every ban in force
};
