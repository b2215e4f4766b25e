#include "messages.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>

#include "basics.h"
#include "defines.h"

// Invariants kept by every Message:
// - in_stream.pos never passes in_stream.data.size() once a read has run; a
//   failed read moves it to the end, so the fields after a failure fail too.
// - out_buf, when set, is a whole frame whose first four bytes hold
//   out_buf->size() - 4 (little-endian). A buffer handed out by frame() is
//   never written again: a later write first copies it.
// - All integer conversions go through uint32_t with explicit shifts, so the
//   wire form does not depend on the host's byte order and no input causes
//   undefined behaviour.

namespace {

constexpr std::string_view kNotEnoughData = "not enough data in stream";
// The largest body a frame's signed 32-bit length field can carry.
constexpr std::size_t kMaxBody = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());

// Writes a whole line to standard error with one call. Never throws: a line
// that cannot even be built is dropped.
template <class Build>
void error_line(Build build) noexcept {
  // The line is built inside the try because joining strings can run out of memory, and an
  // exception leaving a noexcept function ends the process.
  try {
    std::string line = build();
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
  }
}

// Gives 0 when the position is at or past the end; the plain unsigned subtraction would wrap to a
// huge number there and let every read through.
std::size_t bytes_left(const InStream& in) {
  return in.pos < in.data.size() ? in.data.size() - in.pos : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Message

Message::~Message() = default;

// The four zero bytes are the place of the length, which append fills in. With code 1 the new
// frame is 04 00 00 00 01 00 00 00, and each derived class adds its fields behind that.
Message::Message(int32_t code) : code(code), out_buf(std::make_shared<std::string>(4, '\0')) {
  writei(code);
}

// The stream must already stand behind the message code: the decoding constructors start with
// their first field. No frame is made here; append creates one if something is written later.
Message::Message(InStream in) : in_stream(in) {}

// The body without its length. The view points into the frame, so it is good only until the next
// write, which may move or replace the buffer.
std::string_view Message::toBytes() const {
  if (!out_buf) return {};
  return std::string_view(*out_buf).substr(4);
}

// The caller shares ownership of the buffer, and that raises the use count by which append knows
// it must copy before writing.
std::shared_ptr<const std::string> Message::frame() const {
  if (!out_buf) {
    // A message without a buffer gives a frame of length 0, four zero bytes. One constant copy
    // serves all such messages.
    static const auto empty = std::make_shared<const std::string>(4, '\0');
    return empty;
  }
  return out_buf;
}

void Message::append(std::string_view head, std::string_view tail) {
  if (!out_buf) {
    out_buf = std::make_shared<std::string>(4, '\0');
  } else if (out_buf.use_count() > 1) {
    // A frame handed out stays as it was.
    out_buf = std::make_shared<std::string>(*out_buf);
  }
  const std::size_t size = out_buf->size();
  const std::size_t body = size - 4;
  if (head.size() > kMaxBody - body || tail.size() > kMaxBody - body - head.size())
    throw std::length_error("message too large");
  try {
    out_buf->append(head);
    out_buf->append(tail);
  } catch (...) {
    out_buf->resize(size);  // never leave half a field behind
    throw;
  }
  write_le32(out_buf->data(), static_cast<uint32_t>(out_buf->size() - 4));
}

void Message::writei(int32_t v) {
  try {
    char b[4];
    write_le32(b, static_cast<uint32_t>(v));
    append(std::string_view(b, 4));
  } catch (const std::exception& e) {
    error_line([&] {
      return std::string(e.what()) + " when trying to send an int : " + std::to_string(v);
    });
  }
}

// Takes a single byte with no padding, so the field behind it starts right after. It must be read
// back with readb, as readi would take three bytes of the next field too.
void Message::writeb(int8_t v) {
  try {
    const char b = static_cast<char>(v);
    append(std::string_view(&b, 1));
  } catch (const std::exception& e) {
    error_line([&] {
      return std::string(e.what()) + " when trying to send a byte : " + std::to_string(int{v});
    });
  }
}

void Message::writes(std::string_view s) {
  try {
    if (s.size() > kMaxBody) throw std::length_error("message too large");
    char b[4];
    write_le32(b, static_cast<uint32_t>(s.size()));
    append(std::string_view(b, 4), s);
  } catch (const std::exception& e) {
    error_line([&] {
      return std::string(e.what()) + " when trying to send a string : " + defines::visible(s) +
             "(" + std::to_string(s.size()) + ")";
    });
  }
}

namespace {

// Reports a failed read and moves the stream to its end.
void read_failed(const Message& m, InStream& in, std::string_view what) {
  // Uses up what is left: when readi meets only 3 remaining bytes, a readb after it fails as well
  // instead of taking one of them for its own field.
  in.pos = in.data.size();
  error_line([&] {
    return "message code " + std::to_string(m.code) + ", length " + std::to_string(m.length) +
           " trying to read " + std::string(what) + " : " + std::string(kNotEnoughData);
  });
}

}  // namespace

// A failed read returns 0, which the caller cannot tell from a 0 that was sent.
int32_t Message::readi() {
  if (bytes_left(in_stream) < 4) {
    read_failed(*this, in_stream, "an int");
    return 0;
  }
  const int32_t v = read_le32(in_stream.data.data() + in_stream.pos);
  in_stream.pos += 4;
  return v;
}

int8_t Message::readb() {
  if (bytes_left(in_stream) < 1) {
    read_failed(*this, in_stream, "a byte");
    return 0;
  }
  // The byte is taken as signed: 0xff reads as -1.
  return static_cast<int8_t>(in_stream.data[in_stream.pos++]);
}

std::string Message::reads() {
  const int32_t n = readi();  // a failed count has printed its own line and reads 0
  // The count is checked before the text is copied, so a count of a million with 10 bytes behind
  // it allocates nothing. A count of 0 is no failure and gives the empty string.
  if (n < 0 || static_cast<std::size_t>(n) > bytes_left(in_stream)) {
    read_failed(*this, in_stream, "a string");
    return {};
  }
  std::string s(in_stream.data.substr(in_stream.pos, static_cast<std::size_t>(n)));
  in_stream.pos += static_cast<std::size_t>(n);
  return s;
}

// Reads the number of elements that follow and cuts it to what the stream could hold, so that a
// false count cannot drive a long loop. It suits only elements of at least four bytes, such as an
// int or a string with its count; smaller ones would be cut short.
int32_t Message::read_count() {
  const int32_t n = readi();
  if (n < 0) return 0;
  const std::size_t bound = bytes_left(in_stream) / 4;
  // A count of 1000 with 40 bytes left gives 10. The cast cannot overflow, because the bound is
  // returned only when it is below n.
  return static_cast<std::size_t>(n) > bound ? static_cast<int32_t>(bound) : n;
}

// Writes the count, then key and value in turn, in the order the map yields them. read_int_map is
// the counterpart.
void Message::write_map(const IntMap& m) {
  writei(static_cast<int32_t>(m.size()));
  for (const auto& [k, v] : m) {
    writes(k);
    writei(v);
  }
}

void Message::write_map(const StringMap& m) {
  writei(static_cast<int32_t>(m.size()));
  for (const auto& [k, v] : m) {
    writes(k);
    writes(v);
  }
}

// Keeps the order and any duplicates of the list, which matters where later values are matched to
// these names by position.
void Message::write_list(const std::vector<std::string>& l) {
  writei(static_cast<int32_t>(l.size()));
  for (const auto& s : l) writes(s);
}

IntMap Message::read_int_map() {
  IntMap m;
  for (int32_t n = read_count(), i = 0; i < n; ++i) {
    // Key and value are read in separate statements on purpose: as arguments of one call they
    // could be evaluated in either order, which would mix up the fields.
    std::string k = reads();
    const int32_t v = readi();
    // A key sent twice keeps its last value. After a failed read the remaining rounds give the
    // empty key with 0, so they add at most one entry.
    m.insert_or_assign(std::move(k), v);
  }
  return m;
}

StringMap Message::read_string_map() {
  StringMap m;
  for (int32_t n = read_count(), i = 0; i < n; ++i) {
    // Here a swapped order would not even show as a failed read, as key and value are both
    // strings.
    std::string k = reads();
    std::string v = reads();
    m.insert_or_assign(std::move(k), std::move(v));
  }
  return m;
}

std::vector<std::string> Message::read_list() {
  std::vector<std::string> l;
  // read_count runs once, in the loop's first part. If the stream ends early, the remaining
  // elements are empty strings.
  for (int32_t n = read_count(), i = 0; i < n; ++i) l.push_back(reads());
  return l;
}

// ---------------------------------------------------------------------------
// Free helpers

void send_byte(std::string& buf, int8_t v) {
  // Unlike the write functions of Message, these helpers add to a plain string: they keep no
  // length at the front, and an exception reaches the caller.
  buf.push_back(static_cast<char>(v));
}

void send_int(std::string& buf, int32_t v) {
  char b[4];
  write_le32(b, static_cast<uint32_t>(v));
  buf.append(b, 4);
}

void send_string(std::string& buf, std::string_view s) {
  char b[4];
  write_le32(b, static_cast<uint32_t>(s.size()));
  buf.append(b, 4);
  buf.append(s);
}

// Gives the digest as 32 lower-case hex digits. Throws when OpenSSL does not deliver it, for
// instance where its configuration does not allow MD5.
std::string md5_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The loop below reads exactly 16 bytes of md, so any other length counts as a failure.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr) != 1 || len != 16)
    throw std::runtime_error("MD5 digest failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (unsigned int i = 0; i < 16; ++i) {
    // High half first: the byte 0x4f gives "4" and then "f".
    out[2 * i] = hex[md[i] >> 4];
    out[2 * i + 1] = hex[md[i] & 0x0f];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Login, presence and peer messages: client to server.

ULogin::ULogin(InStream in) : Message(in) {
  // Fields are read in the constructor's body, not in its initialiser list, which would run in the
  // order the members are declared. Bytes behind the version stay unread and cause no failure.
  user = reads();
  password = reads();
  version = readi();
}
ULogin::ULogin(std::string_view user, std::string_view password, int32_t version)
    : Message(wire_code), user(user), password(password), version(version) {
  // The base constructor has already written the code, so the fields follow it directly. This
  // holds for every encoding constructor below.
  writes(user);
  writes(password);
  writei(version);
}

USetWaitPort::USetWaitPort(InStream in) : Message(in) {
  // Taken as sent, without a range check; a message that is too short gives 0.
  port = readi();
}
USetWaitPort::USetWaitPort(int32_t port) : Message(wire_code), port(port) {
  writei(port);
}

UGetPeerAddress::UGetPeerAddress(InStream in) : Message(in) {
  user = reads();
}
UGetPeerAddress::UGetPeerAddress(std::string_view user) : Message(wire_code), user(user) {
  writes(user);
}

UUserExists::UUserExists(InStream in) : Message(in) {
  user = reads();
}
UUserExists::UUserExists(std::string_view user) : Message(wire_code), user(user) {
  writes(user);
}

UAddUser::UAddUser(InStream in) : Message(in) {
  user = reads();
}
UAddUser::UAddUser(std::string_view user) : Message(wire_code), user(user) {
  writes(user);
}

UGetUserStatus::UGetUserStatus(InStream in) : Message(in) {
  user = reads();
}
UGetUserStatus::UGetUserStatus(std::string_view user) : Message(wire_code), user(user) {
  writes(user);
}

UConnectToPeer::UConnectToPeer(InStream in) : Message(in) {
  // The token comes first here but last in SConnectToPeer, so the two layouts cannot share code.
  token = readi();
  user = reads();
  type = reads();
}
UConnectToPeer::UConnectToPeer(int32_t token, std::string_view user, std::string_view type)
    : Message(wire_code), token(token), user(user), type(type) {
  writei(token);
  writes(user);
  writes(type);
}

UMessageUser::UMessageUser(InStream in) : Message(in) {
  user = reads();
  message = reads();
}
UMessageUser::UMessageUser(std::string_view user, std::string_view message)
    : Message(wire_code), user(user), message(message) {
  writes(user);
  writes(message);
}

UMessageAcked::UMessageAcked(InStream in) : Message(in) {
  id = readi();
}
UMessageAcked::UMessageAcked(int32_t id) : Message(wire_code), id(id) {
  writei(id);
}

UFileSearch::UFileSearch(InStream in) : Message(in) {
  // The token leads; SFileSearch puts a user name before it.
  token = readi();
  text = reads();
}
UFileSearch::UFileSearch(int32_t token, std::string_view text)
    : Message(wire_code), token(token), text(text) {
  writei(token);
  writes(text);
}

USetStatus::USetStatus(InStream in) : Message(in) {
  status = readi();
}
USetStatus::USetStatus(int32_t status) : Message(wire_code), status(status) {
  writei(status);
}

USendSpeed::USendSpeed(InStream in) : Message(in) {
  user = reads();
  speed = readi();
}
USendSpeed::USendSpeed(std::string_view user, int32_t speed)
    : Message(wire_code), user(user), speed(speed) {
  writes(user);
  writei(speed);
}

USharedFoldersFiles::USharedFoldersFiles(InStream in) : Message(in) {
  // Both fields are ints, so swapping them here or in the encoder would go unnoticed on the wire.
  folders = readi();
  files = readi();
}
USharedFoldersFiles::USharedFoldersFiles(int32_t folders, int32_t files)
    : Message(wire_code), folders(folders), files(files) {
  writei(folders);
  writei(files);
}

UGetUserStats::UGetUserStats(InStream in) : Message(in) {
  user = reads();
}
UGetUserStats::UGetUserStats(std::string_view user) : Message(wire_code), user(user) {
  writes(user);
}

UAdminMessage::UAdminMessage(InStream in) : Message(in) {
  message = reads();
}
UAdminMessage::UAdminMessage(std::string_view message) : Message(wire_code), message(message) {
  writes(message);
}

UCantConnectToPeer::UCantConnectToPeer(InStream in) : Message(in) {
  token = readi();
  user = reads();
}
UCantConnectToPeer::UCantConnectToPeer(int32_t token, std::string_view user)
    : Message(wire_code), token(token), user(user) {
  writei(token);
  writes(user);
}

// ---------------------------------------------------------------------------
// Login, presence and peer messages: server to client.

SLogin::SLogin(InStream in) : Message(in) {
  success = readb();
  message = reads();
  // The address is present only after a success. Reading it from a refusal would print a line
  // about missing data. A digest behind it is not read.
  if (success != 0) ip = readi();
}
// The body has one of three lengths: a refusal ends after the message, a success adds the address,
// and a success with a password adds the digest too. A refusal with an empty message takes 4 + 1 +
// 4 = 9 bytes.
SLogin::SLogin(int8_t success, std::string_view message, int32_t ip, std::string_view password)
    : Message(wire_code), success(success), message(message), ip(ip) {
  writeb(success);
  writes(message);
  if (success == 0) return;
  writei(ip);
  if (password.empty()) return;
  // The digest adds 36 bytes, a count of 32 and the digits. md5_hex throws outside the write
  // functions, so its exception leaves this constructor.
  password_digest = md5_hex(password);
  writes(password_digest);
}

SGetPeerAddress::SGetPeerAddress(InStream in) : Message(in) {
  user = reads();
  ip = readi();
  port = readi();
}
SGetPeerAddress::SGetPeerAddress(std::string_view user, int32_t ip, int32_t port)
    : Message(wire_code), user(user), ip(ip), port(port) {
  writes(user);
  writei(ip);
  writei(port);
}

SUserExists::SUserExists(InStream in) : Message(in) {
  user = reads();
  // A single byte, not an int: for the user "bob" the body is 4 + 7 + 1 = 12 bytes.
  exists = readb();
}
SUserExists::SUserExists(std::string_view user, int8_t exists)
    : Message(wire_code), user(user), exists(exists) {
  writes(user);
  writeb(exists);
}

SAddUser::SAddUser(InStream in) : Message(in) {
  // Same layout as SUserExists; only the message code tells the two bodies apart.
  user = reads();
  exists = readb();
}
SAddUser::SAddUser(std::string_view user, int8_t exists)
    : Message(wire_code), user(user), exists(exists) {
  writes(user);
  writeb(exists);
}

SGetUserStatus::SGetUserStatus(InStream in) : Message(in) {
  user = reads();
  // Travels as a plain int, so a number outside the Status values arrives unchanged.
  status = readi();
}
SGetUserStatus::SGetUserStatus(std::string_view user, int32_t status)
    : Message(wire_code), user(user), status(status) {
  writes(user);
  writei(status);
}

SConnectToPeer::SConnectToPeer(InStream in) : Message(in) {
  user = reads();
  type = reads();
  // The address, the port and the token are three ints in a row, so only their order gives them
  // their meaning.
  ip = readi();
  port = readi();
  token = readi();
}
SConnectToPeer::SConnectToPeer(std::string_view user, std::string_view type, int32_t ip,
                               int32_t port, int32_t token)
    : Message(wire_code), user(user), type(type), ip(ip), port(port), token(token) {
  writes(user);
  writes(type);
  writei(ip);
  writei(port);
  writei(token);
}

SMessageUser::SMessageUser(InStream in) : Message(in) {
  // Two ints precede the strings here, whereas UMessageUser starts with the user.
  id = readi();
  timestamp = readi();
  user = reads();
  message = reads();
}
SMessageUser::SMessageUser(int32_t id, int32_t timestamp, std::string_view user,
                           std::string_view message)
    : Message(wire_code), id(id), timestamp(timestamp), user(user), message(message) {
  writei(id);
  writei(timestamp);
  writes(user);
  writes(message);
}

SFileSearch::SFileSearch(InStream in) : Message(in) {
  user = reads();
  token = readi();
  text = reads();
}
SFileSearch::SFileSearch(std::string_view user, int32_t token, std::string_view text)
    : Message(wire_code), user(user), token(token), text(text) {
  writes(user);
  writei(token);
  writes(text);
}

// The code is the whole body, so the frame has 8 bytes and its length is 4.
SServerPing::SServerPing() : Message(wire_code) {}

SGetUserStats::SGetUserStats(InStream in) : Message(in) {
  user = reads();
  // These five ints have the same order in the second section of SJoinRoom; a change to one layout
  // does not carry over to the other.
  speed = readi();
  download_number = readi();
  something = readi();
  shared_files = readi();
  shared_folders = readi();
}
SGetUserStats::SGetUserStats(std::string_view user, int32_t speed, int32_t download_number,
                             int32_t something, int32_t shared_files, int32_t shared_folders)
    : Message(wire_code),
      user(user),
      speed(speed),
      download_number(download_number),
      something(something),
      shared_files(shared_files),
      shared_folders(shared_folders) {
  writes(user);
  writei(speed);
  writei(download_number);
  writei(something);
  writei(shared_files);
  writei(shared_folders);
}

SRelogged::SRelogged() : Message(wire_code) {}

SAdminMessage::SAdminMessage(InStream in) : Message(in) {
  message = reads();
}
SAdminMessage::SAdminMessage(std::string_view message) : Message(wire_code), message(message) {
  writes(message);
}

SCantConnectToPeer::SCantConnectToPeer(InStream in) : Message(in) {
  token = readi();
}
SCantConnectToPeer::SCantConnectToPeer(int32_t token) : Message(wire_code), token(token) {
  writei(token);
}

SServerInfo::SServerInfo(InStream in) : Message(in) {
  info = read_string_map();
}
SServerInfo::SServerInfo(StringMap info) : Message(wire_code), info(std::move(info)) {
  // The parameter has the member's name and has been moved from, so this-> is needed to encode the
  // stored map. The other constructors that take a map or a list do the same.
  write_map(this->info);
}

// ---------------------------------------------------------------------------
// Chat-room messages: client to server.

USayChatroom::USayChatroom(InStream in) : Message(in) {
  room = reads();
  message = reads();
}
USayChatroom::USayChatroom(std::string_view room, std::string_view message)
    : Message(wire_code), room(room), message(message) {
  writes(room);
  writes(message);
}

UJoinRoom::UJoinRoom(InStream in) : Message(in) {
  room = reads();
}
UJoinRoom::UJoinRoom(std::string_view room) : Message(wire_code), room(room) {
  writes(room);
}

ULeaveRoom::ULeaveRoom(InStream in) : Message(in) {
  room = reads();
}
ULeaveRoom::ULeaveRoom(std::string_view room) : Message(wire_code), room(room) {
  writes(room);
}

USetRoomTicker::USetRoomTicker(InStream in) : Message(in) {
  room = reads();
  ticker = reads();
}
USetRoomTicker::USetRoomTicker(std::string_view room, std::string_view ticker)
    : Message(wire_code), room(room), ticker(ticker) {
  writes(room);
  writes(ticker);
}

// ---------------------------------------------------------------------------
// Chat-room messages: server to client.

SSayChatroom::SSayChatroom(InStream in) : Message(in) {
  // The user stands between room and message; USayChatroom has no such field.
  room = reads();
  user = reads();
  message = reads();
}
SSayChatroom::SSayChatroom(std::string_view room, std::string_view user, std::string_view message)
    : Message(wire_code), room(room), user(user), message(message) {
  writes(room);
  writes(user);
  writes(message);
}

namespace {

// A name missing from the map counts as 0. Each column of SJoinRoom thus has a value for every
// user, and the positions stay in step.
int32_t lookup(const IntMap& m, const std::string& name) {
  const auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

// The body is the room, the list of names, and then three counted sections: statuses, five figures
// per user, and slots. The values carry no names and are matched by position.
SJoinRoom::SJoinRoom(InStream in) : Message(in) {
  room = reads();
  users = read_list();
  // Each section's k-th value belongs to the k-th name; values beyond the
  // names (a damaged message) are left unread.
  const auto section_size = [this] {
    // Takes the section's count off the stream, so it must run exactly once per section, before
    // its values. The limit keeps users[k] inside the list.
    return std::min(static_cast<std::size_t>(read_count()), users.size());
  };
  // If a name is listed twice, its later value replaces the earlier one.
  for (std::size_t k = 0, n = section_size(); k < n; ++k) statuses[users[k]] = readi();
  for (std::size_t k = 0, n = section_size(); k < n; ++k) {
    const std::string& u = users[k];
    // The five figures of one user stand together, then those of the next: two users give the
    // count 2 and 10 ints.
    speeds[u] = readi();
    download_numbers[u] = readi();
    somethings[u] = readi();
    shared_files[u] = readi();
    shared_folders[u] = readi();
  }
  for (std::size_t k = 0, n = section_size(); k < n; ++k) slots_full[users[k]] = readi();
}
SJoinRoom::SJoinRoom(std::string_view room, std::vector<std::string> users, IntMap statuses,
                     IntMap speeds, IntMap download_numbers, IntMap somethings, IntMap shared_files,
                     IntMap shared_folders, IntMap slots_full)
    : Message(wire_code),
      room(room),
      users(std::move(users)),
      statuses(std::move(statuses)),
      speeds(std::move(speeds)),
      download_numbers(std::move(download_numbers)),
      somethings(std::move(somethings)),
      shared_files(std::move(shared_files)),
      shared_folders(std::move(shared_folders)),
      slots_full(std::move(slots_full)) {
  // The parameters have been moved from: encode from the members.
  const auto n = static_cast<int32_t>(this->users.size());
  // For the room "r" with the one user "ann" the body is 4 for the code, 5 for the room, 11 for
  // the list, 8 for the statuses, 24 for the figures and 8 for the slots: 60 bytes.
  writes(this->room);
  write_list(this->users);
  writei(n);
  for (const auto& u : this->users) writei(lookup(this->statuses, u));
  writei(n);
  // One pass over the users with five lookups each, not five passes, to match the order the
  // decoder expects.
  for (const auto& u : this->users) {
    writei(lookup(this->speeds, u));
    writei(lookup(this->download_numbers, u));
    writei(lookup(this->somethings, u));
    writei(lookup(this->shared_files, u));
    writei(lookup(this->shared_folders, u));
  }
  writei(n);
  for (const auto& u : this->users) writei(lookup(this->slots_full, u));
}

SLeaveRoom::SLeaveRoom(InStream in) : Message(in) {
  room = reads();
}
SLeaveRoom::SLeaveRoom(std::string_view room) : Message(wire_code), room(room) {
  writes(room);
}

SUserJoinedRoom::SUserJoinedRoom(InStream in) : Message(in) {
  room = reads();
  user = reads();
  // The same seven numbers SJoinRoom gives for each user, but in a row and without counts, as
  // there is one user.
  status = readi();
  speed = readi();
  download_number = readi();
  something = readi();
  shared_files = readi();
  shared_folders = readi();
  slots_full = readi();
}
SUserJoinedRoom::SUserJoinedRoom(std::string_view room, std::string_view user, int32_t status,
                                 int32_t speed, int32_t download_number, int32_t something,
                                 int32_t shared_files, int32_t shared_folders, int32_t slots_full)
    : Message(wire_code),
      room(room),
      user(user),
      status(status),
      speed(speed),
      download_number(download_number),
      something(something),
      shared_files(shared_files),
      shared_folders(shared_folders),
      slots_full(slots_full) {
  writes(room);
  writes(user);
  writei(status);
  writei(speed);
  writei(download_number);
  writei(something);
  writei(shared_files);
  writei(shared_folders);
  writei(slots_full);
}

SUserLeftRoom::SUserLeftRoom(InStream in) : Message(in) {
  room = reads();
  user = reads();
}
// The parameters are user, then room, but the room is written first. SUserJoinedRoom takes them
// the other way round, and as both are strings the compiler does not notice a swap.
SUserLeftRoom::SUserLeftRoom(std::string_view user, std::string_view room)
    : Message(wire_code), room(room), user(user) {
  writes(room);
  writes(user);
}

SRoomAdded::SRoomAdded(InStream in) : Message(in) {
  room = reads();
}
SRoomAdded::SRoomAdded(std::string_view room) : Message(wire_code), room(room) {
  writes(room);
}

SRoomRemoved::SRoomRemoved(InStream in) : Message(in) {
  room = reads();
}
SRoomRemoved::SRoomRemoved(std::string_view room) : Message(wire_code), room(room) {
  writes(room);
}

SRoomList::SRoomList(InStream in) : Message(in) {
  // Two columns: all the names, then a second count and all the numbers. A name for which no
  // number arrives gets no entry in rooms.
  std::vector<std::string> names = read_list();
  // Counts beyond the names (a damaged message) are left unread.
  const std::size_t n = std::min(static_cast<std::size_t>(read_count()), names.size());
  for (std::size_t k = 0; k < n; ++k) {
    const int32_t count = readi();
    // Each name is used once, so it can be moved out of the list. A room listed twice keeps its
    // last number.
    rooms.insert_or_assign(std::move(names[k]), count);
  }
}
SRoomList::SRoomList(IntMap rooms) : Message(wire_code), rooms(std::move(rooms)) {
  // Both columns walk the same map, so the k-th count belongs to the k-th name.
  const auto n = static_cast<int32_t>(this->rooms.size());
  // An empty map still writes both counts, giving a body of 12 bytes.
  writei(n);
  for (const auto& entry : this->rooms) writes(entry.first);
  writei(n);
  for (const auto& entry : this->rooms) writei(entry.second);
}

SRoomTicker::SRoomTicker(InStream in) : Message(in) {
  room = reads();
  // Here key and value alternate behind one count, unlike the two columns of SRoomList.
  tickers = read_string_map();
}
SRoomTicker::SRoomTicker(std::string_view room, StringMap tickers)
    : Message(wire_code), room(room), tickers(std::move(tickers)) {
  writes(room);
  write_map(this->tickers);
}

SRoomTickerAdd::SRoomTickerAdd(InStream in) : Message(in) {
  room = reads();
  user = reads();
  ticker = reads();
}
SRoomTickerAdd::SRoomTickerAdd(std::string_view room, std::string_view user,
                               std::string_view ticker)
    : Message(wire_code), room(room), user(user), ticker(ticker) {
  writes(room);
  writes(user);
  writes(ticker);
}

SRoomTickerRemove::SRoomTickerRemove(InStream in) : Message(in) {
  // As SRoomTickerAdd, but without the text: room and user are enough to name the ticker.
  room = reads();
  user = reads();
}
SRoomTickerRemove::SRoomTickerRemove(std::string_view room, std::string_view user)
    : Message(wire_code), room(room), user(user) {
  writes(room);
  writes(user);
}

// ---------------------------------------------------------------------------
// Interest and privilege messages: client to server.

UAddThingILike::UAddThingILike(InStream in) : Message(in) {
  // The messages for adding and removing likes and hates have the same body, a single string, so
  // the code alone tells them apart.
  item = reads();
}
UAddThingILike::UAddThingILike(std::string_view item) : Message(wire_code), item(item) {
  writes(item);
}

URemoveThingILike::URemoveThingILike(InStream in) : Message(in) {
  item = reads();
}
URemoveThingILike::URemoveThingILike(std::string_view item) : Message(wire_code), item(item) {
  writes(item);
}

UAddThingIHate::UAddThingIHate(InStream in) : Message(in) {
  item = reads();
}
UAddThingIHate::UAddThingIHate(std::string_view item) : Message(wire_code), item(item) {
  writes(item);
}

URemoveThingIHate::URemoveThingIHate(InStream in) : Message(in) {
  item = reads();
}
URemoveThingIHate::URemoveThingIHate(std::string_view item) : Message(wire_code), item(item) {
  writes(item);
}

UGetItemRecommendations::UGetItemRecommendations(InStream in) : Message(in) {
  item = reads();
}
UGetItemRecommendations::UGetItemRecommendations(std::string_view item)
    : Message(wire_code), item(item) {
  writes(item);
}

UItemSimilarUsers::UItemSimilarUsers(InStream in) : Message(in) {
  item = reads();
}
UItemSimilarUsers::UItemSimilarUsers(std::string_view item) : Message(wire_code), item(item) {
  writes(item);
}

UAddToPrivileged::UAddToPrivileged(InStream in) : Message(in) {
  user = reads();
  // Signed and taken as sent: a negative amount arrives here unchanged.
  amount = readi();
}
UAddToPrivileged::UAddToPrivileged(std::string_view user, int32_t amount)
    : Message(wire_code), user(user), amount(amount) {
  writes(user);
  writei(amount);
}

UUserPrivileges::UUserPrivileges(InStream in) : Message(in) {
  user = reads();
}
UUserPrivileges::UUserPrivileges(std::string_view user) : Message(wire_code), user(user) {
  writes(user);
}

UGivePrivileges::UGivePrivileges(InStream in) : Message(in) {
  user = reads();
  days = readi();
}
UGivePrivileges::UGivePrivileges(std::string_view user, int32_t days)
    : Message(wire_code), user(user), days(days) {
  writes(user);
  writei(days);
}

// ---------------------------------------------------------------------------
// Interest and privilege messages: server to client.

SGetRecommendations::SGetRecommendations(InStream in) : Message(in) {
  // The values are signed, so negative ones survive the trip.
  recommendations = read_int_map();
}
SGetRecommendations::SGetRecommendations(IntMap recommendations)
    : Message(wire_code), recommendations(std::move(recommendations)) {
  write_map(this->recommendations);
}

SGetGlobalRecommendations::SGetGlobalRecommendations(InStream in) : Message(in) {
  recommendations = read_int_map();
}
SGetGlobalRecommendations::SGetGlobalRecommendations(IntMap recommendations)
    : Message(wire_code), recommendations(std::move(recommendations)) {
  write_map(this->recommendations);
}

SSimilarUsers::SSimilarUsers(InStream in) : Message(in) {
  // Carries a number with each name; SItemSimilarUsers below sends the names alone.
  users = read_int_map();
}
SSimilarUsers::SSimilarUsers(IntMap users) : Message(wire_code), users(std::move(users)) {
  write_map(this->users);
}

SGetItemRecommendations::SGetItemRecommendations(InStream in) : Message(in) {
  // The item comes before the map, and the map's count follows the item's text directly.
  item = reads();
  recommendations = read_int_map();
}
SGetItemRecommendations::SGetItemRecommendations(std::string_view item, IntMap recommendations)
    : Message(wire_code), item(item), recommendations(std::move(recommendations)) {
  writes(item);
  write_map(this->recommendations);
}

SItemSimilarUsers::SItemSimilarUsers(InStream in) : Message(in) {
  item = reads();
  // A list, not a map, so the order in which the names were sent is kept.
  users = read_list();
}
SItemSimilarUsers::SItemSimilarUsers(std::string_view item, std::vector<std::string> users)
    : Message(wire_code), item(item), users(std::move(users)) {
  writes(item);
  write_list(this->users);
}

SCheckPrivileges::SCheckPrivileges(InStream in) : Message(in) {
  time_left = readi();
}
SCheckPrivileges::SCheckPrivileges(int32_t time_left) : Message(wire_code), time_left(time_left) {
  writei(time_left);
}

SUserPrivileges::SUserPrivileges(InStream in) : Message(in) {
  // The number precedes the name on the wire, although the encoding constructor takes the user
  // first. Reading the name first would take the number for the length of a string.
  privileges = readi();
  user = reads();
}
SUserPrivileges::SUserPrivileges(std::string_view user, int32_t privileges)
    : Message(wire_code), privileges(privileges), user(user) {
  writei(privileges);
  writes(user);
}
