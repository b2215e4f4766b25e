// zfault: the fault and load client of the server, and two small helpers for
// the scripts beside it.
//
//   zfault churn    --port P [--clients N] [--seconds T] [--rooms R] [--think MS] [--life S]
//   zfault slow     --port P [--readers K] [--slow S] [--line-size B] [--cap BYTES] [--seconds T]
//   zfault storm    --port P --out FILE [--prefix X] [--concurrency C] [--count M] [--seconds T]
//   zfault badinput --port P --admin NAME --admin-password PW [--max-size N]
//   zfault exhaust  --port P [--hold K] [--extra M] [--seconds T]
//   zfault reload   --port P --admin NAME --admin-password PW [--max-size N] [--banned NAME]
//                   [--new-admin NAME]
//   zfault conf     DB key=value ...     (admin=NAME adds an administrator)
//   zfault dbcheck  DB NAMES_FILE        (integrity check; every name listed is an account)
//   zfault pmsend   --port P --out FILE [--prefix X] [--pairs N] [--window W] [--seconds T]
//   zfault pmcheck  --port P --shown FILE (every message pmsend saw shown is still held)
//   zfault freeport
//
// Every mode talks to 127.0.0.1 only and bounds every wait. It prints one
// summary line beginning with the mode's name, a line per fault found, and
// exits with status 0 when nothing was wrong, 1 otherwise (2 for bad usage).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "db.h"
#include "fault_net.h"
#include "fault_util.h"
#include "message_codes.h"
#include "messages.h"

using fault::Conn;
using fault::Net;
using fault::now_ms;
using fault::SyncConn;

namespace {

using fault::Args;
using fault::Faults;
using fault::fmt;
using fault::say;

// The size of the frame of SSayChatroom(room, user, text).
std::size_t say_frame_size(std::size_t room, std::size_t user, std::size_t text) {
  // The length, the code, then three strings with a 4-byte length each. For room "busy", user
  // "reader0" and 4000 bytes of text that is 4 + 4 + 8 + 11 + 4004 = 4031.
  return 4 + 4 + 4 + room + 4 + user + 4 + text;
}

// ===========================================================================
// churn: clients connect, log in, join rooms, chat, send private messages and
// disconnect in every way a client can, for a bounded time.

class Churn : public fault::Handler {
 public:
  // Without --rooms there is one room per 50 clients and at least one: 200 clients share 4 rooms,
  // 30 clients share 1. slots_ gets its full size here and does not grow later, which keeps the
  // Conn addresses held by epoll valid.
  explicit Churn(const Args& a)
      : port_(static_cast<int>(a.num("port", 0))),
        n_(static_cast<int>(a.num("clients", 200))),
        seconds_(a.num("seconds", 10)),
        rooms_(static_cast<int>(a.num("rooms", std::max<int64_t>(1, a.num("clients", 200) / 50)))),
        think_(a.num("think", 500)),
        life_ms_(a.num("life", 5) * 1000),
        prefix_(a.str("prefix", "churn")),
        rng_(static_cast<uint32_t>(a.num("seed", 1))),
        slots_(static_cast<std::size_t>(n_)) {
    for (int i = 0; i < n_; ++i) {
      slots_[i].c.slot = i;
      slots_[i].name = prefix_ + std::to_string(i);
      // Starts are spread over the first second: client 0 at 0 ms, client 99 at 990 ms, client 100
      // at 0 ms again.
      slots_[i].at = now_ms() + static_cast<int64_t>(i % 100) * 10;  // a ramp, not a wall
    }
  }

  // Runs in three stages: random activity until the time is up, a pause for logins still under
  // way, then one probe per logged-in client. Connections that end unexpectedly are recorded by
  // on_closed() in any of the stages.
  int run() {
    const int64_t start = now_ms();
    const int64_t end = start + seconds_ * 1000;
    int64_t next_report = start + 10000;
    while (now_ms() < end) {
      // The short wait matters because tick() starts the timed actions, and it runs only between
      // polls.
      net_.poll(5, *this);
      tick(true);
      if (now_ms() >= next_report) {
        // Advanced by a fixed step rather than from the current time, so the reports do not drift.
        next_report += 10000;
        say(fmt("churn: t=%llds open=%d logged_in=%d churned=%lld logins=%lld",
                static_cast<long long>((now_ms() - start) / 1000), net_.open_count(), count(Active),
                static_cast<long long>(churned_), static_cast<long long>(logins_)));
      }
    }
    // Let the logins in flight finish, then every logged-in client proves
    // that it is still served.
    stopping_ = true;
    // With stopping_ set, tick() opens no connections and on_connected() no longer leaves early,
    // so the number of clients connecting or logging in can only fall.
    const int64_t settle = now_ms() + 15000;
    while (count(Connecting) + count(LoggingIn) > 0 && now_ms() < settle) {
      net_.poll(5, *this);
      tick(false);
    }
    for (Slot& s : slots_) {
      // Net::close() does not call on_closed(), so the state has to be set by hand; as Idle the
      // slot is left out of the probes below.
      if (s.st == Connecting || s.st == LoggingIn) {
        faults_.add(s.name + " did not finish its login before the end");
        net_.close(s.c, false);
        s.st = Idle;
      }
      // A client that is between two connections at this moment is no fault and is not probed.
      if (s.st != Active) continue;
      // The name differs per client, so on_frame() can tell this answer from those to earlier
      // questions about other users.
      s.probe = "probe\x01" + s.name;
      s.probed = false;
      net_.send(s.c, UGetUserStatus(s.probe));
      ++probes_sent_;
    }
    // The 20 seconds are shared by all probes. A connection that ends meanwhile cannot answer, so
    // it shows up here as well as in on_closed().
    const int64_t until = now_ms() + 20000;
    while (probes_ok_ < probes_sent_ && now_ms() < until) net_.poll(10, *this);
    if (probes_ok_ < probes_sent_)
      faults_.add(fmt("%lld of %lld logged-in clients got no answer at the end",
                      static_cast<long long>(probes_sent_ - probes_ok_),
                      static_cast<long long>(probes_sent_)));
    for (Slot& s : slots_) net_.close(s.c, false);
    say(
        fmt("churn: clients=%d seconds=%lld connections=%lld churned=%lld logins=%lld "
            "refused=%lld server_closed=%lld connect_failed=%lld actions=%lld frames_in=%lld "
            "pms_acked=%lld probes=%lld/%lld",
            n_, static_cast<long long>(seconds_), static_cast<long long>(connections_),
            static_cast<long long>(churned_), static_cast<long long>(logins_),
            static_cast<long long>(refused_), static_cast<long long>(server_closed_),
            static_cast<long long>(connect_failed_), static_cast<long long>(actions_),
            static_cast<long long>(frames_in_), static_cast<long long>(acked_),
            static_cast<long long>(probes_ok_), static_cast<long long>(probes_sent_)));
    // From opening the connection to the accepting reply.
    say(fmt("churn: login wait mean=%lldms max=%lldms over_1s=%lld",
            static_cast<long long>(logins_ ? login_wait_sum_ / logins_ : 0),
            static_cast<long long>(login_wait_max_), static_cast<long long>(login_wait_slow_)));
    return faults_.count == 0 ? 0 : 1;
  }

 private:
  // A slot goes from Idle to Connecting in tick(), to LoggingIn in on_connected() and to Active on
  // the accepting reply. It falls back to Idle when either side ends the connection.
  enum State { Idle, Connecting, LoggingIn, Active };
  struct Slot {
    Conn c;
    State st = Idle;
    // The time before which tick() leaves the slot alone, for a reconnect as well as for the next
    // action.
    int64_t at = 0;
    std::string name;
    // Rooms the client has asked to join on this connection; they are noted when the request is
    // sent, not when it is answered.
    std::vector<std::string> rooms;
    std::string probe;
    bool probed = false;
    int64_t started = 0;  // when the connection was opened
  };

  int count(State st) const {
    return static_cast<int>(
        std::count_if(slots_.begin(), slots_.end(), [st](const Slot& s) { return s.st == st; }));
  }
  // Both ends are included, and lo must not be above hi. All choices draw on one generator, so the
  // order in which events arrive still changes a run with the same seed.
  int64_t pick(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  std::string room_name() { return "room" + std::to_string(pick(0, rooms_ - 1)); }
  // May be the client's own name or that of a client that is offline just now.
  std::string other_name() { return prefix_ + std::to_string(pick(0, n_ - 1)); }

  void on_connected(Conn& c) override {
    Slot& s = slots_[c.slot];
    // The password follows from the name, so a client that comes back presents the same one:
    // "churn7" uses "pw-churn7".
    net_.send(c, ULogin(s.name, "pw-" + s.name, 157));
    s.st = LoggingIn;
    // About 3 in 100 connections end here, half of them with a reset. This stops in the closing
    // stage, where each login under way should finish.
    if (!stopping_ && chance(0.03)) {
      // Gone before the login reply.
      net_.close(c, chance(0.5));
      ++churned_;
      s.st = Idle;
      s.at = now_ms() + pick(10, 200);
    }
  }

  void on_frame(Conn& c, int32_t code, std::string_view body) override {
    Slot& s = slots_[c.slot];
    ++frames_in_;
    InStream in{body, 0};
    switch (code) {
      case codes::Login: {
        SLogin r(in);
        if (r.success) {
          // Counted from the tick that opened the connection, so connecting is part of the wait.
          const int64_t wait = now_ms() - s.started;
          login_wait_sum_ += wait;
          login_wait_max_ = std::max(login_wait_max_, wait);
          if (wait >= 1000) ++login_wait_slow_;
          s.st = Active;
          // A new connection has joined nothing yet; the list may still hold the rooms of the one
          // before.
          s.rooms.clear();
          s.at = now_ms() + pick(0, think_);
          ++logins_;
        } else {
          ++refused_;
          faults_.add("login of " + s.name + " refused: " + r.message);
        }
        break;
      }
      case codes::MessageUser: {
        SMessageUser m(in);
        net_.send(c, UMessageAcked(m.id));
        ++acked_;
        break;
      }
      case codes::UserExists: {
        SUserExists r(in);
        // During the activity stage the probe name is empty and nothing matches. The probed flag
        // counts a repeated answer once, so probes_ok_ cannot pass probes_sent_.
        if (!s.probe.empty() && r.user == s.probe && !s.probed) {
          s.probed = true;
          ++probes_ok_;
        }
        break;
      }
      default:
        break;
    }
  }

  // Closes made by this client do not come through here, so a call in any of the three connected
  // states is a fault.
  void on_closed(Conn& c, int err) override {
    Slot& s = slots_[c.slot];
    if (s.st == LoggingIn || s.st == Active) {
      ++server_closed_;
      faults_.add(fmt("the server ended %s (%s) while it was %s", s.name.c_str(),
                      err ? std::strerror(err) : "end of stream",
                      s.st == Active ? "logged in" : "logging in"));
    } else if (s.st == Connecting) {
      ++connect_failed_;
      faults_.add(fmt("connection of %s failed: %s", s.name.c_str(), std::strerror(err)));
    }
    s.st = Idle;
    s.at = now_ms() + 100;
  }

  void leave(Slot& s) {
    // Every way a client goes away: a close, a reset, a frame cut short.
    const int64_t how = pick(0, 9);
    if (how == 0) {
      std::string f = *UFileSearch(7, "cut short").frame();
      // Ten bytes are the length, the code and the first two bytes of the fields, so the announced
      // body never becomes complete.
      net_.send(s.c, std::string_view(f).substr(0, 10));
    }
    net_.close(s.c, how >= 1 && how <= 4);
    ++churned_;
    s.st = Idle;
    s.at = now_ms() + pick(10, 300);
  }

  void act(Slot& s) {
    ++actions_;
    // The chance of leaving is the mean pause over the mean life. With 500 ms and 5000 ms it is
    // 0.1 per action, so a client stays for about ten actions, or 5 seconds. A life of 0 is raised
    // to 1 ms to avoid dividing by zero.
    if (chance(static_cast<double>(think_) / static_cast<double>(std::max<int64_t>(life_ms_, 1)))) {
      leave(s);
      return;
    }
    // The limits below are cumulative percentages: under 25 is room talk, 25 to 34 another room,
    // 35 to 39 leaving one, 40 to 59 a private message. Some choices send nothing, such as leaving
    // a room when the client is in none, yet still count as an action.
    const int64_t r = pick(0, 99);
    Conn& c = s.c;
    if (r < 25) {
      // Talking needs a room, so a client without one joins instead and talks on a later turn.
      if (s.rooms.empty()) {
        s.rooms.push_back(room_name());
        net_.send(c, UJoinRoom(s.rooms.back()));
      } else {
        const std::string& room = s.rooms[pick(0, static_cast<int64_t>(s.rooms.size()) - 1)];
        net_.send(c, USayChatroom(room, "hello from " + s.name + " " + std::to_string(actions_)));
      }
    } else if (r < 35) {
      // A client holds at most three rooms by this path, and drawing one it already has sends
      // nothing.
      if (s.rooms.size() < 3) {
        std::string room = room_name();
        if (std::find(s.rooms.begin(), s.rooms.end(), room) == s.rooms.end()) {
          s.rooms.push_back(room);
          net_.send(c, UJoinRoom(room));
        }
      }
    } else if (r < 40) {
      if (!s.rooms.empty()) {
        // The request is built from the last entry, so it must go out before the entry is removed.
        net_.send(c, ULeaveRoom(s.rooms.back()));
        s.rooms.pop_back();
      }
    } else if (r < 60) {
      net_.send(c, UMessageUser(other_name(), "private words " + std::to_string(actions_)));
    } else if (r < 64) {
      net_.send(c, UFileSearch(static_cast<int32_t>(actions_), "some file"));
    } else if (r < 68) {
      net_.send(c, USetStatus(static_cast<int32_t>(pick(1, 2))));
    } else if (r < 72) {
      net_.send(c, USharedFoldersFiles(static_cast<int32_t>(pick(0, 50)),
                                       static_cast<int32_t>(pick(0, 5000))));
    } else if (r < 76) {
      net_.send(c, UGetUserStats(other_name()));
    } else if (r < 80) {
      net_.send(c, UUserExists(other_name()));
    } else if (r < 84) {
      net_.send(c, UGetUserStatus(other_name()));
    } else if (r < 88) {
      net_.send(c, UAddThingILike("item" + std::to_string(pick(0, 30))));
    } else if (r < 90) {
      net_.send(c, UAddThingIHate("item" + std::to_string(pick(0, 30))));
    } else if (r < 92) {
      net_.send(c, fault::frame_of(body_code(codes::GetRecommendations)));
    } else if (r < 94) {
      net_.send(c, USendSpeed(other_name(), static_cast<int32_t>(pick(0, 100000))));
    } else if (r < 96) {
      net_.send(c, UConnectToPeer(static_cast<int32_t>(actions_), other_name(), "P"));
    } else if (r < 98) {
      net_.send(c, fault::frame_of(body_code(codes::RoomList)));
    } else {
      if (!s.rooms.empty()) net_.send(c, USetRoomTicker(s.rooms.front(), "ticker " + s.name));
    }
  }

  // The body of a request without fields. frame_of() puts the length 4 before it, giving 8 bytes
  // in all.
  static std::string body_code(int32_t code) {
    std::string b;
    send_int(b, code);
    return b;
  }

  // Opens connections for idle slots whose time has come and lets active ones take one action. One
  // clock reading serves the whole pass.
  void tick(bool acting) {
    const int64_t now = now_ms();
    for (Slot& s : slots_) {
      if (s.at > now) continue;
      if (s.st == Idle && !stopping_) {
        const int err = net_.connect(s.c, port_);
        if (err != 0) {
          ++connect_failed_;
          faults_.add(fmt("cannot connect %s: %s", s.name.c_str(), std::strerror(err)));
          // A connect that cannot even start is recorded on each try, and the half-second pause
          // keeps such tries apart.
          s.at = now + 500;
          continue;
        }
        ++connections_;
        s.started = now;
        s.st = Connecting;
        // Parks the slot for 1000 seconds. The login reply, an early departure and on_closed()
        // each set a new time, so this value is normally replaced long before.
        s.at = now + 1000000;
      } else if (s.st == Active && acting) {
        act(s);
        // act() may have left, in which case leave() has already chosen the time to reconnect.
        // Otherwise the pause is 250 to 750 ms for a think_ of 500, so think_ is its mean.
        if (s.st == Active) s.at = now + pick(think_ / 2, think_ + think_ / 2);
      }
    }
  }

  int port_, n_;
  int64_t seconds_;
  int rooms_;
  int64_t think_, life_ms_;
  std::string prefix_;
  std::mt19937 rng_;
  // Declared after n_, which gives its size, and before net_, so the epoll set is closed before
  // the connections it points to are destroyed.
  std::vector<Slot> slots_;
  Net net_;
  Faults faults_;
  bool stopping_ = false;
  int64_t connections_ = 0, churned_ = 0, logins_ = 0, refused_ = 0, server_closed_ = 0;
  int64_t connect_failed_ = 0, actions_ = 0, frames_in_ = 0, acked_ = 0;
  int64_t probes_sent_ = 0, probes_ok_ = 0;
  int64_t login_wait_sum_ = 0, login_wait_max_ = 0, login_wait_slow_ = 0;
};

// ===========================================================================
// slow: a busy room where some members never read. They must be ended once
// their unsent output passes the cap, while every other member keeps getting
// every line, in order, at once.

class Slow : public fault::Handler {
 public:
  // The cap is what this mode expects of the server and is not sent to it, so it has to agree with
  // the server's own limit. The readers must number at least one, because peer 0 does the talking
  // and watches who comes and goes.
  explicit Slow(const Args& a)
      : port_(static_cast<int>(a.num("port", 0))),
        readers_(static_cast<int>(a.num("readers", 10))),
        slow_(static_cast<int>(a.num("slow", 3))),
        line_size_(static_cast<std::size_t>(a.num("line-size", 4000))),
        cap_(static_cast<uint64_t>(a.num("cap", 8 * 1024 * 1024))),
        slack_(static_cast<uint64_t>(a.num("slack", 16 * 1024 * 1024))),
        seconds_(a.num("seconds", 60)),
        max_latency_(a.num("max-latency", 2000)),
        window_(static_cast<int64_t>(a.num("window", 16))),
        peers_(static_cast<std::size_t>(readers_ + slow_)) {
    for (int i = 0; i < readers_ + slow_; ++i) {
      Peer& p = peers_[i];
      p.c.slot = i;
      // Readers fill the front of the list: with 10 readers and 3 slow clients the names run from
      // reader0 to reader9, then slow10 to slow12.
      p.slow = i >= readers_;
      p.name = (p.slow ? "slow" : "reader") + std::to_string(i);
    }
  }

  int run() {
    // One deadline covers both rounds of joining and the talking.
    const int64_t end = now_ms() + seconds_ * 1000;
    // Readers first, all in the room before the slow ones come.
    for (int i = 0; i < readers_; ++i) start(peers_[i]);
    while (joined_ < readers_ && now_ms() < end) net_.poll(10, *this);
    if (joined_ < readers_) return report("the readers could not all join the room");
    for (int i = readers_; i < readers_ + slow_; ++i) start(peers_[i]);
    while (slow_joined_ < slow_ && now_ms() < end) net_.poll(10, *this);
    if (slow_joined_ < slow_) return report("the slow clients could not all join the room");

    // Talk until every slow client has been ended, then as much again for
    // good measure, keeping a few lines in flight.
    int64_t extra_until = -1;
    // Peer 0 says lines only while fewer than window_ of its own have yet to come back, so the
    // pace follows the server and not the speed of this loop.
    while (now_ms() < end) {
      // Once the last slow client is gone, exactly 200 more lines are said: if sent_ is 5000 at
      // that point, talking stops at 5200. With no slow clients at all, those 200 lines are the
      // whole run.
      if (slow_ended_ == slow_ && extra_until < 0) extra_until = sent_ + 200;
      if (extra_until >= 0 && echoed_ >= extra_until) break;
      while (sent_ - echoed_ < window_ && (extra_until < 0 || sent_ < extra_until)) say_line();
      net_.poll(5, *this);
    }
    if (slow_ended_ < slow_)
      faults_.add(fmt("%d of %d slow clients were not ended within %llds", slow_ - slow_ended_,
                      slow_, static_cast<long long>(seconds_)));
    // Every reader must hold every line by now.
    const int64_t settle = now_ms() + 10000;
    // Counts open readers still missing a line. Closed ones are left out, as they can get no more
    // and would hold the wait to its full ten seconds; the loop below reports them.
    auto behind = [this] {
      int n = 0;
      for (int i = 0; i < readers_; ++i)
        if (peers_[i].c.open() && peers_[i].next < sent_) ++n;
      return n;
    };
    while (behind() > 0 && now_ms() < settle) net_.poll(10, *this);
    for (int i = 0; i < readers_; ++i) {
      const Peer& p = peers_[i];
      if (!p.c.open()) faults_.add(p.name + " (a reader) was ended");
      if (p.next != sent_)
        faults_.add(fmt("%s received lines up to %lld of %lld", p.name.c_str(),
                        static_cast<long long>(p.next), static_cast<long long>(sent_)));
    }
    if (max_seen_latency_ > max_latency_)
      faults_.add(fmt("a reader got a line %lld ms after it was said (bound %lld ms)",
                      static_cast<long long>(max_seen_latency_),
                      static_cast<long long>(max_latency_)));
    // What each slow client had been sent when it was ended.
    const std::size_t line_frame = say_frame_size(room_.size(), peers_[0].name.size(), line_size_);
    for (int i = readers_; i < readers_ + slow_; ++i) {
      Peer& p = peers_[i];
      if (p.ended_at_line < 0) continue;
      // An estimate from the lines said between the slow client's arrival and departure, both as
      // peer 0 saw them. At 4031 bytes a frame, 2081 lines make 8388511 bytes, just below a cap of
      // 8 MiB, and 2082 lines pass it. Bytes resting in socket buffers are included, so the figure
      // may exceed the cap, by up to slack_.
      const uint64_t bytes = static_cast<uint64_t>(p.ended_at_line - p.joined_at_line) * line_frame;
      p.queued_estimate = bytes;
      if (bytes < cap_)
        faults_.add(fmt("%s was ended after about %llu bytes, below the cap of %llu",
                        p.name.c_str(), static_cast<unsigned long long>(bytes),
                        static_cast<unsigned long long>(cap_)));
      if (bytes > cap_ + slack_)
        faults_.add(fmt("%s was ended only after about %llu bytes (cap %llu)", p.name.c_str(),
                        static_cast<unsigned long long>(bytes),
                        static_cast<unsigned long long>(cap_)));
    }
    // The slow clients now read: what they hold drains, then the stream ends.
    for (int i = readers_; i < readers_ + slow_; ++i) net_.set_reading(peers_[i].c, true);
    // A slow connection can still count as open here although the server ended it earlier, because
    // update() does not ask for the end of the stream while reading is off. Draining it lets
    // poll() find that end.
    const int64_t drain = now_ms() + 15000;
    auto slow_open = [this] {
      int n = 0;
      for (int i = readers_; i < readers_ + slow_; ++i)
        if (peers_[i].c.open()) ++n;
      return n;
    };
    while (slow_open() > 0 && now_ms() < drain) net_.poll(10, *this);
    for (int i = readers_; i < readers_ + slow_; ++i)
      if (peers_[i].c.open() && peers_[i].ended_at_line >= 0)
        faults_.add(peers_[i].name + " was reported gone but its connection stayed open");
    return report("");
  }

 private:
  struct Peer {
    Conn c;
    bool slow = false;
    std::string name;
    bool in_room = false;
    // One more than the last line received, so it equals sent_ when nothing is outstanding.
    int64_t next = 0;  // next line number expected (readers)
    // Values of sent_ when peer 0 learned of the arrival and the departure; -1 means not seen yet.
    int64_t joined_at_line = -1, ended_at_line = -1;
    uint64_t queued_estimate = 0;
    uint64_t drained = 0;
  };

  // The way out of run() in success and failure alike: it prints the summary, resets all
  // connections and gives the exit status. An empty text adds no fault.
  int report(const std::string& fatal) {
    if (!fatal.empty()) faults_.add(fatal);
    std::string ends;
    for (int i = readers_; i < readers_ + slow_; ++i)
      ends += fmt(" %s:%lluKiB", peers_[i].name.c_str(),
                  static_cast<unsigned long long>(peers_[i].queued_estimate / 1024));
    say(
        fmt("slow: readers=%d slow=%d lines=%lld slow_ended=%d max_latency_ms=%lld "
            "sent_before_end:%s",
            readers_, slow_, static_cast<long long>(sent_), slow_ended_,
            static_cast<long long>(max_seen_latency_), ends.c_str()));
    for (Peer& p : peers_) net_.close(p.c, true);
    return faults_.count == 0 ? 0 : 1;
  }

  void start(Peer& p) {
    if (p.slow) {
      // Has to come before connect(), which takes the first event mask from this flag.
      p.c.reading = false;
      const int err = net_.connect(p.c, port_, 4096);
      if (err) faults_.add(p.name + ": " + std::strerror(err));
      // It never reads: the login and the join go out at once.
      net_.send(p.c, ULogin(p.name, "pw", 157));
      net_.send(p.c, UJoinRoom(room_));
    } else {
      const int err = net_.connect(p.c, port_);
      if (err) faults_.add(p.name + ": " + std::strerror(err));
      // Both messages wait in the output buffer until the connect completes. If it could not
      // start, send() finds the connection closed and does nothing.
      net_.send(p.c, ULogin(p.name, "pw", 157));
      net_.send(p.c, UJoinRoom(room_));
    }
  }

  void say_line() {
    std::string text =
        fmt("%012lld %015lld ", static_cast<long long>(sent_), static_cast<long long>(now_ms()));
    text.resize(line_size_, 'x');
    net_.send(peers_[0].c, USayChatroom(room_, text));
    ++sent_;
  }

  Peer* by_name(const std::string& name) {
    for (Peer& p : peers_)
      if (p.name == name) return &p;
    return nullptr;
  }

  void on_frame(Conn& c, int32_t code, std::string_view body) override {
    Peer& p = peers_[c.slot];
    InStream in{body, 0};
    if (p.slow) {
      // The 8 bytes are the length and the code, which `body` leaves out.
      p.drained += body.size() + 8;
      return;
    }
    switch (code) {
      case codes::Login: {
        SLogin r(in);
        if (!r.success) faults_.add(p.name + " was refused: " + r.message);
        break;
      }
      case codes::JoinRoom:
        // The flag counts a reader once, however many join replies it gets.
        if (!p.in_room) {
          p.in_room = true;
          ++joined_;
        }
        break;
      case codes::UserJoinedRoom: {
        // All readers hear of an arrival, but only peer 0 acts on it, so each slow client is
        // counted once. Departures follow the same rule.
        if (c.slot != 0) break;
        SUserJoinedRoom j(in);
        Peer* q = by_name(j.user);
        if (q && q->slow && q->joined_at_line < 0) {
          q->joined_at_line = sent_;
          ++slow_joined_;
        }
        break;
      }
      case codes::UserLeftRoom: {
        if (c.slot != 0) break;
        SUserLeftRoom l(in);
        Peer* q = by_name(l.user);
        if (q && q->slow && q->ended_at_line < 0) {
          // With the join's value of sent_ this gives the number of lines said in between: 100 at
          // the join and 2300 here mean 2200 lines.
          q->ended_at_line = sent_;
          ++slow_ended_;
        } else if (q && !q->slow) {
          faults_.add(l.user + " (a reader) left the room");
        }
        break;
      }
      case codes::SayChatroom: {
        SSayChatroom m(in);
        const long long seq = std::atoll(m.message.substr(0, 12).c_str());
        const long long t = std::atoll(m.message.substr(13, 15).c_str());
        if (seq != p.next) {
          faults_.add(fmt("%s got line %lld, expected %lld", p.name.c_str(), seq,
                          static_cast<long long>(p.next)));
        }
        p.next = seq + 1;
        // The time in the line comes from this process's own monotonic clock, so the two can be
        // subtracted. The wait in the speaker's output buffer is included.
        max_seen_latency_ = std::max<int64_t>(max_seen_latency_, now_ms() - t);
        // The echo to the speaker opens the window for more lines in run().
        if (c.slot == 0) echoed_ = p.next;
        break;
      }
      default:
        break;
    }
  }

  void on_closed(Conn& c, int err) override {
    Peer& p = peers_[c.slot];
    // The end of a slow client is what this mode waits for, so only a reader's end is a fault.
    if (!p.slow)
      faults_.add(fmt("the server ended reader %s (%s)", p.name.c_str(),
                      err ? std::strerror(err) : "end of stream"));
  }

  int port_, readers_, slow_;
  std::size_t line_size_;
  uint64_t cap_, slack_;
  int64_t seconds_, max_latency_, window_;
  std::string room_ = "busy";
  std::vector<Peer> peers_;
  Net net_;
  Faults faults_;
  int joined_ = 0, slow_joined_ = 0, slow_ended_ = 0;
  int64_t sent_ = 0, echoed_ = 0, max_seen_latency_ = 0;
};

// ===========================================================================
// storm: new accounts logging in as fast as the server takes them. Every
// login whose accepting reply arrived is written to the output file at once,
// so the list survives whatever happens to the server.

class Storm : public fault::Handler {
 public:
  explicit Storm(const Args& a)
      : port_(static_cast<int>(a.num("port", 0))),
        conc_(static_cast<int>(a.num("concurrency", 50))),
        count_(a.num("count", 1000000000)),
        seconds_(a.num("seconds", 10)),
        prefix_(a.str("prefix", "storm")),
        reuse_(a.num("reuse", 0)),
        slots_(static_cast<std::size_t>(conc_)) {
    strict_ = a.num("strict", 0) != 0;
    const std::string out = a.str("out");
    if (!out.empty()) {
      // Appending lets several runs add to one list. A failure to open throws, and main() turns
      // that into an error line and status 1.
      out_ = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (out_ < 0) throw std::runtime_error("cannot open " + out);
    }
    for (int i = 0; i < conc_; ++i) slots_[i].c.slot = i;
  }
  ~Storm() override {
    if (out_ >= 0) ::close(out_);
  }

  int run() {
    const int64_t end = now_ms() + seconds_ * 1000;
    int64_t& gone_since = gone_since_;
    while (now_ms() < end) {
      const int64_t now = now_ms();
      for (Slot& s : slots_) {
        // A slot is used again once its connection is closed and its pause is over, which holds
        // the number of logins under way at conc_ or below.
        if (s.c.open() || s.at > now || attempted_ >= count_) continue;
        // With --reuse the names repeat: at 100, attempt 250 logs in as storm50. Without it the
        // number simply goes on.
        s.name = prefix_ + std::to_string(reuse_ > 0 ? attempted_ % reuse_ : attempted_);
        const int err = net_.connect(s.c, port_);
        if (err) {
          ++failed_;
          s.at = now + 50;
          // Keeps the time of the first refusal only. on_closed() does the same for a refusal that
          // arrives later through epoll.
          if (err == ECONNREFUSED && gone_since < 0) gone_since = now;
          continue;
        }
        ++attempted_;
        // Queued while the connect is under way; Net sends it on completion, so on_connected() is
        // not needed here.
        net_.send(s.c, ULogin(s.name, "pw-" + s.name, 157));
      }
      // All attempts are made and no reply is outstanding.
      if (attempted_ >= count_ && net_.open_count() == 0) break;
      // The server is gone: stop after a second of refused connections.
      if (gone_since >= 0 && now - gone_since > 1000 && net_.open_count() == 0) break;
      net_.poll(5, *this);
    }
    // Logins still waiting for a reply are dropped without a callback, so they are in attempted
    // but not in accepted, refused or cut.
    for (Slot& s : slots_) net_.close(s.c, true);
    say(fmt("storm: attempted=%lld accepted=%lld refused=%lld cut=%lld failed_connects=%lld%s",
            static_cast<long long>(attempted_), static_cast<long long>(accepted_),
            static_cast<long long>(refused_), static_cast<long long>(cut_),
            static_cast<long long>(failed_), gone_since >= 0 ? " server_gone=1" : ""));
    // A run in which no login was accepted fails even without a recorded fault.
    return faults_.count == 0 && accepted_ > 0 ? 0 : 1;
  }

 private:
  struct Slot {
    Conn c;
    std::string name;
    int64_t at = 0;
  };

  void on_frame(Conn& c, int32_t code, std::string_view body) override {
    if (code != codes::Login) return;
    Slot& s = slots_[c.slot];
    SLogin r(InStream{body, 0});
    if (r.success) {
      ++accepted_;
      if (out_ >= 0) {
        const std::string line = s.name + "\n";
        // Written straight to the descriptor, with no buffer in this process, so the line is
        // handed to the system before the next reply is looked at. A short write counts as a
        // failure.
        if (::write(out_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
          faults_.add("cannot record " + s.name);
      }
    } else {
      ++refused_;
      faults_.add("login of " + s.name + " refused: " + r.message);
    }
    // Closing inside the callback is allowed; poll() checks for it. The slot's time is unchanged,
    // so the next pass of run() can use it at once.
    net_.close(c, true);
  }

  void on_closed(Conn& c, int err) override {
    if (err == ECONNREFUSED) {
      ++failed_;
      // run() counted the attempt when the connect was started, so it is taken back here and does
      // not use up --count.
      --attempted_;  // no login went out
      if (gone_since_ < 0) gone_since_ = now_ms();
    } else {
      ++cut_;  // ended before its reply
      // A login that is cut off is only counted by default, as this mode may run while the server
      // is being stopped; --strict 1 makes it a fault.
      if (strict_) faults_.add("the server ended the login of " + slots_[c.slot].name);
    }
    slots_[c.slot].at = now_ms() + 20;
  }

  int port_, conc_;
  int64_t count_, seconds_;
  std::string prefix_;
  int64_t reuse_;
  std::vector<Slot> slots_;
  Net net_;
  Faults faults_;
  int out_ = -1;
  bool strict_ = false;
  int64_t gone_since_ = -1;
  int64_t attempted_ = 0, accepted_ = 0, refused_ = 0, cut_ = 0, failed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: zfault churn|slow|storm|badinput|exhaust|reload|conf|dbcheck|pmsend|pmcheck|"
        "freeport "
        "[options]\n");
    return 2;
  }
  const std::string mode = argv[1];
  // Parsing starts after the mode name. An option's number is converted only when a mode asks for
  // it, so a bad one surfaces inside the try block.
  Args a(argc, argv, 2);
  // Unreadable numbers, a failed epoll_create1 and an output file that cannot be opened all arrive
  // as exceptions and end in status 1, while wrong usage gives 2.
  try {
    if (mode == "churn") return Churn(a).run();
    if (mode == "slow") return Slow(a).run();
    if (mode == "storm") return Storm(a).run();
    if (mode == "badinput") return fault::badinput_main(a);
    if (mode == "exhaust") return fault::exhaust_main(a);
    if (mode == "reload") return fault::reload_main(a);
    if (mode == "conf") return fault::conf_main(a);
    if (mode == "dbcheck") return fault::dbcheck_main(a);
    if (mode == "freeport") return fault::freeport_main();
    if (mode == "pmsend") return fault::pmsend_main(a);
    if (mode == "pmcheck") return fault::pmcheck_main(a);
  } catch (const std::exception& e) {
    say(mode + ": error: " + e.what());
    return 1;
  }
  std::fprintf(stderr, "zfault: unknown mode %s\n", mode.c_str());
  return 2;
}
