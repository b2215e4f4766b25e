#include "pm.h"

#include <algorithm>
#include <bit>

#include "defines.h"

// Invariants: a record is in pm_list under its id exactly when (seq, id)
// is in by_recipient[to]; next_seq is above the seq of every held record; a recipient without
// records has no entry there. For every id in 0..taken_limit, its bit in `taken` is set exactly
// when pm_list holds it (bits beyond the vector's end are clear).

std::unordered_map<int32_t, PM> PM::pm_list;
std::unordered_map<std::string, std::set<std::pair<int64_t, int32_t>>> PM::by_recipient;
std::vector<uint64_t> PM::taken;
int64_t PM::next_seq = 1;

PM::PM(std::string_view message, std::string_view from, std::string_view to)
    : id(new_id()),
      timestamp(zclock::now_s()),
      from(from),
      to(to),
      message(message),
      seq(next_seq++) {}

PM::PM(const StoredPm& stored)
    : id(stored.id),
      timestamp(stored.timestamp),
      from(stored.from),
      to(stored.to),
      message(stored.message),
      seq(stored.seq) {}

StoredPm PM::stored() const {
  return StoredPm{id, timestamp, from, to, message, seq};
}

int32_t PM::new_id() {
  // Starting from the count keeps ids small and reuses freed ones; the walk
  // is bounded by the number of held records.
  int64_t n = static_cast<int64_t>(pm_list.size());
  const int64_t known = static_cast<int64_t>(taken.size()) * 64;
  while (n < known) {
    const std::size_t word = static_cast<std::size_t>(n / 64);
    // The ids below n in this word count as taken.
    const uint64_t used = taken[word] | ((uint64_t{1} << (n % 64)) - 1);
    if (~used != 0) return static_cast<int32_t>(word * 64 + std::countr_one(used));
    n = static_cast<int64_t>(word + 1) * 64;
  }
  while (pm_list.find(static_cast<int32_t>(n)) != pm_list.end()) ++n;
  return static_cast<int32_t>(n);
}

void PM::mark(int32_t id, bool held) {
  if (id < 0 || id >= taken_limit) return;
  const auto word = static_cast<std::size_t>(id / 64);
  const uint64_t bit = uint64_t{1} << (id % 64);
  if (held) {
    if (word >= taken.size()) taken.resize(word + 1);
    taken[word] |= bit;
  } else if (word < taken.size()) {
    taken[word] &= ~bit;
  }
}

void PM::add_pm(const PM& pm) {
  auto [it, inserted] = pm_list.emplace(pm.id, pm);
  if (!inserted) return;
  by_recipient[pm.to].emplace(pm.seq, pm.id);
  mark(pm.id, true);
  next_seq = std::max(next_seq, pm.seq + 1);
}

void PM::del_pm(int32_t id) {
  auto it = pm_list.find(id);
  if (it == pm_list.end()) return;
  auto r = by_recipient.find(it->second.to);
  if (r != by_recipient.end()) {
    r->second.erase({it->second.seq, id});
    if (r->second.empty()) by_recipient.erase(r);
  }
  pm_list.erase(it);
  mark(id, false);
}

const PM* PM::get_pm(int32_t id) {
  auto it = pm_list.find(id);
  return it == pm_list.end() ? nullptr : &it->second;
}

int32_t PM::nb_messages(std::string_view to) {
  auto r = by_recipient.find(std::string(to));
  return r == by_recipient.end() ? 0 : static_cast<int32_t>(r->second.size());
}

std::vector<const PM*> PM::get_pms_for(std::string_view to) {
  std::vector<const PM*> out;
  auto r = by_recipient.find(std::string(to));
  if (r == by_recipient.end()) return out;
  out.reserve(r->second.size());
  for (const auto& [seq, id] : r->second) out.push_back(&pm_list.at(id));
  return out;
}

void PM::clear() {
  pm_list.clear();
  by_recipient.clear();
  taken.clear();
  next_seq = 1;
}

void PM::load(Sdb& db) {
  clear();
  for (const StoredPm& pm : db.held_pms()) add_pm(PM(pm));
}
