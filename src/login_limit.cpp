#include "login_limit.h"

#include <arpa/inet.h>

#include "basics.h"
#include "metrics.h"

// Invariants of LoginLimit:
// - by_ip_ maps every address of order_ to its entry, and holds no other;
//   order_ never holds more than capacity_ entries;
// - ends_ holds (ban_ends, ip) exactly for the banned entries;
// - a banned entry's failure ring is empty: failures start anew after a ban.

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

LoginLimit::LoginLimit(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

bool LoginLimit::refuses(uint32_t ip, int64_t now_ms) {
  expire(now_ms);
  const auto it = by_ip_.find(ip);
  if (it == by_ip_.end() || !it->second->banned) return false;
  // A guesser that keeps trying keeps its entry from being the next to go.
  order_.splice(order_.end(), order_, it->second);
  ++it->second->refused;
  return true;
}

void LoginLimit::failed(uint32_t ip, int64_t now_ms) {
  Entry& e = touch(ip);
  if (e.banned) return;
  constexpr int limit = defines::login_failure_limit;
  e.failures[e.next] = now_ms;
  e.next = (e.next + 1) % limit;
  if (e.count < limit) ++e.count;
  // Full ring: e.next is the oldest of the last `limit` failures.
  if (e.count < limit || now_ms - e.failures[e.next] >= defines::login_failure_window_ms) return;
  e.count = 0;
  e.next = 0;
  e.banned = true;
  metrics::values.address_bans.inc();
  e.ban_ends = now_ms + defines::login_ban_ms;
  e.refused = 0;
  ends_.emplace(e.ban_ends, ip);
  print_line("Address " + ip_text(ip) + " banned for " +
             print_length(defines::login_ban_ms / 1000) + " after " + std::to_string(limit) +
             " failed logins");
}

void LoginLimit::expire(int64_t now_ms) {
  while (!ends_.empty() && ends_.begin()->first <= now_ms)
    end_ban(by_ip_.at(ends_.begin()->second), "ban time over");
}

bool LoginLimit::lift(uint32_t ip) {
  const auto it = by_ip_.find(ip);
  if (it == by_ip_.end()) return false;
  const bool banned = it->second->banned;
  if (banned)
    end_ban(it->second, "lifted by an administrator");
  else
    forget(it->second);
  return banned;
}

std::optional<int64_t> LoginLimit::next_end() const {
  if (ends_.empty()) return std::nullopt;
  return ends_.begin()->first;
}

std::vector<LoginLimit::Ban> LoginLimit::bans() const {
  std::vector<Ban> out;
  out.reserve(ends_.size());
  for (const auto& [ends_at, ip] : ends_) out.push_back({ip, ends_at, by_ip_.at(ip)->refused});
  return out;
}

LoginLimit::Entry& LoginLimit::touch(uint32_t ip) {
  if (const auto it = by_ip_.find(ip); it != by_ip_.end()) {
    order_.splice(order_.end(), order_, it->second);
    return *it->second;
  }
  if (by_ip_.size() >= capacity_) {
    const auto oldest = order_.begin();
    if (oldest->banned)
      end_ban(oldest, "table full");
    else
      forget(oldest);
  }
  order_.emplace_back();
  order_.back().ip = ip;
  by_ip_.emplace(ip, std::prev(order_.end()));
  return order_.back();
}

void LoginLimit::end_ban(Order::iterator it, std::string_view why) {
  print_line("Address " + ip_text(it->ip) + " no longer banned (" + std::string(why) +
             "): " + std::to_string(it->refused) + " logins refused");
  forget(it);
}

void LoginLimit::forget(Order::iterator it) {
  if (it->banned) ends_.erase({it->ban_ends, it->ip});
  by_ip_.erase(it->ip);
  order_.erase(it);
}
