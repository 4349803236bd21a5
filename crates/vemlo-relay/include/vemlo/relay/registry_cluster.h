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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vemlo::relay {

// The link by which a session crosses to another node of the cluster, as the
// session's record in the registry sees it: the record's member on this
// side of the link is the link's connection itself.
// Threads: any; session_ended must return at once (it queues the notice).
class SessionLink {
 public:
  virtual ~SessionLink() = default;
  // The session's member on this node is gone (the link itself is not):
  // tell the other node, which ends its side.
  virtual void session_ended(std::uint64_t session_id) = 0;
  // The largest datagram the link carries now; read per datagram, so a
  // relaxed load, kept fresh by the link from its own thread. A datagram
  // above it is dropped and counted, never cut.
  std::size_t max_datagram() const noexcept { return max_datagram_.load(std::memory_order_relaxed); }

 protected:
  void set_max_datagram(std::size_t n) noexcept { max_datagram_.store(n, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> max_datagram_{0};
};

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
