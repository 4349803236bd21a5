// vemlo-relayd --metrics: serves the relay's counters in the Prometheus text
// format at http://ADDR:PORT/metrics, through prometheus-cpp's exposer, and
// beside them http://ADDR:PORT/healthz: whether the relay serves and, in a
// cluster, whether its directory is reachable, in the same text format (the
// exposer answers every path it serves with 200; the values say the state).
//
// Ownership: the exporter owns its HTTP server (prometheus-cpp's threads) and
// shares the metrics and the registry it reads; destroying it stops serving.
// Threads: start and the destructor from one thread; scrapes run on the
// exposer's own threads and only read atomics and the registry's counts.
// Errors: start returns an Error naming the address when it cannot listen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cluster_node.h"

#include "vemlo/error.h"
#include "vemlo/relay/metrics.h"
#include "vemlo/relay/reach/reachability.h"
#include "vemlo/relay/service.h"

namespace prometheus {
class Exposer;
}

namespace vemlo::relayd {

class MetricsExporter {
 public:
  // `address` as command_line.h's parse_metrics_address returns it ("127.0.0.1:9464",
  // "[::1]:0"); port 0 picks a free one (see port()). `cluster`, when
  // given, reads the node's cluster state at each scrape.
  using ClusterProbe = std::function<ClusterHealth()>;
  static Result<std::unique_ptr<MetricsExporter>> start(const std::string& address,
                                                        std::shared_ptr<const relay::RelayMetrics> metrics,
                                                        std::shared_ptr<const relay::RelayRegistry> registry,
                                                        ClusterProbe cluster = {},
                                                        std::shared_ptr<const relay::reach::ReachBoard> reach = nullptr);
  ~MetricsExporter();

  // The port it listens on.
  std::uint16_t port() const noexcept { return port_; }

 private:
  MetricsExporter() = default;
  std::unique_ptr<prometheus::Exposer> exposer_;
  std::shared_ptr<void> collectable_;  // the exposer holds it weakly
  std::shared_ptr<void> health_;       // likewise, for /healthz
  std::uint16_t port_ = 0;
};

// The Prometheus text for one snapshot and the registry's counts, and the
// port mapping's and STUN's report when they were asked for; what a scrape
// returns (also used by the tests).
std::string render_metrics(const relay::RelayMetrics::Snapshot& snapshot, std::uint64_t hosts,
                           std::uint64_t sessions, const std::optional<ClusterHealth>& cluster = std::nullopt,
                           const relay::reach::ReachReport* reach = nullptr);

// What /healthz returns: the relay serves (it only answers while it does),
// and, in a cluster, the directory's state.
std::string render_health(const std::optional<ClusterHealth>& cluster);

}  // namespace vemlo::relayd
