// The front-end role: a process that holds client connections for a core
// that decides, the two joined over a broker. It frames each client's input
// and forwards every frame whole to the core, and queues and writes what the
// core sends, with the same slow-consumer cap and output rule as the single
// server. It decides nothing about the protocol and keeps no store: what a
// client is sent, and whom a broadcast reaches, is the core's word (the
// core says which connections are logged in).
//
// A core that goes silent (no heartbeat for core_silence_ms) has every
// client connection closed, and new ones are refused until it is heard
// again; so is a restarted core, which knows nothing of the connections its
// predecessor had. A broker fault that may have lost messages (a slow
// consumer, a lost broker connection, a failed publish, a message not
// understood) resets the front end the same way: clients reconnect, as they
// do to a single server that went away.
//
// Each reset begins a new run, and a process's every message names its run:
// the core serves one run per id and addresses what it sends to it, and a
// front end heeds nothing addressed to another run (its own before a reset,
// or another process's started with the same id). A run the core refuses
// (another holds the id and is still heard) takes no client and says so,
// at growing gaps, until the core serves it.
//
// A client's frame lengths are held to the core's max_message_size, as the
// core tells it for each run of the front end, where its bytes arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "broker.h"

// Which program a process is: the single server (the default), or a front
// end, or the single server as the core of front ends. From ZANDRELO_ROLE
// ("single", "core", "front", or unset); throws
// std::runtime_error naming any other value.
enum class Role { single, core, front };
Role role_from_environment();

struct FrontSettings {
  BrokerSettings broker;
  // Subjects are named under it, so that two networks can share a broker.
  std::string prefix = "zandrelo";
  // This front end's name among the others of the network.
  std::string id;
  // Where clients connect: an IPv4 address and a port (0: any free one).
  std::string listen_address = "0.0.0.0";
  int port = 2240;
  // Silence after which the core counts as gone, and the interval of this
  // front end's own heartbeats.
  int core_silence_ms = 3000;
  int heartbeat_ms = 1000;
  // How long the core goes unheard (since the start, or since it fell
  // silent) before the line saying what this front end waits for; the gap
  // to each next one doubles, up to 5 minutes.
  int64_t core_wait_line_ms = 5000;

  // From ZANDRELO_FRONT_ID (required), ZANDRELO_BROKER_PREFIX,
  // ZANDRELO_FRONT_LISTEN ("address:port" or "port"),
  // ZANDRELO_FRONT_CORE_WAIT_MS (core_wait_line_ms) and the broker's
  // variables (BrokerSettings::from_environment). Throws std::runtime_error
  // naming a variable whose value cannot be used.
  static FrontSettings from_environment();
};

class Connection;

// A front end's loop, in the thread that runs it: what front_main runs, and
// what a test drives pass by pass beside a core in the same process.
class FrontEnd {
 public:
  // Connects to the broker and listens there for the core. Throws
  // std::runtime_error when the broker cannot be reached.
  explicit FrontEnd(const FrontSettings& s);
  ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  // Binds and listens, then prints "<pid>:<port>"; false when the port
  // cannot be bound.
  bool open_listener();
  // The port listened on. REQUIRES: open_listener succeeded.
  int port() const;
  // Serves until a stop signal; the line of the stop is printed.
  void run();
  // One pass of the loop: waits at most `max_wait_ms` (less when a timer is
  // due) for clients or the core, handles what came, and publishes this
  // pass's records. Whether it found anything to do.
  bool pass(int max_wait_ms);
  // Whether the core is heard now (clients are accepted).
  bool core_heard() const;
  // The client connections held now, in no order.
  std::vector<const Connection*> connections() const;
  // Its link to the broker (its counts of messages).
  const Broker& broker() const;

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

// The program in the front-end role: `zandrelo` with no arguments (-h for
// its usage). Connects to the broker, listens, prints "<pid>:<port>", and
// serves until SIGTERM or SIGINT. Returns the exit status: 0 after an
// orderly stop or the usage, 1 after an "Error: " line, 253 when the port
// cannot be bound.
int front_main(int argc, char** argv);

// The program: the single server (server_main) unless ZANDRELO_ROLE chooses
// the front end; a role it does not know prints an "Error: " line and gives 1.
int role_main(int argc, char** argv);
