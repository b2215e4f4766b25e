#include "sessions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "client.h"
#include "defines.h"
#include "durability.h"
#include "login.h"
#include "metrics.h"
#include "network.h"

// Invariants of Sessions:
// - users_ owns every open client connection, and seats_ holds a Seat for
//   each, under the same key; the registry, the output rule's lists,
//   ready_, work_, doomed_ and awaiting_login_ only refer to connections
//   that users_ holds, and a connection leaves all of them before it is
//   destroyed (close_connection);
// - a Seat is on ready_ (awaiting_login_) exactly when its on_ready
//   (on_awaiting_login) is set; held_ counts the seats whose charge.held is
//   set, and a held seat's hold_end is armed; a User is on doomed_ exactly
//   when its connection is doomed and not yet closed;
// - login_timer_ is armed exactly while awaiting_login_ is not empty, for
//   its first's deadline;
// - a socket's descriptor is in the loop from accept to close, but while
//   its seat is held out of it (charge.out_of_epoll).
// - after sync_bans_timer, bans_timer_ is armed exactly while the
//   per-address table has an end to come, for the soonest one;
// - listener_ready_ says only what the wait of this pass saw (begin_pass
//   clears it).

namespace {

template <class T>
void drop_from(std::vector<T*>& list, T* item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

Sessions::Sessions(Host host) : host_(std::move(host)) {
  bans_timer_.on_fire([this] {
    login_limit_.expire(zclock::mono_ms());
    if (const std::optional<int64_t> end = login_limit_.next_end())
      host_.loop.timers().arm(bans_timer_, *end);
  });
}

Sessions::~Sessions() {
  drop_all();
}

void Sessions::drop_all() {
  awaiting_login_.clear();
  ready_.clear();
  work_.clear();
  held_ = 0;
  out_draining_.clear();
  doomed_.clear();
  unconfirmed_.clear();
  users_.clear();
  seats_.clear();
}

// --- The rules of every connection ---

void Sessions::sync_bans_timer() {
  TimerHeap& timers = host_.loop.timers();
  if (const std::optional<int64_t> end = login_limit_.next_end(); !end)
    timers.cancel(bans_timer_);
  else if (!bans_timer_.armed() || bans_timer_.deadline() != *end)
    timers.arm(bans_timer_, *end);
}

// --- Listen, accept, close ---

bool Sessions::open_listener(const char* address, int port) {
  if (!listener_.open(host_.loop, *this, address, port)) {
    std::string line = "Unable to bind socket to port " + std::to_string(port);
    if (port < 1024)
      line +=
          ", could it be that you're trying to use a port less than 1024 while running as a user ?";
    print_line(line);
    return false;
  }
  print_line(std::to_string(::getpid()) + ":" + std::to_string(listener_.port()));
  return true;
}

void Sessions::accept_ready() {
  // The listening socket is served before any client, a bounded number of
  // accepts per pass: a new connection has nothing to read before the next
  // pass, so the established ones are still served first.
  if (listener_ready_)
    for (int k = 0; k < defines::accepts_per_pass && listener_ && !listener_.paused(); ++k)
      if (!accept_one()) break;
}

bool Sessions::accept_one() {
  sockaddr_in addr{};
  Fd s;
  switch (listener_.take(s, addr)) {
    case Listener::Taken::connection:
      break;
    case Listener::Taken::gone:
      return true;
    case Listener::Taken::empty:
    case Listener::Taken::failed:
      return false;
  }
  const int fd = s.get();
  // At most max_users client connections: one beyond is closed at once.
  if (static_cast<int64_t>(users_.size()) >= host_.max_users) return true;
  // So is one beyond what its address may hold, before anything is read:
  // one address cannot fill the slots.
  const uint32_t from = ntohl(addr.sin_addr.s_addr);
  if (!login_limit_.accepts(from, zclock::mono_ms())) return true;
  // Output is gathered into few writes already; Nagle's delay would only
  // hold a reply back behind an unacknowledged one.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!host_.loop.add(fd, EPOLLIN, *this)) {
    const int err = errno;
    login_limit_.closed(from, true, zclock::mono_ms());
    listener_.failed(err);
    return false;
  }
  const int32_t ip = static_cast<int32_t>(from);
  seat(fd, std::make_unique<User>(host_.server, *this,
                                  std::make_unique<SocketTransport>(std::move(s)), fd, ip));
  return true;
}

User& Sessions::seat(int key, std::unique_ptr<User> user) {
  User& u = *users_.emplace(key, std::move(user)).first->second;
  Seat& seat = seats_[key];
  seat.user = &u;
  seat.accepted_at = zclock::mono_ms();
  seat.awaiting_login = awaiting_login_.insert(awaiting_login_.end(), &seat);
  seat.on_awaiting_login = true;
  if (!login_timer_.armed()) arm_login_timer();
  seat.hold_end.on_fire([this, &seat] { hold_due(seat); });
  metrics::values.connections_accepted.inc();
  return u;
}

Sessions::Seat& Sessions::seat_of(const User& user) {
  return seats_.at(user.socket.key());
}

const Sessions::Seat& Sessions::seat_of(const User& user) const {
  return seats_.at(user.socket.key());
}

User* Sessions::open_carried(ConnectionHost& host, std::unique_ptr<Transport> transport,
                             uint32_t ip) {
  if (static_cast<int64_t>(users_.size()) >= host_.max_users) return nullptr;
  if (!login_limit_.accepts(ip, zclock::mono_ms(), AddressOrigin::front_end)) return nullptr;
  // Keys below -1, never one in use: after 2^31 connections they wrap.
  const auto after = [](int k) { return k == INT32_MIN ? -2 : k - 1; };
  while (users_.count(next_carried_key_)) next_carried_key_ = after(next_carried_key_);
  const int key = next_carried_key_;
  next_carried_key_ = after(key);
  return &seat(key, std::make_unique<User>(host_.server, host, std::move(transport), key,
                                           static_cast<int32_t>(ip)));
}

void Sessions::carried_input(User& user) {
  Seat& s = seat_of(user);
  // A held connection is served again when its hold ends.
  if (s.charge.held || user.socket.doomed()) return;
  ready_.push(s);
}

void Sessions::close_connection(User& user) {
  const int fd = user.socket.key();
  Seat& seat = seat_of(user);
  // A login on an account not committed yet learns first whether it stands:
  // one taken back leaves without the "has quit." line or a store write.
  if (std::any_of(unconfirmed_.begin(), unconfirmed_.end(),
                  [&](const auto& e) { return e.second == &user; }))
    host_.db.commit_pass();
  // 1. leave rooms, offline
  if (user.socket.refused())
    take_back_login(user);
  else
    user.exit();
  if (const int own = user.socket.fd(); own >= 0) host_.loop.remove(own);  // 2. out of the wait set
  host_.network.registry().del(user);                                      // 3. out of the registry
  ready_.erase(seat);
  if (seat.charge.held) --held_;
  set_draining(seat, false);
  if (seat.on_awaiting_login) {
    const bool first = seat.awaiting_login == awaiting_login_.begin();
    awaiting_login_.erase(seat.awaiting_login);
    seat.on_awaiting_login = false;
    if (first) arm_login_timer();
  }
  login_limit_.closed(static_cast<uint32_t>(user.ip), !seat.admitted, zclock::mono_ms());
  // Whatever is still queued (a login refusal, the replies to frames that
  // came in just before the peer's end of stream) gets one last try: a peer
  // that has only shut down its sending side still reads.
  const bool last_write = !user.socket.doomed() || user.socket.refused();
  user.socket.transport().closing(user.socket, last_write);
  // After the last write: its commit may have refused this very login. The
  // write queues to this connection alone (its replay), so nothing puts it
  // back on a list once it is forgotten.
  output_.forget(user.socket);
  assert(!user.socket.on_dirty() && !user.socket.answered() && !user.socket.on_waiting());
  if (user.socket.doomed()) drop_from(doomed_, &user);
  std::erase_if(unconfirmed_, [&](const auto& e) { return e.second == &user; });
  host_.network.rooms().forget(user);
  seats_.erase(fd);
  auto node = users_.extract(fd);  // 4. out of the connections
  node.mapped()->socket.close();   // 5. close
  node = {};
}

void Sessions::close_doomed() {
  // Ending one connection can end others (its room departures and status go
  // to connections that may be full too).
  while (!doomed_.empty()) {
    User* u = doomed_.back();
    close_connection(*u);
  }
}

void Sessions::mark_doomed(User& user, bool by_frame) {
  // A frame that passed the cap was queued all the same: its request is
  // charged for it.
  if (by_frame) ++frames_queued_;
  if (user.socket.doomed()) return;
  user.socket.set_doomed();
  doomed_.push_back(&user);
  user.socket.transport().doomed(user.socket);
}

// --- Logins ---

void Sessions::admitted(User& user) {
  Seat& s = seat_of(user);
  // Its first login: the connection no longer waits for one.
  if (!s.admitted) login_limit_.logged_in(static_cast<uint32_t>(user.ip));
  s.admitted = true;
  if (s.on_awaiting_login && s.awaiting_login == awaiting_login_.begin()) arm_login_timer();
}

bool Sessions::was_admitted(const User& user) const {
  return seat_of(user).admitted;
}

void Sessions::login_unconfirmed(User& user, uint64_t ticket) {
  unconfirmed_.emplace_back(ticket, &user);
}

void Sessions::accounts_settled(const std::vector<Sdb::LostAccount>& lost) {
  // No account of a pass is pending once its commit is settled.
  std::vector<std::pair<uint64_t, User*>> settled;
  settled.swap(unconfirmed_);
  // Called from inside a flush, maybe that of another connection: only the
  // refused connections' own queues and marks change here, and nothing is
  // queued to anyone else. Each is closed with the doomed ones, after its
  // refusal is written; what it still holds of the registry and the rooms
  // it leaves then, as a closing connection does.
  for (const auto& entry : settled) {
    const uint64_t ticket = entry.first;
    User* u = entry.second;
    const auto it = std::find_if(lost.begin(), lost.end(),
                                 [&](const Sdb::LostAccount& l) { return l.ticket == ticket; });
    if (it == lost.end()) continue;
    print_line(login::lost_account_line(it->cause.line(), u->name));
    print_line(login::refused_login_line(u->name, login::account_not_created));
    metrics::values.login(metrics::Login::account_lost);
    replace_output(*u, SLogin(0, login::account_not_created, 0, "").frame());
    u->socket.set_refused();
    mark_doomed(*u);
  }
}

void Sessions::arm_login_timer() {
  TimerHeap& timers = host_.loop.timers();
  // One that has logged in leaves as soon as it is first: only a deadline
  // that may close a connection wakes the loop.
  while (!awaiting_login_.empty() && awaiting_login_.front()->admitted) {
    awaiting_login_.front()->on_awaiting_login = false;
    awaiting_login_.pop_front();
  }
  if (awaiting_login_.empty())
    timers.cancel(login_timer_);
  else
    timers.arm(login_timer_, awaiting_login_.front()->accepted_at + defines::login_timeout_ms);
}

void Sessions::login_deadlines() {
  const int64_t now = zclock::mono_ms();
  while (!awaiting_login_.empty()) {
    Seat* s = awaiting_login_.front();
    const int64_t due = s->accepted_at + defines::login_timeout_ms;
    if (!s->admitted && due > now) break;
    awaiting_login_.pop_front();
    s->on_awaiting_login = false;
    if (s->admitted) continue;
    print_line(defines::visible(display_name(*s->user)) + " : no login within " +
               std::to_string(defines::login_timeout_ms / 1000) +
               " seconds, closing the connection");
    close_connection(*s->user);
  }
  arm_login_timer();
}

int64_t Sessions::awaiting_login() const {
  // Only the connections of the last login timeout are on this list.
  int64_t waiting = 0;
  for (const Seat* s : awaiting_login_) waiting += s->admitted ? 0 : 1;
  return waiting;
}

// --- The pass ---

void Sessions::begin_pass() {
  ++pass_no_;
  work_.clear();
  listener_ready_ = false;
}

void Sessions::ready(int fd, uint32_t events) {
  if (fd == listener_.fd()) {
    // Nothing is accepted while draining at the stop.
    if (!stopping_) listener_ready_ = true;
    return;
  }
  if (stopping_) {
    auto it = users_.find(fd);
    if (it == users_.end() || it->second->socket.writable_output() == 0) return;
    it->second->socket.flush(false);
    if (it->second->socket.writable_output() == 0) {
      host_.loop.remove(fd);
      --drain_waiting_;
    }
    return;
  }
  auto it = seats_.find(fd);
  if (it == seats_.end()) return;
  Seat& s = it->second;
  Connection& c = s.user->socket;
  if ((events & EPOLLOUT) && c.writable_wanted()) c.flush();
  if (s.charge.held) {
    // A hang-up is reported whatever the interest; the connection leaves
    // the wait set until its hold ends, or every pass would wake for it.
    if ((events & (EPOLLHUP | EPOLLERR)) && !s.charge.out_of_epoll) {
      host_.loop.remove(fd);
      s.charge.out_of_epoll = true;
    }
    return;
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && s.pass_seen != pass_no_) {
    s.pass_seen = pass_no_;
    work_.push_back(&s);
  }
}

void Sessions::serve() {
  ready_.drain([this](Seat& s) {
    if (s.pass_seen != pass_no_) {
      s.pass_seen = pass_no_;
      work_.push_back(&s);
    }
  });
  for (std::size_t i = 0; i < work_.size(); ++i) {
    Seat& s = *work_[i];
    User& u = *s.user;
    if (u.socket.doomed() || s.charge.held || hold_reading(s)) continue;
    const uint64_t queued = frames_queued_;
    if (!u.recv_message()) {
      close_connection(u);
      continue;
    }
    const uint64_t reach = frames_queued_ - queued;
    const int64_t now = zclock::mono_ms();
    budget_.charge(s.charge, u.socket.key(), reach, now);
    if (!u.socket.doomed() && needs_service(u)) ready_.push(s);
    // The output rule writes the replies of connections the loop writes;
    // one without a descriptor is written by its host.
    if (u.socket.fd() >= 0) output_.handled(u.socket, reach, s.on_ready);
  }
}

bool Sessions::hold_reading(Seat& s) {
  User& u = *s.user;
  const int64_t now = zclock::mono_ms();
  if (!budget_.hold(s.charge, u.socket.key(), u.socket.pending_output(), now)) return false;
  ++held_;
  // Looked at again at the start of the next pass, then when the budget
  // says.
  host_.loop.timers().arm(s.hold_end, now);
  update_interest(s, false);
  return true;
}

void Sessions::set_draining(Seat& s, bool on) {
  if ((s.draining_at != SIZE_MAX) == on) return;
  if (on) {
    s.draining_at = out_draining_.size();
    out_draining_.push_back(&s);
    return;
  }
  Seat* last = out_draining_.back();
  out_draining_[s.draining_at] = last;
  last->draining_at = s.draining_at;
  out_draining_.pop_back();
  s.draining_at = SIZE_MAX;
}

void Sessions::look_at_draining(int64_t now) {
  for (Seat* s : out_draining_) host_.loop.timers().arm(s->hold_end, now);
}

void Sessions::hold_due(Seat& s) {
  const int64_t now = zclock::mono_ms();
  int64_t due = 0;
  const std::size_t pending = s.user->socket.pending_output();
  if (!Budget::may_resume(s.charge, pending, now, due)) {
    set_draining(s, !Budget::output_drained(pending));
    host_.loop.timers().arm(s.hold_end, now + due);
    return;
  }
  set_draining(s, false);
  --held_;
  s.charge.held = false;
  update_interest(s, s.charge.out_of_epoll);
  s.charge.out_of_epoll = false;
  // It may hold whole frames already read, or bytes the kernel holds with
  // no new readiness to come: it is served in this pass.
  if (!s.user->socket.doomed()) ready_.push(s);
}

void Sessions::update_interest(const Seat& s, bool add) {
  Connection& c = s.user->socket;
  if (c.fd() < 0) return;  // nothing to wait on: its input is handed in
  const uint32_t events = (s.charge.held ? 0u : static_cast<uint32_t>(EPOLLIN)) |
                          (c.writable_wanted() ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  if (add)
    host_.loop.add(c.fd(), events, *this);
  else
    host_.loop.modify(c.fd(), events);
}

// --- The stop ---

void Sessions::drain_output(int64_t deadline) {
  EventLoop& loop = host_.loop;
  std::size_t waiting = 0;
  for (auto& [fd, u] : users_) {
    Connection& c = u->socket;
    if (c.fd() < 0) continue;  // no socket: its host writes it (Fronts::stop)
    const bool writes = !c.doomed() || c.refused();
    if (writes) c.flush(false);
    // What waits for writes the store could not make is not written: the
    // stop does not wait for it.
    if (!writes || c.writable_output() == 0) {
      loop.remove(fd);
      continue;
    }
    // Write readiness only: nothing more is read. A connection held when its
    // peer hung up is out of the wait set, and goes back in.
    if (!loop.modify(fd, EPOLLOUT) && errno == ENOENT) loop.add(fd, EPOLLOUT, *this);
    c.set_writable_wanted(true);
    ++waiting;
  }
  stopping_ = true;
  drain_waiting_ = waiting;
  while (drain_waiting_ > 0) {
    const int64_t left = deadline - zclock::mono_ms();
    if (left <= 0) break;
    try {
      if (loop.wait(static_cast<int>(left)) < 0) continue;
    } catch (const std::exception&) {
      break;
    }
    loop.dispatch();
  }
}

// --- The host of the connections ---

void Sessions::queued(Connection& c) {
  ++frames_queued_;
  output_.queued(c);
}

void Sessions::doomed(Connection& c, std::size_t bytes) {
  User& u = *seats_.at(c.key()).user;
  print_line(defines::visible(display_name(u)) + " : too much output waiting (" +
             std::to_string(bytes) + " bytes), closing the connection as a slow consumer");
  mark_doomed(u, true);
}

void Sessions::write_failed(Connection& c, int err) {
  print_line(defines::visible(seats_.at(c.key()).user->name) + " : " + std::strerror(err));
}

void Sessions::want_write(Connection& c, bool on) {
  if (c.writable_wanted() == on) return;
  c.set_writable_wanted(on);
  const Seat& s = seats_.at(c.key());
  if (s.charge.out_of_epoll) return;  // back in the wait set when its hold ends
  update_interest(s, false);
}

uint64_t Sessions::commit_before_output() {
  return host_.durability.commit_before_output();
}

void Sessions::waiting_for_store(Connection& c) {
  output_.waiting_for_store(c);
}

int32_t Sessions::max_body() const {
  return host_.max_message_size;
}

void Sessions::written(Connection& c) {
  User& u = *seats_.at(c.key()).user;
  host_.network.pms().replays().written(u);
}
