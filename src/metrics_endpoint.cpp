#include "metrics_endpoint.h"

#include <arpa/inet.h>
#include <signal.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include "basics.h"
#include "message_codes.h"
#include "metrics.h"

// Invariant: while a MetricsEndpoint exists, metrics::values.on is true and
// its collectable is registered with its exposer; the collectable reads only
// metrics::values and /proc/self.

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily family(const char* name, const char* help, MetricType type) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

// The library writes out the member that matches the family's type, so the type given here must be
// the one given to family(). Anything but Counter lands in the gauge; histograms are filled in by
// histogram() instead.
ClientMetric sample(double value, MetricType type, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter)
    m.counter.value = value;
  else
    m.gauge.value = value;
  return m;
}

// Prometheus values are doubles, so a count is exact up to 2^53 and rounded beyond that.
void counter(std::vector<MetricFamily>& out, const char* name, const char* help,
             const metrics::Counter& c) {
  out.push_back(family(name, help, MetricType::Counter));
  out.back().metric.push_back(sample(static_cast<double>(c.value()), MetricType::Counter));
}

void gauge(std::vector<MetricFamily>& out, const char* name, const char* help, double v) {
  out.push_back(family(name, help, MetricType::Gauge));
  out.back().metric.push_back(sample(v, MetricType::Gauge));
}

void gauge(std::vector<MetricFamily>& out, const char* name, const char* help,
           const metrics::Gauge& g) {
  gauge(out, name, help, static_cast<double>(g.value()));
}

// Prometheus buckets are cumulative and end with one at infinity that equals the sample count.
// With bounds of 10 and 25 us and observations of 5, 20 and 40 us, the buckets are 1 at 0.00001, 2
// at 0.000025 and 3 at infinity, with a count of 3 and a sum of 0.000065 s. Count and buckets come
// from the same read(), so they agree even while the writer goes on observing.
void histogram(std::vector<MetricFamily>& out, const char* name, const char* help,
               const metrics::Histogram& h) {
  out.push_back(family(name, help, MetricType::Histogram));
  const metrics::Histogram::Reading r = h.read();
  ClientMetric m;
  m.histogram.sample_count = r.count;
  m.histogram.sample_sum = r.sum_seconds;
  for (const auto& [bound, n] : r.cumulative) m.histogram.bucket.push_back({n, bound});
  m.histogram.bucket.push_back({r.count, std::numeric_limits<double>::infinity()});
  out.back().metric.push_back(std::move(m));
}

// A figure of the process that could not be read is left out rather than
// reported as a value it does not have.
void process_figure(std::vector<MetricFamily>& out, const char* name, const char* help,
                    MetricType type, double v) {
  // An unlimited descriptor limit is also given as -1, so process_max_fds is absent then too. Zero
  // is a real value and is reported.
  if (v < 0) return;
  out.push_back(family(name, help, type));
  out.back().metric.push_back(sample(v, type));
}

// Every family of a scrape, read now. Names follow the Prometheus
// conventions: base units, _total on counters, _seconds on durations.
std::vector<MetricFamily> families() {
  const metrics::Values& v = metrics::values;
  std::vector<MetricFamily> out;
  out.reserve(48);

  counter(out, "zandrelo_connections_accepted_total", "Client connections accepted.",
          v.connections_accepted);
  out.push_back(
      family("zandrelo_connections", "Open client connections by state.", MetricType::Gauge));
  {
    const int64_t open = v.connections_open.value();
    const int64_t waiting = v.connections_awaiting_login.value();
    const int64_t in = v.connections_logged_in.value();
    const struct {
      const char* state;
      int64_t n;
    } states[] = {
        {"awaiting_login", waiting},
        {"logged_in", in},
        // Logged out by a second login elsewhere or an administrator, and
        // not closed yet.
        {"logged_out", std::max<int64_t>(0, open - waiting - in)},
    };
    for (const auto& s : states)
      out.back().metric.push_back(
          sample(static_cast<double>(s.n), MetricType::Gauge, {{"state", s.state}}));
  }
  gauge(out, "zandrelo_users_online", "Users registered under their name now.", v.users_online);
  gauge(out, "zandrelo_rooms", "Chat rooms that have members.", v.rooms);
  gauge(out, "zandrelo_room_members", "Room memberships, summed over the rooms.", v.room_members);
  gauge(out, "zandrelo_private_messages_held",
        "Private messages held until their recipient acknowledges them.", v.held_pms);

  out.push_back(family("zandrelo_logins_total", "Logins by result.", MetricType::Counter));
  for (std::size_t i = 0; i < metrics::login_results; ++i)
    out.back().metric.push_back(sample(static_cast<double>(v.logins[i].value()),
                                       MetricType::Counter,
                                       {{"result", metrics::login_result_names[i]}}));
  counter(out, "zandrelo_address_bans_total", "Addresses banned for too many failed logins.",
          v.address_bans);
  gauge(out, "zandrelo_address_bans", "Address bans in force.", v.address_bans_now);
  gauge(out, "zandrelo_login_limit_addresses",
        "Addresses whose failed logins are counted, or banned.", v.addresses_tracked);

  out.push_back(
      family("zandrelo_requests_total", "Requests handled, by kind.", MetricType::Counter));
  for (std::size_t code = 0; code < v.requests.size(); ++code) {
    // A kind appears once it has been asked for: most codes of the table
    // are replies no client sends.
    const uint64_t n = v.requests[code].value();
    if (n > 0)
      out.back().metric.push_back(sample(static_cast<double>(n), MetricType::Counter,
                                         {{"kind", std::string(message_name[code])}}));
  }
  out.back().metric.push_back(sample(static_cast<double>(v.requests_unknown.value()),
                                     MetricType::Counter, {{"kind", "unknown"}}));
  counter(out, "zandrelo_searches_relayed_total", "File searches relayed to every user.",
          v.searches_relayed);
  counter(out, "zandrelo_room_lines_total", "Chat lines said in rooms.", v.room_lines);
  counter(out, "zandrelo_private_messages_total", "Private messages held for their recipient.",
          v.private_messages);

  counter(out, "zandrelo_deliveries_total", "Frames queued to a connection.", v.deliveries);
  counter(out, "zandrelo_frames_written_total", "Frames written whole to a connection.",
          v.frames_written);
  counter(out, "zandrelo_written_bytes_total", "Bytes written to client connections.",
          v.bytes_written);
  counter(out, "zandrelo_slow_consumers_total", "Connections closed for output they did not read.",
          v.slow_consumers);
  gauge(out, "zandrelo_held_connections",
        "Connections not read now for their delivery budget or their unsent output.",
        v.held_connections);
  gauge(out, "zandrelo_writer_threads", "Threads that write a large flush, the loop's included.",
        v.writer_threads);
  gauge(out, "zandrelo_front_ends", "Front ends the core hears now (0 without a broker).",
        v.front_ends);
  gauge(out, "zandrelo_front_end_connections",
        "Client connections held by front ends for this core.", v.front_end_connections);
  out.push_back(family("zandrelo_front_ends_refused_total",
                       "Front ends refused: runs of an id already served, spells past the most "
                       "front ends.",
                       MetricType::Counter));
  out.back().metric.push_back(sample(static_cast<double>(v.front_ends_refused_id_in_use.value()),
                                     MetricType::Counter, {{"reason", "id_in_use"}}));
  out.back().metric.push_back(sample(static_cast<double>(v.front_ends_refused_limit.value()),
                                     MetricType::Counter, {{"reason", "limit"}}));

  counter(out, "zandrelo_store_commits_total", "Store transactions committed.", v.store_commits);
  counter(out, "zandrelo_store_commit_failures_total",
          "Store commits that failed; their writes are kept.", v.store_commits_failed);
  gauge(out, "zandrelo_store_kept_writes", "Store writes that failed, waiting to be made again.",
        v.store_kept_writes);
  histogram(out, "zandrelo_store_commit_duration_seconds", "Time to commit a store transaction.",
            v.commit_seconds);
  histogram(out, "zandrelo_store_checkpoint_duration_seconds",
            "Time to copy the write-ahead log into the database file.", v.checkpoint_seconds);

  histogram(out, "zandrelo_loop_pass_duration_seconds",
            "Time a pass of the loop works, from the end of its wait.", v.pass_seconds);
  histogram(out, "zandrelo_flush_duration_seconds", "Time to write one batched flush.",
            v.flush_seconds);

  const metrics::Process p = metrics::read_process();
  process_figure(out, "process_cpu_seconds_total",
                 "Total user and system CPU time spent in seconds.", MetricType::Counter,
                 p.cpu_seconds);
  process_figure(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
                 MetricType::Gauge, p.resident_bytes);
  process_figure(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
                 MetricType::Gauge, p.virtual_bytes);
  process_figure(out, "process_start_time_seconds",
                 "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                 p.start_time_seconds);
  process_figure(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                 p.open_fds);
  process_figure(out, "process_max_fds", "Maximum number of open file descriptors.",
                 MetricType::Gauge, p.max_fds);
  return out;
}

// Holds no state: families() writes only to its own locals, so scrapes on both server threads may
// overlap without a lock. Anything added to it has to keep to that.
class Collector : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override { return families(); }
};

// ADDRESS:PORT or PORT; false for anything else.
bool parse_listen(std::string_view text, std::string& address, int& port) {
  std::string_view port_text = text;
  address = "127.0.0.1";
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    address = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    in_addr a{};
    // Only a dotted IPv4 address passes: localhost:9100, ::1:9100 and :9100 are all refused.
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  }
  const char* end = port_text.data() + port_text.size();
  // The whole text must be the number: 80x stops before the end, and a value too large for an int
  // sets ec. A minus sign does parse, hence the check against 0. Port 0 is accepted and lets the
  // system choose.
  const auto [p, ec] = std::from_chars(port_text.data(), end, port);
  return !port_text.empty() && ec == std::errc() && p == end && port >= 0 && port <= 65535;
}

}  // namespace

// Null means that nothing is served: silently when the variable is unset or empty, with a printed
// reason when it is malformed or the endpoint cannot start. No such failure leaves here as an
// exception. The caller owns the result, and destroying it stops the serving.
std::unique_ptr<MetricsEndpoint> MetricsEndpoint::from_environment() {
  const char* v = std::getenv(variable);
  if (!v || *v == '\0') return nullptr;
  std::string address;
  int port = 0;
  if (!parse_listen(v, address, port)) {
    print_line(std::string("Metrics not served: ") + variable + " must be ADDRESS:PORT or PORT");
    return nullptr;
  }
  try {
    auto e = std::make_unique<MetricsEndpoint>(address, port);
    print_line("Metrics served on http://" + address + ":" + std::to_string(e->port()) +
               "/metrics");
    return e;
  } catch (const std::exception& ex) {
    print_line("Metrics not served: " + std::string(ex.what()));
    return nullptr;
  }
}

MetricsEndpoint::MetricsEndpoint(const std::string& address, int port)
    : collectable_(std::make_shared<Collector>()) {
  const std::string where = address + ":" + std::to_string(port);
  // The library's threads inherit this thread's mask: with every signal
  // blocked there, a stop or reload signal always reaches the loop.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    // Two threads: a scrape is one short request every few seconds, and a
    // second serves while one waits on a slow client.
    exposer_ = std::make_unique<prometheus::Exposer>(where, 2);
  } catch (const std::exception&) {
    // The caller may carry on without metrics, so its mask must come back on this path too;
    // otherwise its thread would keep the stop and reload signals blocked.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw std::runtime_error("cannot listen on " + where);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // With port 0 the real port is known only now that the server is listening.
  const std::vector<int> ports = exposer_->GetListeningPorts();
  port_ = ports.empty() ? port : ports.front();
  // The exposer keeps only a weak pointer, so collectable_ has to hold the object for as long as
  // scrapes should find it.
  exposer_->RegisterCollectable(collectable_);
  // Set last, so a constructor that throws leaves the metrics off. Relaxed order is enough because
  // the flag guards no other data. It is one flag for the process, not a count, so only one
  // endpoint should exist at a time.
  metrics::values.on.store(true, std::memory_order_relaxed);
}

MetricsEndpoint::~MetricsEndpoint() {
  metrics::values.on.store(false, std::memory_order_relaxed);
  // Stops the server and waits for its threads before the members are destroyed, so no scrape
  // outlives the collectable, whatever order the members are declared in.
  exposer_.reset();
}

// Builds a full scrape and keeps the names, in scrape order; a process figure that cannot be read
// is missing here as well.
std::vector<std::string> MetricsEndpoint::family_names() {
  std::vector<std::string> out;
  for (const MetricFamily& f : families()) out.push_back(f.name);
  return out;
}
