// The metrics over HTTP, in the Prometheus text format, served by
// prometheus-cpp (over civetweb) on threads of its own. At each scrape they
// read the values the loop keeps (module metrics) and /proc/self, and
// nothing else: the server's own state is never touched from them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {
class Collectable;
class Exposer;
}  // namespace prometheus

class MetricsEndpoint {
 public:
  // The variable that names where the endpoint listens, read once at start.
  static constexpr const char* variable = "ZANDRELO_METRICS_LISTEN";
  // The port the unit file and the package use.
  static constexpr int default_port = 22400;

  // Starts the endpoint that `variable` names: ADDRESS:PORT (ADDRESS a
  // dotted IPv4 address) or PORT alone (on 127.0.0.1); PORT 0 takes any
  // free port. Unset or empty: nothing opens, nothing prints, and null is
  // returned. Otherwise one line: where it serves, or why it does not (a
  // value of another form, an address that cannot be listened on), and
  // then null: metrics never stop the server.
  static std::unique_ptr<MetricsEndpoint> from_environment();

  // Serves /metrics on `address` (dotted IPv4) and `port` (0: any free
  // port) and turns the loop's metrics on. Raises std::runtime_error with
  // the reason when it cannot listen. The serving threads start with every
  // signal blocked: signals are the loop's.
  MetricsEndpoint(const std::string& address, int port);
  // Stops serving (waiting for a scrape under way) and turns the loop's
  // metrics off.
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The port it listens on.
  int port() const { return port_; }

  // The families a scrape holds (besides the library's own exposer_*
  // ones), in the order it gives them: the server's, then the process's.
  static std::vector<std::string> family_names();

 private:
  std::shared_ptr<prometheus::Collectable> collectable_;
  std::unique_ptr<prometheus::Exposer> exposer_;
  int port_ = 0;
};
