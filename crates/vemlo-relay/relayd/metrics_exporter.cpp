#include "metrics_exporter.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <exception>

#include "reach_text.h"
#include <vector>

namespace vemlo::relayd {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using relay::RelayMetrics;

MetricFamily family(std::string name, std::string help, MetricType type) {
  return MetricFamily{std::move(name), std::move(help), type, {}};
}

// Appends one sample to f. ClientMetric has a separate slot for each metric type and the
// serializer reads the one matching the family's type, so a counter value put in the gauge slot
// would be exported as 0.
void add(MetricFamily& f, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (f.type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
}

// E must be an enum whose values number the array's slots from 0, since the index is cast straight
// to E to pick the name overload. Zero counts are added too, so each series exists from the first
// scrape.
template <class E, std::size_t N>
void add_each(MetricFamily& f, const std::array<std::uint64_t, N>& values, const std::string& label) {
  for (std::size_t i = 0; i < N; ++i) {
    add(f, static_cast<double>(values[i]), {{label, std::string(RelayMetrics::name(static_cast<E>(i)))}});
  }
}

void add_cluster(std::vector<MetricFamily>& out, const ClusterHealth& c, const RelayMetrics::Snapshot& s) {
  auto& reachable = out.emplace_back(family("vemlo_relay_cluster_directory_reachable",
                                            "1 when the cluster's directory (etcd) answered this node's last request",
                                            MetricType::Gauge));
  add(reachable, c.reachable ? 1 : 0);
  auto& outages = out.emplace_back(family("vemlo_relay_cluster_directory_outages_total",
                                          "Times the cluster's directory became unreachable", MetricType::Counter));
  add(outages, static_cast<double>(c.outages));
  auto& hosts = out.emplace_back(family("vemlo_relay_cluster_directory_hosts",
                                        "Hosts in this node's copy of the directory, on every node", MetricType::Gauge));
  add(hosts, static_cast<double>(c.directory_hosts));
  auto& nodes = out.emplace_back(
      family("vemlo_relay_cluster_nodes", "Nodes in this node's copy of the directory", MetricType::Gauge));
  add(nodes, static_cast<double>(c.directory_nodes));
  auto& links = out.emplace_back(
      family("vemlo_relay_cluster_links", "Open links to other nodes of the cluster", MetricType::Gauge));
  add(links, static_cast<double>(c.links));
  auto& dials = out.emplace_back(family("vemlo_relay_cluster_link_dials_total",
                                        "Links this node dialled, by outcome: ok, refused (a side failed to prove "
                                        "it holds the identity key) or failed",
                                        MetricType::Counter));
  add(dials, static_cast<double>(c.link_dials_ok), {{"result", "ok"}});
  add(dials, static_cast<double>(c.link_dials_refused), {{"result", "refused"}});
  add(dials, static_cast<double>(c.link_dials_failed), {{"result", "failed"}});
  auto& linked = out.emplace_back(family("vemlo_relay_cluster_datagrams_linked_total",
                                         "Session datagrams sent to or received from another node over a link",
                                         MetricType::Counter));
  add(linked, static_cast<double>(s.datagrams_linked));
  auto& too_big = out.emplace_back(family("vemlo_relay_cluster_datagrams_too_big_total",
                                          "Session datagrams dropped as too big for the link to another node",
                                          MetricType::Counter));
  add(too_big, static_cast<double>(s.datagrams_too_big));
}

std::vector<MetricFamily> health_families(const std::optional<ClusterHealth>& cluster) {
  std::vector<MetricFamily> out;
  auto& serving = out.emplace_back(family("vemlo_relay_serving", "1 while the relay serves", MetricType::Gauge));
  add(serving, 1);
  if (cluster) {
    auto& reachable = out.emplace_back(family("vemlo_relay_cluster_directory_reachable",
                                              "1 when the cluster's directory (etcd) answered this node's last request",
                                              MetricType::Gauge));
    add(reachable, cluster->reachable ? 1 : 0);
  }
  return out;
}

std::vector<MetricFamily> families(const RelayMetrics::Snapshot& s, std::uint64_t hosts, std::uint64_t sessions,
                                   const std::optional<ClusterHealth>& cluster) {
  std::vector<MetricFamily> out;
  auto& registered = out.emplace_back(family("vemlo_relay_registered_hosts", "Host ids registered now", MetricType::Gauge));
  add(registered, static_cast<double>(hosts));
  auto& active = out.emplace_back(family("vemlo_relay_active_sessions", "Sessions live now", MetricType::Gauge));
  add(active, static_cast<double>(sessions));
  auto& open = out.emplace_back(
      family("vemlo_relay_open_connections", "Connections past their handshake and not yet closed", MetricType::Gauge));
  add(open, static_cast<double>(s.open_connections));

  auto& handshakes = out.emplace_back(
      family("vemlo_relay_handshakes_total", "QUIC handshakes by outcome; failures by class", MetricType::Counter));
  add(handshakes, static_cast<double>(s.handshakes_completed), {{"outcome", "completed"}});
  for (std::size_t i = 0; i < s.handshake_failures.size(); ++i) {
    add(handshakes, static_cast<double>(s.handshake_failures[i]),
        {{"outcome", "failed"}, {"class", std::string(RelayMetrics::name(static_cast<RelayMetrics::HandshakeFailure>(i)))}});
  }

  auto& controls = out.emplace_back(
      family("vemlo_relay_control_exchanges_total", "Control exchanges by result", MetricType::Counter));
  add_each<RelayMetrics::Control>(controls, s.controls, "result");

  auto& forwarded = out.emplace_back(
      family("vemlo_relay_datagrams_forwarded_total", "Session datagrams forwarded", MetricType::Counter));
  add(forwarded, static_cast<double>(s.datagrams_forwarded));
  auto& bytes = out.emplace_back(
      family("vemlo_relay_forwarded_bytes_total", "Payload bytes of the forwarded datagrams", MetricType::Counter));
  add(bytes, static_cast<double>(s.bytes_forwarded));
  auto& crossed = out.emplace_back(family("vemlo_relay_datagrams_crossed_total",
                                          "Forwarded session datagrams whose members live on different endpoints",
                                          MetricType::Counter));
  add(crossed, static_cast<double>(s.datagrams_crossed));
  auto& endpoints = out.emplace_back(
      family("vemlo_relay_endpoints", "Endpoints serving the relay's UDP port, one per packet thread", MetricType::Gauge));
  add(endpoints, static_cast<double>(s.endpoints));
  auto& dropped = out.emplace_back(
      family("vemlo_relay_datagrams_dropped_total", "Session datagrams not forwarded, by reason", MetricType::Counter));
  add_each<RelayMetrics::Drop>(dropped, s.drops, "reason");

  auto& db = out.emplace_back(family("vemlo_relay_token_db_open_failures_total",
                                     "Key checks refused because the token database could not be opened",
                                     MetricType::Counter));
  add(db, static_cast<double>(s.token_db_open_failures));
  auto& start = out.emplace_back(
      family("process_start_time_seconds", "Start time of the process since the Unix epoch", MetricType::Gauge));
  add(start, static_cast<double>(s.start_time_unix));
  if (cluster) add_cluster(out, *cluster, s);
  return out;
}

// One gauge per possible value, 1 for the present one: a state reads as a
// label and each value's time series stays continuous.
template <class E, std::size_t N>
void one_hot(MetricFamily& f, const std::string& label, E now, const E (&all)[N], const char* (*name)(E)) {
  for (E e : all) add(f, e == now ? 1.0 : 0.0, {{label, name(e)}});
}

void add_reach(std::vector<MetricFamily>& out, const relay::reach::ReachReport& r) {
  using namespace relay::reach;
  auto& state = out.emplace_back(
      family("vemlo_relay_port_mapping_state", "The port mapping's state (1 for the present one)", MetricType::Gauge));
  one_hot(state, "state", r.mapping.state,
          {MapState::Off, MapState::Searching, MapState::Mapped, MapState::NoGateway, MapState::Refused, MapState::Lost},
          state_name);
  auto& protocol = out.emplace_back(
      family("vemlo_relay_port_mapping_protocol", "The protocol that made the mapping", MetricType::Gauge));
  one_hot(protocol, "protocol", r.mapping.protocol, {MapProtocol::None, MapProtocol::Upnp, MapProtocol::NatPmp},
          protocol_name);
  auto& external = out.emplace_back(
      family("vemlo_relay_port_mapping_external_port", "The router's external port (0 unless mapped)", MetricType::Gauge));
  add(external, r.mapping.state == MapState::Mapped ? r.mapping.external_port : 0);
  auto& renewals = out.emplace_back(
      family("vemlo_relay_port_mapping_renewals_total", "Renewals of the present mapping", MetricType::Counter));
  add(renewals, static_cast<double>(r.mapping.renewals));
  auto& verdict = out.emplace_back(
      family("vemlo_relay_reachability", "Whether strangers' packets reach the relay", MetricType::Gauge));
  one_hot(verdict, "verdict", r.assessment.verdict,
          {Verdict::Unknown, Verdict::Reachable, Verdict::Unconfirmed, Verdict::Unreachable}, verdict_name);
  auto& obstacle = out.emplace_back(
      family("vemlo_relay_nat_obstacle", "A NAT beyond the router in the way", MetricType::Gauge));
  one_hot(obstacle, "obstacle", r.assessment.obstacle, {Obstacle::None, Obstacle::SecondNat, Obstacle::CarrierNat},
          obstacle_name);
  if (const auto& a = r.assessment.public_address) {
    auto& address = out.emplace_back(
        family("vemlo_relay_public_address_info", "The address and port users outside reach", MetricType::Gauge));
    add(address, 1, {{"address", a->address().to_string()}, {"port", std::to_string(a->port())}});
  }
}

class Collector final : public prometheus::Collectable {
 public:
  Collector(std::shared_ptr<const RelayMetrics> metrics, std::shared_ptr<const relay::RelayRegistry> registry,
            MetricsExporter::ClusterProbe cluster, std::shared_ptr<const relay::reach::ReachBoard> reach)
      : metrics_(std::move(metrics)),
        registry_(std::move(registry)),
        cluster_(std::move(cluster)),
        reach_(std::move(reach)) {}

  std::vector<MetricFamily> Collect() const override {
    auto out = families(metrics_->snapshot(), registry_->host_count(), registry_->session_count(), probe());
    if (reach_) add_reach(out, reach_->snapshot().report);
    return out;
  }

  std::optional<ClusterHealth> probe() const {
    if (!cluster_) return std::nullopt;
    return cluster_();
  }

 private:
  std::shared_ptr<const RelayMetrics> metrics_;
  std::shared_ptr<const relay::RelayRegistry> registry_;
  MetricsExporter::ClusterProbe cluster_;
  std::shared_ptr<const relay::reach::ReachBoard> reach_;
};

class HealthCollector final : public prometheus::Collectable {
 public:
  explicit HealthCollector(MetricsExporter::ClusterProbe cluster) : cluster_(std::move(cluster)) {}
  std::vector<MetricFamily> Collect() const override {
    return health_families(cluster_ ? std::optional<ClusterHealth>(cluster_()) : std::nullopt);
  }

 private:
  MetricsExporter::ClusterProbe cluster_;
};

}  // namespace

std::string render_metrics(const RelayMetrics::Snapshot& snapshot, std::uint64_t hosts, std::uint64_t sessions,
                           const std::optional<ClusterHealth>& cluster, const relay::reach::ReachReport* reach) {
  auto out = families(snapshot, hosts, sessions, cluster);
  if (reach) add_reach(out, *reach);
  return prometheus::TextSerializer().Serialize(out);
}

std::string render_health(const std::optional<ClusterHealth>& cluster) {
  return prometheus::TextSerializer().Serialize(health_families(cluster));
}

Result<std::unique_ptr<MetricsExporter>> MetricsExporter::start(const std::string& address,
                                                                std::shared_ptr<const RelayMetrics> metrics,
                                                                std::shared_ptr<const relay::RelayRegistry> registry,
                                                                ClusterProbe cluster,
                                                                std::shared_ptr<const relay::reach::ReachBoard> reach) {
  std::unique_ptr<MetricsExporter> exporter(new MetricsExporter());
  try {
    // One thread: scrapes are rare and cheap.
    exporter->exposer_ = std::make_unique<prometheus::Exposer>(address, 1);
  } catch (const std::exception& e) {
    return Error("cannot serve metrics on " + address +
                     "; give --metrics an address of this machine and a free TCP port",
                 e.what());
  }
  auto collector = std::make_shared<Collector>(std::move(metrics), std::move(registry), cluster, std::move(reach));
  exporter->exposer_->RegisterCollectable(collector);
  exporter->collectable_ = collector;
  auto health = std::make_shared<HealthCollector>(std::move(cluster));
  exporter->exposer_->RegisterCollectable(health, "/healthz");
  exporter->health_ = health;
  const auto ports = exporter->exposer_->GetListeningPorts();
  exporter->port_ = ports.empty() ? 0 : static_cast<std::uint16_t>(ports.front());
  return exporter;
}

// Defined here because the header only forward-declares Exposer, and unique_ptr needs the complete
// type to delete it.
MetricsExporter::~MetricsExporter() = default;

}  // namespace vemlo::relayd
