// A real broker for the tests: nats-server on a loopback port, started by the
// test and ended by its pid.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "broker.h"
#include "support/process.h"

class NatsServer {
 public:
  // Starts the broker on 127.0.0.1: on `port`, or on a free one when 0;
  // `extra` adds options (credentials, say). Throws when it does not say
  // within 10 s that it is ready.
  explicit NatsServer(int port = 0, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"nats-server", "-a", "127.0.0.1", "-p",
                                  port ? std::to_string(port) : "-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = spawn(args, "/", false, {}, std::nullopt, program());
    const std::string marker = "Listening for client connections on 127.0.0.1:";
    log_ = read_output(
        proc_.out.get(),
        [](const std::string& out) { return out.find("Server is ready") != std::string::npos; },
        std::chrono::seconds(10));
    const std::size_t at = log_.find(marker);
    if (at == std::string::npos || log_.find("Server is ready") == std::string::npos) {
      stop();
      throw std::runtime_error("nats-server did not start: " + log_);
    }
    port_ = std::stoi(log_.substr(at + marker.size()));
  }
  ~NatsServer() { stop(); }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  int port() const { return port_; }
  // A broker client's settings that reach this broker.
  BrokerSettings settings() const {
    BrokerSettings s;
    s.urls = {url()};
    return s;
  }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  // Ends the broker (SIGKILL: gone at once, as a crash) and waits for it.
  void stop() {
    if (proc_.pid <= 0) return;
    ::kill(proc_.pid, SIGKILL);
    wait_status(proc_.pid);
    proc_.pid = -1;
  }
  static std::string program() { return "/usr/sbin/nats-server"; }

 private:
  Proc proc_;
  int port_ = 0;
  std::string log_;
};
