#include "fanout.h"

#include <algorithm>

#include "client.h"

// Invariant of Audience: each target has one part at most, and a part has
// at least one user, each with its key at the same index.

FanOut& target_of(const User& u, FanOut& local) {
  FanOut* own = u.socket.transport().fan_out();
  return own ? *own : local;
}

void Audience::assign(std::span<User* const> users, FanOut& local) {
  parts_.clear();
  for (User* u : users) {
    FanOut* t = &target_of(*u, local);
    // Few targets: a front end or two beside the server's own sockets.
    auto p =
        std::find_if(parts_.begin(), parts_.end(), [&](const Part& x) { return x.target == t; });
    if (p == parts_.end()) {
      // The server's own sockets go first, as they are queued to at once.
      p = parts_.insert(t == &local ? parts_.begin() : parts_.end(), Part{t, {}, {}});
    }
    p->users.push_back(u);
    p->keys.push_back(t->key_of(*u));
  }
}

void Audience::send(const std::shared_ptr<const std::string>& frame) const {
  for (const Part& p : parts_) p.target->send_to(p.users, p.keys, frame);
}
