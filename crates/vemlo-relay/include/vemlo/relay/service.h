// The relay service on top of the QUIC transport: per-connection handling,
// datagram forwarding, the transport settings, binding and the accept loop.
//
// Metrics: every task takes an optional RelayMetrics and counts into it when
// given (metrics.h); without one nothing is counted.
// Threads: a connection's handler and its datagram forwarder run on its
// executor (its endpoint's strand on that endpoint's I/O thread); the key
// database is read on a separate `blocking` executor, as that may wait for
// the disk. Connections share only the registry; a session whose members
// live on two endpoints forwards through the transport's hand-off between
// them.
// Errors: nothing escapes a task; control-exchange failures are dropped
// without a reply or an event; bind failures are returned.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "vemlo/error.h"
#include "vemlo/net/identity.h"
#include "vemlo/quic/connection.h"
#include "vemlo/quic/endpoint.h"
#include "vemlo/quic/runtime.h"
#include "vemlo/quic/tls.h"
#include "vemlo/relay/cluster_links.h"
#include "vemlo/relay/metrics.h"
#include "vemlo/relay/registry.h"

namespace vemlo::relay {

// Absent: every presented key is accepted.
using TokenDbPath = std::shared_ptr<const std::optional<std::filesystem::path>>;

inline constexpr std::uint64_t STOP_CODE = 0;
inline constexpr std::string_view STOP_REASON = "durduruldu";
inline constexpr std::uint16_t DEFAULT_PORT = 7879;

// Idle timeout 30 s, keep-alive 3 s, datagram buffers of 1 MiB; every other
// value the transport's default.
std::shared_ptr<const quic::TransportConfig> build_transport_config();

// One task per incoming attempt: handshake, start the connection's datagram
// forwarding (views, no copy), one control exchange. Once the connection has
// closed and the exchange has ended, its registry entries go and the close is
// logged. The exchange reads the peer's first bidirectional stream up to its
// request frame and nothing more; every other stream the peer opens is
// refused at once, so nothing unread is kept.
// Must run on the endpoint's executor; keys are checked on `blocking`.
// With `links` (a cluster node), a connection that agreed on LINK_ALPN is
// theirs, and a Connect for a host on another node is asked of them.
asio::awaitable<void> handle_connection(quic::Incoming incoming, std::shared_ptr<RelayRegistry> registry,
                                        TokenDbPath token_db, asio::any_io_executor blocking,
                                        std::shared_ptr<RelayMetrics> metrics = nullptr,
                                        std::shared_ptr<ClusterLinks> links = nullptr);

// Builds the server configuration from `identity`, applies the transport
// settings (the relay's own unless a test injects shorter timers) and binds
// up to `count` endpoints on one port, one per I/O thread of `runtime` (one
// where the system cannot share a port). Error "relay endpoint" with the
// system's text as cause, or the configuration's own error unchanged.
// `also`: protocols served beside "vemlo/1" (a cluster node's links).
Result<std::vector<quic::Endpoint>> bind_relay_endpoints(
    quic::Runtime& runtime, const net::RelayIdentity& identity, const asio::ip::udp::endpoint& address,
    std::size_t count, std::shared_ptr<const quic::TransportConfig> transport = nullptr,
    std::vector<quic::ServedProtocol> also = {});

// Accepts attempts on every endpoint until they are closed; one detached
// handler each, on its endpoint's executor. Keys are checked on the
// executor this task runs on (the run time's workers).
asio::awaitable<void> serve_relay(std::vector<quic::Endpoint> endpoints, std::shared_ptr<RelayRegistry> registry,
                                  TokenDbPath token_db, std::shared_ptr<RelayMetrics> metrics = nullptr,
                                  std::shared_ptr<ClusterLinks> links = nullptr);

}  // namespace vemlo::relay
