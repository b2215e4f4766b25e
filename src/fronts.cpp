#include "fronts.h"

#include <sys/epoll.h>
#include <sys/uio.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "client.h"
#include "connection.h"
#include "defines.h"
#include "durability.h"
#include "gather.h"
#include "login_limit.h"
#include "metrics.h"
#include "network.h"
#include "output.h"
#include "relay.h"
#include "sessions.h"

// Invariants of a FrontLink:
// - by_id_ holds an Entry for every connection of the front end that the
//   server holds (its User in Server::sockets), by the front end's id, and
//   each such Connection's host tag points at its Entry; a connection leaves
//   by_id_ in Fronts::closing;
// - logged_ counts the entries marked logged_in, which are exactly those the
//   front end is told are logged in by the records in out_ and before;
//   paused_ holds the entries marked paused, which the front end is told
//   not to read;
// - lists_ holds on its dirty list each connection with frames queued since
//   its last gathering, and on its waiting list those holding frames back
//   for the store; it is never flushed: the link gathers instead;
// - out_ holds the records not yet published, in the order they happened,
//   addressed to the run the link serves (a refusal to another run between
//   them excepted); every frame queued before a record in out_ was
//   gathered before it;
// - every byte put in a record for a connection is counted on it, once: a
//   frame of its queue as taken off the queue, a frames record to several
//   by sent_aside, a broadcast record in broadcast_bytes_ beyond its entry's
//   broadcast_base while it is logged in, and by sent_aside from its logout
//   on. So what the core counts sent to a connection is what its front end
//   queues for it, and the front end's written totals are comparable;
// - refused_ holds runs of the same id heard while this one is served,
//   each at most once (at most max_refused), none of them run.
//
// Invariants of Fronts, which bound what broker peers can make the core
// keep:
// - links_ holds at most s_.max_front_ends links; joiners_ only names in
//   links_, each joiner at most relay::max_record;
// - every link's by_id_, paused_ and lists_ hold only connections
//   in Server::sockets, which max_users bounds for all links together;
// - inbox_ holds at most one take's worth of messages (Broker's bound), and
//   what waits in the broker client is bounded there.

namespace {

// Frames one gathering takes of one connection at most; the rest waits for
// the next pass.
constexpr int max_gather = 1024;

// Input a front-end connection may hold unhandled at the core before its
// front end is told to stop reading it, and below which it reads again: the
// back-pressure a socket's buffers give a client of the single server.
constexpr std::size_t pause_input = 128u * 1024;
constexpr std::size_t resume_input = 32u * 1024;

// What a front end has written and not yet reported stays counted as
// unwritten: well under a replay's window, so that a replay whose client has
// read everything is always fed again.
static_assert(relay::written_step <= defines::replay_window / 4);

}  // namespace

// Most runs of one id kept as refused at once; one more is refused all the
// same, without a line of its own.
constexpr std::size_t max_refused = 16;

class FrontLink;

// The transport of a connection a front end holds: its frames come in the
// front end's records, its output leaves in them (gathered at the end of
// the pass, or alone as it closes), and its front end keeps the list of
// its logged-in connections that a broadcast record reaches.
class FrontTransport final : public CarriedTransport {
 public:
  explicit FrontTransport(FrontLink& link) : link_(link) {}

  void flush(Connection& c, bool arm) override;
  // The address the front end reported, without a port.
  std::string address_text(uint32_t reported) const override {
    return ip_text(reported) + " (through a front end)";
  }
  AddressOrigin origin() const override { return AddressOrigin::front_end; }
  FanOut* fan_out() const override;
  void registered(Connection& c) override;
  void unregistered(Connection& c) override;
  // It is sent nothing more: the front end's broadcasts leave it out too.
  void doomed(Connection& c) override;
  // Its front end writes it, then closes it.
  void closing(Connection& c, bool last_write) override;

 protected:
  uint64_t shared_output(const Connection& c) const override;

 private:
  FrontLink& link_;
};

// One run of a front end as the core sees it: the host of its connections,
// and the fan-out target that reaches them, one record per frame however
// many of them it goes to; a target of the network while it exists.
class FrontLink final : public ConnectionHost, public FanOut {
 public:
  FrontLink(Fronts& fronts, std::string name, uint64_t run)
      : run(run),
        fronts_(fronts),
        name_(std::move(name)),
        down_(relay::down_subject(fronts.s_.prefix, name_)),
        out_(fronts.max_payload_),
        lists_([this] { return commit_before_output(); }) {
    out_.to(run);
    fronts_.host_.network.add_target(*this);
  }
  ~FrontLink() override { fronts_.host_.network.remove_target(*this); }
  FrontLink(const FrontLink&) = delete;
  FrontLink& operator=(const FrontLink&) = delete;

  const std::string& name() const { return name_; }
  const uint64_t run;       // the front end's run it serves, and no other
  int64_t heard_ms = 0;     // zclock::mono_ms of that run's last message
  bool stopped = false;     // the run said it stopped: its connections are closing
  bool dropped = false;     // its connections are being closed for good
  bool tell_closes = true;  // while dropped: the front end is told of each close

  // --- ConnectionHost ---
  void queued(Connection& c) override {
    fronts_.host_.sessions.count_queued(1);
    lists_.mark_dirty(c);
  }
  // The server's lines and marks, as for its own connections.
  void doomed(Connection& c, std::size_t bytes) override {
    fronts_.host_.sessions.doomed(c, bytes);
  }
  void write_failed(Connection&, int) override {}  // nothing is written here
  void want_write(Connection& c, bool on) override { c.set_writable_wanted(on); }
  uint64_t commit_before_output() override {
    return fronts_.host_.durability.commit_before_output();
  }
  void waiting_for_store(Connection& c) override { lists_.waiting_for_store(c); }
  void written(Connection& c) override { fronts_.host_.sessions.written(c); }
  int32_t max_body() const override { return fronts_.host_.max_message_size; }
  // Never read: its frames are handed in whole.
  std::span<char> read_buffer() override { return {}; }
  // --- Its connections' transport ---
  // What the broadcasts since its login sent it: the front end writes each
  // to every connection it was told is logged in.
  uint64_t shared_output(const Connection& c) const {
    const Entry& e = entry_of(c);
    return e.logged_in ? broadcast_bytes_ - e.broadcast_base : 0;
  }
  // A connection about to close: its frames go now, alone.
  void carry(Connection& c) {
    if (dropped) return;
    c.store_caught_up(commit_before_output());
    for (;;) {
      std::size_t bytes = 0;
      const int n = c.gather_writable(scratch_, max_gather, &bytes);
      if (n == 0) return;
      // Frames too large to cross are dropped with the connection.
      put_frames(scratch_, static_cast<std::size_t>(n), {&entry_of(c).id, 1}, false);
      settle(c, bytes, false);
    }
  }

  // --- What the front end says ---
  void opened(relay::ConnId id, uint32_t ipv4) {
    if (by_id_.count(id)) return;
    auto transport = std::make_unique<FrontTransport>(*this);
    FrontTransport* t = transport.get();
    User* u = fronts_.host_.sessions.open_carried(*this, std::move(transport), ipv4);
    if (!u) {
      out_.close(id);  // no room for it, or its address holds too many
      return;
    }
    Entry& e = by_id_.emplace(id, Entry{id, u, t}).first->second;
    u->socket.set_host_tag(&e);
  }
  void frame(relay::ConnId id, std::string_view body) {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    Entry& e = it->second;
    User& u = *e.user;
    deliver(u, body);
    const std::size_t held = u.socket.input_held();
    if (held > pause_input && !e.paused) {
      e.paused = true;
      paused_.push_back(&e);
      out_.pause(id);
    }
    // A front end that goes on sending what it was told to hold back: the
    // connection is ended, as one whose output passes the cap is. One frame
    // as large as the core takes does not count, as one larger than the
    // output cap never ends a client by itself.
    const std::size_t largest =
        4 + static_cast<std::size_t>(std::max<int32_t>(0, fronts_.host_.max_message_size));
    if (held > defines::max_pending_output + largest && !u.socket.doomed()) {
      print_line(defines::visible(display_name(u)) +
                 " : too much input waiting, closing the connection");
      fronts_.host_.sessions.mark_doomed(u);
      return;
    }
    fronts_.host_.sessions.carried_input(u);
  }
  // The front end has written `total` bytes to connection `id`.
  void wrote(relay::ConnId id, uint64_t total) {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    Connection& c = it->second.user->socket;
    // When told of writes, the host is told, as after a write of its own.
    if (it->second.transport->peer_wrote(c, total) && c.notify_written() && c.takes_output())
      written(c);
  }
  // Its client sent its last byte: what came before is handled and
  // answered, and the core then closes it (a close record), as a single
  // server does after a half-close.
  void ended(relay::ConnId id) {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    User& u = *it->second.user;
    u.socket.end_input();
    fronts_.host_.sessions.carried_input(u);
  }
  void closed(relay::ConnId id) {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    it->second.front_closed = true;
    User& u = *it->second.user;
    u.socket.end_input();
    it->second.transport->peer_gone();
    fronts_.host_.sessions.carried_input(u);
  }

  // --- What the server says ---
  void set_logged_in(Connection& c, bool on) {
    Entry& e = entry_of(c);
    if (e.logged_in == on) return;
    // The broadcasts it was sent while logged in stay counted on it.
    if (on)
      e.broadcast_base = broadcast_bytes_;
    else
      e.transport->sent_aside(broadcast_bytes_ - e.broadcast_base);
    e.logged_in = on;
    logged_ += on ? 1 : -1;
    if (on)
      out_.logged_in(e.id);
    else
      out_.logged_out(e.id);
  }
  // --- FanOut ---
  // `frame` to each of `users`, connections of this front end, whose ids
  // are `ids`: one record, behind what was queued to them before.
  void send_to(std::span<User* const> users, std::span<const relay::ConnId> ids,
               const std::shared_ptr<const std::string>& frame) override {
    if (doomed_ > 0 ||
        relay::Batch::frames_record_size(frame->size(), ids.size()) > relay::max_record) {
      // One of them may take no more output, or the frame is too large for
      // a record to them all: each is asked.
      send_frame_to_each(users, frame);
      return;
    }
    gather();
    if (lists_.waiting()) {
      // One of them may hold frames back for the store: each queues it
      // behind what it holds.
      send_frame_to_each(users, frame);
      return;
    }
    out_.frames(*frame, ids);
    for (User* u : users) entry_of(u->socket).transport->sent_aside(frame->size());
    count_shared(ids.size(), frame->size());
  }
  // One frame of `bytes` put in a record for `n` connections: queued to
  // each, and written to each, as a frame taken off its queue into a record
  // is.
  void count_shared(std::size_t n, std::size_t bytes) {
    fronts_.host_.sessions.count_queued(n);
    metrics::values.deliveries.inc(n);
    metrics::values.frames_written.inc(n);
    metrics::values.bytes_written.inc(bytes * n);
  }
  // The id the front end knows `u`'s connection by.
  uint64_t key_of(const User& u) const override { return entry_of(u.socket).id; }
  // A connection of this front end takes no more output.
  void doomed() { ++doomed_; }

  // `frame` to every logged-in connection: frames queued before it are
  // gathered first, so that each connection gets them in their order.
  void broadcast(const std::shared_ptr<const std::string>& frame) override {
    if (logged_ == 0) return;
    gather();
    if (lists_.waiting() ||
        relay::Batch::broadcast_record_size(frame->size()) > relay::max_record) {
      // A connection holding frames back for the store must get this one
      // behind them, not before, and one too large for a record is refused
      // to each as gather() does: each logged-in connection queues it.
      std::vector<User*> logged;
      logged.reserve(logged_);
      for (const auto& [id, e] : by_id_)
        if (e.logged_in) logged.push_back(e.user);
      send_frame_to_each(logged, frame);
      return;
    }
    out_.broadcast(*frame);
    broadcast_bytes_ += frame->size();
    count_shared(logged_, frame->size());
  }
  void closing(Connection& c, bool last_write) {
    fronts_.changed();  // its front end's stop may end with it
    if (last_write) carry(c);
    lists_.forget(c);
    Entry& e = entry_of(c);
    if (e.logged_in) --logged_;
    if (e.paused) paused_.erase(std::find(paused_.begin(), paused_.end(), &e));
    if (c.doomed()) --doomed_;
    if (!e.front_closed && (!dropped || tell_closes)) out_.close(e.id);
    c.set_host_tag(nullptr);
    by_id_.erase(e.id);
  }
  void store_caught_up() { lists_.store_caught_up(); }

  // Every User of this front end, for closing them.
  std::vector<User*> users() const {
    std::vector<User*> v;
    v.reserve(by_id_.size());
    for (const auto& [id, e] : by_id_) v.push_back(e.user);
    return v;
  }
  std::size_t size() const { return by_id_.size(); }
  // Forgets the lists and the records (the connections are all about to
  // close).
  void clear_lists() {
    lists_.forget_all();
    out_.clear();
  }

  void heartbeat(uint64_t core_epoch) { out_.core_heartbeat(core_epoch); }
  // A heartbeat published now, in a message of its own: the records of the
  // pass stay where they are, behind the commit.
  void heartbeat_now(Broker& broker, uint64_t core_epoch) {
    relay::Batch beat(fronts_.max_payload_);
    beat.to(run);
    beat.core_heartbeat(core_epoch);
    for (const std::string& m : beat.messages()) broker.publish(down_, m);
  }
  // Another run of the id, heard at `now`: refused, with an answer at most
  // once a heartbeat. Whether it is new (never refused before).
  bool refuse(uint64_t other, int64_t now) {
    auto it = std::find_if(refused_.begin(), refused_.end(),
                           [&](const Refused& r) { return r.run == other; });
    const bool fresh = it == refused_.end();
    if (fresh && refused_.size() < max_refused) {
      refused_.push_back({other, now, now - fronts_.s_.heartbeat_ms});
      it = refused_.end() - 1;
    }
    if (it != refused_.end()) {
      it->heard_ms = now;
      if (now - it->answered_ms < fronts_.s_.heartbeat_ms) return fresh;
      it->answered_ms = now;
    }
    out_.to(other);
    out_.refused();
    out_.to(run);
    return fresh;
  }
  // A refused run said it ended, or has not been heard since `before`.
  void forget_refused(uint64_t other) {
    std::erase_if(refused_, [&](const Refused& r) { return r.run == other; });
  }
  void forget_refused_before(int64_t before) {
    std::erase_if(refused_, [&](const Refused& r) { return r.heard_ms < before; });
  }
  void shift_refused(int64_t stalled, int64_t now) {
    for (Refused& r : refused_) r.heard_ms = std::min(now, r.heard_ms + stalled);
  }
  // The core's rules for what a client may send, to the run the link
  // serves.
  void tell_limits() { out_.limits(run, fronts_.host_.max_message_size); }
  bool output_waiting() const { return !out_.empty() || lists_.dirty(); }
  bool waiting() const { return lists_.waiting(); }
  // The close of every connection, after what they were sent.
  void close_all() {
    for (auto& [id, e] : by_id_)
      if (!e.front_closed) out_.close(id);
  }
  // Gathers the connections' frames behind the records so far, tells the
  // paused connections that have caught up to read again, and publishes it
  // all. Throws what the broker throws.
  void publish(Broker& broker);

 private:
  struct Entry {
    relay::ConnId id;
    User* user;
    FrontTransport* transport;    // the user's, for the counts its front end reports
    uint64_t broadcast_base = 0;  // broadcast_bytes_ when it was last told logged in
    bool logged_in = false;
    bool front_closed = false;  // the front end said it ended
    bool paused = false;        // the front end was told not to read it
  };
  struct Taken {
    Connection* c;
    std::size_t bytes;
  };
  struct Refused {
    uint64_t run;
    int64_t heard_ms;     // its last message
    int64_t answered_ms;  // the last refusal sent it
  };

  // The frames queued on the dirty connections, into out_.
  void gather();
  // The frames iov[0..n), whole, to `ids` (to every logged-in connection
  // when `all`) as records a front end joins: several, in order, when they
  // are too many for one. False, and nothing written, when one frame alone
  // is too large for a record.
  bool put_frames(const iovec* iov, std::size_t n, std::span<const relay::ConnId> ids, bool all);
  // The bytes of `iov[0..n)` in one piece (in wire_, until the next call).
  const std::string& joined(const iovec* iov, std::size_t n) {
    wire_.clear();
    for (std::size_t i = 0; i < n; ++i)
      wire_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return wire_;
  }
  static Entry& entry_of(const Connection& c) { return *static_cast<Entry*>(c.host_tag()); }
  // What taking `bytes` of its queue means for `c`; `again`: put it back on
  // the dirty list when frames it may send are left.
  void settle(Connection& c, std::size_t bytes, bool again) {
    using Wrote = Connection::Wrote;
    const std::size_t left = c.queued_output() - bytes;
    const Wrote w = left == 0                      ? Wrote::All
                    : c.writable_output() == bytes ? Wrote::Limited
                                                   : Wrote::Full;
    c.after_write(w, 0, bytes, false);
    if (w == Wrote::Full && again) lists_.mark_dirty(c);
  }

  Fronts& fronts_;
  const std::string name_;
  const std::string down_;
  relay::Batch out_;
  std::unordered_map<relay::ConnId, Entry> by_id_;
  std::size_t logged_ = 0;
  // The bytes of every broadcast record sent: each logged-in connection's
  // share is what it grew by since its login.
  uint64_t broadcast_bytes_ = 0;
  std::size_t doomed_ = 0;  // connections doomed and not yet closed
  std::vector<Entry*> paused_;
  // The dirty and waiting lists, as the server keeps them for its sockets.
  Output lists_;
  // Reused from one gathering to the next.
  iovec scratch_[max_gather];
  Gathering groups_;  // the frames of a gathering, grouped
  std::vector<Taken> taken_;
  std::vector<Connection*> gathering_;
  std::vector<relay::ConnId> too_large_;
  std::string wire_;
  std::vector<Refused> refused_;
};

void FrontLink::gather() {
  if (!lists_.dirty()) return;
  const uint64_t on_disk = commit_before_output();
  taken_.clear();
  lists_.take_dirty(gathering_);
  groups_.begin(gathering_.size(), logged_);
  for (Connection* c : gathering_) {
    c->store_caught_up(on_disk);
    std::size_t bytes = 0;
    const std::size_t n =
        static_cast<std::size_t>(c->gather_writable(scratch_, max_gather, &bytes));
    taken_.push_back({c, bytes});
    const Entry& e = entry_of(*c);
    groups_.add({scratch_, n}, e.id, e.logged_in);
  }
  too_large_.clear();
  for (std::size_t k = 0; k < groups_.groups(); ++k) {
    const Gathering::Group g = groups_.group(k);
    if (!put_frames(g.frames.data(), g.frames.size(), g.ids, g.everyone))
      too_large_.insert(too_large_.end(), g.ids.begin(), g.ids.end());
  }
  // Only now: settling releases the frames the gathering points into. It
  // may queue again (a login replay fed as its queue empties): those wait
  // for the next gathering.
  for (const Taken& t : taken_) settle(*t.c, t.bytes, true);
  // A frame no front end would join: its connections are ended, as one
  // whose output passes the cap is, rather than the link that carries them.
  for (relay::ConnId id : too_large_) {
    auto it = by_id_.find(id);
    if (it == by_id_.end() || it->second.user->socket.doomed()) continue;
    User& u = *it->second.user;
    print_line(defines::visible(display_name(u)) +
               " : a frame too large to cross to its front end, closing the connection");
    fronts_.host_.sessions.mark_doomed(u);
  }
}

bool FrontLink::put_frames(const iovec* iov, std::size_t n, std::span<const relay::ConnId> ids,
                           bool all) {
  const std::size_t over = all ? relay::Batch::broadcast_record_size(0)
                               : relay::Batch::frames_record_size(0, ids.size());
  if (over >= relay::max_record) return false;
  const std::size_t room = relay::max_record - over;
  for (std::size_t i = 0; i < n; ++i)
    if (iov[i].iov_len > room) return false;
  // Runs of whole frames, each within a record a front end joins.
  std::size_t first = 0, bytes = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    if (i == n || bytes + iov[i].iov_len > room) {
      if (i > first) {
        const std::string& wire = joined(iov + first, i - first);
        if (all)
          out_.broadcast(wire);
        else
          out_.frames(wire, ids);
      }
      first = i;
      bytes = 0;
    }
    if (i < n) bytes += iov[i].iov_len;
  }
  return true;
}

void FrontLink::publish(Broker& broker) {
  gather();
  for (std::size_t i = 0; i < paused_.size();) {
    Entry& e = *paused_[i];
    if (e.user->socket.input_held() >= resume_input) {
      ++i;
      continue;
    }
    e.paused = false;
    out_.resume(e.id);
    paused_[i] = paused_.back();
    paused_.pop_back();
  }
  if (out_.empty()) return;
  for (const std::string& m : out_.messages()) broker.publish(down_, m);
  out_.clear();
}

// --- Fronts ---

CoreSettings CoreSettings::from_environment() {
  CoreSettings s;
  const std::string prefix = env_or_empty("ZANDRELO_BROKER_PREFIX");
  if (!prefix.empty()) s.prefix = prefix;
  if (!relay::valid_prefix(s.prefix))
    throw std::runtime_error(
        "ZANDRELO_BROKER_PREFIX must be names of letters, digits, '-' or '_' joined by dots");
  const std::string most = env_or_empty("ZANDRELO_MAX_FRONT_ENDS");
  if (!most.empty()) {
    const std::optional<int64_t> n = whole_number(most, 1, static_cast<int64_t>(most_front_ends));
    if (!n)
      throw std::runtime_error("ZANDRELO_MAX_FRONT_ENDS must be 1 to " +
                               std::to_string(most_front_ends));
    s.max_front_ends = static_cast<std::size_t>(*n);
  }
  s.broker = BrokerSettings::from_environment();
  s.broker.name = "zandrelo core";
  return s;
}

// A pass takes the pieces of the largest record a front end sends at once.
static_assert(Broker::default_take_bytes >= relay::max_record);

Fronts::Fronts(Host host, const CoreSettings& s)
    : host_(std::move(host)), s_(s), broker_(s.broker), max_payload_(broker_.max_payload()) {
  // A broker whose messages are too small for the records is refused at
  // start, not at the first front end heard.
  const relay::Batch fits(max_payload_);
  epoch_ = relay::new_epoch();
  broker_.subscribe(relay::all_up_subject(s_.prefix));
  broker_.flush(5000);
  timer_.on_fire([this] {
    const int64_t now = zclock::mono_ms();
    host_.loop.timers().arm(timer_, now + run_timers(now));
  });
  if (!host_.loop.add(event_fd(), EPOLLIN, *this))
    throw std::runtime_error("Unable to watch the broker: " + errno_text(errno));
  changed();
}

Fronts::~Fronts() {
  host_.loop.remove(event_fd());
}

void Fronts::sync_timers() {
  if (touched_) host_.loop.timers().arm(timer_, zclock::mono_ms());
  touched_ = false;
}

void Fronts::ready(int, uint32_t) {
  if (host_.sessions.draining()) return;
  take();
  changed();
}

std::size_t Fronts::connections() const {
  std::size_t n = 0;
  for (const auto& [name, l] : links_) n += l->size();
  return n;
}

FrontLink* Fronts::join(std::string_view front, uint64_t run) {
  if (links_.size() >= s_.max_front_ends) {
    // Its messages are dropped unread and it is sent nothing: it hears no
    // core and refuses its clients, as without one. A line per run of
    // refusals, not per message, whatever names they come under.
    if (!refusing_) {
      metrics::values.front_ends_refused_limit.inc();
      print_line("Front end " + std::string(front) + " refused: " + std::to_string(links_.size()) +
                 " front ends served, the most allowed (ZANDRELO_MAX_FRONT_ENDS); no more lines "
                 "until one joins");
    }
    refusing_ = true;
    return nullptr;
  }
  refusing_ = false;
  auto& l = links_[std::string(front)];
  l = std::make_unique<FrontLink>(*this, std::string(front), run);
  l->heard_ms = zclock::mono_ms();
  // Heard at once, so that it accepts clients without waiting a beat, and
  // applies the core's rules from the first byte its clients send.
  l->heartbeat(epoch_);
  l->tell_limits();
  print_line("Front end " + std::string(front) + " joined");
  return l.get();
}

FrontLink* Fronts::find(std::string_view front) {
  auto it = links_.find(std::string(front));
  return it == links_.end() ? nullptr : it->second.get();
}

void Fronts::take() {
  take_waiting(false);
}

void Fronts::take_waiting(bool all) {
  std::size_t left = all ? broker_.waiting() : 0;
  for (;;) {
    inbox_.clear();
    const std::size_t taken = broker_.take(inbox_);
    for (const Broker::Message& m : inbox_) apply(m.subject(), m.data());
    inbox_.clear();
    if (taken == 0 || taken >= left) break;
    left -= taken;
  }
  if (const unsigned f = broker_.take_faults()) {
    const std::string what = f & Broker::slow_consumer  ? "dropped messages for a slow consumer"
                             : f & Broker::disconnected ? "connection lost"
                                                        : "asynchronous error";
    reset("Broker " + what);
  }
}

void Fronts::apply(std::string_view subject, std::string_view data) {
  using relay::Kind;
  const std::string_view front = relay::front_of_up_subject(s_.prefix, subject);
  if (front.empty()) return;
  const std::string name(front);
  FrontLink* link = find(front);
  // Every message of a front end says first which run sent it: more than
  // one may speak on its subject (two processes started with one id, or a
  // run and the one that replaced it), and only the run a link serves is
  // heard on it.
  relay::Record r;
  {
    relay::Reader head(data);
    if (head.next(r) != relay::Reader::Result::record || r.kind != Kind::from) {
      if (link) drop(*link, "Front end " + name + " sent a message not understood", true);
      joiners_.erase(name);
      return;
    }
  }
  const uint64_t run = r.epoch;
  // The pieces of one run are joined apart from another's. The run a link
  // serves keeps a record it has half joined; another run's pieces then go
  // to a joiner of this message alone.
  Joining& joining = joiners_[name];
  relay::Joiner alone;
  relay::Joiner* joiner = &joining.joiner;
  if (joining.run != run) {
    if (joining.joiner.joining() && link && link->run == joining.run) {
      joiner = &alone;
    } else {
      joining.joiner.reset();
      joining.run = run;
    }
  }
  relay::Reader rd(data, *joiner);
  rd.next(r);  // the address, read above
  const int64_t now = zclock::mono_ms();
  // The link that serves this run, once one of its records needs it;
  // nullptr when another run is served and still heard: then the rest of
  // the message is left alone.
  bool judged = false;
  const auto serving = [&]() -> FrontLink* {
    if (judged) return link && link->run == run ? link : nullptr;
    judged = true;
    if (link && link->run != run) {
      if (!link->stopped) {
        if (link->refuse(run, now)) {
          metrics::values.front_ends_refused_id_in_use.inc();
          print_line("Front end " + name +
                     " heard from another process while the one it serves is heard: refusing "
                     "it until that one stops or is silent (two front ends with one id?)");
        }
        return nullptr;
      }
      // The run it serves has stopped: the next one is served at once,
      // what is left of the last one cut.
      drop(*link, link->size() == 0 ? "" : "Front end " + name + " restarted", false);
      link = nullptr;
    }
    if (!link && !(link = join(front, run))) return nullptr;  // too many front ends
    link->heard_ms = now;
    return link;
  };
  relay::Reader::Result res;
  bool refused = false;
  while (!refused && (res = rd.next(r)) == relay::Reader::Result::record) {
    switch (r.kind) {
      case Kind::run_ended:
        if (link && link->run == r.epoch && r.epoch == run) {
          // The run stops: each of its connections, announced closed, ends
          // once what it sent is handled.
          if (!link->stopped) print_line("Front end " + name + " stopped");
          link->stopped = true;
        } else if (link && link->run == r.epoch) {
          // A later run of the same process: the one served reset itself,
          // and its ids mean other connections now.
          drop(*link, "Front end " + name + " restarted", false);
          link = nullptr;
          judged = false;
        } else if (link) {
          link->forget_refused(r.epoch);
        }
        break;
      case Kind::front_heartbeat:
      case Kind::opened:
      case Kind::frame:
      case Kind::closed:
      case Kind::written:
      case Kind::ended: {
        FrontLink* l = serving();
        if (!l) {
          refused = true;
          break;
        }
        switch (r.kind) {
          case Kind::front_heartbeat:
            if (r.epoch != run) res = relay::Reader::Result::malformed;
            break;
          case Kind::opened:
            l->opened(r.id, r.ipv4);
            break;
          case Kind::frame:
            l->frame(r.id, r.bytes);
            break;
          case Kind::closed:
            l->closed(r.id);
            break;
          case Kind::written:
            l->wrote(r.id, r.total);
            break;
          default:  // ended
            l->ended(r.id);
            break;
        }
        break;
      }
      default:  // a core's record, on a front end's subject
        res = relay::Reader::Result::malformed;
        break;
    }
    if (res == relay::Reader::Result::malformed) break;
  }
  if (!refused && res == relay::Reader::Result::malformed) {
    if (link && link->run == run)
      drop(*link, "Front end " + name + " sent a message not understood", true);
    if (joiner == &joining.joiner) joiners_.erase(name);
  }
  // A name no link serves (too many front ends) keeps no joiner.
  if (!find(front)) joiners_.erase(name);
}

void Fronts::drop(FrontLink& link, const std::string& why, bool tell_front) {
  const std::string name = link.name();
  std::vector<User*> users = link.users();
  if (!why.empty())
    print_line(why + ": closing its " + std::to_string(users.size()) + " connections");
  // Its lists go first: nothing queued to these connections is sent now,
  // and closing them one by one need not search the lists.
  link.clear_lists();
  link.dropped = true;
  link.tell_closes = tell_front;
  for (User* u : users) host_.sessions.close_connection(*u);
  // A front end that is only slow, not gone, is told to close what the
  // core no longer holds; one that restarted has given its ids to others.
  if (tell_front) {
    try {
      link.publish(broker_);
    } catch (const std::exception&) {
      // It will not hear the core either, and closes everything itself.
    }
  }
  links_.erase(name);
}

void Fronts::reset(const std::string& why) {
  print_line(why + ": closing the connections of every front end");
  std::vector<FrontLink*> all;
  for (auto& [name, l] : links_) all.push_back(l.get());
  for (FrontLink* l : all) drop(*l, "Front end " + l->name(), false);
  // Pieces of what they were sending may be lost with the rest.
  joiners_.clear();
  // A new run: each front end, hearing it, closes its clients, which then
  // reconnect to a core that knows them.
  epoch_ = relay::new_epoch();
  next_heartbeat_ms_ = 0;
}

int64_t Fronts::run_timers(int64_t now) {
  // The loop comes back here at least once a heartbeat: a longer gap is the
  // core's own stall (a stopped process, a long pass), and the time it did
  // not listen is no front end's silence.
  if (timers_ran_ms_ != 0) {
    const int64_t stalled = now - timers_ran_ms_ - s_.heartbeat_ms;
    if (stalled > 0)
      for (auto& [name, l] : links_) {
        l->heard_ms = std::min(now, l->heard_ms + stalled);
        l->shift_refused(stalled, now);
      }
  }
  timers_ran_ms_ = now;
  // A stopped run whose connections have all ended is forgotten, having
  // said so; refused runs no longer heard are forgotten too.
  std::vector<FrontLink*> done;
  for (auto& [name, l] : links_) {
    l->forget_refused_before(now - s_.front_silence_ms);
    if (l->stopped && l->size() == 0 && !l->output_waiting()) done.push_back(l.get());
  }
  for (FrontLink* l : done) {
    const std::string name = l->name();
    drop(*l, "", false);
    joiners_.erase(name);
  }
  std::vector<FrontLink*> silent;
  int64_t next = next_heartbeat_ms_ - now;
  const auto find_silent = [&] {
    silent.clear();
    next = next_heartbeat_ms_ - now;
    for (auto& [name, l] : links_) {
      const int64_t due = l->heard_ms + s_.front_silence_ms;
      if (now > due)
        silent.push_back(l.get());
      else
        next = std::min(next, due + 1 - now);
    }
  };
  find_silent();
  if (!silent.empty()) {
    // What the broker has handed over may be the very heartbeats it lacks.
    take_waiting(true);
    find_silent();
  }
  for (FrontLink* l : silent) {
    const std::string name = l->name();
    drop(*l, "Front end " + name + " silent for " + std::to_string(now - l->heard_ms) + " ms",
         true);
    joiners_.erase(name);
  }
  if (now >= next_heartbeat_ms_) {
    for (auto& [name, l] : links_) l->heartbeat(epoch_);
    next_heartbeat_ms_ = now + s_.heartbeat_ms;
    next = std::min<int64_t>(next, s_.heartbeat_ms);
  }
  return std::max<int64_t>(next, 0);
}

void Fronts::keep_beating() noexcept {
  const int64_t now = zclock::mono_ms();
  const bool due = now >= next_heartbeat_ms_;
  if (due) next_heartbeat_ms_ = now + s_.heartbeat_ms;
  try {
    // The broker's own pings are answered, and what the front ends send
    // waits read for the pass to take it: the connection stays up.
    broker_.read_ahead();
    if (due)
      for (auto& [name, l] : links_) l->heartbeat_now(broker_, epoch_);
  } catch (const std::exception&) {
    // A publish that fails now fails again at the end of the pass, which
    // resets the front ends then.
  }
}

void Fronts::publish() {
  for (auto& [name, l] : links_) {
    try {
      l->publish(broker_);
    } catch (const std::exception& e) {
      // What should have gone may be lost: the same as a broker fault.
      reset("Broker publish failed (" + std::string(e.what()) + ")");
      return;
    }
  }
}

bool Fronts::waiting_for_store() const {
  for (const auto& [name, l] : links_)
    if (l->waiting()) return true;
  return false;
}

bool Fronts::output_waiting() const {
  for (const auto& [name, l] : links_)
    if (l->output_waiting()) return true;
  return false;
}

// --- FrontTransport ---

void FrontTransport::flush(Connection& c, bool arm) {
  (void)arm;  // nothing waits for readiness: the link takes what it may now
  link_.carry(c);
}

void FrontTransport::registered(Connection& c) {
  link_.set_logged_in(c, true);
}

void FrontTransport::unregistered(Connection& c) {
  link_.set_logged_in(c, false);
}

void FrontTransport::doomed(Connection& c) {
  link_.set_logged_in(c, false);
  link_.doomed();
}

void FrontTransport::closing(Connection& c, bool last_write) {
  link_.closing(c, last_write);
}

FanOut* FrontTransport::fan_out() const {
  return &link_;
}

uint64_t FrontTransport::shared_output(const Connection& c) const {
  return link_.shared_output(c);
}

void Fronts::settings_changed() {
  for (auto& [name, l] : links_) l->tell_limits();
}

void Fronts::store_caught_up() {
  for (auto& [name, l] : links_) l->store_caught_up();
}

void Fronts::stop() {
  // What each connection is still sent goes before its close.
  publish();
  for (auto& [name, l] : links_) l->close_all();
  publish();
  try {
    broker_.flush(1000);
  } catch (const std::exception&) {
    // The broker is gone: the front ends find the core silent instead.
  }
}
