#include "login_limit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "basics.h"
#include "metrics.h"

// Invariants of LoginLimit:
// - by_ip_ maps every address of order_ and connected_ to its entry, and
//   holds no other; an entry is on connected_ exactly when its connections
//   are above 0, and order_ never holds more than capacity_ entries;
// - 0 <= waiting <= connections for every entry;
// - ends_ holds (ban_ends, ip) exactly for the banned entries;
// - releases_ holds (release_at, ip, kind) exactly for the limits on;
// - a banned entry's failure ring is empty: failures start anew after a ban;
// - a failure ring, once made, has bounds_.login_failures slots.

namespace {

constexpr int64_t max_count = 1'000'000;
// Ten years: every time below it, in milliseconds and added to the clock,
// stays far inside 64 bits, and so does a burst times an interval.
constexpr int64_t max_seconds = 10LL * 365 * 24 * 3600;

}  // namespace

const std::array<BoundVariable, 7> bound_variables = {{
    {"ZANDRELO_WAITING_PER_ADDRESS", &AddressBounds::waiting_per_address, max_count, false},
    {"ZANDRELO_CONNECTIONS_PER_ADDRESS", &AddressBounds::connections_per_address, max_count, false},
    {"ZANDRELO_NEW_ACCOUNTS_BURST", &AddressBounds::new_accounts_burst, max_count, false},
    {"ZANDRELO_NEW_ACCOUNT_INTERVAL", &AddressBounds::new_account_interval_ms, max_seconds, true},
    // Each failing address keeps a ring of this many times.
    {"ZANDRELO_LOGIN_FAILURES", &AddressBounds::login_failures, 1000, false},
    {"ZANDRELO_LOGIN_FAILURE_WINDOW", &AddressBounds::login_failure_window_ms, max_seconds, true},
    {"ZANDRELO_LOGIN_BAN", &AddressBounds::login_ban_ms, max_seconds, true},
}};

std::optional<int64_t> parse_bound(std::string_view text, int64_t max) {
  if (text == "off") return 0;
  return whole_number(text, 0, max);
}

AddressBounds address_bounds_from(const std::function<const char*(const char*)>& lookup) {
  AddressBounds b;
  for (const BoundVariable& v : bound_variables) {
    const std::string name(v.name);
    const char* value = lookup(name.c_str());
    if (!value) continue;
    const std::optional<int64_t> n = parse_bound(value, v.max);
    if (!n) {
      const int64_t kept = v.seconds ? b.*v.field / 1000 : b.*v.field;
      print_line("Ignoring " + name + "=" + defines::visible(value, defines::max_shown_name) +
                 " (a whole number from 0 to " + std::to_string(v.max) + ", or off): keeping " +
                 std::to_string(kept));
      continue;
    }
    b.*v.field = v.seconds ? *n * 1000 : *n;
  }
  const std::pair<const char*, uint32_t AddressBounds::*> addresses[] = {
      {"ZANDRELO_UNLIMITED_ADDRESS", &AddressBounds::unlimited_address},
      {"ZANDRELO_FRONT_UNLIMITED_ADDRESS", &AddressBounds::front_unlimited_address},
  };
  for (const auto& [name, field] : addresses) {
    const char* value = lookup(name);
    if (!value) continue;
    const std::string_view text = value;
    if (text == "off") {
      b.*field = 0;
    } else if (const std::optional<uint32_t> ip = parse_ip(text); ip && *ip != 0) {
      b.*field = *ip;
    } else {
      print_line("Ignoring " + std::string(name) + "=" +
                 defines::visible(text, defines::max_shown_name) +
                 " (an IPv4 address, or off): keeping " +
                 (b.*field ? ip_text(b.*field) : std::string("off")));
    }
  }
  return b;
}

AddressBounds address_bounds_from_environment() {
  return address_bounds_from([](const char* name) { return std::getenv(name); });
}

std::string ip_text(uint32_t ip) {
  in_addr a{};
  a.s_addr = htonl(ip);
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "?";
}

std::optional<uint32_t> parse_ip(std::string_view text) {
  // inet_pton wants a terminated string; anything longer is no address.
  if (text.size() >= INET_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

LoginLimit::LoginLimit(std::size_t capacity, const AddressBounds& bounds)
    : bounds_(bounds), capacity_(capacity > 0 ? capacity : 1) {}

void LoginLimit::set_bounds(const AddressBounds& bounds) {
  bounds_ = bounds;
  for (Order* list : {&order_, &connected_})
    for (Entry& e : *list)
      if (!e.failures.empty() &&
          static_cast<int64_t>(e.failures.size()) != bounds_.login_failures) {
        e.failures.clear();
        e.count = 0;
        e.next = 0;
      }
}

bool LoginLimit::failures_counted() const {
  return bounds_.login_failures > 0 && bounds_.login_failure_window_ms > 0 &&
         bounds_.login_ban_ms > 0;
}

// --- Failed logins ---

bool LoginLimit::refuses(uint32_t ip, int64_t now_ms) {
  expire(now_ms);
  const auto it = by_ip_.find(ip);
  if (it == by_ip_.end() || !it->second->banned) return false;
  // A guesser that keeps trying keeps its entry from being the next to go.
  seen(it->second);
  ++it->second->refused;
  return true;
}

void LoginLimit::failed(uint32_t ip, int64_t now_ms) {
  if (!failures_counted()) return;
  Entry& e = touch(ip);
  if (e.banned) return;
  const int64_t limit = bounds_.login_failures;
  if (e.failures.empty()) e.failures.assign(static_cast<std::size_t>(limit), 0);
  e.failures[static_cast<std::size_t>(e.next)] = now_ms;
  e.next = (e.next + 1) % limit;
  if (e.count < limit) ++e.count;
  // Full ring: e.next is the oldest of the last `limit` failures.
  if (e.count < limit ||
      now_ms - e.failures[static_cast<std::size_t>(e.next)] >= bounds_.login_failure_window_ms)
    return;
  std::vector<int64_t>().swap(e.failures);
  e.count = 0;
  e.next = 0;
  e.banned = true;
  metrics::values.address_bans.inc();
  e.ban_ends = now_ms + bounds_.login_ban_ms;
  e.refused = 0;
  ends_.emplace(e.ban_ends, ip);
  print_line("Address " + ip_text(ip) + " banned for " + print_length(bounds_.login_ban_ms / 1000) +
             " after " + std::to_string(limit) + " failed logins");
}

void LoginLimit::expire(int64_t now_ms) {
  while (!ends_.empty() && ends_.begin()->first <= now_ms) {
    const auto it = by_ip_.at(ends_.begin()->second);
    end_ban(*it, "ban time over");
    if (it->connections == 0 && !holds_something(*it, now_ms)) forget(it);
  }
  while (!releases_.empty() && std::get<0>(*releases_.begin()) <= now_ms) {
    const auto [at, ip, kind] = *releases_.begin();
    const auto it = by_ip_.at(ip);
    release(*it, kind,
            "none refused for " + std::to_string(defines::address_release_ms / 1000) + " s");
    if (it->connections == 0 && !holds_something(*it, now_ms)) forget(it);
  }
}

bool LoginLimit::lift(uint32_t ip) {
  const auto found = by_ip_.find(ip);
  if (found == by_ip_.end()) return false;
  const auto it = found->second;
  const bool banned = it->banned;
  if (banned) end_ban(*it, "lifted by an administrator");
  std::vector<int64_t>().swap(it->failures);
  it->count = 0;
  it->next = 0;
  // The bucket is kept: lifting a ban says nothing of new accounts.
  if (it->connections == 0 && !it->bucket_used && !holds_something(*it, 0)) forget(it);
  return banned;
}

std::optional<int64_t> LoginLimit::next_end() const {
  std::optional<int64_t> next;
  if (!ends_.empty()) next = ends_.begin()->first;
  if (!releases_.empty()) {
    const int64_t at = std::get<0>(*releases_.begin());
    if (!next || at < *next) next = at;
  }
  return next;
}

std::vector<LoginLimit::Ban> LoginLimit::bans() const {
  std::vector<Ban> out;
  out.reserve(ends_.size());
  for (const auto& [ends_at, ip] : ends_) out.push_back({ip, ends_at, by_ip_.at(ip)->refused});
  return out;
}

// --- Connections and new accounts ---

bool LoginLimit::accepts(uint32_t ip, int64_t now_ms, AddressOrigin origin) {
  expire(now_ms);
  const auto found = by_ip_.find(ip);
  if (found == by_ip_.end()) {
    // A new address goes straight to connected_: it takes no slot of the
    // eviction order, so it pushes nobody out.
    connected_.emplace_back();
    connected_.back().ip = ip;
    by_ip_.emplace(ip, std::prev(connected_.end()));
  } else if (!unlimited(ip, origin)) {
    Entry& e = *found->second;
    if (bounds_.waiting_per_address > 0 && e.waiting >= bounds_.waiting_per_address) {
      refuse(e, Kind::waiting, now_ms);
      return false;
    }
    if (bounds_.connections_per_address > 0 && e.connections >= bounds_.connections_per_address) {
      refuse(e, Kind::connections, now_ms);
      return false;
    }
  }
  Entry& e = *by_ip_.at(ip);
  if (e.connections == 0 && found != by_ip_.end())
    connected_.splice(connected_.end(), order_, found->second);
  ++e.waiting;
  ++e.connections;
  return true;
}

void LoginLimit::logged_in(uint32_t ip) {
  const auto it = by_ip_.find(ip);
  if (it != by_ip_.end() && it->second->waiting > 0) --it->second->waiting;
}

void LoginLimit::closed(uint32_t ip, bool waiting, int64_t now_ms) {
  const auto found = by_ip_.find(ip);
  if (found == by_ip_.end() || found->second->connections == 0) return;
  const auto it = found->second;
  if (waiting && it->waiting > 0) --it->waiting;
  if (--it->connections > 0) return;
  order_.splice(order_.end(), connected_, it);
  if (!holds_something(*it, now_ms))
    forget(it);
  else if (order_.size() > capacity_)
    evict_oldest();
}

bool LoginLimit::takes_account(uint32_t ip, int64_t now_ms, AddressOrigin origin) {
  expire(now_ms);
  const int64_t interval = bounds_.new_account_interval_ms;
  const int64_t burst = bounds_.new_accounts_burst;
  if (interval <= 0 || burst <= 0 || unlimited(ip, origin)) return true;
  Entry& e = touch(ip);
  // Tokens beyond the burst are not saved up.
  const int64_t full = now_ms - burst * interval;
  if (!e.bucket_used || e.credit_from < full) e.credit_from = full;
  e.bucket_used = true;
  if (now_ms - e.credit_from < interval) {
    refuse(e, Kind::accounts, now_ms);
    return false;
  }
  e.credit_from += interval;
  return true;
}

std::vector<LoginLimit::Count> LoginLimit::connected() const {
  std::vector<Count> out;
  out.reserve(connected_.size());
  for (const Entry& e : connected_) out.push_back({e.ip, e.waiting, e.connections});
  return out;
}

std::vector<LoginLimit::Limited> LoginLimit::limited() const {
  std::vector<Limited> out;
  out.reserve(releases_.size());
  for (const auto& [at, ip, kind] : releases_)
    out.push_back({ip, static_cast<Kind>(kind), by_ip_.at(ip)->limits[kind].refused, at});
  return out;
}

std::string LoginLimit::limit_text(Kind kind) const {
  switch (kind) {
    case Kind::waiting:
      return std::to_string(bounds_.waiting_per_address) + " connections waiting for a login";
    case Kind::connections:
      return std::to_string(bounds_.connections_per_address) + " connections";
    case Kind::accounts:
      break;
  }
  return std::to_string(bounds_.new_accounts_burst) + " new accounts, then one every " +
         std::to_string(bounds_.new_account_interval_ms / 1000) + " s";
}

std::string LoginLimit::refused_text(Kind kind, int64_t n) {
  return std::to_string(n) +
         (kind == Kind::accounts ? " new accounts refused" : " connections refused");
}

// --- The table ---

LoginLimit::Entry& LoginLimit::touch(uint32_t ip) {
  if (const auto it = by_ip_.find(ip); it != by_ip_.end()) {
    seen(it->second);
    return *it->second;
  }
  if (order_.size() >= capacity_) evict_oldest();
  order_.emplace_back();
  order_.back().ip = ip;
  by_ip_.emplace(ip, std::prev(order_.end()));
  return order_.back();
}

// REQUIRES: `it` is an entry of this table.
void LoginLimit::seen(Order::iterator it) {
  if (it->connections == 0) order_.splice(order_.end(), order_, it);
}

// REQUIRES: e has no connections.
bool LoginLimit::holds_something(const Entry& e, int64_t now_ms) const {
  if (e.count > 0 || e.banned) return true;
  for (const Limit& l : e.limits)
    if (l.on) return true;
  // A bucket that has refilled is as good as none.
  return e.bucket_used &&
         e.credit_from > now_ms - bounds_.new_accounts_burst * bounds_.new_account_interval_ms;
}

void LoginLimit::refuse(Entry& e, Kind kind, int64_t now_ms) {
  const auto k = static_cast<std::size_t>(kind);
  Limit& l = e.limits[k];
  if (l.on) {
    releases_.erase({l.release_at, e.ip, k});
  } else {
    // One line when the limit is met, none for each refusal after it.
    l.on = true;
    l.refused = 0;
    print_line("Address " + ip_text(e.ip) + " limited to " + limit_text(kind));
  }
  ++l.refused;
  l.release_at = now_ms + defines::address_release_ms;
  releases_.emplace(l.release_at, e.ip, k);
}

// REQUIRES: the limit `kind` of e is on.
void LoginLimit::release(Entry& e, std::size_t kind, std::string_view why) {
  Limit& l = e.limits[kind];
  releases_.erase({l.release_at, e.ip, kind});
  l.on = false;
  print_line("Address " + ip_text(e.ip) + " no longer limited to " +
             limit_text(static_cast<Kind>(kind)) + " (" + std::string(why) +
             "): " + refused_text(static_cast<Kind>(kind), l.refused));
}

// REQUIRES: e is banned.
void LoginLimit::end_ban(Entry& e, std::string_view why) {
  print_line("Address " + ip_text(e.ip) + " no longer banned (" + std::string(why) +
             "): " + std::to_string(e.refused) + " logins refused");
  ends_.erase({e.ban_ends, e.ip});
  e.banned = false;
  e.refused = 0;
}

// REQUIRES: order_ is not empty.
void LoginLimit::evict_oldest() {
  const auto oldest = order_.begin();
  if (oldest->banned) end_ban(*oldest, "table full");
  for (std::size_t k = 0; k < kinds; ++k)
    if (oldest->limits[k].on) release(*oldest, k, "table full");
  forget(oldest);
}

// REQUIRES: `it` has no connections (its counts would be lost).
void LoginLimit::forget(Order::iterator it) {
  if (it->banned) ends_.erase({it->ban_ends, it->ip});
  for (std::size_t k = 0; k < kinds; ++k)
    if (it->limits[k].on) releases_.erase({it->limits[k].release_at, it->ip, k});
  by_ip_.erase(it->ip);
  order_.erase(it);
}
