// The core's side of a network of front ends: the server's connections that
// front ends hold, joined to it over the broker. Each front end's
// connections are Connections without a descriptor, served by that front
// end's link (a ConnectionHost), their bytes carried by a transport that
// tells the link of their registrations, doomings and closes too: what a
// client sends arrives as whole
// frames and is handed to its connection as though it had been read; what
// the server queues to it stays in its queue until the end of the pass,
// when every front end's output is gathered and published once. Frames
// that go to many connections of a front end alike (a broadcast, a room
// line, a status change) cross once, with the ids of the connections that
// get them, or as a broadcast to every logged-in connection of that front
// end when they go to all of those: each front end's link is a fan-out
// target of the network (module fanout) while it is served.
//
// Each front end's link serves one run of it, the first heard, and every
// record the core sends it is addressed to that run. The core heartbeats
// every front end it has heard; a front end it no longer hears (for
// front_silence_ms), or whose run has ended (it stopped, or reset itself
// and says so in its next run's first message), has each of its users
// closed as if their connections had ended. Another run heard under the
// same id while the one served is heard (a second process started with
// that id, or a run started again before the last one is found silent) is
// refused, and served once the first is gone. A broker fault that may have lost messages, in either
// direction, closes every connection of every front end, and the core starts a new run, so that
// each front end, seeing it, closes its clients too: nothing a client was told, or told the server,
// is lost without both ends knowing.
//
// Everything here runs on the server's thread, the broker's I/O included:
// the broker client's own threads carry no message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "broker.h"
#include "loop.h"
#include "relay.h"

class Durability;
class FrontLink;
class Network;
class Sessions;
class User;

// Where the broker is, and the subjects' prefix.
struct CoreSettings {
  BrokerSettings broker;
  std::string prefix = "zandrelo";
  // Silence after which a front end counts as gone, and the interval of the
  // core's own heartbeats.
  int front_silence_ms = 3000;
  int heartbeat_ms = 1000;
  // The most front ends served at once: the messages of another one are
  // refused (it hears no core) until one of them is gone.
  std::size_t max_front_ends = 64;
  // The largest value of ZANDRELO_MAX_FRONT_ENDS.
  static constexpr std::size_t most_front_ends = 65535;

  // From ZANDRELO_BROKER_PREFIX, ZANDRELO_MAX_FRONT_ENDS (1 to
  // most_front_ends) and the broker's variables
  // (BrokerSettings::from_environment). Throws std::runtime_error naming a
  // variable whose value cannot be used.
  static CoreSettings from_environment();
};

class Fronts final : private EventLoop::Watcher {
 public:
  // What the front ends are served with, handed over by the server, each of
  // which outlives them.
  struct Host {
    // The connections: a front end's are opened, closed, doomed and
    // charged there, as the server's own are.
    Sessions& sessions;
    // Each front end is one of its fan-out targets while it is served.
    Network& network;
    // The server's loop, which watches the broker's descriptor and times
    // the heartbeats.
    EventLoop& loop;
    // The store's commit before output is written (ConnectionHost).
    Durability& durability;
    // The server's setting, read whenever it is needed: the longest frame
    // body a client may send.
    const int32_t& max_message_size;
  };

  // Connects to the broker, listens to every front end under the prefix and
  // watches the broker's descriptor in the server's loop, its timers due at
  // the next pass. Throws std::runtime_error when the broker cannot be
  // reached or watched, and std::invalid_argument when its payload limit is
  // below relay::Batch::min_limit.
  Fronts(Host host, const CoreSettings& s);
  // Out of the server's loop.
  ~Fronts();
  Fronts(const Fronts&) = delete;
  Fronts& operator=(const Fronts&) = delete;

  // Readable while broker messages wait to be taken.
  int event_fd() const { return broker_.event_fd(); }
  // What a pass took from the front ends, sent them or closed of theirs
  // may have moved their timers: they are looked at at the start of the
  // next pass (sync_timers).
  void changed() { touched_ = true; }
  // Before a pass's timers run: the timers are due now when changed.
  void sync_timers();
  // Takes a take's worth of the messages handed over (the broker client's
  // bound; event_fd() stays readable while more wait) and applies them:
  // connections opened, frames handed to their connections, connections
  // ended; a broker fault that may have lost messages resets every front
  // end.
  void take();
  // Heartbeats that are due, and front ends silent too long dropped; the ms
  // until the next is due.
  int64_t run_timers(int64_t now);
  // From within a long wait of the loop's thread (the store waiting for
  // another program's lock): the broker's socket read (its pings answered,
  // messages left for take) and the heartbeats published at once when
  // due, so that neither the broker nor the front ends take the core for
  // gone meanwhile.
  void keep_beating() noexcept;
  // Publishes each front end's output of the pass: its records so far, then
  // its connections' queued frames, gathered.
  void publish();
  // Whether publish() has anything to send.
  bool output_waiting() const;
  // Whether a connection's output waits for the store.
  bool waiting_for_store() const;

  // The store holds every durable write: connections waiting for it are
  // gathered again.
  void store_caught_up();
  // The server's settings were read again: every front end heard is told
  // the limits its clients are held to (max_message_size), as each is when
  // its run is first heard.
  void settings_changed();
  // The orderly stop: every front end's output published, each of its
  // connections told to close, and the broker flushed (a bounded wait).
  void stop();

  // The front ends heard now, and the connections they hold.
  std::size_t fronts() const { return links_.size(); }
  std::size_t connections() const;
  // The core's broker client (its limits, its counts of messages).
  const Broker& broker() const { return broker_; }

 private:
  friend class FrontLink;
  // The broker's descriptor is readable (none is taken while the server
  // drains at the stop): take(), and the timers looked at again.
  void ready(int fd, uint32_t events) override;
  // One message from a front end.
  void apply(std::string_view subject, std::string_view data);
  // Closes every connection of `link` and forgets it; `why` is said in one
  // line (none when empty). `tell_front`: the front end (the run the link
  // serves) is told to close them.
  void drop(FrontLink& link, const std::string& why, bool tell_front);
  // Every front end dropped, and a new run begun.
  void reset(const std::string& why);
  // Takes what the broker has handed over, a take's worth at a time: one
  // take, or (`all`) until what waited when it was called is taken.
  void take_waiting(bool all);
  // A link serving `run` of `front`, which has none, and the front end
  // heard at once; null when max_front_ends are served: the first such
  // refusal after a front end joined prints a line, the others none.
  FrontLink* join(std::string_view front, uint64_t run);
  // The link of `front`; nullptr when it has none.
  FrontLink* find(std::string_view front);

  Host host_;
  CoreSettings s_;
  Broker broker_;
  const std::size_t max_payload_;
  std::unordered_map<std::string, std::unique_ptr<FrontLink>> links_;
  // Each front end's records that come in pieces, by its name, and the
  // run whose pieces it joins.
  struct Joining {
    uint64_t run = 0;
    relay::Joiner joiner;
  };
  std::unordered_map<std::string, Joining> joiners_;
  std::vector<Broker::Message> inbox_;
  bool refusing_ = false;  // a refusal's line printed, and no front end joined since
  uint64_t epoch_;         // this run, told to the front ends in heartbeats
  int64_t next_heartbeat_ms_ = 0;
  int64_t timers_ran_ms_ = 0;  // when run_timers last ran (zclock::mono_ms)
  Timer timer_;                // run_timers, when next due
  bool touched_ = false;       // timer_ is due at the next pass
};
