// The Windows build has no Prometheus exporter: prometheus-cpp and its HTTP
// server are not among the libraries built for Windows. The option is still
// parsed, so the command line is the same everywhere, and is refused here.
#include "metrics_exporter.h"

namespace prometheus {
class Exposer {};
}  // namespace prometheus

namespace vemlo::relayd {

Result<std::unique_ptr<MetricsExporter>> MetricsExporter::start(const std::string& address,
                                                               std::shared_ptr<const relay::RelayMetrics>,
                                                               std::shared_ptr<const relay::RelayRegistry>,
                                                               ClusterProbe,
                                                               std::shared_ptr<const relay::reach::ReachBoard>) {
  return Error("cannot serve metrics at " + address + ": this build of vemlo-relayd has no metrics exporter");
}

MetricsExporter::~MetricsExporter() = default;

}  // namespace vemlo::relayd
