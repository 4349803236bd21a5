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
#include <memory>
#include <optional>
#include <string_view>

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

  explicit operator bool() const { return impl_ != nullptr; }

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointImpl> impl);
  std::shared_ptr<detail::EndpointImpl> impl_;
};

}  // namespace vemlo::quic
