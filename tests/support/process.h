// The server program as a process: starting it (alone in a network
// namespace of its own when it binds 0.0.0.0), reading its output with a
// bound, waiting for its status, and reaching it from the test.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/test_client.h"
#include "support/unprivileged.h"

struct Proc {
  pid_t pid = -1;
  Fd out;  // the child's standard output and error
};

// Brings the loopback interface of the current network namespace up.
inline void loopback_up() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  ::close(s);
}

inline bool namespaces_available() {
  static const bool ok = [] {
    pid_t p = ::fork();
    if (p == 0) _exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int st = 0;
    ::waitpid(p, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }();
  return ok;
}

// Starts the server (`program`, by default the one built) with `args` in
// `cwd`; `isolated` gives it a network namespace of its own, `env` adds
// variables ("NAME=value") to the test's own environment, and `as` runs it
// as that user instead of this one.
inline Proc spawn(const std::vector<std::string>& args, const std::string& cwd, bool isolated,
                  const std::vector<std::string>& env = {},
                  std::optional<UnprivilegedUser> as = std::nullopt,
                  const std::string& program = ZANDRELO_BIN) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Proc p;
  p.pid = ::fork();
  if (p.pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    if (isolated) {
      if (::unshare(CLONE_NEWNET) != 0) _exit(120);
      loopback_up();
    }
    if (::chdir(cwd.c_str()) != 0) _exit(121);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    if (as && !become(*as)) _exit(123);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    _exit(122);
  }
  ::close(pipe_fds[1]);
  p.out.reset(pipe_fds[0]);
  return p;
}

// Reads the child's output until `done` says so, the output ends, or the
// time is up.
template <class Done>
std::string read_output(int fd, Done done,
                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(out)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline std::string read_all(int fd) {
  return read_output(fd, [](const std::string&) { return false; });
}

// The exit status, or -1 when the process does not end in time (it is then killed).
inline int wait_status(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    ::usleep(2000);
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline bool has_line(const std::string& out) {
  return out.find('\n') != std::string::npos;
}

// A loopback listener on some free port, kept for the test's life.
struct Occupied {
  Fd fd;
  int port = 0;
  explicit Occupied(int wanted = 0) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback_address(wanted);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), 1) != 0) {
      fd.reset();
      return;
    }
    socklen_t len = sizeof a;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
};

// Enters the network namespace of `pid` to make a socket there, then comes back.
inline Fd socket_in_namespace_of(pid_t pid) {
  Fd mine(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  Fd theirs(::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
  if (!mine || !theirs || ::setns(theirs.get(), CLONE_NEWNET) != 0) return Fd();
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setns(mine.get(), CLONE_NEWNET);
  return s;
}

// A client connected to `port` on the loopback of the network namespace of
// `pid`; null when it cannot connect.
inline std::unique_ptr<TestClient> client_of(pid_t pid, int port) {
  Fd mine(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  Fd theirs(::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
  if (!mine || !theirs || ::setns(theirs.get(), CLONE_NEWNET) != 0) return nullptr;
  std::unique_ptr<TestClient> c;
  try {
    c = std::make_unique<TestClient>(port);
  } catch (const std::exception&) {
  }
  ::setns(mine.get(), CLONE_NEWNET);
  return c;
}

// The next frame from a server in another process, within the bound; none
// when the time is up or the connection has ended.
inline std::optional<Frame> wait_frame(TestClient& c,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    c.pump();
    if (auto f = c.take()) return f;
    if (c.ended()) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{c.fd(), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(left.count()));
  }
}

// The next frame decoded as M; null (and a failure) for another frame or none.
template <class M>
std::unique_ptr<M> wait_for(TestClient& c) {
  auto f = wait_frame(c);
  if (!f || f->code != M::wire_code) {
    ADD_FAILURE() << "expected code " << M::wire_code << ", got "
                  << (f ? std::to_string(f->code) : std::string("nothing"));
    return nullptr;
  }
  return std::make_unique<M>(f->stream());
}

// Logs in through `c`; the login reply and the room list are consumed.
inline bool log_in(TestClient& c, std::string_view name) {
  c.send(ULogin(name, "pw", 157));
  auto reply = wait_for<SLogin>(c);
  return reply && reply->success == 1 && wait_for<SRoomList>(c) != nullptr;
}

// A request and its reply: everything the client sent before has been handled.
inline bool round_trip(TestClient& c) {
  c.send(UGetPeerAddress("-nobody-"));
  auto reply = wait_for<SGetPeerAddress>(c);
  return reply && reply->user == "-nobody-";
}
