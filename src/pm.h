// Private messages: the record of one message and the process-wide store of
// the messages held until their recipient acknowledges them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db.h"

class PM {
 public:
  // A new record: a fresh id (new_id), now as timestamp, the next order of
  // arrival, the three texts as given. Not added to the store.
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

  // Every held record by id.
  static std::unordered_map<int32_t, PM> pm_list;
  // Recipient -> its held records as (seq, id), in the order of arrival; the
  // size of each set is the recipient's count.
  static std::unordered_map<std::string, std::set<std::pair<int64_t, int32_t>>> by_recipient;

  // The smallest free id from the number of held records upward.
  static int32_t new_id();
  // Holds the record under its id (which must be free).
  static void add_pm(const PM& pm);
  // Drops the record of that id, if held.
  static void del_pm(int32_t id);
  static bool find_pm(int32_t id) { return pm_list.find(id) != pm_list.end(); }
  static const PM* get_pm(int32_t id);
  // Number of records held for the recipient.
  static int32_t nb_messages(std::string_view to);
  // The records held for the recipient, in the order of arrival.
  static std::vector<const PM*> get_pms_for(std::string_view to);
  static int32_t nb_pms_for(std::string_view to) { return nb_messages(to); }
  // Drops every record (tests start from an empty store).
  static void clear();
  // Replaces the held records by those the store keeps.
  static void load(Sdb& db);

 private:
  // Bit i set: id i is held, for the ids below taken_limit. The free id that
  // new_id looks for is then found 64 ids at a time.
  static std::vector<uint64_t> taken;
  // The seq of the next new record: above every one held.
  static int64_t next_seq;
  static constexpr int64_t taken_limit = int64_t{1} << 24;
  static void mark(int32_t id, bool held);
};
