// Apart from the headers of the tests: the kernel's own tcp_info, which has
// the byte counts the C library's copy lacks, cannot be included beside it.
#include "support/socket_counts.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

std::optional<SocketCounts> socket_counts(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return std::nullopt;
  int unsent = 0;
  int unread = 0;
  if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || ::ioctl(fd, SIOCINQ, &unread) != 0)
    return std::nullopt;
  SocketCounts c;
  c.received = info.tcpi_bytes_received;
  c.unsent = static_cast<uint64_t>(unsent);
  c.unread = static_cast<uint64_t>(unread);
  if (len >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd)
    c.peer_window = info.tcpi_snd_wnd;
  // The kernel's numbers of the states past the peer's FIN (or a reset),
  // which only the C library's header names.
  enum : uint8_t { time_wait = 6, close = 7, close_wait = 8, last_ack = 9, closing = 11 };
  switch (info.tcpi_state) {
    case close_wait:
    case last_ack:
    case closing:
    case time_wait:
    case close:
      c.peer_ended = true;
      break;
    default:
      break;
  }
  return c;
}
