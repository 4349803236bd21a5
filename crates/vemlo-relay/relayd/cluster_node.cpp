#include "cluster_node.h"

#include "vemlo/relay/cluster/host_directory.h"

namespace vemlo::relayd {

struct ClusterNode::Impl {
  std::shared_ptr<relay::cluster::HostDirectory> directory;
};

Result<std::unique_ptr<ClusterNode>> ClusterNode::start(const ClusterArgs& args) {
  relay::cluster::HostDirectory::Options options;
  options.urls = args.urls;
  options.node = args.node;
  options.advertise = args.advertise;
  options.lease_ttl = std::chrono::seconds(args.lease_ttl_seconds);
  auto impl = std::make_unique<Impl>();
  impl->directory = relay::cluster::HostDirectory::start(std::move(options));
  return std::unique_ptr<ClusterNode>(new ClusterNode(std::move(impl)));
}

ClusterNode::ClusterNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ClusterNode::~ClusterNode() {
  // The registry may outlive the node (the exporter's share): stop the
  // directory's threads and leave the cluster now.
  impl_->directory->stop();
}

std::shared_ptr<relay::RegistryCluster> ClusterNode::registry_side() const { return impl_->directory; }

void ClusterNode::attach(const std::shared_ptr<relay::RelayRegistry>& registry) {
  // Weakly: the registry holds the directory, which holds this callback.
  std::weak_ptr<relay::RelayRegistry> weak = registry;
  impl_->directory->on_stale([weak](const relay::cluster::StaleHolding& stale, const std::string&) {
    if (auto r = weak.lock()) (void)r->drop_host(stale.host_id, stale.connection);
  });
}

ClusterHealth ClusterNode::health() const {
  const auto s = impl_->directory->status();
  return ClusterHealth{s.reachable, s.outages, s.directory_hosts, s.directory_nodes};
}

}  // namespace vemlo::relayd
