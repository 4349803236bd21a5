// What a relay that is one node of a cluster asks of its links to the other
// nodes: QUIC connections on the relay's own port that agreed on LINK_ALPN,
// by which a client on this node reaches a host on another. A relay
// without a cluster has none, and serves neither the protocol nor a
// session across nodes. The links themselves (Linux only) are
// vemlo/relay/cluster/node_links.h.
//
// Ownership: shared by the runner and every connection handler.
// Threads: attach from the relay task before it serves; the coroutines run
// on the executor of the connection they are given.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemlo/quic/connection.h"
#include "vemlo/quic/endpoint.h"
#include "vemlo/relay/registry.h"

namespace vemlo::relay {

using RelayRegistry = BasicRelayRegistry<quic::Connection>;

// The links' application protocol, distinct from the relay's "vemlo/1".
inline constexpr std::string_view LINK_ALPN = "vemlo-link/1";

class ClusterLinks {
 public:
  virtual ~ClusterLinks() = default;

  // The relay serves on `endpoints` (links are dialled from them) with `registry`.
  virtual void attach(std::vector<quic::Endpoint> endpoints, std::shared_ptr<RelayRegistry> registry) = 0;
  // An accepted connection that agreed on LINK_ALPN: proves and checks,
  // then serves the link until it ends. On the connection's executor.
  virtual asio::awaitable<void> serve_link(quic::Connection connection) = 0;
  // Asks `node`, over its link (dialled if there is none), for a session
  // between `client` and the host `host_id` registered there. With an id,
  // the session is in the registry and the host was told; nothing when the
  // node has no such host or cannot be asked. Answers within 2 s.
  // On the client's executor.
  virtual asio::awaitable<std::optional<std::uint64_t>> open_session(std::string node, std::uint64_t host_id,
                                                                     quic::Connection client) = 0;
};

}  // namespace vemlo::relay
