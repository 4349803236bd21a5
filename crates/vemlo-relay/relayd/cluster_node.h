// vemlo-relayd --cluster: this relay as one node of a cluster, its hosts
// published in the host directory on etcd (vemlo/relay/cluster/).
//
// Ownership: the program owns the node; the relay's registry shares its
// directory (registry_side) and the node holds the registry weakly, to drop
// a host that registered on another node since. Destroying the node leaves
// the cluster: its lease is revoked, so its hosts leave the directory at
// once (a killed process's go when the lease runs out).
// Threads: the directory's own (host_directory.h); health() from any thread.
// Errors: start fails only where this build has no cluster (Windows).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "command_line.h"
#include "vemlo/error.h"
#include "vemlo/relay/registry_cluster.h"
#include "vemlo/relay/service.h"

namespace vemlo::relayd {

// What /metrics and /healthz say of the cluster.
struct ClusterHealth {
  bool reachable = false;          // the directory (etcd) answered the node's last request
  std::uint64_t outages = 0;       // times it became unreachable
  std::uint64_t directory_hosts = 0;
  std::uint64_t directory_nodes = 0;
  std::uint64_t links = 0;  // open links to other nodes
  std::uint64_t link_dials_ok = 0;
  std::uint64_t link_dials_refused = 0;
  std::uint64_t link_dials_failed = 0;
};

class ClusterNode {
 public:
  // `identity_path`: the identity every node shares, which proves this
  // node to the others (loaded, or created as the relay would).
  static Result<std::unique_ptr<ClusterNode>> start(const ClusterArgs& args, const std::filesystem::path& identity_path,
                                                    std::shared_ptr<relay::RelayMetrics> metrics);
  ~ClusterNode();
  ClusterNode(const ClusterNode&) = delete;
  ClusterNode& operator=(const ClusterNode&) = delete;

  // For RunOptions::cluster: the registry joins the cluster through it.
  std::shared_ptr<relay::RegistryCluster> registry_side() const;
  // For RunOptions::links: the links to the other nodes.
  std::shared_ptr<relay::ClusterLinks> links() const;
  // The running relay's registry: a host that registers on another node
  // leaves it here (the connection stays open).
  void attach(const std::shared_ptr<relay::RelayRegistry>& registry);
  ClusterHealth health() const;

 private:
  struct Impl;
  explicit ClusterNode(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemlo::relayd
