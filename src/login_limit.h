// What one source address may hold and do before it has shown it is more
// than one client: the per-address table. It keeps, for each IPv4 address,
// - failed logins and the bans they lead to: an address that guesses
//   passwords too often is refused, without a check, for a while. The limit
//   is per address, never per account, so the owner of an account can still
//   log in from elsewhere while a guesser is banned;
// - its connections, all of them and those still waiting for a login, so
//   that one address cannot fill the server's slots;
// - a bucket of new-account tokens, so that one address cannot fill the
//   store with accounts.
// An address that meets a limit on its connections or its new accounts
// prints one line, and one more when it is released (no refusal for
// defines::address_release_ms), with what was refused meanwhile.
//
// The table lives in memory only: a restart forgets every count and ban.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "defines.h"

// An IPv4 address in host order as dotted text.
std::string ip_text(uint32_t ip);
// Dotted IPv4 text in host order; nothing for anything else.
std::optional<uint32_t> parse_ip(std::string_view text);

// The bounds of the per-address table. 0 turns a limit off: a count of 0,
// or a time of 0 (a window that holds nothing, a ban that ends at once, no
// interval between new accounts).
struct AddressBounds {
  int64_t login_failures = defines::login_failure_limit;
  int64_t login_failure_window_ms = defines::login_failure_window_ms;
  int64_t login_ban_ms = defines::login_ban_ms;
  int64_t waiting_per_address = defines::waiting_per_address;
  int64_t connections_per_address = defines::connections_per_address;
  int64_t new_accounts_burst = defines::new_accounts_burst;
  int64_t new_account_interval_ms = defines::new_account_interval_ms;
  // An address whose connections and new accounts are not limited (its
  // connections are still counted); 0 for none. The failed-login limit
  // applies to it as to any other. It stands for clients of the server's own
  // listener only: a front end's client at that address is on the front
  // end's machine, not the server's.
  uint32_t unlimited_address = defines::unlimited_address;
  // The same for the clients of front ends (a front end reports each one's
  // address); 0, none, unless the operator names one.
  uint32_t front_unlimited_address = 0;
};

// Where a connection's address was seen: by the server's own listener, or
// by a front end, which reports it.
enum class AddressOrigin { listener, front_end };

// The environment variable that overrides one bound, the largest value it
// takes, and whether it is given in seconds (else a count).
struct BoundVariable {
  std::string_view name;
  int64_t AddressBounds::*field;
  int64_t max;
  bool seconds;
};
// Every variable, in the order zandrelo(8) lists them.
extern const std::array<BoundVariable, 7> bound_variables;

// A bound as an operator writes it: a whole number from 0 to `max`, or
// "off" (0); nothing for anything else.
std::optional<int64_t> parse_bound(std::string_view text, int64_t max);

// The defines, each replaced by its variable when `lookup` (getenv by
// default) gives it a value parse_bound takes, and the unlimited address by
// ZANDRELO_UNLIMITED_ADDRESS (dotted IPv4, or "off" for none). A value that
// is not taken is ignored, with one line naming the variable and the
// default kept.
AddressBounds address_bounds_from(const std::function<const char*(const char*)>& lookup);
AddressBounds address_bounds_from_environment();

class LoginLimit {
 public:
  // The refusal reason sent to a banned address.
  static constexpr std::string_view reason = "Too many failed logins, try again later";
  // The refusal reason of a new name from an address without a new-account
  // token. It speaks of the address and of waiting, not of the name: the
  // name may well be free, and the same login later is accepted.
  static constexpr std::string_view accounts_reason =
      "Too many accounts created from this address, try again later";

  // An empty table of at most `capacity` addresses (at least one) that hold
  // no connection; addresses with connections are held besides, so their
  // counts stay true (max_users bounds them).
  explicit LoginLimit(std::size_t capacity = defines::login_table_size,
                      const AddressBounds& bounds = AddressBounds{});
  LoginLimit(const LoginLimit&) = delete;
  LoginLimit& operator=(const LoginLimit&) = delete;

  // The bounds in force; set_bounds replaces them for what comes next
  // (failures counted so far under another limit are forgotten).
  const AddressBounds& bounds() const { return bounds_; }
  void set_bounds(const AddressBounds& bounds);

  // --- Failed logins ---

  // Whether a login from `ip` is refused at `now_ms`, before anything else is
  // looked at. A refused login is counted for the ban's end line and prints
  // nothing; bans whose time has passed end first.
  bool refuses(uint32_t ip, int64_t now_ms);
  // Counts a wrong password from `ip`. The failure that brings the address
  // to login_failures failures within login_failure_window_ms bans it
  // for login_ban_ms and prints one line: the address, the failures and the
  // ban time. A success never takes failures back; a banned address (which
  // refuses() turns away before any password is checked) counts nothing.
  void failed(uint32_t ip, int64_t now_ms);
  // Ends every ban and every limit whose time has passed by `now_ms`, with
  // one line each giving what was refused during it. Costs nothing while
  // none is due.
  void expire(int64_t now_ms);
  // Ends the ban of `ip` at once (one line) and forgets its failures.
  // Whether it was banned.
  bool lift(uint32_t ip);

  struct Ban {
    uint32_t ip;
    int64_t ends_at;  // ms since 1970-01-01 UTC
    int64_t refused;  // logins refused so far
  };
  // When the soonest ban or limit ends (ms since 1970-01-01 UTC); nothing
  // without one.
  std::optional<int64_t> next_end() const;
  // The bans in force, the soonest to end first.
  std::vector<Ban> bans() const;
  // Addresses held (failing, banned, limited, connected or holding tokens
  // taken).
  std::size_t size() const { return by_ip_.size(); }
  // Bans in force.
  std::size_t bans_in_force() const { return ends_.size(); }

  // --- Connections and new accounts ---

  // A connection from `ip` has just been accepted: whether it may stay.
  // Counted as waiting for a login and as a connection of the address when
  // it may; refused (nothing counted) when the address already has
  // waiting_per_address connections waiting, or connections_per_address in
  // all, unless it is the unlimited address of its origin.
  bool accepts(uint32_t ip, int64_t now_ms, AddressOrigin origin = AddressOrigin::listener);
  // A connection of `ip` counted by accepts() completed its first login: it
  // no longer waits.
  void logged_in(uint32_t ip);
  // A connection of `ip` counted by accepts() is closed; `waiting` when it
  // never completed a login.
  void closed(uint32_t ip, bool waiting, int64_t now_ms);
  // Takes a new-account token of `ip`: whether an account may be created
  // for it now. Each address has new_accounts_burst tokens and gets one more
  // every new_account_interval_ms, up to the burst; the unlimited address
  // of its origin needs none.
  bool takes_account(uint32_t ip, int64_t now_ms, AddressOrigin origin = AddressOrigin::listener);

  enum class Kind { waiting, connections, accounts };
  struct Count {
    uint32_t ip;
    int64_t waiting;      // connections that have not logged in
    int64_t connections;  // all of them
  };
  // Every address with connections, in no particular order.
  std::vector<Count> connected() const;
  struct Limited {
    uint32_t ip;
    Kind kind;
    int64_t refused;     // connections or new accounts refused so far
    int64_t release_at;  // ms since 1970-01-01 UTC, unless refused again
  };
  // The limits in force, the soonest to be released first.
  std::vector<Limited> limited() const;
  // What a limit is, with its bound: "10 connections waiting for a login".
  std::string limit_text(Kind kind) const;
  // What it refuses, counted: "12 connections refused".
  static std::string refused_text(Kind kind, int64_t n);

 private:
  // Whether `ip`, seen from `origin`, is the unlimited address of that origin.
  bool unlimited(uint32_t ip, AddressOrigin origin) const {
    const uint32_t u = origin == AddressOrigin::listener ? bounds_.unlimited_address
                                                         : bounds_.front_unlimited_address;
    return u != 0 && ip == u;
  }
  static constexpr std::size_t kinds = 3;
  struct Limit {
    bool on = false;
    int64_t refused = 0;
    int64_t release_at = 0;  // while on
  };
  struct Entry {
    uint32_t ip = 0;
    // The latest failures, a ring of login_failures once a failure came:
    // `count` of them, the oldest at `next` once the ring is full.
    std::vector<int64_t> failures;
    int64_t count = 0;
    int64_t next = 0;
    bool banned = false;
    int64_t ban_ends = 0;  // while banned
    int64_t refused = 0;   // logins refused during the ban
    int64_t waiting = 0;
    int64_t connections = 0;
    // The new-account bucket: empty at credit_from, one token more for each
    // interval since, at most the burst. Unused: full.
    bool bucket_used = false;
    int64_t credit_from = 0;
    std::array<Limit, kinds> limits{};
  };
  using Order = std::list<Entry>;
  using Release = std::tuple<int64_t, uint32_t, std::size_t>;  // (release_at, ip, kind)

  // The entry of `ip`, made when missing, seen now.
  Entry& touch(uint32_t ip);
  // Moves an entry without connections to the end of the eviction order.
  void seen(Order::iterator it);
  // Whether an entry without connections holds anything worth keeping.
  bool holds_something(const Entry& e, int64_t now_ms) const;
  void refuse(Entry& e, Kind kind, int64_t now_ms);
  void release(Entry& e, std::size_t kind, std::string_view why);
  void end_ban(Entry& e, std::string_view why);
  void evict_oldest();
  void forget(Order::iterator it);
  bool failures_counted() const;

  AddressBounds bounds_;
  std::size_t capacity_;
  Order order_;      // entries without connections, least recently seen first
  Order connected_;  // entries with connections
  std::unordered_map<uint32_t, Order::iterator> by_ip_;
  std::set<std::pair<int64_t, uint32_t>> ends_;  // (ban end, address) of every ban in force
  std::set<Release> releases_;                   // every limit in force
};
