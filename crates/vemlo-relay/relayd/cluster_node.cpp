/*
 * Assembles a cluster node from a host directory and a set of links to the other nodes, and ties
 * the two together. start builds the links first, because creating them can fail, then the
 * directory, and gives the links a lookup that asks the directory for a node's address. attach is
 * called once the relay's registry exists; it lets the directory drop hosts from that registry.
 * health puts one status reading of each half into a single value.
 */
#include "cluster_node.h"

#include "vemlo/net/identity.h"
#include "vemlo/relay/cluster/host_directory.h"
#include "vemlo/relay/cluster/node_links.h"

namespace vemlo::relayd {

struct ClusterNode::Impl {
  std::shared_ptr<relay::cluster::HostDirectory> directory;
  std::shared_ptr<relay::cluster::NodeLinks> links;
};

Result<std::unique_ptr<ClusterNode>> ClusterNode::start(const ClusterArgs& args, const std::filesystem::path& identity_path,
                                                        std::shared_ptr<relay::RelayMetrics> metrics) {
  // The identity is released as soon as the links hold their keys.
  auto identity = net::load_or_create_identity(identity_path);
  if (!identity) return std::move(identity).error();
  relay::cluster::HostDirectory::Options options;
  options.urls = args.urls;
  options.node = args.node;
  options.advertise = args.advertise;
  options.lease_ttl = std::chrono::seconds(args.lease_ttl_seconds);
  auto impl = std::make_unique<Impl>();
  relay::cluster::NodeLinks::Options link_options;
  link_options.node = args.node;
  link_options.datagram_limit = args.link_datagram_limit;
  auto links = relay::cluster::NodeLinks::create(std::move(link_options), *identity, std::move(metrics));
  // The directory is started only past this point, so a failure here leaves no directory to stop.
  if (!links) return std::move(links).error();
  impl->links = std::move(*links);
  impl->directory = relay::cluster::HostDirectory::start(std::move(options));
  // Weakly: the directory outlives neither the node nor the links.
  std::weak_ptr<relay::cluster::HostDirectory> directory = impl->directory;
  impl->links->set_address_book([directory](const std::string& node) -> std::optional<std::string> {
    // The lock keeps the directory alive during the lookup; once it is gone, the links simply get
    // no address.
    if (auto d = directory.lock()) return d->address_of(node);
    return std::nullopt;
  });
  return std::unique_ptr<ClusterNode>(new ClusterNode(std::move(impl)));
}

ClusterNode::ClusterNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ClusterNode::~ClusterNode() {
  // The registry may outlive the node (the exporter's share): stop the
  // directory's threads and leave the cluster now.
  impl_->directory->stop();
}

std::shared_ptr<relay::RegistryCluster> ClusterNode::registry_side() const { return impl_->directory; }
std::shared_ptr<relay::ClusterLinks> ClusterNode::links() const { return impl_->links; }

void ClusterNode::attach(const std::shared_ptr<relay::RelayRegistry>& registry) {
  // Weakly: the registry holds the directory, which holds this callback.
  std::weak_ptr<relay::RelayRegistry> weak = registry;
  impl_->directory->on_stale([weak](const relay::cluster::StaleHolding& stale, const std::string&) {
    if (auto r = weak.lock()) (void)r->drop_host(stale.host_id, stale.connection);
  });
}

ClusterHealth ClusterNode::health() const {
  const auto s = impl_->directory->status();
  const auto l = impl_->links->status();
  // Filled by position: the order must match the fields of ClusterHealth, four from the directory
  // and then four from the links. The two readings are taken one after the other, not at one
  // instant.
  return ClusterHealth{s.reachable,   s.outages,     s.directory_hosts,  s.directory_nodes,
                       l.links,       l.dials_ok,    l.dials_refused,    l.dials_failed};
}

}  // namespace vemlo::relayd
