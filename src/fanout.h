// Fan-out: how one frame, encoded once, reaches many users. A target is one
// way out of the server for a group of its users: its own sockets, written
// one by one (module registry), or one front end, which takes the frame once
// in one record with the ids of those it goes to (module fronts). A
// broadcast goes to every target once; a set sent to again and again (a
// room's members) is kept split by target (Audience), so that what goes to
// it costs one send per target, not a look-up per member.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

class User;

class FanOut {
 public:
  virtual ~FanOut() = default;
  // `frame` to every registered user this target serves, behind what was
  // queued to each before it.
  virtual void broadcast(const std::shared_ptr<const std::string>& frame) = 0;
  // The key this target knows `u` by in send_to. REQUIRES: `u` is served
  // by this target.
  virtual uint64_t key_of(const User& u) const = 0;
  // `frame` to each of `users`, all served by this target, whose keys
  // (key_of) are `keys`, in the same order; behind what was queued to each
  // before it.
  virtual void send_to(std::span<User* const> users, std::span<const uint64_t> keys,
                       const std::shared_ptr<const std::string>& frame) = 0;
};

// The target that serves `u`: the one its connection's transport names, or
// `local` when it names none (a socket of the server's own).
FanOut& target_of(const User& u, FanOut& local);

// The users of a set that is sent to again and again (a room's members),
// split by the target that serves each: the local target's part first, then
// the others in the order their first user came. REQUIRES: assigned again
// whenever the set changes, and before a target of its users goes (closing
// their connections changes the set).
class Audience {
 public:
  // `users` split by target; those without one of their own go to `local`.
  void assign(std::span<User* const> users, FanOut& local);
  // The frame to every user of the set, through each target once; what was
  // queued to each before it still goes first.
  void send(const std::shared_ptr<const std::string>& frame) const;

 private:
  struct Part {
    FanOut* target;
    std::vector<User*> users;
    std::vector<uint64_t> keys;  // key_of each of `users`
  };
  std::vector<Part> parts_;
};
