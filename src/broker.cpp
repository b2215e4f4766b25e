#include "broker.h"

#include <nats/nats.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

// Invariants:
// - the library reads the socket only inside read_once(), on the owner's
//   thread; receive() calls it only while waiting() is under take_bytes_,
//   and one read takes at most a take's worth (the library's buffer), so
//   what is read and not taken stays under two takes' worth and the
//   library's limits (two takes' worth) drop nothing from an owner that
//   takes; flush() reads on to find its answer, past that if it must;
// - head_, when set, is the oldest message read and not taken of
//   subscription head_sub_; the others wait in the library's queues;
// - the set (poll_) holds event_ always, and the socket of
//   watched_generation_, as watched_fd_, exactly while watched_events_ is
//   not 0; the socket's readiness counts only when the wait it came from
//   was made for that same generation, so that one of a socket since
//   replaced (maybe under the same number) is ignored, and a descriptor
//   number the library gave up is never touched again (watched_fd_ is -1
//   then) until the next generation names it;
// - event_ is readable whenever a fault was recorded, or a callback made
//   outside the owner's own calls into the library changed what is to be
//   watched, since the owner last read it; the epoll set is readable
//   whenever messages wait read and not taken (take() wakes it for those
//   it leaves), and while the socket has something to read or, as the
//   library asked, room to write;
// - the library's threads touch only the state under mu_, the fault bits
//   (atomic) and the eventfd; everything else is the owner's.

namespace {

std::string status_text(natsStatus s) {
  // The status alone: the library's last-error text may echo a URL, and a
  // URL may carry a password.
  return natsStatus_GetText(s);
}

void check(natsStatus s, const char* what) {
  if (s != NATS_OK) throw std::runtime_error(std::string(what) + ": " + status_text(s));
}

// The value of `name`, or the first line of the file `name`_FILE names.
std::string secret_from_environment(const char* name) {
  std::string v = env_or_empty(name);
  if (!v.empty()) return v;
  const std::string file_var = std::string(name) + "_FILE";
  const std::string path = env_or_empty(file_var.c_str());
  if (path.empty()) return {};
  return read_secret_file(path, file_var);
}

}  // namespace

std::vector<std::string> split_urls(std::string_view list) {
  std::vector<std::string> urls;
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view u = list.substr(at, end - at);
    while (!u.empty() && (u.front() == ' ' || u.front() == '\t')) u.remove_prefix(1);
    while (!u.empty() && (u.back() == ' ' || u.back() == '\t')) u.remove_suffix(1);
    if (!u.empty()) urls.emplace_back(u);
    at = end + 1;
  }
  return urls;
}

bool broker_needs_tls(const std::vector<std::string>& urls) {
  bool tls = false, plain = false;
  for (const std::string& u : urls) {
    if (u.starts_with("tls://"))
      tls = true;
    else if (u.starts_with("nats://"))
      plain = true;
    else
      throw std::runtime_error(
          "ZANDRELO_BROKER_URL holds a URL that is neither nats:// nor tls://");
  }
  if (tls && plain) throw std::runtime_error("ZANDRELO_BROKER_URL mixes tls:// and nats:// URLs");
  return tls;
}

std::string read_secret_file(const std::string& path, std::string_view what) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line))
    throw std::runtime_error("Cannot read the file of " + std::string(what) + " (" + path + ")");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

BrokerSettings BrokerSettings::from_environment() {
  BrokerSettings s;
  s.urls = split_urls(env_or_empty("ZANDRELO_BROKER_URL"));
  if (s.urls.empty()) throw std::runtime_error("ZANDRELO_BROKER_URL is not set");
  broker_needs_tls(s.urls);
  s.user = env_or_empty("ZANDRELO_BROKER_USER");
  s.password = secret_from_environment("ZANDRELO_BROKER_PASSWORD");
  s.token = secret_from_environment("ZANDRELO_BROKER_TOKEN");
  s.credentials_file = env_or_empty("ZANDRELO_BROKER_CREDENTIALS");
  if (!s.password.empty() && s.user.empty())
    throw std::runtime_error("ZANDRELO_BROKER_PASSWORD is set without ZANDRELO_BROKER_USER");
  return s;
}

// --- Messages ---

std::string_view Broker::Message::subject() const {
  return natsMsg_GetSubject(m_.get());
}

std::string_view Broker::Message::data() const {
  const char* d = natsMsg_GetData(m_.get());
  const int n = natsMsg_GetDataLength(m_.get());
  return d && n > 0 ? std::string_view(d, static_cast<std::size_t>(n)) : std::string_view();
}

void Broker::Message::Destroy::operator()(__natsMsg* m) const {
  natsMsg_Destroy(m);
}

// --- The library's callbacks ---

namespace {
// The Broker whose owner's thread is inside a call into the library.
thread_local const Broker* in_call = nullptr;
}  // namespace

class Broker::InCall {
 public:
  explicit InCall(const Broker* b) : was_(in_call) { in_call = b; }
  ~InCall() { in_call = was_; }
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;

 private:
  const Broker* was_;
};

struct BrokerCallbacks {
  // A callback that changed what the owner is to watch wakes it, unless it
  // is the owner's own call, which applies the change when it returns.
  static void changed(Broker& b) {
    if (in_call != &b) b.wake();
  }

  static natsStatus attach(void** user, void* loop, natsConnection*, natsSock socket) {
    Broker& b = *static_cast<Broker*>(loop);
    *user = &b;
    {
      std::lock_guard lock(b.mu_);
      b.socket_ = socket;
      ++b.generation_;
      // Read from the start: the library may ask, but a socket just attached
      // has the broker's first words to read in any case.
      b.want_read_ = true;
      b.want_write_ = false;
    }
    changed(b);
    return NATS_OK;
  }

  static natsStatus read(void* user, bool add) { return want(user, &Broker::want_read_, add); }
  static natsStatus write(void* user, bool add) { return want(user, &Broker::want_write_, add); }

  // The library asks that the socket be watched, or no longer, for what
  // `flag` names.
  static natsStatus want(void* user, bool Broker::*flag, bool add) {
    Broker& b = *static_cast<Broker*>(user);
    {
      std::lock_guard lock(b.mu_);
      if (b.*flag == add) return NATS_OK;
      b.*flag = add;
    }
    changed(b);
    return NATS_OK;
  }

  static natsStatus detach(void* user) {
    Broker& b = *static_cast<Broker*>(user);
    {
      std::lock_guard lock(b.mu_);
      b.socket_ = -1;
      ++b.generation_;
      b.want_read_ = b.want_write_ = false;
    }
    changed(b);
    return NATS_OK;
  }

  static void on_error(natsConnection*, natsSubscription*, natsStatus err, void* closure) {
    Broker& b = *static_cast<Broker*>(closure);
    b.fault(err == NATS_SLOW_CONSUMER ? Broker::slow_consumer : Broker::error);
  }

  static void on_disconnected(natsConnection*, void* closure) {
    Broker& b = *static_cast<Broker*>(closure);
    {
      std::lock_guard lock(b.mu_);
      if (b.closed_) return;
    }
    b.fault(Broker::disconnected);
  }

  static void on_closed(natsConnection*, void* closure) {
    Broker& b = *static_cast<Broker*>(closure);
    std::lock_guard lock(b.mu_);
    b.closed_ = true;
    b.done_.notify_all();
  }
};

// --- Broker ---

Broker::Broker(const BrokerSettings& s, int connect_timeout_ms, std::size_t take_bytes)
    : take_bytes_(std::clamp<std::size_t>(take_bytes, 1, max_take_bytes)),
      max_handed_bytes_(2 * take_bytes_),
      event_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!event_) throw std::runtime_error("eventfd: " + errno_text(errno));
  if (!poll_.add(event_.get(), EPOLLIN, watcher_))
    throw std::runtime_error("epoll: " + errno_text(errno));
  if (s.urls.empty()) throw std::runtime_error("No broker URL");
  const bool tls = broker_needs_tls(s.urls);
  try {
    check(natsOptions_Create(&opts_), "Broker options");
    std::vector<const char*> urls;
    for (const std::string& u : s.urls) urls.push_back(u.c_str());
    check(natsOptions_SetServers(opts_, urls.data(), static_cast<int>(urls.size())), "Broker URLs");
    check(natsOptions_SetNoRandomize(opts_, true), "Broker options");
    // The library takes a tls:// URL as a wish: a broker that offers no TLS
    // would be sent the credentials in clear. Secure mode makes it a demand.
    if (tls) check(natsOptions_SetSecure(opts_, true), "Broker TLS");
    check(natsOptions_SetTimeout(opts_, connect_timeout_ms), "Broker options");
    if (!s.user.empty())
      check(natsOptions_SetUserInfo(opts_, s.user.c_str(), s.password.c_str()),
            "Broker credentials");
    if (!s.token.empty()) check(natsOptions_SetToken(opts_, s.token.c_str()), "Broker token");
    if (!s.credentials_file.empty())
      check(natsOptions_SetUserCredentialsFromFiles(opts_, s.credentials_file.c_str(), nullptr),
            "Broker credentials file");
    if (!s.name.empty()) check(natsOptions_SetName(opts_, s.name.c_str()), "Broker options");
    // One read takes at most a take's worth, so that what is read and not
    // taken stays within the library's limits (see the invariants).
    check(natsOptions_SetIOBufSize(opts_,
                                   static_cast<int>(std::min<std::size_t>(take_bytes_, 32 * 1024))),
          "Broker options");
    // The socket is ours to watch: the library reads and writes it only when
    // this object's owner asks, on the owner's thread.
    check(natsOptions_SetEventLoop(opts_, this, BrokerCallbacks::attach, BrokerCallbacks::read,
                                   BrokerCallbacks::write, BrokerCallbacks::detach),
          "Broker options");
    // Each pass publishes its records at once, in few messages: they go
    // out as they are published, not after the library's own delay.
    check(natsOptions_SetSendAsap(opts_, true), "Broker options");
    // A lost broker is seen within a few seconds, and reconnected to for
    // ever: the owner decides what a loss means.
    check(natsOptions_SetPingInterval(opts_, 1000), "Broker options");
    check(natsOptions_SetMaxPingsOut(opts_, 3), "Broker options");
    check(natsOptions_SetAllowReconnect(opts_, true), "Broker options");
    check(natsOptions_SetMaxReconnect(opts_, -1), "Broker options");
    check(natsOptions_SetReconnectWait(opts_, 250), "Broker options");
    check(natsOptions_SetErrorHandler(opts_, BrokerCallbacks::on_error, this), "Broker options");
    check(natsOptions_SetDisconnectedCB(opts_, BrokerCallbacks::on_disconnected, this),
          "Broker options");
    check(natsOptions_SetClosedCB(opts_, BrokerCallbacks::on_closed, this), "Broker options");
    {
      InCall in(this);
      check(natsConnection_Connect(&nc_, opts_), "Unable to connect to the broker");
    }
    apply();
    // flush() is a round trip on a subject of this connection's own.
    natsInbox* inbox = nullptr;
    check(natsInbox_Create(&inbox), "Broker options");
    echo_subject_ = inbox;
    natsInbox_Destroy(inbox);
    {
      InCall in(this);
      check(natsConnection_SubscribeSync(&echo_, nc_, echo_subject_.c_str()),
            "Unable to subscribe");
    }
    apply();
  } catch (...) {
    close();
    throw;
  }
}

Broker::~Broker() {
  close();
}

void Broker::close() {
  if (nc_) {
    {
      InCall in(this);
      for (natsSubscription* sub : subs_) natsSubscription_Unsubscribe(sub);
      if (echo_) natsSubscription_Unsubscribe(echo_);
    }
    apply();
    {
      InCall in(this);
      natsConnection_Close(nc_);
    }
    // The library calls back on its own threads until the connection is
    // closed; this object must outlive that.
    std::unique_lock lock(mu_);
    done_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
  }
  head_.reset();
  for (natsSubscription* sub : subs_) natsSubscription_Destroy(sub);
  if (echo_) natsSubscription_Destroy(echo_);
  if (nc_) natsConnection_Destroy(nc_);
  if (opts_) natsOptions_Destroy(opts_);
}

void Broker::subscribe(const std::string& subject) {
  natsSubscription* sub = nullptr;
  {
    InCall in(this);
    check(natsConnection_SubscribeSync(&sub, nc_, subject.c_str()), "Unable to subscribe");
  }
  subs_.push_back(sub);
  apply();
  // The library's queue per subscription holds what was read and not yet
  // taken, which the reading keeps under two takes' worth; past that (a
  // message larger than two takes) it drops, and the error handler records
  // a slow consumer.
  check(
      natsSubscription_SetPendingLimits(sub, static_cast<int>(max_handed_bytes_ / message_overhead),
                                        static_cast<int>(max_handed_bytes_)),
      "Broker pending limits");
}

void Broker::publish(const std::string& subject, std::string_view data) {
  if (data.size() > max_payload())
    throw std::runtime_error("Broker message of " + std::to_string(data.size()) +
                             " bytes is over the broker's limit");
  {
    InCall in(this);
    check(natsConnection_Publish(nc_, subject.c_str(), data.data(), static_cast<int>(data.size())),
          "Unable to publish");
  }
  ++published_;
  apply();
}

void Broker::flush(int timeout_ms) {
  // The library's own flush waits for an answer that only this thread
  // would read: the round trip is made here instead, on a subject only this
  // connection hears. What the broker sends meanwhile waits to be taken.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string token = std::to_string(++flushes_);
  {
    InCall in(this);
    check(natsConnection_Publish(nc_, echo_subject_.c_str(), token.data(),
                                 static_cast<int>(token.size())),
          "Broker flush");
  }
  apply();
  bool answered = false;
  while (!answered) {
    // The answers of earlier flushes that timed out are left behind.
    for (;;) {
      natsMsg* m = nullptr;
      if (natsSubscription_NextMsg(&m, echo_, 0) != NATS_OK) break;
      answered = answered || Message(m).data() == token;
    }
    if (answered) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      wake();
      throw std::runtime_error("Broker flush: " + status_text(NATS_TIMEOUT));
    }
    uint32_t events = 0;
    const uint64_t generation = watched_generation_;
    wait_socket(static_cast<int>(left.count()) + 1, events);
    uint64_t v;
    while (::read(event_.get(), &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
    apply();
    if (events & ~EPOLLOUT) read_once(generation);
    apply();
  }
  // Faults or messages may have come meanwhile: the owner looks.
  wake();
}

std::size_t Broker::max_payload() const {
  const int64_t n = natsConnection_GetMaxPayload(nc_);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool Broker::connected() const {
  return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

Broker::PendingLimits Broker::pending_limits() const {
  PendingLimits most;
  for (natsSubscription* sub : subs_) {
    int messages = 0, bytes = 0;
    check(natsSubscription_GetPendingLimits(sub, &messages, &bytes), "Broker pending limits");
    most.messages = std::max(most.messages, messages);
    most.bytes = std::max(most.bytes, bytes);
  }
  return most;
}

std::size_t Broker::charge(natsMsg* m) {
  const int data = natsMsg_GetDataLength(m);
  return (data > 0 ? static_cast<std::size_t>(data) : 0) + message_overhead;
}

std::size_t Broker::waiting() const {
  std::size_t bytes = head_ ? charge(head_.get()) : 0;
  for (natsSubscription* sub : subs_) {
    int msgs = 0, b = 0;
    if (natsSubscription_GetPending(sub, &msgs, &b) != NATS_OK) continue;
    bytes += static_cast<std::size_t>(std::max(b, 0)) +
             static_cast<std::size_t>(std::max(msgs, 0)) * message_overhead;
  }
  return bytes;
}

void Broker::apply() {
  for (;;) {
    int fd;
    uint64_t generation;
    bool r, w;
    {
      std::lock_guard lock(mu_);
      fd = socket_;
      generation = generation_;
      r = want_read_;
      w = want_write_;
    }
    if (generation != watched_generation_) {
      // The old socket first: the library may have given its number to the
      // new one. Closed already, it has left the set by itself.
      if (watched_fd_ >= 0 && watched_events_ != 0) poll_.remove(watched_fd_);
      watched_fd_ = fd;
      watched_events_ = 0;
      watched_generation_ = generation;
    }
    if (w && watched_fd_ >= 0) {
      // Written at once, as far as the socket takes it; the library asks
      // again for what it could not write, which the set then waits for.
      {
        InCall in(this);
        natsConnection_ProcessWriteEvent(nc_);
      }
      std::lock_guard lock(mu_);
      if (generation != generation_) continue;
      r = want_read_;
      w = want_write_;
    }
    if (watched_fd_ < 0) return;
    const uint32_t events = (r ? EPOLLIN : 0u) | (w ? EPOLLOUT : 0u);
    if (events == watched_events_) return;
    // A socket watched for nothing leaves the set: its hang-up would keep it
    // readable while the library reads nothing.
    bool done = true;
    if (events == 0)
      poll_.remove(watched_fd_);
    else if (watched_events_ == 0)
      done = poll_.add(watched_fd_, events, watcher_);
    else
      done = poll_.modify(watched_fd_, events);
    if (done) {
      watched_events_ = events;
    } else {
      // Only a socket the library has closed meanwhile is refused. Its
      // number is left alone until the replacement comes, with a new
      // generation: it may be another descriptor's by now.
      watched_fd_ = -1;
      watched_events_ = 0;
    }
    return;
  }
}

void Broker::read_once(uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    if (generation != generation_ || socket_ < 0) return;
  }
  InCall in(this);
  natsConnection_ProcessReadEvent(nc_);
}

std::size_t Broker::receive() {
  uint64_t v;
  while (::read(event_.get(), &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
  }
  apply();
  // Each read takes at most the library's buffer: a few rounds take what
  // one pass should, and the loop never stays here for long.
  for (int round = 0; round < 8; ++round) {
    uint32_t events = 0;
    const uint64_t generation = watched_generation_;
    wait_socket(0, events);
    if (events & EPOLLOUT) {
      InCall in(this);
      natsConnection_ProcessWriteEvent(nc_);
    }
    if ((events & ~EPOLLOUT) && waiting() < take_bytes_) read_once(generation);
    apply();
    if (events == 0 || waiting() >= take_bytes_) break;
  }
  return waiting();
}

int Broker::wait_socket(int timeout_ms, uint32_t& events) {
  socket_events_ = 0;
  waited_generation_ = watched_generation_;
  const int n = poll_.wait(timeout_ms);
  poll_.dispatch();
  events = socket_events_;
  socket_events_ = 0;
  return n;
}

void Broker::Watcher::ready(int fd, uint32_t events) {
  Broker& b = broker;
  // The eventfd is read where its wake is looked at; a socket's readiness
  // counts only for the socket the wait was made for.
  if (fd == b.event_.get() || fd != b.watched_fd_ || b.watched_generation_ != b.waited_generation_)
    return;
  b.socket_events_ |= events;
}

std::size_t Broker::read_ahead() {
  const std::size_t n = receive();
  if (n > 0) wake();
  return n;
}

natsMsg* Broker::peek() {
  if (head_) return head_.get();
  // Each subscription in turn, from the one after the last taken from: a
  // busy one does not keep the others waiting.
  const std::size_t n = subs_.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = (head_sub_ + 1 + i) % n;
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, subs_[at], 0) == NATS_OK && m) {
      head_.reset(m);
      head_sub_ = at;
      return m;
    }
  }
  return nullptr;
}

std::size_t Broker::take(std::vector<Message>& out) {
  receive();
  std::size_t bytes = 0;
  while (natsMsg* m = peek()) {
    const std::size_t c = charge(m);
    if (bytes > 0 && bytes + c > take_bytes_) break;
    out.emplace_back(head_.release());
    bytes += c;
    ++taken_;
  }
  // What is left read is not announced by the socket: the owner is woken
  // for it.
  if (peek()) wake();
  return bytes;
}

void Broker::fault(unsigned bits) {
  faults_.fetch_or(bits);
  wake();
}

void Broker::wake() {
  const uint64_t one = 1;
  while (::write(event_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}
