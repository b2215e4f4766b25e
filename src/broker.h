// The broker client: one connection to a NATS broker (a list of its URLs),
// its subscriptions and publishing, over the C client library. The library
// runs its own I/O and delivery threads; those only hand each message over,
// through a queue and an eventfd that the owner's epoll loop watches, so
// every message is looked at on the owner's thread, in the order the broker
// delivered it. What can make messages go missing (a slow consumer, a lost
// connection to the broker, an asynchronous error) is recorded as a fault
// for the owner to take and act on: a missed message is never silent.
//
// Credentials come from the environment or from files it names, never from
// the command line, and no error text of this module carries them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "basics.h"

struct __natsConnection;
struct __natsSubscription;
struct __natsOptions;
struct __natsMsg;

// Where the broker is and who this process is to it.
struct BrokerSettings {
  // The broker's URLs ("nats://host:port", or all "tls://host:port": then
  // a broker that offers no TLS is refused, before any credential is sent),
  // tried in this order.
  std::vector<std::string> urls;
  // User name and password, a token, or a credentials file (a JWT and its
  // seed, as the broker's tools write it); empty when not used.
  std::string user;
  std::string password;
  std::string token;
  std::string credentials_file;
  // The name the broker shows for this connection.
  std::string name;

  // From ZANDRELO_BROKER_URL (URLs separated by commas; required),
  // ZANDRELO_BROKER_USER with ZANDRELO_BROKER_PASSWORD or
  // ZANDRELO_BROKER_PASSWORD_FILE, ZANDRELO_BROKER_TOKEN or
  // ZANDRELO_BROKER_TOKEN_FILE, and ZANDRELO_BROKER_CREDENTIALS (a file).
  // A file's first line is the secret. Throws std::runtime_error naming the
  // variable (never its value) when one is missing or a file unreadable.
  static BrokerSettings from_environment();
};

// The URLs of a comma-separated list, spaces around each trimmed and empty
// ones left out.
std::vector<std::string> split_urls(std::string_view list);

// Whether the broker must be reached over TLS: every URL is tls://. False
// when every one is nats://. Throws std::runtime_error for any other scheme,
// and for a list that mixes the two (a tls:// URL must never be tried in
// clear after all); the message shows no URL, which may hold a password.
bool broker_needs_tls(const std::vector<std::string>& urls);

// The first line of the file at `path`, without its line end. Throws
// std::runtime_error naming `what` and the path when it cannot be read.
std::string read_secret_file(const std::string& path, std::string_view what);

class Broker {
 public:
  // Why messages may have gone missing, as bits.
  enum Fault : unsigned {
    slow_consumer = 1,  // the library or the hand-over queue dropped messages
    disconnected = 2,   // the connection to the broker was lost (it reconnects)
    error = 4,          // another asynchronous error
  };

  // One message received: its subject and payload.
  class Message {
   public:
    explicit Message(__natsMsg* m) : m_(m) {}
    std::string_view subject() const;
    std::string_view data() const;

   private:
    struct Destroy {
      void operator()(__natsMsg* m) const;
    };
    std::unique_ptr<__natsMsg, Destroy> m_;
  };

  // Messages waiting in the hand-over queue past this many bytes (by
  // default) are dropped, and a slow-consumer fault recorded: the owner has
  // stopped taking them, and memory must stay bounded.
  static constexpr std::size_t default_max_handed_bytes = 512u * 1024 * 1024;

  // Connects to the first URL of `s` that answers, waiting at most
  // `connect_timeout_ms` for each; reconnects for ever after a loss. Throws
  // std::runtime_error with the library's reason when no URL answers.
  explicit Broker(const BrokerSettings& s, int connect_timeout_ms = 2000,
                  std::size_t max_handed_bytes = default_max_handed_bytes);
  // Unsubscribes, closes the connection and waits (a bounded time) for the
  // library's threads to be done with this object.
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Receives the messages of `subject` (wildcards allowed) from now on, with
  // the library's pending limits set high. Throws std::runtime_error.
  void subscribe(const std::string& subject);
  // Publishes `data` on `subject`; the library sends it on its own thread
  // soon after. At most max_payload() bytes. Throws std::runtime_error.
  void publish(const std::string& subject, std::string_view data);
  // A round trip to the broker: everything published before has reached it
  // and every subscription is in force there. Throws std::runtime_error
  // when the broker does not answer within `timeout_ms`.
  void flush(int timeout_ms);
  // The largest payload the broker takes.
  std::size_t max_payload() const;

  // Readable while messages wait to be taken (or a fault is recorded).
  int event_fd() const { return event_.get(); }
  // Appends every message handed over so far to `out`, oldest first, and
  // clears event_fd().
  void take(std::vector<Message>& out);
  // The faults recorded since the last call (bits of Fault), cleared.
  unsigned take_faults() { return faults_.exchange(0); }
  // Whether the connection to the broker is up now.
  bool connected() const;
  // Messages published and taken since the start: once the two ends of a
  // subject agree, nothing of it is on its way (tests wait on this).
  uint64_t published() const { return published_; }
  uint64_t taken() const { return taken_; }

 private:
  // The library's callbacks, on its threads: they only hand over.
  friend struct BrokerCallbacks;
  // Records `bits` and wakes the owner.
  void fault(unsigned bits);
  void wake();

  const std::size_t max_handed_bytes_;
  uint64_t published_ = 0;  // the owner's thread only, as taken_
  uint64_t taken_ = 0;
  Fd event_;
  __natsOptions* opts_ = nullptr;
  __natsConnection* nc_ = nullptr;
  std::vector<__natsSubscription*> subs_;
  std::atomic<unsigned> faults_{0};

  // The hand-over queue. REQUIRES: mu_ held for queue_, queued_bytes_,
  // closed_ and completed_.
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<__natsMsg*> queue_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  std::size_t completed_ = 0;  // subscriptions whose last callback has returned
};
