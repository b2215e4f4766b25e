// The core's grouping of what it sends one front end in a pass: the frames
// queued to each of the front end's connections, grouped so that a run of
// frames queued alike to many connections (a broadcast, a room line, a
// status change) crosses the broker once, with the ids of the connections
// that get it, instead of once per connection.
//
// Everything here runs on the server's thread.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "relay.h"

// One gathering: each connection's frames of the pass are added once, and
// connections whose frames are the very same (the same frames, at the same
// places, in the same order: frames queued to many are shared, not copied)
// fall into one group. Groups come out in the order of their first
// connection, each with its connections' ids in the order they were added;
// a connection is in exactly one group, with all its frames in their order,
// so no connection's frames reorder. Frames whose hash is alike but that
// differ are never grouped. The table and the groups keep their memory from
// one gathering to the next.
class Gathering {
 public:
  // The hash of a connection's frames, by where each lies and its length.
  using Hash = uint64_t (*)(std::span<const iovec> frames);
  static uint64_t frames_hash(std::span<const iovec> frames);

  // `hash`: a test gives one that collides.
  explicit Gathering(Hash hash = frames_hash) : hash_(hash) {}

  // A new gathering, the last one forgotten: about `connections` are added
  // (the table is sized for them, and grows past them), of which
  // `logged_in` is the number of the link's connections logged in.
  void begin(std::size_t connections, std::size_t logged_in);
  // Connection `id`'s frames, in the order they are written; `logged_in`:
  // the connection is one of the begin()'s logged-in ones. Nothing for no
  // frames. REQUIRES: each connection at most once per gathering; the
  // frames' bytes stay where they are until the groups have been read.
  void add(std::span<const iovec> frames, relay::ConnId id, bool logged_in);

  struct Group {
    std::span<const iovec> frames;
    std::span<const relay::ConnId> ids;
    // Its connections are exactly the logged-in connections of the link:
    // it may cross as a broadcast, without the ids.
    bool everyone;
  };
  // The groups of this gathering; group(k) for k < groups(), valid until
  // the next add() or begin().
  std::size_t groups() const { return ngroups_; }
  Group group(std::size_t k) const;

 private:
  struct Entry {
    std::size_t first;  // its frames: iov_[first, first + count)
    std::size_t count;
    uint64_t hash;
    std::size_t logged;  // how many of its connections are logged in
    std::vector<relay::ConnId> ids;
  };
  // A place of the table: taken by entries_[entry] while `gen` is the
  // gathering's, else empty.
  struct Slot {
    uint32_t gen = 0;
    uint32_t entry = 0;
  };

  // The table sized to at least twice `groups` places, the groups so far in it.
  void fit(std::size_t groups);
  // Where entries_[k] goes in the table, or the place of the group whose
  // frames are `frames` (hash `h`).
  std::size_t place(uint64_t h, std::span<const iovec> frames) const;

  Hash hash_;
  std::vector<iovec> iov_;      // the frames of every group, group by group
  std::vector<Entry> entries_;  // the first ngroups_ are this gathering's
  std::size_t ngroups_ = 0;
  std::vector<Slot> slots_;  // a power of two of them, never more than half taken
  uint32_t gen_ = 0;
  std::size_t logged_in_ = 0;
};
