// The broker client: one connection to a NATS broker (a list of its URLs),
// its subscriptions and publishing, over the C client library. The
// connection's socket is driven from the owner's thread: event_fd() is a
// loop of its own (module loop) that holds it, and take() reads, parses and hands
// over the messages there, so that a message crosses no thread on its way
// in, and is looked at in the order the broker delivered it. Publishing
// writes at once, as far as the socket takes it without blocking; what is
// left is written as the socket becomes writable, from take(). The
// library's own threads (its timers, and the reconnection after a loss)
// only record what the owner is to watch and wake it through an eventfd in
// that set. What can make messages go missing (a slow consumer, a lost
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
#include "loop.h"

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

// REQUIRES: one thread at a time calls a Broker (its owner's loop, or
// callers that take turns under a lock of their own).
class Broker {
 public:
  // Why messages may have gone missing, as bits.
  enum Fault : unsigned {
    slow_consumer = 1,  // the library dropped messages past its limits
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
    friend class Broker;
    struct Destroy {
      void operator()(__natsMsg* m) const;
    };
    std::unique_ptr<__natsMsg, Destroy> m_;
  };

  // What one take() hands over at most, in bytes (payload and a share for
  // each message's own record, message_overhead): the most one pass of the
  // owner's loop is made to hold. At least one message is taken whatever
  // its size, so that a message larger than this still passes. 64 MiB: the
  // pieces of the largest record a reader joins (relay::max_record) are
  // taken in one pass, and two such records' pieces may wait.
  static constexpr std::size_t default_take_bytes = 64u * 1024 * 1024;
  // What a message is charged beside its payload: its record in the
  // library, and its subject.
  static constexpr std::size_t message_overhead = 256;
  // The largest take bound: two takes' worth must fit the library's limits.
  static constexpr std::size_t max_take_bytes = 256u * 1024 * 1024;

  // The limits of the library's own queue for each subscription: past
  // either, it drops what arrives and the error handler records a slow
  // consumer.
  struct PendingLimits {
    int messages = 0;
    int bytes = 0;
  };

  // Connects to the first URL of `s` that answers, waiting at most
  // `connect_timeout_ms` for each; reconnects for ever after a loss. Each
  // take() hands over at most `take_bytes` (taken as 1 to
  // max_take_bytes). The socket is read only while less than a take's
  // worth waits read and not taken: an owner that falls behind leaves the
  // rest with the broker, and memory stays bounded (about two takes'
  // worth). The library's queue is held to two takes' worth as well;
  // past that it drops, recorded as a slow consumer. Throws
  // std::runtime_error with the library's reason when no URL answers.
  explicit Broker(const BrokerSettings& s, int connect_timeout_ms = 2000,
                  std::size_t take_bytes = default_take_bytes);
  // Unsubscribes, closes the connection and waits (a bounded time) for the
  // library's threads to be done with this object.
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Receives the messages of `subject` (wildcards allowed) from now on, the
  // library's queue for it held to pending_limits(). The broker's order is
  // kept within each subscription (an owner that needs one order for
  // everything subscribes once, with a wildcard). Throws
  // std::runtime_error.
  void subscribe(const std::string& subject);
  // The library's limits for the subscriptions, as it reports them (the
  // largest of each, over every subscription; zeros before the first).
  PendingLimits pending_limits() const;
  // Publishes `data` on `subject`, written to the socket at once as far as
  // it takes it without blocking; the rest goes as it becomes writable
  // (event_fd() is readable then). At most max_payload() bytes. Throws
  // std::runtime_error.
  void publish(const std::string& subject, std::string_view data);
  // A round trip to the broker: everything published before has reached it
  // and every subscription is in force there. Reads the socket meanwhile:
  // what arrives waits to be taken (event_fd() is readable after). Throws
  // std::runtime_error when the broker does not answer within
  // `timeout_ms`.
  void flush(int timeout_ms);
  // The largest payload the broker takes.
  std::size_t max_payload() const;

  // Readable while the socket has something to read or to write, messages
  // wait to be taken, or a fault is recorded (a wake may be spurious).
  int event_fd() const { return poll_.fd(); }
  // Reads what the broker has sent, while less than a take's worth waits
  // read and not taken, and writes what publishing left. Returns waiting().
  std::size_t receive();
  // receive() for a take later, away from the loop's wait (a long wait of
  // the owner's thread): event_fd() is left readable while anything waits.
  std::size_t read_ahead();
  // receive(), then appends the messages read so far to `out`, oldest
  // first, up to the take bound; event_fd() stays readable while more
  // wait. Returns the bytes taken, as charged against the bound (0: none
  // waited).
  std::size_t take(std::vector<Message>& out);
  // The bytes read and not yet taken, charged as take() does.
  std::size_t waiting() const;
  // The faults recorded since the last call (bits of Fault), cleared.
  unsigned take_faults() { return faults_.exchange(0); }
  // Whether the connection to the broker is up, as far as the library has
  // seen: a loss shows once the socket is read (take(), flush()), or after
  // the pings the library sends go unanswered.
  bool connected() const;
  // Messages published and taken since the start: once the two ends of a
  // subject agree, nothing of it is on its way (tests wait on this).
  uint64_t published() const { return published_; }
  uint64_t taken() const { return taken_; }

 private:
  // The library's callbacks: the event-loop ones (on the owner's thread or
  // on the library's) record the socket and what it is to be watched for;
  // the others record faults.
  friend struct BrokerCallbacks;
  // Marks the owner's thread as inside a call into the library: callbacks
  // made there need not wake it, since it applies what they recorded when
  // the call returns.
  class InCall;
  // Unsubscribes, closes the connection, waits for the library to be done
  // with this object and frees what it holds (the destructor's work, and
  // what a constructor that fails undoes).
  void close();
  // Records `bits` and wakes the owner.
  void fault(unsigned bits);
  void wake();
  // Applies what the callbacks recorded to the epoll set; writes what the
  // library holds for the socket when it asks to, as far as the socket
  // takes it. The owner's thread.
  void apply();
  // Reads the socket once, when it is the current one (`generation`).
  void read_once(uint64_t generation);
  // The message taken next from the subscriptions, if one was read; held in
  // head_ until taken.
  __natsMsg* peek();

  // What a message costs against the bounds.
  static std::size_t charge(__natsMsg* m);

  const std::size_t take_bytes_;
  const std::size_t max_handed_bytes_;  // two takes' worth
  uint64_t published_ = 0;              // the owner's thread only, as taken_
  uint64_t taken_ = 0;
  uint64_t flushes_ = 0;
  // The set the owner's loop watches (event_fd()): the eventfd, and the
  // socket while attached, each told to `watcher_`.
  EventLoop poll_{4};
  Fd event_;  // the library's threads wake the owner through it
  // Notes the socket's readiness of the last wait in socket_events_, when
  // the socket it was for is still the one watched.
  struct Watcher final : EventLoop::Watcher {
    explicit Watcher(Broker& b) : broker(b) {}
    void ready(int fd, uint32_t events) override;
    Broker& broker;
  } watcher_{*this};
  // Waits up to `timeout_ms` on the set and dispatches: the socket's
  // readiness (0: none, or none of the current socket), what the loop says
  // of an interrupted wait (-1). The owner's thread.
  int wait_socket(int timeout_ms, uint32_t& events);
  uint64_t waited_generation_ = 0;  // watched_generation_ at the last wait
  uint32_t socket_events_ = 0;      // gathered by watcher_
  __natsOptions* opts_ = nullptr;
  __natsConnection* nc_ = nullptr;
  std::vector<__natsSubscription*> subs_;
  __natsSubscription* echo_ = nullptr;  // flush()'s own subject
  std::string echo_subject_;
  std::unique_ptr<__natsMsg, Message::Destroy> head_;  // read, next to be taken
  std::size_t head_sub_ = 0;                           // the subscription it came from
  std::atomic<unsigned> faults_{0};
  // The socket as the epoll set watches it (owner's thread).
  uint64_t watched_generation_ = 0;
  int watched_fd_ = -1;
  uint32_t watched_events_ = 0;

  // What the callbacks recorded. REQUIRES: mu_ held for socket_,
  // generation_, want_read_, want_write_ and closed_.
  mutable std::mutex mu_;
  std::condition_variable done_;
  int socket_ = -1;          // the library's socket while attached, else -1
  uint64_t generation_ = 0;  // attachments so far: a new one is a new socket
  bool want_read_ = false;
  bool want_write_ = false;
  bool closed_ = false;
};
