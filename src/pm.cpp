#include "pm.h"

#include "defines.h"

// Invariant: a record is in pm_list under its id exactly when (timestamp, id)
// is in by_recipient[to]; a recipient without records has no entry there.

std::unordered_map<int32_t, PM> PM::pm_list;
std::unordered_map<std::string, std::set<std::pair<int64_t, int32_t>>> PM::by_recipient;

PM::PM(std::string_view message, std::string_view from, std::string_view to)
    : id(new_id()), timestamp(zclock::now_s()), from(from), to(to), message(message) {}

PM::PM(const StoredPm& stored)
    : id(stored.id),
      timestamp(stored.timestamp),
      from(stored.from),
      to(stored.to),
      message(stored.message) {}

StoredPm PM::stored() const {
  return StoredPm{id, timestamp, from, to, message};
}

int32_t PM::new_id() {
  // Starting from the count keeps ids small and reuses freed ones; the walk
  // is bounded by the number of held records.
  int32_t n = static_cast<int32_t>(pm_list.size());
  while (pm_list.find(n) != pm_list.end()) ++n;
  return n;
}

void PM::add_pm(const PM& pm) {
  auto [it, inserted] = pm_list.emplace(pm.id, pm);
  if (!inserted) return;
  by_recipient[pm.to].emplace(pm.timestamp, pm.id);
}

void PM::del_pm(int32_t id) {
  auto it = pm_list.find(id);
  if (it == pm_list.end()) return;
  auto r = by_recipient.find(it->second.to);
  if (r != by_recipient.end()) {
    r->second.erase({it->second.timestamp, id});
    if (r->second.empty()) by_recipient.erase(r);
  }
  pm_list.erase(it);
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
  for (const auto& [ts, id] : r->second) out.push_back(&pm_list.at(id));
  return out;
}

void PM::clear() {
  pm_list.clear();
  by_recipient.clear();
}

void PM::load(Sdb& db) {
  clear();
  for (const StoredPm& pm : db.held_pms()) add_pm(PM(pm));
}
