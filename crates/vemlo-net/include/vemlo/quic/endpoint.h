// A QUIC endpoint on one UDP socket, in the server role, the client role, or
// both.
//
// Ownership: Endpoint is a shared handle; copies reach the same endpoint (a
// "second handle"). The socket lives until the endpoint is closed, or until
// its Runtime shuts down.
// Threads: every member may be called from any thread; close() is safe at any
// time, also after the run time has shut down (it then does nothing).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vemlo/error.h"
#include "vemlo/quic/config.h"
#include "vemlo/quic/connection.h"
#include "vemlo/quic/runtime.h"

namespace vemlo::quic {

namespace detail {
class EndpointImpl;
}

// A connection attempt a server endpoint received; its handshake is already
// under way.
class Incoming {
 public:
  explicit Incoming(std::shared_ptr<detail::ConnectionImpl> impl);
  // The established connection, or an error; closed() says why it failed.
  asio::awaitable<Result<Connection>> handshake();
  // Why the attempt ended, as a value (after a failed handshake: why it
  // failed); waits while it is alive, as Connection::closed() does.
  asio::awaitable<CloseReason> closed();

 private:
  std::shared_ptr<detail::ConnectionImpl> impl_;
};

// How bind_shared spreads one port over several endpoints.
struct SharedPort {
  // Endpoints to bind at most: endpoint i runs on the run time's I/O thread
  // i (modulo their number), so as many as it has I/O threads.
  std::size_t endpoints = 1;
  // Tests only: false binds the group without the system's steering of
  // packets to their owners, so packets reach the endpoints by the
  // system's own hash and are handed on.
  bool steering = true;
};
// True for a STUN message (first two bits 00 and the magic cookie 0x2112A442
// at bytes 4 to 7): no QUIC v1 packet looks so, as every one of them has
// the fixed bit (0x40) set. Such datagrams go to the endpoint's raw sink,
// never to the QUIC stack.
constexpr bool is_stun(std::span<const std::uint8_t> d) {
  return d.size() >= 20 && (d[0] & 0xC0) == 0 && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 && d[7] == 0x42;
}

// What receives the STUN datagrams of an endpoint: the bytes and who sent
// them. Called on the endpoint's strand; it must not block.
using RawSink = std::function<void(std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& from)>;

class Endpoint {
 public:
  Endpoint() = default;  // no endpoint; bind() makes one
  // Binds a UDP socket to `address` on `runtime`. With a server
  // configuration the endpoint accepts connections; without one it only
  // connects out. Error message: the system's text.
  // A server endpoint starts a handshake for every attempt while few are in
  // progress. From 64 handshakes in progress (or 16 from one IP address) an
  // attempt that has not proven its address is answered with a stateless
  // Retry instead, whose token (bound to the client's address, keyed by a
  // random key of this endpoint, valid 15 s) the client must bring back;
  // beyond 256 from one address even a proven attempt waits for the
  // client's next Initial. Clients of this transport follow a Retry.
  static Result<Endpoint> bind(Runtime& runtime, const asio::ip::udp::endpoint& address,
                               std::optional<ServerConfig> server);

  // Binds up to `shared.endpoints` endpoints on one address and port
  // (SO_REUSEPORT), each with its own I/O thread, connections, timers and
  // routes. Every connection id an endpoint issues names it in its first
  // byte, and the system steers each packet to the endpoint that owns its
  // destination id (a first Initial by the id its client chose, so that
  // its retransmissions follow it); a packet that reaches another endpoint
  // all the same is handed to its owner, never answered with a reset. The
  // endpoints share the reset and Retry secrets, the handshake limits above
  // (counted over all of them) and unique stable ids. Where the system
  // cannot share a port (Windows), one endpoint. A port already held by
  // anyone fails as bind() does. Close each endpoint on its own.
  static Result<std::vector<Endpoint>> bind_shared(Runtime& runtime, const asio::ip::udp::endpoint& address,
                                                   std::optional<ServerConfig> server, SharedPort shared);
  // Whether this system can share a port between endpoints at all (not on
  // Windows), so that a caller starts no I/O threads that would stay idle.
  static bool ports_shareable();

  // The next connection attempt; nothing once the endpoint is closed.
  asio::awaitable<std::optional<Incoming>> accept();

  // Client role: connects to `remote` and completes the handshake.
  asio::awaitable<Result<Connection>> connect(asio::ip::udp::endpoint remote, ClientConfig config);

  // Closes every connection with this application code and reason, stops
  // accepting and releases the port. Called from outside the run time, it
  // returns once that is done (a new endpoint may bind the port at once);
  // on the run time's I/O thread it only starts it.
  void close(std::uint64_t code, std::string_view reason);

  asio::ip::udp::endpoint local_endpoint() const;

  // Datagrams outside QUIC from this endpoint's own socket, so that what a
  // STUN server sees is the very port peers reach. send_raw queues `data`
  // (copied) to `to`; set_raw_sink replaces the receiver of STUN datagrams
  // (an empty one drops them, as an endpoint does by default). Both from any
  // thread; nothing happens once the endpoint's I/O is gone.
  void send_raw(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data);
  void set_raw_sink(RawSink sink);

  // The strand on the run time's I/O thread where this endpoint and all its
  // connections run (the same as each Connection::executor()). A task that
  // drives connections from here awaits their operations without a hand-off
  // between threads; it must not block. Empty once the run time has shut
  // down.
  asio::any_io_executor executor() const;

  // Connections currently held (including those closing); for tests and
  // benchmarks.
  asio::awaitable<std::size_t> connection_count();
  // Connection deadlines served so far (keep-alives, loss and ACK timers,
  // idle timeouts): each is a pass through that connection's state; for tests
  // and benchmarks.
  asio::awaitable<std::uint64_t> deadlines_served();
  // Packets other endpoints of its group handed to this one because they
  // reached the wrong socket; for tests.
  asio::awaitable<std::uint64_t> packets_handed_in();

  explicit operator bool() const { return impl_ != nullptr; }

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointImpl> impl);
  std::shared_ptr<detail::EndpointImpl> impl_;
};

}  // namespace vemlo::quic
