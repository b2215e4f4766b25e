// The server program as the clients of a test reach it: either the single
// server, alone in a network namespace of its own, or a network of a broker
// (nats-server), the server as its core and one front end, every one a
// process started here, with the clients on the front end. A case written
// once against this runs on both, so that what the network's clients and
// operator see is held to what the single server's see.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/nats_process.h"
#include "support/process.h"

// Where the clients of a case are: on the single server, or on a front end
// of a network whose core is that server.
enum class Layout { one_server, network };

// The layout's name, as a case's instance is named after it.
inline const char* layout_name(Layout l) {
  return l == Layout::one_server ? "one_server" : "network";
}
// How gtest shows a layout in its messages.
inline void PrintTo(Layout l, std::ostream* os) {
  *os << layout_name(l);
}
// The name of a case's instance: `/one_server` or `/network`.
inline std::string layout_param_name(const ::testing::TestParamInfo<Layout>& p) {
  return layout_name(p.param);
}

// A process started here, ended by its pid when the object goes unless it
// has ended (and been waited for) before.
class Child {
 public:
  Child() = default;
  explicit Child(Proc p) : proc_(std::move(p)) {}
  ~Child() { end(); }
  Child(Child&& o) noexcept : proc_(std::exchange(o.proc_, Proc{})) {}
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      end();
      proc_ = std::exchange(o.proc_, Proc{});
    }
    return *this;
  }

  Proc& proc() { return proc_; }
  // Ends the process with SIGKILL and waits for it, unless it was waited for
  // already (waitpid then finds no such child of ours, and nothing is sent).
  void end() {
    if (proc_.pid <= 0) return;
    int st = 0;
    if (::waitpid(proc_.pid, &st, WNOHANG) == 0) {
      ::kill(proc_.pid, SIGKILL);
      ::waitpid(proc_.pid, &st, 0);
    }
    proc_.pid = -1;
  }

 private:
  Proc proc_;
};

// Reads `fd` into `out` until `text` is in it or `limit` has passed; whether
// it is.
inline bool read_until(int fd, std::string& out, const std::string& text,
                       std::chrono::milliseconds limit) {
  if (out.find(text) != std::string::npos) return true;
  out += read_output(
      fd, [&](const std::string& more) { return (out + more).find(text) != std::string::npos; },
      limit);
  return out.find(text) != std::string::npos;
}

// The processes that serve one case's clients, in one of the layouts; each
// is ended by its pid when the object goes.
class Served {
 public:
  // The layout's processes that outlive a server's run: on the network, the
  // broker, with the test moved into a network namespace of its own so that
  // the core's listener on 0.0.0.0 and every other socket are the test's
  // alone. REQUIRES: namespaces_available().
  explicit Served(Layout layout) : layout_(layout) {
    if (layout_ == Layout::one_server) return;
    if (::unshare(CLONE_NEWNET) != 0)
      throw std::runtime_error(std::string("unshare: ") + std::strerror(errno));
    loopback_up();
    nats_ = std::make_unique<NatsServer>();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  Layout layout() const { return layout_; }

  // Starts the server as `args` in `cwd` with the variables `env`, and waits
  // until clients can reach it: the single server once it prints
  // "<pid>:<port>" (`port` being its store's), the core once it does and a
  // new front end (the one before, if any, ended) says it reaches it. The
  // server's process is returned, its output read past its first line; what
  // it printed after that line is put in `rest`, less the core's line of the
  // front end joining, which the single server has no cause to print.
  // Throws, with what was printed, when it does not start.
  Proc& start(const std::vector<std::string>& args, const std::string& cwd, int port,
              std::vector<std::string> env, std::string& rest) {
    front_ = Child();
    env.insert(env.end(), server_env().begin(), server_env().end());
    servers_.emplace_back(spawn(args, cwd, layout_ == Layout::one_server, env));
    Proc& p = servers_.back().proc();
    running_ = &p;
    port_ = port;
    const std::string first = std::to_string(p.pid) + ":" + std::to_string(port) + "\n";
    std::string out;
    if (!read_until(p.out.get(), out, "\n", std::chrono::seconds(10)) || !out.starts_with(first))
      throw std::runtime_error("the server did not start: " + out);
    if (layout_ == Layout::network) {
      start_front();
      const std::string joined = "Front end " + front_id_ + " joined\n";
      if (!read_until(p.out.get(), out, joined, std::chrono::seconds(10)))
        throw std::runtime_error("the core did not hear the front end: " + out);
      out.erase(out.find(joined), joined.size());
    }
    rest = out.substr(first.size());
    return p;
  }
  // Starts the server as `args` beside the one running, with the same
  // variables, and no front end: a second server on the store, say.
  Proc& spawn_server(const std::vector<std::string>& args, const std::string& cwd) {
    servers_.emplace_back(spawn(args, cwd, layout_ == Layout::one_server, server_env()));
    return servers_.back().proc();
  }

  // A new client where the clients connect: the single server's port in its
  // namespace, or the front end's. Null when it cannot connect.
  std::unique_ptr<TestClient> client() {
    if (layout_ == Layout::one_server) return client_of(running_ ? running_->pid : -1, port_);
    return client_of(front_.proc().pid, front_port_);
  }

  // The loopback listeners of the network's own processes (the broker's and
  // the front end's), which the core shares its namespace with, as
  // "address:port"; none on one server.
  std::set<std::string> network_listeners() const {
    if (layout_ == Layout::one_server) return {};
    return {"127.0.0.1:" + std::to_string(nats_->port()),
            "127.0.0.1:" + std::to_string(front_port_)};
  }
  // What the front end has printed so far, for failure messages.
  std::string front_output() {
    if (front_.proc().pid > 0)
      front_out_ += read_output(
          front_.proc().out.get(), [](const std::string&) { return false; },
          std::chrono::milliseconds(20));
    return front_out_;
  }

 private:
  // The variables that make the program this layout's server.
  const std::vector<std::string>& server_env() {
    if (server_env_.empty() && layout_ == Layout::network) {
      // Every client is at 127.0.0.1, as on one server, where that address
      // is held to no per-address bound.
      server_env_ = {"ZANDRELO_ROLE=core", "ZANDRELO_BROKER_URL=" + nats_->url(),
                     "ZANDRELO_BROKER_PREFIX=" + prefix_,
                     "ZANDRELO_FRONT_UNLIMITED_ADDRESS=127.0.0.1"};
    }
    return server_env_;
  }
  // A front end to the core that runs, once it says it reaches it.
  void start_front() {
    front_out_.clear();
    front_ =
        Child(spawn({"zandrelo"}, "/", false,
                    {"ZANDRELO_ROLE=front", "ZANDRELO_FRONT_ID=" + front_id_,
                     "ZANDRELO_FRONT_LISTEN=127.0.0.1:0", "ZANDRELO_BROKER_URL=" + nats_->url(),
                     "ZANDRELO_BROKER_PREFIX=" + prefix_}));
    Proc& f = front_.proc();
    const std::string mark = std::to_string(f.pid) + ":";
    if (!read_until(f.out.get(), front_out_, "\n", std::chrono::seconds(10)) ||
        !front_out_.starts_with(mark))
      throw std::runtime_error("the front end did not start: " + front_out_);
    front_port_ = std::stoi(front_out_.substr(mark.size()));
    if (!read_until(f.out.get(), front_out_, "Core reached: accepting connections\n",
                    std::chrono::seconds(10)))
      throw std::runtime_error("the front end did not reach the core: " + front_out_);
  }

  Layout layout_;
  const std::string prefix_ = "served";
  const std::string front_id_ = "f";
  std::unique_ptr<NatsServer> nats_;
  std::vector<std::string> server_env_;
  // Declared after the broker, so that they end before it.
  std::deque<Child> servers_;  // every server started
  Proc* running_ = nullptr;    // the last started by start()
  Child front_;
  std::string front_out_;
  int port_ = 0;
  int front_port_ = 0;
};
