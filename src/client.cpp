#include "client.h"

#include <exception>
#include <string>

#include "basics.h"
#include "db.h"
#include "defines.h"
#include "login_limit.h"

// Invariant of the user: while the registry maps its name to it, every name
// in watch_list, rooms, liked_things and hated_things has this User in the
// matching index set (Registry::add_entry, remove_entry).

User::User(Server& server, ConnectionHost& host, std::unique_ptr<Transport> transport, int key,
           int32_t ip)
    : ip(ip),
      connected_at(zclock::now_ms()),
      last_message_at(connected_at),
      socket(host, std::move(transport), key),
      server(server) {}

std::string display_name(const User& u) {
  return u.name.empty() ? ip_text(static_cast<uint32_t>(u.ip)) : u.name;
}

// --- Privileges ---

std::string User::print_privileges() const {
  return privileges <= 0 ? std::string("None") : print_length(privileges);
}

// --- The connection ---

namespace {

using Held = FrameReader::Held;

// Sets last_message_at when the reader has accepted a frame length since
// `before` (a count of lengths_accepted()); passes `h` on.
Held note_length(User& u, uint64_t before, Held h) {
  if (u.socket.input().lengths_accepted() != before) u.last_message_at = zclock::now_ms();
  return h;
}

// Hands the whole current frame to proc_message, then drops it; its result.
bool handle_frame(User& u) {
  bool keep = true;
  try {
    keep = u.proc_message(InStream{u.socket.frame_body(), 0});
  } catch (const std::exception& e) {
    // A failed request ends itself, not the connection or the server.
    print_line(error_line(e));
  }
  u.socket.pop_frame();
  return keep;
}

}  // namespace

void User::send_message(const Message& message) {
  socket.send_frame(message.frame());
}

void send_frame_to_each(std::span<User* const> users,
                        const std::shared_ptr<const std::string>& frame) {
  // Two steps ahead: the marks and the queue of the eighth recipient on, and
  // the slot the frame goes to of the fourth, whose queue came in by now.
  constexpr std::size_t far = 8, near = 4;
  const std::size_t n = users.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + far < n) users[i + far]->socket.prefetch();
    if (i + near < n) users[i + near]->socket.prefetch_slot();
    users[i]->socket.send_frame(frame);
  }
}

bool needs_service(User& u) {
  Connection& c = u.socket;
  if (c.input().ended() || c.write_error()) return true;
  const uint64_t before = c.input().lengths_accepted();
  return note_length(u, before, c.held(c.host().max_body())) != Held::Nothing;
}

bool User::recv_message() {
  if (socket.write_error()) return false;
  const FrameReader& in = socket.input();
  const uint64_t before = in.lengths_accepted();
  ConnectionHost& host = socket.host();
  const Held h = note_length(*this, before, socket.read(host.read_buffer(), host.max_body()));
  switch (h) {
    case Held::BadLength:
      return false;
    case Held::Frame:
      return handle_frame(*this);
    case Held::Nothing:
      break;
  }
  if (!in.ended()) return true;
  if (const std::string cut = socket.cut_short_line(); !cut.empty()) print_err_line(cut);
  return false;
}

void deliver(User& u, std::string_view body) {
  // The connection may take the frame in at once, accepting its length
  // here rather than in recv_message.
  const uint64_t before = u.socket.input().lengths_accepted();
  u.socket.deliver(body, u.socket.host().max_body());
  note_length(u, before, Held::Nothing);
}
