// What the kernel knows of a TCP socket's two streams, for the tests' waits:
// a wait for bytes on their way across loopback ends when they have arrived,
// not after a guess at how long that takes.
#pragma once

#include <cstdint>
#include <optional>

// The counts of one connected TCP socket.
struct SocketCounts {
  uint64_t received = 0;  // bytes the peer sent that reached this socket, in order (a FIN counts 1)
  uint64_t unsent = 0;    // bytes written here that the kernel has not sent yet (a FIN counts 1)
  uint64_t unread = 0;    // bytes received here that the program has not read
  // The receive window the peer last offered this socket: what may be sent
  // it now (unknown to an old kernel: then as large as can be).
  uint64_t peer_window = UINT64_MAX;
  bool peer_ended = false;  // the peer's end (its FIN, or a reset) has reached this socket
};

// The counts of `fd`; none when it is not a TCP socket.
std::optional<SocketCounts> socket_counts(int fd);
