#include "gather.h"

// Invariants of a Gathering:
// - entries_[0, ngroups_) are this gathering's groups, in the order of their
//   first connection; no two of them have the very same frames;
// - each of them has a slot of generation gen_ in slots_, reached from its
//   hash by probing forward past taken slots only, and no other slot is of
//   generation gen_;
// - slots_ is a power of two in size, at least 64, and more than twice
//   ngroups_: a probe always ends at an empty slot;
// - each group's `logged` counts those of its ids added as logged in.

uint64_t Gathering::frames_hash(std::span<const iovec> frames) {
  uint64_t h = 1469598103934665603ull;
  for (const iovec& f : frames) {
    h = (h ^ reinterpret_cast<uintptr_t>(f.iov_base)) * 1099511628211ull;
    h = (h ^ f.iov_len) * 1099511628211ull;
  }
  return h;
}

void Gathering::begin(std::size_t connections, std::size_t logged_in) {
  iov_.clear();
  ngroups_ = 0;
  logged_in_ = logged_in;
  // At most one group per connection: sized so, the table stays at most
  // half full and is seldom grown during a gathering.
  std::size_t size = slots_.empty() ? 64 : slots_.size();
  while (size <= 2 * connections) size *= 2;
  if (size != slots_.size() || ++gen_ == 0) {
    slots_.assign(size, Slot{});
    gen_ = 1;
  }
}

std::size_t Gathering::place(uint64_t h, std::span<const iovec> frames) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = h & mask;
  for (; slots_[at].gen == gen_; at = (at + 1) & mask) {
    const Entry& e = entries_[slots_[at].entry];
    if (e.hash != h || e.count != frames.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < frames.size() && same; ++i)
      same = iov_[e.first + i].iov_base == frames[i].iov_base &&
             iov_[e.first + i].iov_len == frames[i].iov_len;
    if (same) return at;
  }
  return at;
}

void Gathering::fit(std::size_t groups) {
  if (2 * groups < slots_.size()) return;
  std::size_t size = slots_.size();
  while (2 * groups >= size) size *= 2;
  slots_.assign(size, Slot{});
  gen_ = 1;
  // The groups are all distinct: each goes to the first empty place.
  const std::size_t mask = size - 1;
  for (std::size_t k = 0; k < ngroups_; ++k) {
    std::size_t at = entries_[k].hash & mask;
    while (slots_[at].gen == gen_) at = (at + 1) & mask;
    slots_[at] = {gen_, static_cast<uint32_t>(k)};
  }
}

void Gathering::add(std::span<const iovec> frames, relay::ConnId id, bool logged_in) {
  if (frames.empty()) return;
  const uint64_t h = hash_(frames);
  std::size_t at = place(h, frames);
  if (slots_[at].gen != gen_) {
    if (2 * (ngroups_ + 1) >= slots_.size()) {
      fit(ngroups_ + 1);
      at = place(h, frames);
    }
    slots_[at] = {gen_, static_cast<uint32_t>(ngroups_)};
    if (ngroups_ == entries_.size()) entries_.emplace_back();
    Entry& e = entries_[ngroups_++];
    e.first = iov_.size();
    e.count = frames.size();
    e.hash = h;
    e.logged = 0;
    e.ids.clear();  // its room stays from one gathering to the next
    iov_.insert(iov_.end(), frames.begin(), frames.end());
  }
  Entry& e = entries_[slots_[at].entry];
  e.ids.push_back(id);
  if (logged_in) ++e.logged;
}

Gathering::Group Gathering::group(std::size_t k) const {
  const Entry& e = entries_[k];
  // The same frames for every logged-in connection of the link and no
  // other: its front end knows them, and the ids need not cross.
  const bool everyone = e.ids.size() == logged_in_ && e.logged == logged_in_;
  return {{iov_.data() + e.first, e.count}, e.ids, everyone};
}
