// Private messages: the record of one message, and HeldPms, the messages one
// network holds until their recipient acknowledges them. The class-wide
// operations of PM reach the held messages of the current network, for
// callers that have no network at hand: they are defined in network.cpp,
// with the current network. User::send_pm is defined here.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db.h"

class HeldPms;
class SMessageUser;
class User;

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

// The record as its recipient is sent it; its timestamp wraps to 32 bits.
SMessageUser pm_message(const PM& pm);

// The login replays of one network's held records: at its login, a user is
// sent the records held for it as its client reads them, never more than
// defines::replay_window of unsent output at once, so that the replay never
// counts towards the slow-consumer cap. A replay lasts from the login until
// every record is sent or the presence ends (end).
class LoginReplays {
 public:
  explicit LoginReplays(const HeldPms& pms) : pms_(pms) {}
  LoginReplays(const LoginReplays&) = delete;
  LoginReplays& operator=(const LoginReplays&) = delete;

  // `u` has just logged in: the records held for it now are replayed, the
  // first of them at once.
  void begin(User& u);
  // A held record for `u`: sent now, or after the replay under way.
  void deliver(User& u, const PM& pm);
  // The record of that id was acknowledged: a replay under way no longer
  // sends it. So a replay holds only ids still held for its user, each
  // once, however long it is kept under way.
  void acked(const User& u, int32_t id);
  // `u`'s connection wrote (it asked to be told while its replay is under
  // way): the replay goes on.
  void written(User& u) { feed(u); }
  // How many records the replay of `u` has still to send.
  std::size_t left(const User& u) const;
  // The replay of `u`, if any, ends; a later login replays afresh.
  // REQUIRES: called before the User goes.
  void end(User& u);
  // `count` tells how many durable writes the store has been asked to make
  // so far: a replayed record's frame waits for all of them (each record
  // held is one, maybe of this very pass). None are waited for until set.
  void count_durable_writes(std::function<uint64_t()> count) { durable_writes_ = std::move(count); }

 private:
  // The ids of records still to send, from `at`.
  struct Replay {
    std::vector<int32_t> ids;
    std::size_t at = 0;
    bool feeding = false;  // a feed is running: its writes may call it again
  };
  // Queues the next records of `u`'s replay while its unsent output is
  // below the window.
  void feed(User& u);
  uint64_t durable_writes() const;

  const HeldPms& pms_;
  std::function<uint64_t()> durable_writes_;
  std::unordered_map<const User*, Replay> under_way_;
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
  // The login replays of these records.
  LoginReplays& replays() { return replays_; }
  const LoginReplays& replays() const { return replays_; }

 private:
  LoginReplays replays_{*this};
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
