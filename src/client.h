// One User per accepted client connection: the connection's transport and,
// once logged in, the user itself: its statistics, status, watch list, rooms,
// items and privilege time, the login handshake and the dispatcher of every
// request.
//
// The transport is two parts that know nothing of the server: FrameReader
// cuts the bytes received into whole frames, FrameQueue holds the frames
// waiting to be written and writes them to a socket. User holds one of each
// and keeps the policy: when to write, the slow-consumer cap, what a full
// socket or a failed write means for the connection.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "basics.h"
#include "message_codes.h"
#include "messages.h"

class PM;
class Room;
class Server;

// Room for the bytes of one large frame. It grows with realloc, which
// extends a block in place (or moves a large one's pages) where it can, and
// its new room is never zeroed: growing it step by step as bytes arrive
// costs less than setting the whole frame aside at once.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  ~BodyBuffer() { release(); }
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  char* data() const { return data_; }
  // The bytes of room; 0 while none is set aside.
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  // Grows the room to at least `want` bytes, keeping the bytes held. Throws
  // std::bad_alloc when the memory cannot be had.
  void grow(std::size_t want);
  // Frees the room.
  void release();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The input side of a connection: the bytes received and not yet handled,
// beginning at the first byte of the current frame, cut into whole frames.
// A frame's 4-byte length is accepted once, when its bytes are all there,
// and checked against the largest body allowed before any of the body is
// kept. At most one frame and one read are ever held: nothing is read while
// a whole frame waits to be handled.
class FrameReader {
 public:
  enum class Held { Nothing, Frame, BadLength };

  FrameReader() = default;
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // What the bytes held amount to, with bodies of at most `max_body` bytes.
  // Accepts the current frame's length once its four bytes are there.
  Held held(int32_t max_body);
  // The held-frame rule: reads `fd` once only when held() is Nothing and the
  // stream has not ended, through `scratch` (or straight into the frame's
  // own buffer for a large body); then held().
  Held fill(int fd, std::span<char> scratch, int32_t max_body);
  // Takes bytes received (as one read into a scratch buffer gives them).
  // When they complete a length outside 0..max_body, only the length's bytes
  // are kept.
  void append(std::string_view bytes, int32_t max_body);
  // Where the next read goes when a large body is on its way: room in the
  // frame's own buffer, which starts at twice `scratch_size` (or twice what
  // is held) and doubles whenever the bytes received fill it, never beyond
  // the frame. So a connection holds memory for what it has sent, not for
  // the length it announced. Empty when the next read should go through a
  // scratch buffer of `scratch_size` bytes instead.
  std::span<char> body_room(std::size_t scratch_size);
  // `n` bytes were written at the front of body_room().
  void commit(std::size_t n);
  // The body of the current frame; only while held() is Frame.
  std::string_view frame_body() const;
  // Drops the current frame (held() was Frame); an empty reader keeps no buffer.
  void pop_frame();
  // The peer ended its stream, or reading it failed.
  bool ended() const { return ended_; }
  void end() { ended_ = true; }
  // Whether the current frame's length has been accepted, that length, and
  // how many of its body bytes are held.
  bool length_accepted() const { return header_ok_; }
  int32_t frame_length() const { return frame_len_; }
  std::size_t body_bytes_held() const;
  // How many frame lengths have been accepted since the reader began.
  uint64_t lengths_accepted() const { return accepted_; }
  // Heap bytes set aside for the buffer.
  std::size_t buffer_bytes() const;

 private:
  // Moves the held bytes to the front of the buffer.
  void compact();
  // The received bytes: in big_ while a large frame is read, else in buf_.
  const char* data() const { return big_ ? big_.data() : buf_.data(); }

  std::string buf_;
  BodyBuffer big_;  // a large frame's bytes, from its first
  uint32_t pos_ = 0;
  uint32_t end_ = 0;
  int32_t frame_len_ = 0;   // body length of the current frame, once accepted
  bool header_ok_ = false;  // the current frame's length has been accepted
  bool ended_ = false;
  uint64_t accepted_ = 0;
};

// The output side of a connection: whole frames waiting to be written, the
// first possibly in part. Frames are shared and never changed; a frame is
// either written whole or still queued, so a peer never sees a damaged one.
// Needs nothing but a socket to write, so it can be written from any thread
// that owns the queue for the time of the write. Its fields fill one cache
// line of their own: a broadcast queues to every recipient, and each queue
// touched costs a line, not two.
class alignas(64) FrameQueue {
 public:
  // What a write_to() ended with.
  enum class Wrote { All, Full, Failed };

  FrameQueue() = default;
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Queues one whole, non-empty frame behind the others.
  void push(std::shared_ptr<const std::string>&& frame);
  // Whether the unsent bytes, not counting the largest frame waiting, pass
  // `cap`: a single frame larger than the cap never passes it by itself.
  bool over_cap(std::size_t cap);
  bool empty() const { return head_ == q_.size(); }
  // Unsent bytes.
  std::size_t bytes() const { return bytes_; }
  // Slots of the queue, written frames not yet shed included.
  std::size_t slots() const { return q_.size(); }
  // Points iov[0..] at the unsent bytes, first frame first, at most `max`
  // entries; the number filled.
  int gather(iovec* iov, int max) const;
  // `n` bytes of what gather() gave were written: frames written whole go,
  // the first may stay written in part. n is at most bytes().
  void advance(std::size_t n);
  // Drops the slots of frames already written once they are half the queue.
  void shed_written();
  // Writes as much as `fd` takes. All: the queue is empty and its memory
  // freed. Full: the socket takes no more, what is left stays queued.
  // Failed: a write failed with `*err`; what was not written stays queued.
  Wrote write_to(int fd, int* err);
  // write_to() in two steps, for a queue written on another thread. send()
  // writes as much as `fd` takes and sets `*written` to the bytes taken,
  // changing nothing: it only reads the queue and the frames (shared by many
  // queues, and never copied, reset or destroyed here), so any thread may
  // run it while no other touches this queue. settle(written) then moves
  // past those bytes, releases the written frames, frees an empty queue's
  // memory and sheds written slots, on the thread that queues to it.
  Wrote send(int fd, int* err, std::size_t* written) const;
  void settle(std::size_t written);
  // Drops every queued frame and the queue's memory.
  void clear();
  // Drops every frame not begun; a frame written in part stays, so that the
  // stream the peer reads stays whole.
  void drop_unstarted();
  // Heap bytes set aside for the queue's slots.
  std::size_t buffer_bytes() const { return q_.capacity() * sizeof(q_[0]); }
  // Asks the processor to fetch the slot the next push() writes.
  void prefetch_tail() const {
    if (q_.size() < q_.capacity()) __builtin_prefetch(q_.data() + q_.size(), 1);
  }

 private:
  // A place in the queue: the first frame not written whole, and how much of
  // it is written.
  struct Cursor {
    std::size_t head;
    std::size_t off;
  };
  // gather() from `at`.
  int gather_at(Cursor at, iovec* iov, int max) const;
  // Moves `at` past `n` bytes of the frames.
  void step(Cursor& at, std::size_t n) const;

  std::vector<std::shared_ptr<const std::string>> q_;
  std::size_t head_ = 0;          // the first frame not written whole
  std::size_t off_ = 0;           // bytes of q_[head_] written
  std::size_t bytes_ = 0;         // unsent bytes
  std::size_t behind_max_ = 0;    // the largest frame waiting behind the first
  bool behind_max_known_ = true;  // behind_max_ is up to date
};

// The loop's marks on a connection. Only Server writes them; the connection
// reads doomed and writable_wanted.
struct LoopMarks {
  bool doomed = false;           // ended as a slow consumer; closed at the end of the pass
  bool refused = false;          // doomed for a login taken back: its one reply goes out first
  bool on_ready = false;         // on the server's ready list
  bool on_dirty = false;         // on the server's dirty list
  bool writable_wanted = false;  // write readiness is on
  bool answered = false;         // on the server's list of this pass's requesters
  uint64_t pass_seen = 0;        // last pass that served this connection
};

class User {
 public:
  // A connection just accepted: keeps the server, the (non-blocking) socket
  // and the peer's IPv4 address in host order; connected_at and
  // last_message_at are now.
  User(Server& server, Fd socket, int32_t ip);
  ~User();
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  // --- The user ---
  std::string name;      // empty until login
  std::string password;  // as given at login, then the stored text
  int32_t client_version = 0;
  int32_t ip = 0;    // host order
  int32_t port = 0;  // where the client accepts peer connections
  bool admin = false;
  int32_t privileges = 0;             // seconds left as of privileges_updated_at
  int64_t privileges_updated_at = 0;  // whole seconds since 1970-01-01 UTC
  int32_t speed = 0;
  int32_t download_number = 0;
  int32_t something = 0;  // never set: stays 0
  int32_t shared_files = 0;
  int32_t shared_folders = 0;
  int32_t slots_full = 0;  // never set: stays 0
  int32_t status = Offline;
  bool logged_in = false;
  int64_t connected_at = 0;     // ms since 1970-01-01 UTC
  int64_t last_message_at = 0;  // ms; the moment the last frame length was accepted
  NameSet liked_things;
  NameSet hated_things;
  Fd socket;
  Server& server;
  NameSet watch_list;  // names asked about; only grows
  NameSet rooms;       // names of rooms joined; a name stays after its room is gone
  // Set exactly while server.users_by_name maps `name` to this object.
  bool registered = false;
  // The connection has completed a login (it may have been ended since).
  bool admitted = false;
  // Its place on the server's list of connections awaiting a login, while on
  // it (kept apart from the loop's marks, which a queued frame reads).
  std::list<User*>::iterator awaiting_login;
  bool on_awaiting_login = false;

  // Names of joined_rooms(), each followed by one space.
  std::string list_joined_rooms();
  // "None" for 0 seconds or less, else print_length(privileges).
  std::string print_privileges() const;
  // Averages a reported speed into speed/download_number (32-bit wrap-around
  // arithmetic), tells the watchers and stores the speed.
  void calc_speed(int32_t reported);
  // Set and store a shared count; nothing is sent.
  void set_shared_files(int32_t count);
  void set_shared_folders(int32_t count);
  // Sends the record as SMessageUser; the store is not touched.
  void send_pm(const PM& pm);
  // A held record for this user: sent now, or after the login replay when
  // one is under way.
  void deliver_pm(const PM& pm);
  // Adds seconds (floored at 0, kept in range) and stores the result.
  void add_privileges(int32_t seconds);
  // Counts the privilege time down to now and stores it.
  void update_privileges();
  // update_privileges(), then the seconds left.
  int32_t get_privileges();

  // The item sets. Adding a present item or removing an absent one does nothing.
  void add_thing_he_likes(std::string_view item);
  void del_thing_he_likes(std::string_view item);
  void add_thing_he_hates(std::string_view item);
  void del_thing_he_hates(std::string_view item);
  bool likes(std::string_view item) const { return liked_things.find(item) != liked_things.end(); }
  bool hates(std::string_view item) const { return hated_things.find(item) != hated_things.end(); }
  // Items liked by users whose tastes agree with this user's, each with the
  // summed agreement weight. The weight of each other user is computed in
  // this user's own set order.
  IntMap get_recommendations();
  // Other users with an agreement weight above 0, with that weight.
  IntMap get_similar_users();
  // For each other user who likes `item` and does not hate it, +1 to every
  // item it likes.
  IntMap get_item_recommendations(std::string_view item);
  // The other users who like `item`.
  std::vector<std::string> get_item_similar_users(std::string_view item);

  // Watch relation: U watches X when both are registered and X's name is in
  // U's watch list, or U's rooms set names a room that has X's name as a member.
  // The names of watching() (watched_by()), each followed by one space.
  std::string list_watching();
  std::string list_watched_by();
  // The message's frame to every watcher of this user.
  void send_to_watching(const Message& message);
  // Sets the status (any value) and tells the watchers.
  void set_status(int32_t status);
  // Adds (removes) a name to (from) the watch list.
  void watch(std::string_view name);
  void unwatch(std::string_view name);
  // The watchers of this user, from the indexes; each once, in no set order.
  std::vector<User*> watched_by();
  // What this user watches, evaluated from its own lists: the registered
  // users of its watch list, then the registered members of its rooms.
  NameMap<User*> watching();
  // The rooms set; neither touches the Room itself.
  void join_room(std::string_view room);
  void leave_room(std::string_view room);
  // The existing rooms among `rooms`, in the set's order.
  std::vector<Room*> joined_rooms();

  // --- The connection ---

  // Queues the message's whole frame (encoded once, shared).
  void send_message(const Message& message);
  // send_frame() of one frame to each of `users`, in their order. Many
  // recipients: each one's queue is fetched from memory a few recipients
  // ahead, so that a broadcast does not wait for one cache miss after another.
  static void send_frame_to_each(std::span<User* const> users,
                                 const std::shared_ptr<const std::string>& frame);
  // Queues one whole frame. A connection whose unsent output, not counting
  // the largest frame waiting, passes defines::max_pending_output is ended as
  // a slow consumer; so a single frame larger than that never ends it.
  void send_frame(std::shared_ptr<const std::string> frame);
  // Reads what the socket holds when no whole frame is held yet, then handles
  // at most one whole frame. False when the connection must end: the end of
  // the stream (after every whole frame is handled; a frame cut short prints
  // the "Couldn't read the whole message" line), a length outside
  // 0..max_message_size, an earlier write error, or a handler's false.
  bool recv_message();
  // Reads the code and runs the handler of one frame body; false ends the
  // connection.
  bool proc_message(InStream body);
  // Accepts a login that check_login allowed: the login reply, registration,
  // room list, status and the stored private messages. Those are queued as
  // the client reads (feed_replay), so that the replay never counts towards
  // the slow-consumer cap.
  bool login(ULogin& request);
  // Ends a logged-in user's presence: count-down, leave its rooms, offline
  // for its watchers, the "has quit." line. Does nothing when not logged in.
  void exit();
  // Takes back a login whose account was never created: leaves its rooms
  // and is offline for its watchers, without a line or a store write.
  void take_back_login();
  // Drops everything queued but a frame written in part, and queues `frame`
  // behind it, also when doomed: the one reply of a login taken back.
  void replace_output(std::shared_ptr<const std::string> frame);

  // --- State used by the loop ---

  // Whether the connection should be served again without waiting for the
  // socket: it holds a whole frame, a bad length, or has seen its end.
  bool needs_service();
  // Writes as much queued output as the socket takes. `arm`: turn on write
  // readiness when the socket is full.
  void flush(bool arm = true);
  // flush() in two steps, so that many connections can be written at once.
  // write_out() writes as much as the socket takes (`*written` bytes) and
  // changes nothing, reading only the output queue: it may run on a writer
  // thread while the loop waits for it. after_write() is the rest, on the
  // loop's thread: moving the queue past what was written and releasing it,
  // and what the outcome means (write readiness on when full and `arm`, off
  // when emptied; the write error's line and state).
  FrameQueue::Wrote write_out(int* err, std::size_t* written) const;
  void after_write(FrameQueue::Wrote wrote, int err, std::size_t written, bool arm);
  std::size_t pending_output() const { return out_.bytes(); }
  // Whether the peer has ended its stream (or reading it failed).
  bool stream_ended() const { return in_.ended(); }
  // Heap bytes set aside for the input and output buffers.
  std::size_t buffer_bytes() const;
  // The name, or the dotted address while there is none.
  std::string display_name() const;

  LoopMarks loop;
  uint64_t mark = 0;  // UserIndex::stamp of the last gathering that took it

 private:
  using Held = FrameReader::Held;
  // Adds `key` to one of this user's sets (nothing when present) and, while
  // registered, this user under `key` in the matching index.
  void add_entry(NameSet& set, NameMap<std::unordered_set<User*>>& index, std::string_view key);
  // Removes `key` from the set and the index; nothing when absent.
  void remove_entry(NameSet& set, NameMap<std::unordered_set<User*>>& index, std::string_view key);
  // Sets last_message_at when the reader has accepted a frame length since
  // `before` (a count of lengths_accepted()); passes `h` on.
  Held note_length(uint64_t before, Held h);
  // Hands the whole current frame to proc_message, then drops it; its result.
  bool handle_frame();
  // The write error line (once), then the output is dropped for good.
  void write_failed(int err);
  // Queues the next records of the login replay while the unsent output is
  // below defines::replay_window.
  void feed_replay();

  // Leaves the rooms, offline for the watchers: the end of a presence.
  void leave();

  // Whether a join of `room` stays within defines::max_rooms_per_user (a
  // rejoin always does); prints one line the first time it does not.
  bool may_join(std::string_view room);

  // Handlers.
  bool on_login(InStream in);
  void on_user_exists(InStream in);
  void on_get_user_status(InStream in);
  void on_message_user(InStream in);
  void on_message_acked(InStream in);
  void on_give_privileges(InStream in);
  void on_add_to_privileged(InStream in);

  // Beside the loop's marks and each other: queuing a frame reads all of
  // them, for every recipient of a broadcast.
  bool write_error_ = false;  // a write failed; the connection ends at its next read
  FrameQueue out_;
  FrameReader in_;
  bool told_room_bound_ = false;  // the line of may_join has been printed
  // The login replay: ids of held records still to send from replay_at_.
  std::vector<int32_t> replay_;
  std::size_t replay_at_ = 0;
  bool feeding_replay_ = false;

 public:
  // The delivery budget (Server::hold_reading): the charge left at
  // charged_at, and while reading is held, until when and why.
  struct Charge {
    int64_t left = 0;
    int64_t charged_at = 0;
    int64_t read_again_at = 0;  // budget: not read before this
    bool held = false;          // not read; on the server's held list
    bool out_of_epoll = false;  // the peer hung up while held: out of the wait set
  } charge;
};
