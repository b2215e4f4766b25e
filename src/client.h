// One User per accepted client connection: it owns the Connection (module
// connection: the transport, framing and the output queue) and, once logged
// in, is the user itself: its statistics, status, watch list, rooms, items
// and privilege time, and the login handshake.
//
// The operations are declared here and defined with the cluster they belong
// to, so that this module stands on the connection alone: client.cpp keeps
// what needs only the user and its connection (send_message, recv_message,
// print_privileges, the connection's services below); the operations that
// read or change the network's state (statistics and status, privileges,
// items, the watch relation, the rooms set, exit) are in network.cpp;
// send_pm in pm.cpp; proc_message in requests.cpp (the request table);
// login in login.cpp. The recommendation scoring and the indexes are module
// registry; the login replay of held messages is module pm; the rooms'
// bound on joins is module room.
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
  // Reads what the socket holds when no whole frame is held yet, then handles
  // at most one whole frame. False when the connection must end: the end of
  // the stream (after every whole frame is handled; a frame cut short prints
  // the "Couldn't read the whole message" line), a length outside
  // 0..max_message_size, an earlier write error, or a handler's false.
  bool recv_message();
  // Reads the code and runs the handler of one frame body (module requests:
  // the request table with its gates); false ends the connection.
  bool proc_message(InStream body);
  // Accepts a login that check_login allowed: the login reply, registration,
  // room list, status and the stored private messages. Those are queued as
  // the client reads (LoginReplays, module pm), so that the replay never
  // counts towards the slow-consumer cap.
  bool login(ULogin& request);
  // Ends a logged-in user's presence: count-down, leave its rooms, offline
  // for its watchers, the "has quit." line. Does nothing when not logged in.
  void exit();
};

// --- The connection's services, for the loop and the modules that serve it ---

// send_frame() of one frame to each of `users`, in their order. Many
// recipients: each one's queue is fetched from memory a few recipients
// ahead, so that a broadcast does not wait for one cache miss after another.
void send_frame_to_each(std::span<User* const> users,
                        const std::shared_ptr<const std::string>& frame);
// Whether the connection should be served again without waiting for the
// socket: it holds a whole frame, a bad length, or has seen its end.
bool needs_service(User& u);
// A frame's body handed in by the user's front end, whole: kept for
// recv_message (Connection::deliver), its arrival noted as a frame read
// from a socket is.
void deliver(User& u, std::string_view body);
// Drops everything queued but a frame written in part, and queues `frame`
// behind it, also when doomed: the one reply of a login taken back. The
// login replay under way ends.
void replace_output(User& u, std::shared_ptr<const std::string> frame);
// Takes back a login whose account was never created: leaves its rooms and
// is offline for its watchers, without a line or a store write.
void take_back_login(User& u);
// The name, or the dotted address while there is none.
std::string display_name(const User& u);
