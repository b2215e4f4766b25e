// Private messages: the record of one message, and HeldPms, the messages one
// network holds until their recipient acknowledges them. The class-wide
// operations of PM reach the held messages of the current network (module
// network) for callers that have no network at hand.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db.h"

class HeldPms;

class PM {
 public:
  // A new record of the current network's held messages (HeldPms::make);
  // throws std::logic_error without a current network (module network).
  PM(std::string_view message, std::string_view from, std::string_view to);
  // A record as the store keeps it, with its id and timestamp.
  explicit PM(const StoredPm& stored);
  // The record in the store's form.
  StoredPm stored() const;

  int32_t id = 0;
  int64_t timestamp = 0;  // whole seconds since 1970-01-01 UTC
  std::string from;
  std::string to;
  std::string message;
  int64_t seq = 0;  // order of arrival: later records have larger ones

  // The operations of the same names of the current network's held
  // messages (HeldPms); they throw std::logic_error without a current
  // network.
  static int32_t new_id();
  static void add_pm(const PM& pm);
  static void del_pm(int32_t id);
  static bool find_pm(int32_t id);
  static const PM* get_pm(int32_t id);
  static int32_t nb_messages(std::string_view to);
  static std::vector<const PM*> get_pms_for(std::string_view to);
  static int32_t nb_pms_for(std::string_view to) { return nb_messages(to); }
  static void load(Sdb& db);

 private:
  friend class HeldPms;
  PM() = default;
};

// The held records of one network, by id and by recipient, with the ids
// they take.
class HeldPms {
 public:
  HeldPms() = default;
  HeldPms(const HeldPms&) = delete;
  HeldPms& operator=(const HeldPms&) = delete;

  // A new record: a fresh id (new_id), now as timestamp, the next order of
  // arrival, the three texts as given. Not held: add_pm holds it.
  PM make(std::string_view message, std::string_view from, std::string_view to);
  // The smallest free id from the number of held records upward.
  int32_t new_id() const;
  // Holds the record under its id (which must be free).
  void add_pm(const PM& pm);
  // Drops the record of that id, if held.
  void del_pm(int32_t id);
  bool find_pm(int32_t id) const { return pm_list_.find(id) != pm_list_.end(); }
  const PM* get_pm(int32_t id) const;
  // Number of records held for the recipient.
  int32_t nb_messages(std::string_view to) const;
  // The records held for the recipient, in the order of arrival.
  std::vector<const PM*> get_pms_for(std::string_view to) const;
  // Number of records held in all.
  std::size_t size() const { return pm_list_.size(); }
  // Replaces the held records by those the store keeps.
  void load(Sdb& db);

 private:
  // Every held record by id.
  std::unordered_map<int32_t, PM> pm_list_;
  // Recipient -> its held records as (seq, id), in the order of arrival; the
  // size of each set is the recipient's count.
  std::unordered_map<std::string, std::set<std::pair<int64_t, int32_t>>> by_recipient_;
  // Bit i set: id i is held, for the ids below taken_limit. The free id that
  // new_id looks for is then found 64 ids at a time.
  std::vector<uint64_t> taken_;
  // The seq of the next new record: above every one held.
  int64_t next_seq_ = 1;
  static constexpr int64_t taken_limit = int64_t{1} << 24;
  void mark(int32_t id, bool held);
};
