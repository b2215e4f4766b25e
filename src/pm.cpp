#include "pm.h"

#include <algorithm>
#include <bit>

#include "client.h"
#include "defines.h"
#include "messages.h"

// Invariants of HeldPms: a record is in pm_list_ under its id exactly when
// (seq, id) is in by_recipient_[to]; next_seq_ is above the seq of every held
// record; a recipient without records has no entry there. For every id in
// 0..taken_limit, its bit in `taken_` is set exactly when pm_list_ holds it
// (bits beyond the vector's end are clear).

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

// --- HeldPms ---

PM HeldPms::make(std::string_view message, std::string_view from, std::string_view to) {
  PM pm;
  pm.id = new_id();
  pm.timestamp = zclock::now_s();
  pm.from = from;
  pm.to = to;
  pm.message = message;
  pm.seq = next_seq_++;
  return pm;
}

int32_t HeldPms::new_id() const {
  // Starting from the count keeps ids small and reuses freed ones; the walk
  // is bounded by the number of held records.
  int64_t n = static_cast<int64_t>(pm_list_.size());
  const int64_t known = static_cast<int64_t>(taken_.size()) * 64;
  while (n < known) {
    const std::size_t word = static_cast<std::size_t>(n / 64);
    // The ids below n in this word count as taken.
    const uint64_t used = taken_[word] | ((uint64_t{1} << (n % 64)) - 1);
    if (~used != 0) return static_cast<int32_t>(word * 64 + std::countr_one(used));
    n = static_cast<int64_t>(word + 1) * 64;
  }
  while (pm_list_.find(static_cast<int32_t>(n)) != pm_list_.end()) ++n;
  return static_cast<int32_t>(n);
}

void HeldPms::mark(int32_t id, bool held) {
  if (id < 0 || id >= taken_limit) return;
  const auto word = static_cast<std::size_t>(id / 64);
  const uint64_t bit = uint64_t{1} << (id % 64);
  if (held) {
    if (word >= taken_.size()) taken_.resize(word + 1);
    taken_[word] |= bit;
  } else if (word < taken_.size()) {
    taken_[word] &= ~bit;
  }
}

void HeldPms::add_pm(const PM& pm) {
  auto [it, inserted] = pm_list_.emplace(pm.id, pm);
  if (!inserted) return;
  by_recipient_[pm.to].emplace(pm.seq, pm.id);
  mark(pm.id, true);
  next_seq_ = std::max(next_seq_, pm.seq + 1);
}

void HeldPms::del_pm(int32_t id) {
  auto it = pm_list_.find(id);
  if (it == pm_list_.end()) return;
  auto r = by_recipient_.find(it->second.to);
  if (r != by_recipient_.end()) {
    r->second.erase({it->second.seq, id});
    if (r->second.empty()) by_recipient_.erase(r);
  }
  pm_list_.erase(it);
  mark(id, false);
}

const PM* HeldPms::get_pm(int32_t id) const {
  auto it = pm_list_.find(id);
  return it == pm_list_.end() ? nullptr : &it->second;
}

int32_t HeldPms::nb_messages(std::string_view to) const {
  auto r = by_recipient_.find(std::string(to));
  return r == by_recipient_.end() ? 0 : static_cast<int32_t>(r->second.size());
}

std::vector<const PM*> HeldPms::get_pms_for(std::string_view to) const {
  std::vector<const PM*> out;
  auto r = by_recipient_.find(std::string(to));
  if (r == by_recipient_.end()) return out;
  out.reserve(r->second.size());
  for (const auto& [seq, id] : r->second) out.push_back(&pm_list_.at(id));
  return out;
}

void HeldPms::load(Sdb& db) {
  pm_list_.clear();
  by_recipient_.clear();
  taken_.clear();
  next_seq_ = 1;
  for (const StoredPm& pm : db.held_pms()) add_pm(PM(pm));
}

// --- Login replays ---

// Invariant of LoginReplays: under_way_ holds an entry exactly for each user
// whose replay began and has neither ended nor been found sent whole by a
// feed; its ids from `at` are records still held for that user, or gone.

SMessageUser pm_message(const PM& pm) {
  const auto ts = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(pm.timestamp)));
  return SMessageUser(pm.id, ts, pm.from, pm.message);
}

namespace {

// Queues a held record's frame: every held record is a write of the store,
// maybe of this very pass, so its frame waits for every durable write made
// so far.
void send_held(User& u, const PM& pm, uint64_t durable_writes) {
  u.socket.send_durable_frame(pm_message(pm).frame(), durable_writes);
}

}  // namespace

void User::send_pm(const PM& pm) {
  send_message(pm_message(pm));
}

uint64_t LoginReplays::durable_writes() const {
  return durable_writes_ ? durable_writes_() : 0;
}

void LoginReplays::begin(User& u) {
  under_way_.erase(&u);
  Replay r;
  for (const PM* pm : pms_.get_pms_for(u.name)) r.ids.push_back(pm->id);
  if (r.ids.empty()) {
    u.socket.set_notify_written(false);  // nothing to feed after a write
    return;
  }
  under_way_.insert_or_assign(&u, std::move(r));
  feed(u);
}

void LoginReplays::deliver(User& u, const PM& pm) {
  auto it = under_way_.find(&u);
  if (it != under_way_.end() && it->second.at < it->second.ids.size())
    it->second.ids.push_back(pm.id);  // after the replay under way, in order of arrival
  else
    send_held(u, pm, durable_writes());
}

void LoginReplays::acked(const User& u, int32_t id) {
  auto it = under_way_.find(&u);
  if (it == under_way_.end()) return;
  Replay& r = it->second;
  const auto from = r.ids.begin() + static_cast<std::ptrdiff_t>(r.at);
  r.ids.erase(std::remove(from, r.ids.end(), id), r.ids.end());
}

std::size_t LoginReplays::left(const User& u) const {
  auto it = under_way_.find(&u);
  return it == under_way_.end() ? 0 : it->second.ids.size() - it->second.at;
}

void LoginReplays::end(User& u) {
  under_way_.erase(&u);
  u.socket.set_notify_written(false);
}

void LoginReplays::feed(User& u) {
  auto it = under_way_.find(&u);
  if (it == under_way_.end()) return;
  Replay& r = it->second;
  // The frames queued here may be written at once, and writing calls this
  // again: the outer call goes on with the loop.
  if (r.feeding) return;
  r.feeding = true;
  Connection& c = u.socket;
  while (r.at < r.ids.size() && c.pending_output() < defines::replay_window && c.takes_output()) {
    // A record acknowledged before it was replayed (its id guessed) is gone.
    const PM* pm = pms_.get_pm(r.ids[r.at++]);
    if (pm && pm->to == u.name) send_held(u, *pm, durable_writes());
  }
  r.feeding = false;
  // Told of each write while the replay is under way, and only then.
  const bool more = r.at < r.ids.size();
  if (!more) under_way_.erase(it);
  c.set_notify_written(more);
}
