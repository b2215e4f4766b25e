// One User per accepted client connection: it owns the Connection (module
// connection: the descriptor, framing and the output queue) and, once logged
// in, is the user itself: its statistics, status, watch list, rooms, items
// and privilege time, the login handshake and the login replay. What each
// request does is module requests; the recommendation scoring is module
// registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "basics.h"
#include "connection.h"
#include "message_codes.h"
#include "messages.h"

class PM;
class Room;
class Server;

class User final {
 public:
  // A connection just opened: its bytes travel by `transport` (its own
  // socket, or carried by a front end), it is served by `host` and numbered
  // `key` there (Connection), and its peer's IPv4 address is `ip` in host
  // order; connected_at and last_message_at are now.
  User(Server& server, ConnectionHost& host, std::unique_ptr<Transport> transport, int key,
       int32_t ip);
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
  // The accepted connection: descriptor, framing, output queue.
  Connection socket;
  Server& server;
  NameSet watch_list;  // names asked about; only grows
  NameSet rooms;       // names of rooms joined; a name stays after its room is gone
  // Set exactly while server.users_by_name maps `name` to this object.
  bool registered = false;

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
  // The record of that id was acknowledged: a replay under way no longer
  // sends it. So the replay holds only ids still held for this user, each
  // once, however long it is kept under way.
  void replay_acked(int32_t id);
  // How many held records the login replay under way has still to send.
  std::size_t replay_left() const { return replay_.size() - replay_at_; }
  // Adds seconds (floored at 0, kept in range) and stores the result.
  void add_privileges(int32_t seconds);
  // Sets the seconds left as they are, without a count-down or a store
  // write (a grant given by a request replaces or adds to them).
  void set_privileges(int32_t seconds) { privileges = seconds; }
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
  // Queues one whole frame on the connection (Connection::send_frame: the
  // slow-consumer cap, then the output rule).
  void send_frame(std::shared_ptr<const std::string> frame) { socket.send_frame(std::move(frame)); }
  // Reads what the socket holds when no whole frame is held yet, then handles
  // at most one whole frame. False when the connection must end: the end of
  // the stream (after every whole frame is handled; a frame cut short prints
  // the "Couldn't read the whole message" line), a length outside
  // 0..max_message_size, an earlier write error, or a handler's false.
  bool recv_message();
  // A frame's body handed in by this connection's front end, whole: kept
  // for recv_message (Connection::deliver), its arrival noted as a frame
  // read from a socket is. REQUIRES: socket is carried.
  void deliver(std::string_view body);
  // Reads the code and runs the handler of one frame body (module requests:
  // the request table with its gates); false ends the connection.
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
  // behind it, also when doomed: the one reply of a login taken back. The
  // replay under way ends.
  void replace_output(std::shared_ptr<const std::string> frame);
  // Whether a join of `room` stays within defines::max_rooms_per_user (a
  // rejoin always does); prints one line the first time it does not.
  bool may_join(std::string_view room);

  // --- State used by the loop ---

  // Whether the connection should be served again without waiting for the
  // socket: it holds a whole frame, a bad length, or has seen its end.
  bool needs_service();
  // Connection::flush of the user's connection.
  void flush(bool arm = true) { socket.flush(arm); }
  std::size_t pending_output() const { return socket.pending_output(); }
  // Whether the peer has ended its stream (or reading it failed).
  bool stream_ended() const { return socket.input().ended(); }
  // Heap bytes set aside for the input and output buffers.
  std::size_t buffer_bytes() const { return socket.buffer_bytes(); }
  // The name, or the dotted address while there is none.
  std::string display_name() const;
  // Its connection wrote (it asked to be told while its replay is under
  // way): the login replay goes on.
  void output_written() { feed_replay(); }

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
  // Queues the next records of the login replay while the unsent output is
  // below defines::replay_window.
  void feed_replay();
  // Leaves the rooms, offline for the watchers: the end of a presence.
  void leave();

  // Queues a held record's frame: not written before the store has it.
  void send_held(const PM& pm);

  bool told_room_bound_ = false;  // the line of may_join has been printed
  // The login replay: ids of held records still to send from replay_at_.
  std::vector<int32_t> replay_;
  std::size_t replay_at_ = 0;
  bool feeding_replay_ = false;
};
