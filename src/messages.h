// The wire codec: the frame of every message on a client connection, the three
// field types (int, byte, string) and the compound encodings built from them,
// the Message base class and one class per message kind.
//
// Wire format. A frame is a 4-byte little-endian signed body length N, then N
// body bytes: the 4-byte message code and the fields in layout order, with no
// padding. An int is 4 bytes little-endian two's complement; a byte is one
// signed byte; a string is its byte count as an int, then the bytes as they
// are. Lists are an int count then the elements; counted maps an int count then
// (key, value) pairs in the map's iteration order; parallel columns a string
// list of n names then, per column, the int n again and n values.
//
// U... classes are what a client sends, S... classes what the server sends;
// every class can both encode and decode, so a client (and the tests) can use
// the same classes. Each class names its code once, as `wire_code`, so code
// that needs a class's code (the test client, the fuzzers) asks the class. A decoding constructor
// takes the body positioned just after the code; an encoding constructor takes the fields in wire
// order unless its comment says otherwise. Every class keeps its fields as public members. Encoding
// constructors take maps and lists by value and move them into those members, so a caller that
// hands over a temporary (the usual case) pays for no copy of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "message_codes.h"

// A view over a received body, positioned at the next field. Decoding reads
// from it without copying the body; only string values taken out of it are
// copied. The viewed bytes must outlive every decode from it.
struct InStream {
  std::string_view data;
  std::size_t pos = 0;
};

// Base of every message. A message is either built for sending (encoding
// constructor: it owns the output buffer) or built from a received body
// (decoding constructor: it holds the stream, its code and length stay 0).
// Nothing here throws: reads print one line on standard error and return a
// default, writes print one line and leave the buffer as it was.
class Message {
 public:
  virtual ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  int32_t code = 0;    // set by the encoding constructor
  int32_t length = 0;  // reported in read-error lines; never set by the message itself

  // The code and the fields encoded so far (not the frame's length field).
  // No side effect, no copy: the view points into the message's buffer and is
  // valid until the next write or the message's end. Empty for a decoded message.
  virtual std::string_view toBytes() const;

  // The whole frame (4-byte little-endian body length, then toBytes()) as one
  // immutable shared buffer; every call returns the same buffer, so a broadcast
  // encodes once and queues it for every recipient. A write after frame() has
  // been handed out goes to a fresh copy and never changes a frame already
  // handed out. A decoded message gives the frame of an empty body.
  std::shared_ptr<const std::string> frame() const;

  // Append one int (4 bytes little-endian), one byte, or one string (its byte
  // count as 4 bytes, then the bytes). A body that would pass the largest
  // length a frame can carry (2^31 - 1) is not extended: the write prints
  // "message too large when trying to send ..." and leaves the buffer as it was.
  virtual void writei(int32_t v);
  virtual void writeb(int8_t v);
  virtual void writes(std::string_view s);

  // Read the next int, byte or string of the stream. When the body ends before
  // the field does, the read prints "message code C, length L trying to read
  // an int|a byte|a string : not enough data in stream" on standard error,
  // leaves the stream at its end (so every later field fails in turn) and
  // returns 0 or the empty string. A string whose count fails prints only the
  // int line. A string count below 0 or above the bytes left is a failed string
  // read; nothing is allocated for it.
  virtual int32_t readi();
  virtual int8_t readb();
  virtual std::string reads();

 protected:
  // Encoding: the buffer gets the code.
  explicit Message(int32_t code);
  // Decoding: keeps the stream, reads nothing.
  explicit Message(InStream in);

  // Reads a list/map count: negative -> 0; more than (bytes left / 4) -> cut
  // to that bound, since every element takes at least four bytes. A damaged
  // count therefore never makes a decoder loop or allocate beyond the body.
  int32_t read_count();

  // Encoding helpers for the compound forms, through writei/writes.
  void write_map(const std::unordered_map<std::string, int32_t>& m);
  void write_map(const std::unordered_map<std::string, std::string>& m);
  void write_list(const std::vector<std::string>& l);
  // Decoding helpers for the compound forms, through read_count/readi/reads.
  std::unordered_map<std::string, int32_t> read_int_map();
  std::unordered_map<std::string, std::string> read_string_map();
  std::vector<std::string> read_list();

  // Invariant: out_buf is null until the first write of a decoded message;
  // otherwise it holds a complete frame: 4 length bytes kept equal to
  // out_buf->size() - 4, then the code and every field written so far.
  std::shared_ptr<std::string> out_buf;
  InStream in_stream;

 private:
  // Appends head then tail as one piece, keeping the length field: either
  // both go in or neither does. Throws on a frame too large or bad_alloc.
  void append(std::string_view head, std::string_view tail = {});
};

// Helpers for a buffer that belongs to no message; the same encodings as
// writeb/writei/writes. They append and never throw beyond std::bad_alloc.
void send_byte(std::string& buf, int8_t v);
void send_int(std::string& buf, int32_t v);
void send_string(std::string& buf, std::string_view s);

// MD5 (RFC 1321) of the bytes as 32 lowercase hex digits, first byte first.
// Used by SLogin and for stored passwords. Throws std::runtime_error only when
// the crypto library offers no MD5 (a FIPS-only build).
std::string md5_hex(std::string_view bytes);

// The two counted maps of the wire: name -> int and name -> string.
using IntMap = std::unordered_map<std::string, int32_t>;
using StringMap = std::unordered_map<std::string, std::string>;

// ---------------------------------------------------------------------------
// Login, presence and peer messages: client to server.

// Code 1: log in as `user` with the clear-text `password`; `version` is the
// client's version number. Anything after `version` is ignored.
class ULogin final : public Message {
 public:
  static constexpr int32_t wire_code = codes::Login;
  explicit ULogin(InStream in);
  ULogin(std::string_view user, std::string_view password, int32_t version);
  std::string user;
  std::string password;
  int32_t version = 0;
};

// Code 2: the TCP port on which the sender accepts peer connections.
class USetWaitPort final : public Message {
 public:
  static constexpr int32_t wire_code = codes::SetWaitPort;
  explicit USetWaitPort(InStream in);
  explicit USetWaitPort(int32_t port);
  int32_t port = 0;
};

// Code 3: ask for the address of `user`.
class UGetPeerAddress final : public Message {
 public:
  static constexpr int32_t wire_code = codes::GetPeerAddress;
  explicit UGetPeerAddress(InStream in);
  explicit UGetPeerAddress(std::string_view user);
  std::string user;
};

// Code 5: ask whether `user` exists.
class UUserExists final : public Message {
 public:
  static constexpr int32_t wire_code = codes::UserExists;
  explicit UUserExists(InStream in);
  explicit UUserExists(std::string_view user);
  std::string user;
};

// Code 6: the same request under the other code.
class UAddUser final : public Message {
 public:
  static constexpr int32_t wire_code = codes::AddUser;
  explicit UAddUser(InStream in);
  explicit UAddUser(std::string_view user);
  std::string user;
};

// Code 7: ask for the status of `user`.
class UGetUserStatus final : public Message {
 public:
  static constexpr int32_t wire_code = codes::GetUserStatus;
  explicit UGetUserStatus(InStream in);
  explicit UGetUserStatus(std::string_view user);
  std::string user;
};

// Code 18: ask the server to tell `user` to connect; `token` and `type` pass
// through unchanged.
class UConnectToPeer final : public Message {
 public:
  static constexpr int32_t wire_code = codes::ConnectToPeer;
  explicit UConnectToPeer(InStream in);
  UConnectToPeer(int32_t token, std::string_view user, std::string_view type);
  int32_t token = 0;
  std::string user;
  std::string type;
};

// Code 22: a private message for `user`.
class UMessageUser final : public Message {
 public:
  static constexpr int32_t wire_code = codes::MessageUser;
  explicit UMessageUser(InStream in);
  UMessageUser(std::string_view user, std::string_view message);
  std::string user;
  std::string message;
};

// Code 23: the recipient confirms the private message `id`.
class UMessageAcked final : public Message {
 public:
  static constexpr int32_t wire_code = codes::MessageAcked;
  explicit UMessageAcked(InStream in);
  explicit UMessageAcked(int32_t id);
  int32_t id = 0;
};

// Code 26: search every logged-in user's files for `text`.
class UFileSearch final : public Message {
 public:
  static constexpr int32_t wire_code = codes::FileSearch;
  explicit UFileSearch(InStream in);
  UFileSearch(int32_t token, std::string_view text);
  int32_t token = 0;
  std::string text;
};

// Code 28: the sender's new status, a Status value.
class USetStatus final : public Message {
 public:
  static constexpr int32_t wire_code = codes::SetStatus;
  explicit USetStatus(InStream in);
  explicit USetStatus(int32_t status);
  int32_t status = 0;
};

// Code 34: a transfer speed measured for `user`.
class USendSpeed final : public Message {
 public:
  static constexpr int32_t wire_code = codes::SendSpeed;
  explicit USendSpeed(InStream in);
  USendSpeed(std::string_view user, int32_t speed);
  std::string user;
  int32_t speed = 0;
};

// Code 35: the numbers of folders and files the sender shares, folders first.
class USharedFoldersFiles final : public Message {
 public:
  static constexpr int32_t wire_code = codes::SharedFoldersFiles;
  explicit USharedFoldersFiles(InStream in);
  USharedFoldersFiles(int32_t folders, int32_t files);
  int32_t folders = 0;
  int32_t files = 0;
};

// Code 36: ask for the statistics of `user`.
class UGetUserStats final : public Message {
 public:
  static constexpr int32_t wire_code = codes::GetUserStats;
  explicit UGetUserStats(InStream in);
  explicit UGetUserStats(std::string_view user);
  std::string user;
};

// Code 66: an administrator's message to every logged-in user.
class UAdminMessage final : public Message {
 public:
  static constexpr int32_t wire_code = codes::AdminMessage;
  explicit UAdminMessage(InStream in);
  explicit UAdminMessage(std::string_view message);
  std::string message;
};

// Code 1001: the sender could not connect to a peer; `user` is the one to tell.
class UCantConnectToPeer final : public Message {
 public:
  static constexpr int32_t wire_code = codes::CantConnectToPeer;
  explicit UCantConnectToPeer(InStream in);
  UCantConnectToPeer(int32_t token, std::string_view user);
  int32_t token = 0;
  std::string user;
};

// ---------------------------------------------------------------------------
// Login, presence and peer messages: server to client.

// Code 1: the answer to ULogin. Wire: success (byte), message; then, only when
// success != 0, ip; then, only when also the password is not empty,
// password_digest (md5_hex of the password). The encoding constructor takes the
// clear-text password and computes the digest; password_digest stays empty when
// it is not written; computing it is the one way an encoder can throw (see
// md5_hex). The decoder reads success, message and (when success != 0) ip, and
// leaves the digest unread.
class SLogin final : public Message {
 public:
  static constexpr int32_t wire_code = codes::Login;
  explicit SLogin(InStream in);
  SLogin(int8_t success, std::string_view message, int32_t ip, std::string_view password);
  int8_t success = 0;
  std::string message;
  int32_t ip = 0;
  std::string password_digest;
};

// Code 3: the address of `user`; ip and port are 0 when it is not logged in.
class SGetPeerAddress final : public Message {
 public:
  static constexpr int32_t wire_code = codes::GetPeerAddress;
  explicit SGetPeerAddress(InStream in);
  SGetPeerAddress(std::string_view user, int32_t ip, int32_t port);
  std::string user;
  int32_t ip = 0;
  int32_t port = 0;
};

// Code 5: whether `user` exists (1) or not (0).
class SUserExists final : public Message {
 public:
  static constexpr int32_t wire_code = codes::UserExists;
  explicit SUserExists(InStream in);
  SUserExists(std::string_view user, int8_t exists);
  std::string user;
  int8_t exists = 0;
};

// Code 6: the same layout under code 6; the server does not send it.
class SAddUser final : public Message {
 public:
  static constexpr int32_t wire_code = codes::AddUser;
  explicit SAddUser(InStream in);
  SAddUser(std::string_view user, int8_t exists);
  std::string user;
  int8_t exists = 0;
};

// Code 7: the Status of `user`.
class SGetUserStatus final : public Message {
 public:
  static constexpr int32_t wire_code = codes::GetUserStatus;
  explicit SGetUserStatus(InStream in);
  SGetUserStatus(std::string_view user, int32_t status);
  std::string user;
  int32_t status = 0;
};

// Code 18: introduces a peer: its name, the connection type and token as
// received in UConnectToPeer, and an address.
class SConnectToPeer final : public Message {
 public:
  static constexpr int32_t wire_code = codes::ConnectToPeer;
  explicit SConnectToPeer(InStream in);
  SConnectToPeer(std::string_view user, std::string_view type, int32_t ip, int32_t port,
                 int32_t token);
  std::string user;
  std::string type;
  int32_t ip = 0;
  int32_t port = 0;
  int32_t token = 0;
};

// Code 22: a private message: its id, the receive time in seconds since
// 1970-01-01 UTC (low 32 bits), the sender and the text.
class SMessageUser final : public Message {
 public:
  static constexpr int32_t wire_code = codes::MessageUser;
  explicit SMessageUser(InStream in);
  SMessageUser(int32_t id, int32_t timestamp, std::string_view user, std::string_view message);
  int32_t id = 0;
  int32_t timestamp = 0;
  std::string user;
  std::string message;
};

// Code 26: a search by `user`, relayed to every logged-in user.
class SFileSearch final : public Message {
 public:
  static constexpr int32_t wire_code = codes::FileSearch;
  explicit SFileSearch(InStream in);
  SFileSearch(std::string_view user, int32_t token, std::string_view text);
  std::string user;
  int32_t token = 0;
  std::string text;
};

// Code 32: keep-alive; no fields.
class SServerPing final : public Message {
 public:
  static constexpr int32_t wire_code = codes::ServerPing;
  SServerPing();
};

// Code 36: the statistics of `user`, in this order.
class SGetUserStats final : public Message {
 public:
  static constexpr int32_t wire_code = codes::GetUserStats;
  explicit SGetUserStats(InStream in);
  SGetUserStats(std::string_view user, int32_t speed, int32_t download_number, int32_t something,
                int32_t shared_files, int32_t shared_folders);
  std::string user;
  int32_t speed = 0;
  int32_t download_number = 0;
  int32_t something = 0;
  int32_t shared_files = 0;
  int32_t shared_folders = 0;
};

// Code 41: sent to the earlier connection of a user who logged in again; no fields.
class SRelogged final : public Message {
 public:
  static constexpr int32_t wire_code = codes::Relogged;
  SRelogged();
};

// Code 66: a message from an administrator or the server to every user.
class SAdminMessage final : public Message {
 public:
  static constexpr int32_t wire_code = codes::AdminMessage;
  explicit SAdminMessage(InStream in);
  explicit SAdminMessage(std::string_view message);
  std::string message;
};

// Code 1001: the peer the user expected could not connect.
class SCantConnectToPeer final : public Message {
 public:
  static constexpr int32_t wire_code = codes::CantConnectToPeer;
  explicit SCantConnectToPeer(InStream in);
  explicit SCantConnectToPeer(int32_t token);
  int32_t token = 0;
};

// Code 1789: named server facts, a counted map name -> string; not sent.
class SServerInfo final : public Message {
 public:
  static constexpr int32_t wire_code = codes::ServerInfo;
  explicit SServerInfo(InStream in);
  explicit SServerInfo(StringMap info);
  StringMap info;
};

// ---------------------------------------------------------------------------
// Chat-room messages: client to server.

// Code 13: say `message` in `room`.
class USayChatroom final : public Message {
 public:
  static constexpr int32_t wire_code = codes::SayChatroom;
  explicit USayChatroom(InStream in);
  USayChatroom(std::string_view room, std::string_view message);
  std::string room;
  std::string message;
};

// Code 14: join `room`.
class UJoinRoom final : public Message {
 public:
  static constexpr int32_t wire_code = codes::JoinRoom;
  explicit UJoinRoom(InStream in);
  explicit UJoinRoom(std::string_view room);
  std::string room;
};

// Code 15: leave `room`.
class ULeaveRoom final : public Message {
 public:
  static constexpr int32_t wire_code = codes::LeaveRoom;
  explicit ULeaveRoom(InStream in);
  explicit ULeaveRoom(std::string_view room);
  std::string room;
};

// Code 116: set the sender's ticker in `room`; an empty ticker removes it.
class USetRoomTicker final : public Message {
 public:
  static constexpr int32_t wire_code = codes::SetRoomTicker;
  explicit USetRoomTicker(InStream in);
  USetRoomTicker(std::string_view room, std::string_view ticker);
  std::string room;
  std::string ticker;
};

// ---------------------------------------------------------------------------
// Chat-room messages: server to client.

// Code 13: a chat line of `user` in `room`.
class SSayChatroom final : public Message {
 public:
  static constexpr int32_t wire_code = codes::SayChatroom;
  explicit SSayChatroom(InStream in);
  SSayChatroom(std::string_view room, std::string_view user, std::string_view message);
  std::string room;
  std::string user;
  std::string message;
};

// Code 14: the room as the joining user finds it. Wire: room, then four
// sections each opening with the member count n: the n names; n statuses; n
// groups of (speed, download_number, something, shared_files, shared_folders);
// n slots_full values. The encoder writes the names in list order and looks
// each name up in the seven maps; a name missing from a map is written as 0.
// The decoder reads the names into `users` and each value section into its map
// keyed by the name at the same position. A section whose count differs from
// the number of names is a damaged message: the decoder reads values only for
// the names there are (the k-th value for the k-th name), leaves any further
// values unread, and a name without a value has no entry in that map.
class SJoinRoom final : public Message {
 public:
  static constexpr int32_t wire_code = codes::JoinRoom;
  explicit SJoinRoom(InStream in);
  SJoinRoom(std::string_view room, std::vector<std::string> users, IntMap statuses, IntMap speeds,
            IntMap download_numbers, IntMap somethings, IntMap shared_files, IntMap shared_folders,
            IntMap slots_full);
  std::string room;
  std::vector<std::string> users;
  IntMap statuses;
  IntMap speeds;
  IntMap download_numbers;
  IntMap somethings;
  IntMap shared_files;
  IntMap shared_folders;
  IntMap slots_full;
};

// Code 15: confirms to the sender that it has left `room`.
class SLeaveRoom final : public Message {
 public:
  static constexpr int32_t wire_code = codes::LeaveRoom;
  explicit SLeaveRoom(InStream in);
  explicit SLeaveRoom(std::string_view room);
  std::string room;
};

// Code 16: `user` has joined `room`, with its current values.
class SUserJoinedRoom final : public Message {
 public:
  static constexpr int32_t wire_code = codes::UserJoinedRoom;
  explicit SUserJoinedRoom(InStream in);
  SUserJoinedRoom(std::string_view room, std::string_view user, int32_t status, int32_t speed,
                  int32_t download_number, int32_t something, int32_t shared_files,
                  int32_t shared_folders, int32_t slots_full);
  std::string room;
  std::string user;
  int32_t status = 0;
  int32_t speed = 0;
  int32_t download_number = 0;
  int32_t something = 0;
  int32_t shared_files = 0;
  int32_t shared_folders = 0;
  int32_t slots_full = 0;
};

// Code 17: `user` has left `room`. Wire: room, user; the encoding constructor
// takes the user first and the room second.
class SUserLeftRoom final : public Message {
 public:
  static constexpr int32_t wire_code = codes::UserLeftRoom;
  explicit SUserLeftRoom(InStream in);
  SUserLeftRoom(std::string_view user, std::string_view room);
  std::string room;
  std::string user;
};

// Code 62: a room was created; not sent by the server.
class SRoomAdded final : public Message {
 public:
  static constexpr int32_t wire_code = codes::RoomAdded;
  explicit SRoomAdded(InStream in);
  explicit SRoomAdded(std::string_view room);
  std::string room;
};

// Code 63: a room was removed; not sent by the server.
class SRoomRemoved final : public Message {
 public:
  static constexpr int32_t wire_code = codes::RoomRemoved;
  explicit SRoomRemoved(InStream in);
  explicit SRoomRemoved(std::string_view room);
  std::string room;
};

// Code 64: every room and its number of members, as parallel columns: n room
// names in the map's iteration order, then n and the counts in the same order.
// The decoder pairs the k-th count with the k-th name; counts beyond the names
// are left unread, and a name without a count has no entry.
class SRoomList final : public Message {
 public:
  static constexpr int32_t wire_code = codes::RoomList;
  explicit SRoomList(InStream in);
  explicit SRoomList(IntMap rooms);
  IntMap rooms;
};

// Code 113: all tickers of `room`, a counted map user -> ticker.
class SRoomTicker final : public Message {
 public:
  static constexpr int32_t wire_code = codes::RoomTicker;
  explicit SRoomTicker(InStream in);
  SRoomTicker(std::string_view room, StringMap tickers);
  std::string room;
  StringMap tickers;
};

// Code 114: `user` has set `ticker` in `room`.
class SRoomTickerAdd final : public Message {
 public:
  static constexpr int32_t wire_code = codes::RoomTickerAdd;
  explicit SRoomTickerAdd(InStream in);
  SRoomTickerAdd(std::string_view room, std::string_view user, std::string_view ticker);
  std::string room;
  std::string user;
  std::string ticker;
};

// Code 115: `user`'s ticker in `room` is gone.
class SRoomTickerRemove final : public Message {
 public:
  static constexpr int32_t wire_code = codes::RoomTickerRemove;
  explicit SRoomTickerRemove(InStream in);
  SRoomTickerRemove(std::string_view room, std::string_view user);
  std::string room;
  std::string user;
};

// ---------------------------------------------------------------------------
// Interest and privilege messages: client to server.

// Code 51: add `item` to the sender's liked items.
class UAddThingILike final : public Message {
 public:
  static constexpr int32_t wire_code = codes::AddThingILike;
  explicit UAddThingILike(InStream in);
  explicit UAddThingILike(std::string_view item);
  std::string item;
};

// Code 52: remove `item` from the sender's liked items.
class URemoveThingILike final : public Message {
 public:
  static constexpr int32_t wire_code = codes::RemoveThingILike;
  explicit URemoveThingILike(InStream in);
  explicit URemoveThingILike(std::string_view item);
  std::string item;
};

// Code 117: add `item` to the sender's hated items.
class UAddThingIHate final : public Message {
 public:
  static constexpr int32_t wire_code = codes::AddThingIHate;
  explicit UAddThingIHate(InStream in);
  explicit UAddThingIHate(std::string_view item);
  std::string item;
};

// Code 118: remove `item` from the sender's hated items.
class URemoveThingIHate final : public Message {
 public:
  static constexpr int32_t wire_code = codes::RemoveThingIHate;
  explicit URemoveThingIHate(InStream in);
  explicit URemoveThingIHate(std::string_view item);
  std::string item;
};

// Code 111: ask for the items liked by those who like `item`.
class UGetItemRecommendations final : public Message {
 public:
  static constexpr int32_t wire_code = codes::ItemRecommendations;
  explicit UGetItemRecommendations(InStream in);
  explicit UGetItemRecommendations(std::string_view item);
  std::string item;
};

// Code 112: ask for the users who like `item`.
class UItemSimilarUsers final : public Message {
 public:
  static constexpr int32_t wire_code = codes::ItemSimilarUsers;
  explicit UItemSimilarUsers(InStream in);
  explicit UItemSimilarUsers(std::string_view item);
  std::string item;
};

// Code 91: administrators only: add `amount` seconds of privileges to `user`.
class UAddToPrivileged final : public Message {
 public:
  static constexpr int32_t wire_code = codes::AddToPrivileged;
  explicit UAddToPrivileged(InStream in);
  UAddToPrivileged(std::string_view user, int32_t amount);
  std::string user;
  int32_t amount = 0;
};

// Code 122: ask for the remaining privilege time of `user`.
class UUserPrivileges final : public Message {
 public:
  static constexpr int32_t wire_code = codes::UserPrivileges;
  explicit UUserPrivileges(InStream in);
  explicit UUserPrivileges(std::string_view user);
  std::string user;
};

// Code 123: give `days` days of privileges to `user`.
class UGivePrivileges final : public Message {
 public:
  static constexpr int32_t wire_code = codes::GivePrivileges;
  explicit UGivePrivileges(InStream in);
  UGivePrivileges(std::string_view user, int32_t days);
  std::string user;
  int32_t days = 0;
};

// ---------------------------------------------------------------------------
// Interest and privilege messages: server to client.

// Code 54: recommended items with their summed weights, a counted map.
class SGetRecommendations final : public Message {
 public:
  static constexpr int32_t wire_code = codes::GetRecommendations;
  explicit SGetRecommendations(InStream in);
  explicit SGetRecommendations(IntMap recommendations);
  IntMap recommendations;
};

// Code 56: every liked item with the number of logged-in users who like it.
class SGetGlobalRecommendations final : public Message {
 public:
  static constexpr int32_t wire_code = codes::GlobalRecommendations;
  explicit SGetGlobalRecommendations(InStream in);
  explicit SGetGlobalRecommendations(IntMap recommendations);
  IntMap recommendations;
};

// Code 110: users of similar taste with their agreement weights.
class SSimilarUsers final : public Message {
 public:
  static constexpr int32_t wire_code = codes::SimilarUsers;
  explicit SSimilarUsers(InStream in);
  explicit SSimilarUsers(IntMap users);
  IntMap users;
};

// Code 111: `item`, then the counted map of items liked by those who like it.
class SGetItemRecommendations final : public Message {
 public:
  static constexpr int32_t wire_code = codes::ItemRecommendations;
  explicit SGetItemRecommendations(InStream in);
  SGetItemRecommendations(std::string_view item, IntMap recommendations);
  std::string item;
  IntMap recommendations;
};

// Code 112: `item`, then the list of the users who like it.
class SItemSimilarUsers final : public Message {
 public:
  static constexpr int32_t wire_code = codes::ItemSimilarUsers;
  explicit SItemSimilarUsers(InStream in);
  SItemSimilarUsers(std::string_view item, std::vector<std::string> users);
  std::string item;
  std::vector<std::string> users;
};

// Code 92: the asker's remaining privilege time in seconds.
class SCheckPrivileges final : public Message {
 public:
  static constexpr int32_t wire_code = codes::CheckPrivileges;
  explicit SCheckPrivileges(InStream in);
  explicit SCheckPrivileges(int32_t time_left);
  int32_t time_left = 0;
};

// Code 122: the remaining privilege time of `user`. Wire: privileges, then
// user; the encoding constructor takes the user first.
class SUserPrivileges final : public Message {
 public:
  static constexpr int32_t wire_code = codes::UserPrivileges;
  explicit SUserPrivileges(InStream in);
  SUserPrivileges(std::string_view user, int32_t privileges);
  int32_t privileges = 0;
  std::string user;
};
