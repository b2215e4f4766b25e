#include "front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "basics.h"
#include "connection.h"
#include "daemon.h"
#include "defines.h"
#include "listener.h"
#include "loop.h"
#include "output.h"
#include "relay.h"

// Invariants of a FrontEnd:
// - every client in clients_ was announced to the core (opened) under the
//   run epoch_, and is announced closed exactly once, when it leaves
//   clients_, or else the run's end is; by_id_ maps the same clients by
//   their ids;
// - logged_ holds exactly the clients the core last said are logged in,
//   in records addressed to this run, each at its login_at;
// - up_ holds the records of this pass, in the order they happened, under
//   the address of this run; it is published, in that order, at the end of
//   the pass and after the flush before the loop blocks. After a reset its
//   first records are the new run's address, the end of each run not yet
//   told, and the new run's heartbeat;
// - each client's connection has it as its host tag and asks to be told of
//   its writes; its `reported` is the last written total put in up_, and
//   after each write of a client not ending it is less than
//   relay::written_step behind its bytes_written();
// - core_up_ only while the core's heartbeats to this run are heard: until
//   then (at the start, after a reset, while the core is silent or refuses
//   this run) nothing is kept in clients_ and every new connection is
//   closed as soon as it is accepted;
// - max_body_ is the core's max_message_size last told for this front
//   end's run (defines::max_message_size until then), within what a
//   record carries;
// - heartbeat_ is always armed; silence_ exactly while core_up_, for
//   core_heard_ms_ + core_silence_ms + 1 (as of the last pass's end);
//   wait_line_ exactly while not core_up_, for next_wait_line_ms_.

namespace {

constexpr int max_events = 256;
constexpr std::size_t scratch_size = 64 * 1024;
// The longest gap between two lines saying the core is still not heard.
constexpr int64_t max_wait_line_gap_ms = 300'000;
// Runs whose end is said again after failed publishes, the latest ones.
constexpr std::size_t max_untold_ends = 8;

// The signals that ask for the orderly stop, read from the loop's signalfd.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::string ip_text(uint32_t ip) {
  in_addr a{};
  a.s_addr = htonl(ip);
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

const char* signal_name(int sig) {
  return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "a signal";
}

}  // namespace

class FrontEnd::Loop final : public ConnectionHost, private EventLoop::Watcher {
 public:
  explicit Loop(const FrontSettings& s);
  ~Loop() override;
  bool open_listener();
  int port() const { return listener_.port(); }
  void run();
  // One pass; whether it found anything to do.
  bool pass(int max_wait_ms);
  bool core_up() const { return core_up_; }
  std::vector<const Connection*> connections() const;
  const Broker& broker() const { return broker_; }

  // --- ConnectionHost ---
  void queued(Connection& c) override { output_.queued(c); }
  void doomed(Connection& c, std::size_t bytes) override;
  void write_failed(Connection& c, int err) override;
  void want_write(Connection& c, bool on) override;
  uint64_t commit_before_output() override { return UINT64_MAX; }  // no store
  void waiting_for_store(Connection&) override {}
  // Tells the core how much of a client's output is written, each time the
  // total has grown by relay::written_step: its pacing counts the rest as
  // still to write. A record per step, not per write.
  void written(Connection& c) override;
  // The core's limit last heard; the buffer every client is read through.
  int32_t max_body() const override { return max_body_; }
  std::span<char> read_buffer() override { return scratch_; }

 private:
  struct Client {
    Client(ConnectionHost& host, Fd fd, relay::ConnId id, uint32_t ip)
        : conn(host, std::move(fd)), id(id), ip(ip) {
      conn.set_host_tag(this);
      conn.set_notify_written(true);
    }
    Connection conn;
    relay::ConnId id;
    uint32_t ip;
    bool ending = false;  // on ending_: closed at the end of the pass
    bool logged_in = false;
    bool paused = false;        // the core holds enough of its input: not read
    bool out_of_epoll = false;  // hung up while paused: out of the wait set until resumed
    // Its client sent its last byte (or a length the core refuses): not read
    // again, open for what the core still sends until the core closes it.
    bool input_ended = false;
    std::size_t login_at = 0;  // its place in logged_, while logged_in
    uint64_t reported = 0;     // the written total last told to the core
  };

  void accept_clients();
  void serve_client(Client& c, uint32_t events);
  void take_core_messages();
  // One message of the core; false when it is not understood.
  bool apply_core_message(std::string_view m);
  void core_heard(uint64_t epoch);
  // The core's limits for this front end's run `front_epoch`.
  void limits_heard(uint64_t front_epoch, int32_t max_message_size);
  // The core is heard, and clients are taken again.
  void accept_again();
  // The core is not heard from `since` (zclock::mono_ms): the waiting line
  // is due core_wait_line_ms from now.
  void start_waiting(int64_t since);
  // The core serves another run under this front end's id.
  void refused();
  void set_logged_in(Client& c, bool on);
  // Tells epoll what `c` waits for now: reading unless paused, writing
  // while its socket is full.
  void update_interest(Client& c);
  // Closes `c` at the end of the pass (once).
  void end_client(Client& c);
  // Closes the clients marked ending, each after a last write when `flush`.
  void close_ended();
  // `tell`: the core is told it closed.
  void close_client(Client& c, bool last_write, bool tell = true);
  // Closes every client and begins a new run, which takes clients once the
  // core answers it: the core or the broker can no longer be trusted with
  // them. `why` is said in one line.
  void reset(const std::string& why);
  void publish_pass();
  // One event of the wait: the listener's noted, the broker's messages
  // taken, a client served.
  void ready(int fd, uint32_t events) override;
  // Before the timers of a pass fire: a gap since the last pass longer than
  // a heartbeat is this process's own stall, not the core's silence.
  void note_stall();
  // The timers: a heartbeat to the core; the core silent too long; the
  // waiting line; the end of the core's refusal.
  void heartbeat_due();
  void silence_due();
  void wait_line_due();
  void refusal_over();
  // Arms silence_ for the core's last word while it is up, else disarms it.
  void arm_silence();
  Client* client_of(Connection& c);
  void drain_and_stop();

  FrontSettings s_;
  const std::string up_subject_;
  const std::string down_subject_;
  Broker broker_;
  relay::Batch up_;
  relay::Joiner down_;  // the core's records that come in pieces
  int32_t max_body_;
  // Before everything that watches or times with it.
  EventLoop loop_{max_events};
  Listener listener_;
  Timer heartbeat_{[this] { heartbeat_due(); }};
  Timer silence_{[this] { silence_due(); }};
  Timer wait_line_{[this] { wait_line_due(); }};
  Timer refusal_end_{[this] { refusal_over(); }};
  bool accept_wanted_ = false;  // the listener was ready in this pass's wait
  Output output_;
  std::unordered_map<int, std::unique_ptr<Client>> clients_;  // by descriptor
  std::unordered_map<relay::ConnId, Client*> by_id_;
  std::vector<Client*> logged_;
  std::vector<Client*> ending_;
  std::vector<Broker::Message> inbox_;
  std::vector<char> scratch_;
  relay::ConnId next_id_ = 1;
  uint64_t epoch_;           // this run, the address of every message sent
  uint64_t core_epoch_ = 0;  // the core's run last heard; 0: none yet
  bool core_up_ = false;
  // Runs this process ended whose end the core may not have been told: a
  // publish failed since.
  std::vector<uint64_t> untold_ends_;
  // While the core refuses this run: since when, and when it last said so.
  int64_t refused_since_ms_ = 0;
  int64_t refused_ms_ = 0;
  int64_t core_heard_ms_ = 0;
  int64_t timers_ran_ms_ = 0;  // when the timers last ran
  // While the core is not heard: since when, when the waiting line is due
  // next, and the gap after that one.
  int64_t unheard_since_ms_ = 0;
  int64_t next_wait_line_ms_ = 0;
  int64_t wait_line_gap_ms_ = 0;
  int stop_signal_ = 0;
};

FrontEnd::Loop::Loop(const FrontSettings& s)
    : s_(s),
      up_subject_(relay::up_subject(s.prefix, s.id)),
      down_subject_(relay::down_subject(s.prefix, s.id)),
      broker_(s.broker),
      up_(broker_.max_payload()),
      max_body_(defines::max_message_size),
      output_([] { return UINT64_MAX; }),
      scratch_(scratch_size) {
  // Measured with a search to 20,000 users over four front ends: a whole
  // flush of 5,000 connections here takes about 40 ms, and a search that
  // arrived just after one began waited for it and for its own, twice as
  // long as a round of slices takes to reach everyone.
  output_.rolling = true;
  epoch_ = relay::new_epoch();
  up_.from(epoch_);
  core_heard_ms_ = zclock::mono_ms();
  timers_ran_ms_ = core_heard_ms_;
  start_waiting(core_heard_ms_);
  // The first heartbeat goes in the first pass.
  loop_.timers().arm(heartbeat_, 0);
  broker_.subscribe(down_subject_);
  broker_.flush(5000);
  if (!loop_.add(broker_.event_fd(), EPOLLIN, *this))
    throw std::runtime_error("Unable to watch the broker: " + errno_text(errno));
  loop_.watch_signals(stop_signals(), [this](int sig) {
    if (stop_signal_ == 0) stop_signal_ = sig;
  });
}

FrontEnd::Loop::~Loop() {
  for (auto& [fd, c] : clients_) output_.forget(c->conn);
}

bool FrontEnd::Loop::open_listener() {
  if (!listener_.open(loop_, *this, s_.listen_address.c_str(), s_.port)) return false;
  print_line(std::to_string(::getpid()) + ":" + std::to_string(listener_.port()));
  return true;
}

void FrontEnd::Loop::run() {
  while (stop_signal_ == 0) pass(INT32_MAX);
  drain_and_stop();
}

std::vector<const Connection*> FrontEnd::Loop::connections() const {
  std::vector<const Connection*> out;
  out.reserve(clients_.size());
  for (const auto& [fd, c] : clients_) out.push_back(&c->conn);
  return out;
}

bool FrontEnd::Loop::pass(int max_wait_ms) {
  // The timers bound the wait: the heartbeat, the core's silence or the
  // waiting line, the listener's pause.
  const int timeout = loop_.wait_bound(max_wait_ms);
  int n;
  bool told = false;  // the flush before blocking had writes to report
  if (output_.dirty()) {
    // Queued output goes out before the loop blocks.
    n = loop_.wait(0);
    if (n == 0) {
      output_.flush_all();
      // What the flush wrote is told before the loop blocks: the core
      // paces the client's output by it.
      told = !up_.empty();
      publish_pass();
      if (!output_.cut()) n = loop_.wait(timeout);
    }
  } else {
    n = loop_.wait(timeout);
  }
  accept_wanted_ = false;
  if (n > 0) loop_.dispatch();
  // Established connections first: a new one has nothing to read yet.
  if (accept_wanted_) accept_clients();
  if (const unsigned f = broker_.take_faults()) {
    std::string what = f & Broker::slow_consumer  ? "dropped messages for a slow consumer"
                       : f & Broker::disconnected ? "connection lost"
                                                  : "asynchronous error";
    reset("Broker " + what);
  }
  const bool ended = !ending_.empty();
  note_stall();
  loop_.run_timers();
  arm_silence();
  close_ended();
  const bool published = !up_.empty();
  publish_pass();
  output_.end_of_pass();
  // What the end of the pass wrote, when a client's total crossed a step.
  told = told || !up_.empty();
  publish_pass();
  return n > 0 || ended || published || told || output_.dirty();
}

void FrontEnd::Loop::accept_clients() {
  for (int i = 0; i < defines::accepts_per_pass && !listener_.paused(); ++i) {
    sockaddr_in a{};
    Fd fd;
    const Listener::Taken t = listener_.take(fd, a);
    if (t == Listener::Taken::gone) continue;
    if (t != Listener::Taken::connection) return;
    // No core to decide for it: closed at once, so that the client tries
    // again rather than wait.
    if (!core_up_) continue;
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int raw = fd.get();
    if (!loop_.add(raw, EPOLLIN | EPOLLRDHUP, *this)) {
      listener_.failed(errno);
      return;
    }
    const relay::ConnId id = next_id_++;
    const uint32_t ip = ntohl(a.sin_addr.s_addr);
    auto c = std::make_unique<Client>(*this, std::move(fd), id, ip);
    by_id_[id] = c.get();
    clients_.emplace(raw, std::move(c));
    up_.opened(id, ip);
  }
}

void FrontEnd::Loop::serve_client(Client& c, uint32_t events) {
  if (c.ending) return;
  if (events & EPOLLOUT) c.conn.flush();
  // A hang-up is reported whatever the interest; a paused client's end is
  // read once the core has caught up with it.
  if (c.paused) {
    // Or every pass would wake for it.
    if ((events & (EPOLLHUP | EPOLLERR)) && !c.out_of_epoll) {
      loop_.remove(c.conn.fd());
      c.out_of_epoll = true;
    }
    return;
  }
  if (c.input_ended) {
    // Gone altogether: nothing the core sends could reach it.
    if (events & (EPOLLHUP | EPOLLERR)) end_client(c);
    return;
  }
  if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
  // One read a pass; every whole frame it completed goes to the core as it
  // came, body untouched. A length past the core's limit ends the client
  // at its header, as the core ends its own, so that no body it would
  // refuse is kept here.
  FrameReader::Held h = c.conn.read(scratch_, max_body_);
  while (h == FrameReader::Held::Frame) {
    up_.frame(c.id, c.conn.frame_body());
    c.conn.pop_frame();
    h = c.conn.held(max_body_);
  }
  if (c.conn.write_error()) {
    end_client(c);
  } else if (h == FrameReader::Held::BadLength || c.conn.input().ended()) {
    // The core never sees the bytes of a body cut short: the line is
    // printed here, where they arrived.
    if (const std::string cut = c.conn.cut_short_line(); !cut.empty()) print_err_line(cut);
    // The frames before the end are answered, and the core then closes the
    // connection, as a single server does: it stays open until then.
    c.input_ended = true;
    up_.ended(c.id);
    update_interest(c);
  }
}

void FrontEnd::Loop::ready(int fd, uint32_t events) {
  if (fd == listener_.fd()) {
    accept_wanted_ = true;
  } else if (fd == broker_.event_fd()) {
    take_core_messages();
  } else {
    auto it = clients_.find(fd);
    if (it != clients_.end()) serve_client(*it->second, events);
  }
}

void FrontEnd::Loop::take_core_messages() {
  inbox_.clear();
  broker_.take(inbox_);
  for (const Broker::Message& m : inbox_) {
    if (!apply_core_message(m.data())) {
      reset("Broker message from the core not understood");
      break;
    }
  }
  inbox_.clear();
}

bool FrontEnd::Loop::apply_core_message(std::string_view m) {
  using relay::Kind;
  relay::Reader rd(m, down_);
  relay::Record r;
  relay::Reader::Result res = rd.next(r);
  if (res != relay::Reader::Result::record || r.kind != Kind::to) return false;
  // Every message of the core says which run it is for. Another process
  // may hear this subject too (one started with the same id, refused or
  // served), and this one's runs before a reset are over: their records,
  // whose ids may be those of this run's clients, are read for their
  // pieces and left alone.
  const uint64_t run = r.epoch;
  while ((res = rd.next(r)) == relay::Reader::Result::record) {
    if (run != epoch_) continue;
    if (r.kind == Kind::core_heartbeat) {
      core_heard(r.epoch);
      continue;
    }
    if (r.kind == Kind::refused) {
      refused();
      continue;
    }
    // What comes before the core's first heartbeat to this run concerns
    // connections that are gone.
    if (r.kind == Kind::limits) {
      limits_heard(r.epoch, r.max_message_size);
      continue;
    }
    // What comes before the core's first heartbeat, or after it was given
    // up, concerns connections that are gone.
    if (!core_up_) continue;
    core_heard_ms_ = zclock::mono_ms();
    switch (r.kind) {
      case Kind::frames: {
        auto frame = std::make_shared<const std::string>(r.bytes);
        for (uint32_t i = 0; i < r.count; ++i) {
          auto it = by_id_.find(r.target(i));
          if (it != by_id_.end() && !it->second->ending) it->second->conn.send_frame(frame);
        }
        break;
      }
      case Kind::broadcast: {
        auto frame = std::make_shared<const std::string>(r.bytes);
        // Ending a slow consumer takes it off logged_ only at the end of the
        // pass, so the list does not change under this loop.
        for (Client* c : logged_)
          if (!c->ending) c->conn.send_frame(frame);
        break;
      }
      case Kind::logged_in:
      case Kind::logged_out: {
        auto it = by_id_.find(r.id);
        if (it != by_id_.end()) set_logged_in(*it->second, r.kind == Kind::logged_in);
        break;
      }
      case Kind::close: {
        auto it = by_id_.find(r.id);
        if (it != by_id_.end()) end_client(*it->second);
        break;
      }
      case Kind::pause:
      case Kind::resume: {
        auto it = by_id_.find(r.id);
        if (it != by_id_.end() && !it->second->ending) {
          // Not read while paused: its socket's buffers fill and its client
          // is slowed, as a single server slows one it does not read.
          it->second->paused = r.kind == Kind::pause;
          update_interest(*it->second);
        }
        break;
      }
      default:
        return false;  // a front end's record, from the core's subject
    }
  }
  return res == relay::Reader::Result::end;
}

void FrontEnd::Loop::core_heard(uint64_t epoch) {
  core_heard_ms_ = zclock::mono_ms();
  if (core_up_ && epoch == core_epoch_) return;
  // A heartbeat addressed to this run shows the core has heard of it (one
  // sent before a broker loss was addressed to the run before it, and is
  // not looked at): a core run heard before is trusted again from it.
  if (core_up_) {
    // A new run of the core knows nothing of the connections it is sent.
    // Clients are taken again once it answers this process's next run.
    reset("Core restarted");
    return;
  }
  core_epoch_ = epoch;
  accept_again();
}

void FrontEnd::Loop::limits_heard(uint64_t front_epoch, int32_t max_message_size) {
  // Those of an earlier run of this front end are another core's, or the
  // same core's before it heard that the run ended.
  if (front_epoch != epoch_) return;
  const int64_t most = std::min<int64_t>(relay::Batch::max_frame_body(), INT32_MAX);
  max_body_ = static_cast<int32_t>(std::min<int64_t>(max_message_size, most));
}

void FrontEnd::Loop::accept_again() {
  core_up_ = true;
  loop_.timers().cancel(wait_line_);
  refused_since_ms_ = 0;
  print_line("Core reached: accepting connections");
}

void FrontEnd::Loop::refused() {
  const int64_t now = zclock::mono_ms();
  // Whatever this run holds, the core does not.
  if (core_up_) reset("The core serves another front end as " + s_.id);
  refused_ms_ = now;
  loop_.timers().arm(refusal_end_, refused_ms_ + s_.core_silence_ms + 1);
  if (refused_since_ms_ != 0) {
    unheard_since_ms_ = now;
    return;
  }
  // Said at once, then as the waiting line is, at growing gaps: the run the
  // core serves may be one that has just died, which it gives up when it
  // has been silent for as long as any, and this one is served then.
  refused_since_ms_ = now;
  print_line("The core serves another front end as " + s_.id +
             ": refusing connections until it is gone");
  start_waiting(now);
}

void FrontEnd::Loop::start_waiting(int64_t since) {
  unheard_since_ms_ = since;
  wait_line_gap_ms_ = s_.core_wait_line_ms;
  next_wait_line_ms_ = zclock::mono_ms() + wait_line_gap_ms_;
  loop_.timers().arm(wait_line_, next_wait_line_ms_);
}

void FrontEnd::Loop::set_logged_in(Client& c, bool on) {
  if (c.logged_in == on) return;
  if (on) {
    c.login_at = logged_.size();
    logged_.push_back(&c);
  } else {
    Client* last = logged_.back();
    logged_[c.login_at] = last;
    last->login_at = c.login_at;
    logged_.pop_back();
  }
  c.logged_in = on;
}

void FrontEnd::Loop::end_client(Client& c) {
  if (c.ending) return;
  c.ending = true;
  ending_.push_back(&c);
}

void FrontEnd::Loop::close_ended() {
  while (!ending_.empty()) {
    Client* c = ending_.back();
    ending_.pop_back();
    close_client(*c, !c->conn.doomed());
  }
}

void FrontEnd::Loop::close_client(Client& c, bool last_write, bool tell) {
  const int fd = c.conn.fd();
  loop_.remove(fd);
  // What the core sent before closing it (a refusal, say) gets one last try.
  if (last_write) c.conn.flush(false);
  output_.forget(c.conn);
  set_logged_in(c, false);
  if (tell) up_.closed(c.id);
  by_id_.erase(c.id);
  clients_.erase(fd);  // closes the descriptor
}

void FrontEnd::Loop::reset(const std::string& why) {
  print_line(why + ": closing " + std::to_string(clients_.size()) + " connections");
  // What the core had begun to send may be lost with the rest.
  down_.reset();
  ending_.clear();
  // What this run had still to say is moot: its end, said below, closes
  // every connection it announced.
  up_.clear();
  while (!clients_.empty()) close_client(*clients_.begin()->second, false, false);
  // A new run: the core may not hear of every closing (the broker may be
  // what failed). The new run's first words, never dropped, are that the
  // runs before it are over (so that the core drops what it holds of them
  // and serves this one at once) and its heartbeat; every connection it
  // announces comes after them.
  if (untold_ends_.size() == max_untold_ends) untold_ends_.erase(untold_ends_.begin());
  untold_ends_.push_back(epoch_);
  epoch_ = relay::new_epoch();
  up_.from(epoch_);
  for (uint64_t run : untold_ends_) up_.run_ended(run);
  up_.front_heartbeat(epoch_);
  const int64_t now = zclock::mono_ms();
  loop_.timers().arm(heartbeat_, now + s_.heartbeat_ms);
  // No client is taken until the core answers the new run.
  if (core_up_) start_waiting(now);
  core_up_ = false;
  loop_.timers().cancel(silence_);
}

void FrontEnd::Loop::publish_pass() {
  if (up_.empty()) return;
  try {
    for (const std::string& m : up_.messages()) broker_.publish(up_subject_, m);
  } catch (const std::exception& e) {
    reset(std::string(e.what()));
    return;
  }
  up_.clear();
  untold_ends_.clear();
}

void FrontEnd::Loop::note_stall() {
  const int64_t now = zclock::mono_ms();
  // The loop comes back here at least once a heartbeat: a longer gap is
  // this front end's own stall (a stopped process, a swapped machine), and
  // the time it did not listen is not the core's silence.
  const int64_t stalled = now - timers_ran_ms_ - s_.heartbeat_ms;
  if (stalled > 0) core_heard_ms_ = std::min(now, core_heard_ms_ + stalled);
  timers_ran_ms_ = now;
  arm_silence();
}

void FrontEnd::Loop::arm_silence() {
  if (!core_up_) {
    loop_.timers().cancel(silence_);
    return;
  }
  const int64_t due = core_heard_ms_ + s_.core_silence_ms + 1;
  if (!silence_.armed() || silence_.deadline() != due) loop_.timers().arm(silence_, due);
}

void FrontEnd::Loop::heartbeat_due() {
  up_.front_heartbeat(epoch_);
  loop_.timers().arm(heartbeat_, zclock::mono_ms() + s_.heartbeat_ms);
}

void FrontEnd::Loop::silence_due() {
  const int64_t now = zclock::mono_ms();
  if (!core_up_ || now - core_heard_ms_ <= s_.core_silence_ms) return;
  // What the broker has handed over may be the very heartbeat it lacks.
  take_core_messages();
  if (core_up_ && now - core_heard_ms_ > s_.core_silence_ms) {
    reset("Core silent for " + std::to_string(now - core_heard_ms_) +
          " ms, refusing connections until it is back");
    start_waiting(core_heard_ms_);
  }
}

void FrontEnd::Loop::refusal_over() {
  // A core that stopped refusing this run without serving it is as silent
  // as any.
  if (refused_since_ms_ != 0 && zclock::mono_ms() - refused_ms_ > s_.core_silence_ms)
    refused_since_ms_ = 0;
}

void FrontEnd::Loop::wait_line_due() {
  const int64_t now = zclock::mono_ms();
  // The refusal's end may be due at the same time: the line says what holds
  // now.
  refusal_over();
  if (core_up_) return;
  // A core that is never heard is most often one on another prefix or
  // another broker: the subject says where this front end listens. Said
  // again at growing gaps, so that a long wait is seen without filling the
  // log.
  if (refused_since_ms_ != 0)
    print_line("The core serves another front end as " + s_.id +
               ": refusing connections until it is gone (refused for " +
               std::to_string(now - refused_since_ms_) + " ms)");
  else
    print_line("Waiting for the core on " + down_subject_ + ": nothing heard for " +
               std::to_string(now - unheard_since_ms_) + " ms, refusing connections");
  wait_line_gap_ms_ = std::min(wait_line_gap_ms_ * 2,
                               std::max<int64_t>(s_.core_wait_line_ms, max_wait_line_gap_ms));
  next_wait_line_ms_ = now + wait_line_gap_ms_;
  loop_.timers().arm(wait_line_, next_wait_line_ms_);
}

void FrontEnd::Loop::written(Connection& c) {
  Client& cl = *static_cast<Client*>(c.host_tag());
  if (cl.ending || c.bytes_written() - cl.reported < relay::written_step) return;
  cl.reported = c.bytes_written();
  up_.written(cl.id, cl.reported);
}

FrontEnd::Loop::Client* FrontEnd::Loop::client_of(Connection& c) {
  auto it = clients_.find(c.fd());
  return it == clients_.end() ? nullptr : it->second.get();
}

void FrontEnd::Loop::doomed(Connection& c, std::size_t bytes) {
  Client* cl = client_of(c);
  if (!cl) return;
  c.set_doomed();
  print_line(ip_text(cl->ip) + " : too much output waiting (" + std::to_string(bytes) +
             " bytes), closing the connection as a slow consumer");
  end_client(*cl);
}

void FrontEnd::Loop::write_failed(Connection& c, int err) {
  Client* cl = client_of(c);
  if (!cl) return;
  print_line(ip_text(cl->ip) + " : " + errno_text(err));
  end_client(*cl);
}

void FrontEnd::Loop::want_write(Connection& c, bool on) {
  if (c.writable_wanted() == on) return;
  c.set_writable_wanted(on);
  if (Client* cl = client_of(c)) update_interest(*cl);
}

void FrontEnd::Loop::update_interest(Client& c) {
  if (c.out_of_epoll && c.paused) return;  // back in the wait set when resumed
  const bool add = c.out_of_epoll;
  c.out_of_epoll = false;
  const uint32_t events =
      (c.paused || c.input_ended ? 0u : static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP)) |
      (c.conn.writable_wanted() ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  if (add)
    loop_.add(c.conn.fd(), events, *this);
  else
    loop_.modify(c.conn.fd(), events);
}

void FrontEnd::Loop::drain_and_stop() {
  listener_.close();
  // Each client gets what is queued for it, as far as its socket takes it
  // now; the core is told of every closing.
  ending_.clear();
  while (!clients_.empty()) close_client(*clients_.begin()->second, true);
  // Then the run's end, so that the core serves a run started after this
  // one at once.
  up_.run_ended(epoch_);
  publish_pass();
  try {
    broker_.flush(1000);
  } catch (const std::exception&) {
    // The broker is gone: the core sees this front end fall silent instead.
  }
  print_line(std::string("Front end stopped on ") + signal_name(stop_signal_));
}

FrontEnd::FrontEnd(const FrontSettings& s) : loop_(std::make_unique<Loop>(s)) {}
FrontEnd::~FrontEnd() = default;
bool FrontEnd::open_listener() {
  return loop_->open_listener();
}
int FrontEnd::port() const {
  return loop_->port();
}
void FrontEnd::run() {
  loop_->run();
}
bool FrontEnd::pass(int max_wait_ms) {
  return loop_->pass(max_wait_ms);
}
bool FrontEnd::core_heard() const {
  return loop_->core_up();
}
std::vector<const Connection*> FrontEnd::connections() const {
  return loop_->connections();
}
const Broker& FrontEnd::broker() const {
  return loop_->broker();
}

Role role_from_environment() {
  const std::string v = env_or_empty("ZANDRELO_ROLE");
  if (v.empty() || v == "single") return Role::single;
  if (v == "front") return Role::front;
  if (v == "core") return Role::core;
  throw std::runtime_error("ZANDRELO_ROLE=" + defines::visible(v) +
                           " is not a role (single, core or front)");
}

FrontSettings FrontSettings::from_environment() {
  FrontSettings s;
  s.id = env_or_empty("ZANDRELO_FRONT_ID");
  if (!relay::valid_front_name(s.id))
    throw std::runtime_error("ZANDRELO_FRONT_ID must be 1 to 64 letters, digits, '-' or '_'");
  const std::string prefix = env_or_empty("ZANDRELO_BROKER_PREFIX");
  if (!prefix.empty()) s.prefix = prefix;
  if (!relay::valid_prefix(s.prefix))
    throw std::runtime_error(
        "ZANDRELO_BROKER_PREFIX must be names of letters, digits, '-' or '_' joined by dots");
  const std::string listen = env_or_empty("ZANDRELO_FRONT_LISTEN");
  if (!listen.empty()) {
    const std::size_t colon = listen.rfind(':');
    const std::string port = colon == std::string::npos ? listen : listen.substr(colon + 1);
    if (colon != std::string::npos) s.listen_address = listen.substr(0, colon);
    char* end = nullptr;
    const long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || p < 0 || p > 65535)
      throw std::runtime_error("ZANDRELO_FRONT_LISTEN must be [address:]port");
    s.port = static_cast<int>(p);
  }
  in_addr probe{};
  if (inet_pton(AF_INET, s.listen_address.c_str(), &probe) != 1)
    throw std::runtime_error("ZANDRELO_FRONT_LISTEN: not an IPv4 address: " +
                             defines::visible(s.listen_address));
  const std::string wait_line = env_or_empty("ZANDRELO_FRONT_CORE_WAIT_MS");
  if (!wait_line.empty()) {
    const std::optional<int64_t> ms = whole_number(wait_line, 1, 3'600'000);
    if (!ms) throw std::runtime_error("ZANDRELO_FRONT_CORE_WAIT_MS must be 1 to 3600000 (ms)");
    s.core_wait_line_ms = *ms;
  }
  s.broker = BrokerSettings::from_environment();
  s.broker.name = "zandrelo front " + s.id;
  return s;
}

int front_main(int argc, char** argv) {
  buffer_by_line();
  try {
    const char* program = argc > 0 && argv[0] ? argv[0] : "";
    if (argc > 1) {
      print_line("Usage: ZANDRELO_ROLE=front ZANDRELO_FRONT_ID=<name> ZANDRELO_BROKER_URL=<urls> " +
                 std::string(program));
      print_line("\tthe front end takes no arguments; see zandrelo(8) for its variables");
      const std::string_view a = argv[1];
      return a == "-h" || a == "--help" ? 0 : 1;
    }
    const FrontSettings s = FrontSettings::from_environment();
    // The stop signals are read from the loop's signalfd; blocked before the
    // broker's threads start, so that they inherit the mask.
    EventLoop::block_signals(stop_signals());
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    // Room for as many clients as a core may hold (the core's own limit is
    // in its store, which a front end does not read).
    make_room_for_connections(defines::max_users);
    FrontEnd front(s);
    if (!front.open_listener()) {
      print_line("Unable to bind socket to port " + std::to_string(s.port));
      return 253;
    }
    front.run();
    return 0;
  } catch (const std::exception& e) {
    print_line("Error: " + defines::visible(e.what()));
    return 1;
  }
}

int role_main(int argc, char** argv) {
  Role role;
  try {
    role = role_from_environment();
  } catch (const std::exception& e) {
    print_line("Error: " + std::string(e.what()));
    return 1;
  }
  return role == Role::front ? front_main(argc, argv) : server_main(argc, argv, role == Role::core);
}
