// The Windows build has no cluster: etcd's client is not among the libraries
// built for Windows. The options are still parsed, so the command line is the
// same everywhere, and refused here.
#include "cluster_node.h"

namespace vemlo::relayd {

struct ClusterNode::Impl {};

Result<std::unique_ptr<ClusterNode>> ClusterNode::start(const ClusterArgs&, const std::filesystem::path&,
                                                       std::shared_ptr<relay::RelayMetrics>) {
  return Error("cannot join a cluster: this build of vemlo-relayd has no cluster support; run the cluster's nodes on Linux");
}

ClusterNode::ClusterNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClusterNode::~ClusterNode() = default;
std::shared_ptr<relay::RegistryCluster> ClusterNode::registry_side() const { return nullptr; }
std::shared_ptr<relay::ClusterLinks> ClusterNode::links() const { return nullptr; }
void ClusterNode::attach(const std::shared_ptr<relay::RelayRegistry>&) {}
ClusterHealth ClusterNode::health() const { return {}; }

}  // namespace vemlo::relayd
