// What a relay registry asks of the cluster it belongs to (vemlo-relayd
// --cluster). A registry without one is a relay of its own, exactly as
// before: ids from 268435456 up, no directory.
//
// Ownership: the registry shares the cluster (std::shared_ptr) for its life.
// Threads: every member is called from the relay's I/O threads, outside the
// registry's locks, and must return at once: they only read memory or hand
// work to the cluster's own threads, never wait for the network.
// Errors: none; take_session_id answers nothing when no id can be issued.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vemlo::relay {

class RegistryCluster {
 public:
  virtual ~RegistryCluster() = default;

  // `host_id` is now registered here on the connection with `connection_id`
  // (its stable id); also when it replaces an earlier registration.
  virtual void host_registered(std::uint64_t host_id, std::uint64_t connection_id) = 0;
  // The registration of `host_id` on that connection ended here.
  virtual void host_removed(std::uint64_t host_id, std::uint64_t connection_id) = 0;
  // A session id unique across the cluster; nothing when none is at hand.
  virtual std::optional<std::uint64_t> take_session_id() = 0;
  // The other node a host is registered on, from the local copy of the
  // directory; nothing when it is unknown or registered on this node.
  virtual std::optional<std::string> node_of(std::uint64_t host_id) const = 0;
};

}  // namespace vemlo::relay
