// Settings of the QUIC transport: per-connection transport values and the
// server and client configurations that carry them.
//
// Plain values; the shared pieces (TLS contexts, transport settings) are
// immutable once built and may be shared across threads freely.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vemlo::quic {

class TlsServerContext;

// Transport values every connection of an endpoint uses. The defaults are the
// transport's own; the relay overrides what it chooses explicitly.
struct TransportConfig {
  std::chrono::milliseconds max_idle_timeout{30'000};
  // Zero disables keep-alive.
  std::chrono::milliseconds keep_alive_interval{0};
  // Bounds of our own datagram queues (the QUIC library keeps none).
  std::size_t datagram_receive_buffer = 1'250'000;
  std::size_t datagram_send_buffer = 1'250'000;
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  std::uint64_t stream_receive_window = 1'250'000;
  std::uint64_t receive_window = (std::uint64_t{1} << 62) - 1;
  // Stream bytes a writer may have buffered and unacknowledged per connection.
  std::uint64_t send_window = 10'000'000;
  std::chrono::milliseconds initial_rtt{333};
  // Upper bound for path MTU discovery, in UDP payload bytes.
  std::size_t max_udp_payload_size = 1452;
  std::chrono::milliseconds handshake_timeout{10'000};
};

// Server role: TLS identity plus the transport values.
struct ServerConfig {
  std::shared_ptr<const TlsServerContext> tls;
  std::shared_ptr<const TransportConfig> transport = std::make_shared<TransportConfig>();
};

// Client role, for our tests, benchmarks and tools.
struct ClientConfig {
  // Offered ALPN protocols, in order; empty offers none.
  std::vector<std::string> alpn{"vemlo/1"};
  // When set, the server's leaf certificate must hash (SHA-256) to this value.
  std::optional<std::array<std::uint8_t, 32>> pinned_sha256;
  std::shared_ptr<const TransportConfig> transport = std::make_shared<TransportConfig>();
  // The first byte of the first destination connection id, random unless
  // given. A server that spreads one port over several endpoints places a
  // connection by that byte, so tests and benchmarks choose the endpoint
  // with it.
  std::optional<std::uint8_t> first_dcid_byte;
};

}  // namespace vemlo::quic
