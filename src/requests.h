// What each request a client sends does: the table of every request code the
// server acts on, each with its gate (before login, logged in, administrators
// only) and its handler. A code the table lacks is ignored once logged in;
// before login, anything but a login ends the connection.
#pragma once

#include <cstdint>
#include <span>

#include "messages.h"

class User;

namespace requests {

// Who may send a request.
enum class Gate {
  BeforeLogin,  // only before login; ignored once logged in
  LoggedIn,     // any logged-in user
  Admin,        // an administrator; ignored, undecoded, for anyone else
};

// One request: its code, its gate and what it does. The handler reads the
// fields after the code from `in`; false ends the connection.
struct Request {
  int32_t code;
  Gate gate;
  bool (*run)(User& user, InStream in);
};

// Every request the server acts on, in code order.
std::span<const Request> table();

// The entry for `code`, or null.
const Request* find(int32_t code);

// Runs the frame body `body` (code, then fields) from `user` through its
// gate and its handler; false ends the connection (a body shorter than a
// code, anything but a login before login, or a handler's false).
bool dispatch(User& user, InStream body);

}  // namespace requests
