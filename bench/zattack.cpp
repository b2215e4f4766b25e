// zattack: hostile clients against one server on a loopback port, one
// scenario per invocation; prints what each did to the server and to the
// other users. bench/attacks runs them against two builds.
//
//   zattack slots    --port P [--conns 50] [--for-s 75]
//       `conns` connections that never log in, then a new client once a
//       second: when the first one is let in, and whether the silent ones end.
//   zattack replay   --port P --mb M --size S [--rate-mbs R] [--ack 1]
//       a user is made to hold M MB of unacknowledged private messages of S
//       bytes, then logs in again and reads (at R MB/s; 0: at once),
//       acknowledging each when --ack is 1: whether its replay cut it.
//   zattack bigframe --port P --pid PID [--frames 20] [--mib 16]
//       a logged-in client sends frames of `mib` MiB whole; the server's CPU
//       time and minor page faults per frame.
//   zattack roomlist --port P [--users 50] [--slow 5] [--attackers 1]
//                    [--rooms 2000] [--rejoins 500] [--rejoin-room NAME]
//       `users` listeners (`slow` of them reading at 1 MB/s), then the
//       attackers join `rooms` new rooms between them and the last one
//       rejoins its last room (or NAME) `rejoins` times: bytes sent by the
//       attackers, bytes each listener was sent, listeners cut, and how long
//       the output went on after the last request.
//   zattack memory   --port P --pid PID [--conns 40] [--mib 16] [--body-kib 0]
//       `conns` connections each send the first 11 bytes of a login that
//       announces `mib` MiB, then `body-kib` KiB more of its body: the
//       server's (or front end's) VmRSS and VmData before and after, and
//       how many were ended at their length.
//   zattack refused  --port P [--logins 2000] [--name-bytes 16384]
//       refused logins with long names full of line feeds (the caller
//       measures the server's output).
//
// Accounts are created as they log in (password "pw"). Every socket is on
// loopback and every wait is bounded.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "message_codes.h"
#include "messages.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] void fatal(const std::string& why) {
  std::fprintf(stderr, "zattack: %s\n", why.c_str());
  std::exit(2);
}

int32_t le32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<int32_t>(v);
}

// One client connection: non-blocking, with the bytes received cut into frames.
class Conn {
 public:
  explicit Conn(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) fatal("socket");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      fatal(std::string("connect: ") + std::strerror(errno));
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  bool ended() const { return ended_; }
  std::size_t received() const { return received_; }

  // Writes every byte (blocking, with a timeout); false when the peer is gone.
  bool send_raw(std::string_view b) {
    while (!b.empty()) {
      const ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send(const Message& m) { return send_raw(*m.frame()); }

  // Reads what has arrived, at most `limit` bytes; keeps it when `keep`.
  std::size_t read_some(std::size_t limit = SIZE_MAX, bool keep = true) {
    char buf[65536];
    std::size_t got = 0;
    while (got < limit && !ended_) {
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, limit - got), MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        if (keep) buf_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended_ = true;
      break;
    }
    received_ += got;
    return got;
  }

  // The next whole frame kept: its code and the bytes after the code.
  bool take(int32_t& code, std::string& body) {
    if (buf_.size() < 8) return false;
    const auto len = static_cast<std::size_t>(le32(buf_.data()));
    if (buf_.size() < 4 + len) return false;
    code = le32(buf_.data() + 4);
    body.assign(buf_, 8, len - 4);
    buf_.erase(0, 4 + len);
    return true;
  }

  // Waits up to `ms` for a frame of `code`, dropping others; false without one.
  bool wait_for(int32_t code, int ms, std::string* body_out = nullptr) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    int32_t c;
    std::string body;
    while (Clock::now() < deadline) {
      while (take(c, body))
        if (c == code) {
          if (body_out) *body_out = body;
          return true;
        }
      if (ended_) return false;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 20);
      read_some();
    }
    return false;
  }

  bool login(std::string_view name) {
    if (!send(ULogin(name, "pw", 157))) return false;
    std::string body;
    if (!wait_for(codes::Login, 5000, &body)) return false;
    return !body.empty() && body[0] == 1;
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t received_ = 0;
  bool ended_ = false;
};

struct Options {
  std::map<std::string, std::string> kv;
  long num(const std::string& k, long def) const {
    auto it = kv.find(k);
    return it == kv.end() ? def : std::stol(it->second);
  }
  std::string str(const std::string& k, const std::string& def) const {
    auto it = kv.find(k);
    return it == kv.end() ? def : it->second;
  }
};

// A field of /proc/PID/status, in kB.
long status_kb(long pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// User plus system CPU time in ms and minor faults of a process.
void cpu_and_faults(long pid, double& cpu_ms, long& minflt) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> v;
  std::string w;
  while (rest >> w) v.push_back(w);
  // Fields from the state (3): minflt is 10, utime 14, stime 15.
  minflt = std::stol(v[10 - 3]);
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  cpu_ms = (std::stod(v[14 - 3]) + std::stod(v[15 - 3])) * 1000.0 / tick;
}

std::string room_name(long r) {
  std::string name = "r";
  name += std::to_string(r);
  return name;
}

// ---------------------------------------------------------------------------

int slots(int port, long conns, long for_s) {
  std::vector<std::unique_ptr<Conn>> silent;
  for (long i = 0; i < conns; ++i) silent.push_back(std::make_unique<Conn>(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  long refused = 0;
  double admitted_at = -1;
  while (seconds_since(start) < static_cast<double>(for_s)) {
    Conn c(port);
    if (c.login("latecomer")) {
      admitted_at = seconds_since(start);
      break;
    }
    ++refused;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  long ended = 0;
  for (auto& s : silent) {
    s->read_some();
    ended += s->ended();
  }
  std::printf("slots: %ld silent connections; the next client was refused %ld times", conns,
              refused);
  if (admitted_at >= 0)
    std::printf(", then let in %.1f s after the silent ones connected", admitted_at);
  else
    std::printf(", and still refused after %ld s", for_s);
  std::printf("; %ld of the silent connections were ended by the server\n", ended);
  return 0;
}

int replay(int port, long mb, long size, double rate_mbs, bool ack) {
  const long count = mb * 1000 * 1000 / size;
  {
    Conn holder(port), sender(port);
    if (!holder.login("holder") || !sender.login("sender")) fatal("login");
    const std::string text(static_cast<std::size_t>(size), 'm');
    long got = 0;
    int32_t code;
    std::string body;
    for (long i = 0; i < count; ++i) {
      if (!sender.send(UMessageUser("holder", text))) fatal("sender cut");
      // Read along (never acknowledging), so that the holder is not a slow consumer.
      holder.read_some();
      while (holder.take(code, body)) got += code == codes::MessageUser;
    }
    const auto t = Clock::now();
    while (got < count && seconds_since(t) < 30 && !holder.ended()) {
      pollfd p{holder.fd(), POLLIN, 0};
      ::poll(&p, 1, 50);
      holder.read_some();
      while (holder.take(code, body)) got += code == codes::MessageUser;
    }
    if (holder.ended()) fatal("the holder was cut while being sent the messages");
    std::printf("replay: holder holds %ld messages of %ld bytes (%.1f MB) unacknowledged\n", got,
                size, static_cast<double>(got * size) / 1e6);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Conn again(port);
  if (!again.send(ULogin("holder", "pw", 157))) fatal("login");
  const auto start = Clock::now();
  long got = 0;
  double last_frame_at = 0;
  int32_t code;
  std::string body;
  while (seconds_since(start) < 120 && !again.ended()) {
    pollfd p{again.fd(), POLLIN, 0};
    ::poll(&p, 1, 50);
    std::size_t budget = SIZE_MAX;
    if (rate_mbs > 0) {
      const double allowed = seconds_since(start) * rate_mbs * 1e6;
      budget = allowed > static_cast<double>(again.received())
                   ? static_cast<std::size_t>(allowed - static_cast<double>(again.received()))
                   : 0;
    }
    if (budget > 0) again.read_some(budget);
    while (again.take(code, body)) {
      if (code != codes::MessageUser) continue;
      ++got;
      last_frame_at = seconds_since(start);
      if (ack) again.send(UMessageAcked(SMessageUser(InStream{body, 0}).id));
    }
    if (got >= count && seconds_since(start) - last_frame_at > 1) break;
  }
  std::printf("replay: after its login, read at %s%s: %ld of %ld messages received in %.1f s; %s\n",
              rate_mbs > 0 ? (std::to_string(rate_mbs) + " MB/s").c_str() : "full speed",
              ack ? ", acknowledging each" : "", got, count, last_frame_at,
              again.ended() ? "CUT by the server" : "not cut");
  return 0;
}

int bigframe(int port, long pid, long frames, long mib) {
  Conn c(port);
  if (!c.login("big")) fatal("login");
  std::string frame;
  const auto len = static_cast<int32_t>(mib * 1024 * 1024);
  send_int(frame, len);
  send_int(frame, 9999);  // a code the server ignores after login
  frame.resize(4 + static_cast<std::size_t>(len), 'b');
  double cpu0, cpu1;
  long f0, f1;
  std::string ping;
  send_int(ping, 4);
  send_int(ping, codes::ServerPing);
  // One frame first, so that the figures do not count the first growth of the heap.
  c.send_raw(frame);
  c.send_raw(ping);
  if (!c.wait_for(codes::ServerPing, 10000)) fatal("no ping");
  cpu_and_faults(pid, cpu0, f0);
  const auto start = Clock::now();
  for (long i = 0; i < frames; ++i) {
    // The frame and a ping go in one piece, as fast as the socket takes them.
    if (!c.send_raw(frame + ping)) fatal("cut");
    if (!c.wait_for(codes::ServerPing, 10000)) fatal("no ping");
  }
  const double wall = seconds_since(start);
  cpu_and_faults(pid, cpu1, f1);
  std::printf(
      "bigframe: %ld frames of %ld MiB: server CPU %.2f ms per frame, %.0f minor faults "
      "per frame, %.1f ms wall per frame\n",
      frames, mib, (cpu1 - cpu0) / static_cast<double>(frames),
      static_cast<double>(f1 - f0) / static_cast<double>(frames),
      wall * 1000 / static_cast<double>(frames));
  return 0;
}

int roomlist(int port, long users, long slow, long attackers, long rooms, long rejoins,
             const std::string& rejoin_room) {
  std::vector<std::unique_ptr<Conn>> listeners;
  for (long i = 0; i < users; ++i) {
    listeners.push_back(std::make_unique<Conn>(port));
    if (i < slow) {
      int small = 64 * 1024;
      setsockopt(listeners.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (!listeners.back()->login("listener" + std::to_string(i))) fatal("listener login");
  }
  std::vector<std::unique_ptr<Conn>> att;
  for (long a = 0; a < attackers; ++a) {
    att.push_back(std::make_unique<Conn>(port));
    if (!att.back()->login("attacker" + std::to_string(a))) fatal("attacker login");
  }
  for (auto& l : listeners) l->read_some(SIZE_MAX, false);
  std::vector<std::size_t> base;
  for (auto& l : listeners) base.push_back(l->received());

  // The requests go out in one burst per attacker, while every listener reads.
  std::size_t sent = 0;
  std::string burst;
  std::vector<std::thread> senders;
  for (long a = 0; a < attackers; ++a) {
    burst.clear();
    for (long r = a; r < rooms; r += attackers) burst += *UJoinRoom(room_name(r)).frame();
    if (a == attackers - 1) {
      const std::string last = rejoin_room.empty() ? room_name(rooms - 1) : rejoin_room;
      for (long k = 0; k < rejoins; ++k) burst += *UJoinRoom(last).frame();
    }
    sent += burst.size();
    senders.emplace_back([&c = *att[static_cast<std::size_t>(a)], b = burst] { c.send_raw(b); });
  }
  const auto start = Clock::now();
  double last_byte_at = 0;
  std::vector<double> last_at(listeners.size(), 0);
  while (seconds_since(start) < 120) {
    std::vector<pollfd> p;
    for (auto& l : listeners) p.push_back({l->fd(), POLLIN, 0});
    for (auto& a : att) p.push_back({a->fd(), POLLIN, 0});
    ::poll(p.data(), p.size(), 50);
    bool any = false;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      Conn& l = *listeners[i];
      std::size_t budget = SIZE_MAX;
      if (static_cast<long>(i) < slow) {
        const double allowed = seconds_since(start) * 1e6;
        const double done = static_cast<double>(l.received() - base[i]);
        budget = allowed > done ? static_cast<std::size_t>(allowed - done) : 0;
      }
      if (budget > 0 && l.read_some(budget, false) > 0) {
        any = true;
        last_at[i] = seconds_since(start);
      }
    }
    for (auto& a : att) a->read_some(SIZE_MAX, false);
    if (any) last_byte_at = seconds_since(start);
    if (seconds_since(start) - last_byte_at > 3) break;
  }
  for (std::thread& t : senders) t.join();
  std::size_t fast_bytes = 0, fast_n = 0, cut = 0, slow_bytes = 0;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const std::size_t got = listeners[i]->received() - base[i];
    if (static_cast<long>(i) < slow) {
      cut += listeners[i]->ended();
      slow_bytes += got;
    } else {
      fast_bytes += got;
      ++fast_n;
    }
  }
  const double per_user =
      fast_n ? static_cast<double>(fast_bytes) / static_cast<double>(fast_n) : 0;
  std::printf(
      "roomlist: %ld attacker(s) sent %.1f KB (%ld joins of new rooms, %ld rejoins); "
      "each listener reading at full speed was sent %.2f MB (%.2f times what the "
      "attackers sent); %zu of %ld listeners at 1 MB/s cut; output went on for %.1f s "
      "after the requests began\n",
      attackers, static_cast<double>(sent) / 1e3, rooms, rejoins, per_user / 1e6,
      per_user / static_cast<double>(sent), cut, slow, last_byte_at);
  (void)slow_bytes;
  return 0;
}

int memory(int port, long pid, long conns, long mib, long body_kib) {
  const long rss0 = status_kb(pid, "VmRSS"), data0 = status_kb(pid, "VmData");
  std::string start;
  send_int(start, static_cast<int32_t>(mib * 1024 * 1024));
  send_int(start, codes::Login);
  start += "abc";
  std::vector<std::unique_ptr<Conn>> cs;
  // The length first, so that the body's bytes come in a later read.
  for (long i = 0; i < conns; ++i) {
    cs.push_back(std::make_unique<Conn>(port));
    cs.back()->send_raw(start.substr(0, 4));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string body(static_cast<std::size_t>(body_kib) * 1024, 'b');
  std::vector<bool> gone(cs.size());
  for (std::size_t i = 0; i < cs.size(); ++i) {
    // A peer that ends the connection at the length takes no more.
    gone[i] = !cs[i]->send_raw(start.substr(4)) || !cs[i]->send_raw(body);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long cut = 0;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    cs[i]->read_some(SIZE_MAX, false);
    cut += gone[i] || cs[i]->ended();
  }
  const long rss1 = status_kb(pid, "VmRSS"), data1 = status_kb(pid, "VmData");
  std::printf(
      "memory: %ld connections sent %zu bytes each, announcing %ld MiB: VmRSS "
      "+%.1f MB, VmData +%.1f MB; ended at their length or after: %ld\n",
      conns, start.size() + body.size(), mib, static_cast<double>(rss1 - rss0) / 1e3,
      static_cast<double>(data1 - data0) / 1e3, cut);
  return 0;
}

int refused(int port, long logins, long name_bytes) {
  const std::string name(static_cast<std::size_t>(name_bytes), '\n');
  long done = 0;
  for (long i = 0; i < logins; ++i) {
    Conn c(port);
    if (!c.send(ULogin(name, "pw", 157))) continue;
    if (c.wait_for(codes::Login, 5000)) ++done;
  }
  std::printf("refused: %ld logins with names of %ld bytes sent, %ld refusals received\n", logins,
              name_bytes, done);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fatal("usage: zattack SCENARIO --port P [--option value ...]");
  const std::string what = argv[1];
  Options o;
  for (int i = 2; i + 1 < argc; i += 2) o.kv[argv[i]] = argv[i + 1];
  const int port = static_cast<int>(o.num("--port", 0));
  if (port <= 0) fatal("--port is required");
  if (what == "slots") return slots(port, o.num("--conns", 50), o.num("--for-s", 75));
  if (what == "replay")
    return replay(port, o.num("--mb", 12), o.num("--size", 98304),
                  std::stod(o.str("--rate-mbs", "0")), o.num("--ack", 0) != 0);
  if (what == "bigframe")
    return bigframe(port, o.num("--pid", 0), o.num("--frames", 20), o.num("--mib", 16));
  if (what == "roomlist")
    return roomlist(port, o.num("--users", 50), o.num("--slow", 5), o.num("--attackers", 1),
                    o.num("--rooms", 2000), o.num("--rejoins", 500), o.str("--rejoin-room", ""));
  if (what == "memory")
    return memory(port, o.num("--pid", 0), o.num("--conns", 40), o.num("--mib", 16),
                  o.num("--body-kib", 0));
  if (what == "refused")
    return refused(port, o.num("--logins", 2000), o.num("--name-bytes", 16384));
  fatal("unknown scenario " + what);
}
