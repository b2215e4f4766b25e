#include "broker.h"

#include <nats/nats.h>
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
// - queue_ holds the messages handed over and not yet taken, oldest first,
//   queued_bytes_ the sum of their charge(), never more than
//   max_handed_bytes_;
// - event_fd() is readable whenever queue_ is not empty or a fault was
//   recorded since the owner last read it (a wake may also be spurious);
// - what the library holds for each subscription, and the hand-over queue,
//   are each bounded by two takes' worth: with what one take holds, a
//   broker peer can make this process keep about five times take_bytes_ at
//   most, however fast it sends.
// - the library's threads touch only the hand-over state (under mu_), the
//   fault bits (atomic) and the eventfd; everything else is the owner's.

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

struct BrokerCallbacks {
  static void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    Broker& b = *static_cast<Broker*>(closure);
    const std::size_t size = Broker::charge(msg);
    bool wake = false;
    bool dropped = false;
    {
      std::lock_guard lock(b.mu_);
      if (b.closed_ || b.queued_bytes_ + size > b.max_handed_bytes_) {
        dropped = !b.closed_;
      } else {
        wake = b.queue_.empty();
        b.queue_.push_back(msg);
        b.queued_bytes_ += size;
        msg = nullptr;
      }
    }
    if (msg) natsMsg_Destroy(msg);
    if (dropped)
      b.fault(Broker::slow_consumer);
    else if (wake)
      b.wake();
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

  static void on_complete(void* closure) {
    Broker& b = *static_cast<Broker*>(closure);
    std::lock_guard lock(b.mu_);
    ++b.completed_;
    b.done_.notify_all();
  }
};

// --- Broker ---

Broker::Broker(const BrokerSettings& s, int connect_timeout_ms, std::size_t take_bytes)
    : take_bytes_(std::clamp<std::size_t>(take_bytes, 1, max_take_bytes)),
      max_handed_bytes_(2 * take_bytes_),
      event_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!event_) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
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
    // A lost broker is seen within a few seconds, and reconnected to for
    // ever: the owner decides what a loss means.
    // Each pass publishes its records at once, in few messages: they go
    // out as they are published, not after the library's own delay.
    check(natsOptions_SetSendAsap(opts_, true), "Broker options");
    check(natsOptions_SetPingInterval(opts_, 1000), "Broker options");
    check(natsOptions_SetMaxPingsOut(opts_, 3), "Broker options");
    check(natsOptions_SetAllowReconnect(opts_, true), "Broker options");
    check(natsOptions_SetMaxReconnect(opts_, -1), "Broker options");
    check(natsOptions_SetReconnectWait(opts_, 250), "Broker options");
    check(natsOptions_SetErrorHandler(opts_, BrokerCallbacks::on_error, this), "Broker options");
    check(natsOptions_SetDisconnectedCB(opts_, BrokerCallbacks::on_disconnected, this),
          "Broker options");
    check(natsOptions_SetClosedCB(opts_, BrokerCallbacks::on_closed, this), "Broker options");
    check(natsConnection_Connect(&nc_, opts_), "Unable to connect to the broker");
  } catch (...) {
    if (nc_) natsConnection_Destroy(nc_);
    if (opts_) natsOptions_Destroy(opts_);
    throw;
  }
}

Broker::~Broker() {
  for (natsSubscription* sub : subs_) natsSubscription_Unsubscribe(sub);
  natsConnection_Close(nc_);
  {
    // The library calls back on its own threads until the subscriptions are
    // complete and the connection closed; this object must outlive that.
    std::unique_lock lock(mu_);
    done_.wait_for(lock, std::chrono::seconds(5),
                   [&] { return closed_ && completed_ == subs_.size(); });
  }
  for (natsSubscription* sub : subs_) natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc_);
  natsOptions_Destroy(opts_);
  for (natsMsg* m : queue_) natsMsg_Destroy(m);
}

void Broker::subscribe(const std::string& subject) {
  natsSubscription* sub = nullptr;
  check(natsConnection_Subscribe(&sub, nc_, subject.c_str(), BrokerCallbacks::on_message, this),
        "Unable to subscribe");
  subs_.push_back(sub);
  // The library's queue per subscription only feeds the hand-over, which
  // is quick, so it fills only while its delivery thread is starved; it is
  // held to what the hand-over holds, in bytes and in messages of the
  // smallest charge, and past that the error handler records a slow
  // consumer.
  check(
      natsSubscription_SetPendingLimits(sub, static_cast<int>(max_handed_bytes_ / message_overhead),
                                        static_cast<int>(max_handed_bytes_)),
      "Broker pending limits");
  check(natsSubscription_SetOnCompleteCB(sub, BrokerCallbacks::on_complete, this),
        "Broker subscription");
}

void Broker::publish(const std::string& subject, std::string_view data) {
  if (data.size() > max_payload())
    throw std::runtime_error("Broker message of " + std::to_string(data.size()) +
                             " bytes is over the broker's limit");
  check(natsConnection_Publish(nc_, subject.c_str(), data.data(), static_cast<int>(data.size())),
        "Unable to publish");
  ++published_;
}

void Broker::flush(int timeout_ms) {
  check(natsConnection_FlushTimeout(nc_, timeout_ms), "Broker flush");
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
  std::lock_guard lock(mu_);
  return queued_bytes_;
}

std::size_t Broker::take(std::vector<Message>& out) {
  // The wake is cleared before the queue is taken from: a message handed
  // over after this read wakes the owner again, and so does one left.
  uint64_t n;
  while (::read(event_.get(), &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
  }
  std::size_t bytes = 0;
  bool left = false;
  {
    std::lock_guard lock(mu_);
    while (!queue_.empty()) {
      const std::size_t c = charge(queue_.front());
      if (bytes > 0 && bytes + c > take_bytes_) break;
      out.emplace_back(queue_.front());
      queue_.pop_front();
      bytes += c;
      queued_bytes_ -= c;
      ++taken_;
    }
    left = !queue_.empty();
  }
  if (left) wake();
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
