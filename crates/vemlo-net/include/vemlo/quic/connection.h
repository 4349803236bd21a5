// A handle to one established QUIC connection.
//
// Ownership: handles are cheap shared references; copies refer to the same
// connection and compare equal (identity). A connection stays open while its
// peer answers, whether or not anyone holds a handle; closing is explicit
// (close(), the endpoint's close, the peer, or the idle timeout).
// Threads: every member may be called from any thread; the work runs on the
// connection's strand (executor()). Errors: Result values; once the
// connection has closed every operation fails with its close description,
// and once its endpoint's run time has shut down every operation completes
// at once (with "run time shut down", or a locally closed reason).
// Cancellation: read_datagram, open_uni and closed honour Asio per-operation
// cancellation, emitted where the waiting coroutine runs (Asio's signals are
// not thread-safe): a reading task is stopped that way, and a wait for
// stream credit can be raced against another connection's close with
// Asio's `||`, also from the strand of another endpoint (read_datagram
// runs on executor() anyway). A cancelled open_uni fails with "cancelled"; a cancelled closed
// resolves with a default CloseReason. Every other wait ends only with its
// event or with the connection, so do not race those.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vemlo/error.h"
#include "vemlo/quic/close_reason.h"
#include "vemlo/quic/stream.h"

namespace vemlo::quic {

// Kinds of stream a peer may open.
struct StreamKinds {
  bool bidirectional = false;
  bool unidirectional = false;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnectionImpl> impl);

  // Unique among the live connections of the endpoint, from 1 up; 0 for a
  // handle without a connection.
  std::uint64_t stable_id() const;
  friend bool operator==(const Connection& a, const Connection& b) { return a.impl_ == b.impl_; }
  explicit operator bool() const { return impl_ != nullptr; }

  // The strand every operation of this connection runs on; empty once the
  // run time has shut down.
  asio::any_io_executor executor() const;

  // The next bidirectional stream the peer opens.
  asio::awaitable<Result<BidiStream>> accept_bi();
  // The next unidirectional stream the peer opens.
  asio::awaitable<Result<RecvStream>> accept_uni();
  // Streams the peer opens that nobody accepts hold at most 64 KiB of
  // received bytes per connection, all together; beyond that the stream the
  // bytes were for is stopped (see refuse_streams) and nothing of it is kept.
  // A peer's stream returns its stream credit once it has ended both ways,
  // so the streams waiting here are bounded by the stream limits as well.

  // From now on every stream of `kinds` the peer opens, and every one
  // waiting to be accepted, is refused at once: STOP_SENDING (and
  // RESET_STREAM on a bidirectional stream's send side), and whatever
  // arrives on it is dropped with its flow-control credit given back. A
  // refused stream returns its stream credit when it closes, as any other
  // does. Pending and later accepts of a refused kind fail with "streams
  // refused". Never blocks; refusals only widen.
  void refuse_streams(StreamKinds kinds);

  // Opens a stream; waits for stream credit from the peer.
  asio::awaitable<Result<BidiStream>> open_bi();
  asio::awaitable<Result<SendStream>> open_uni();

  // Sends one unreliable datagram. Fails when it is larger than the path and
  // the peer allow, when the peer does not support datagrams, or when the
  // connection is gone. When the congestion window is full the datagram is
  // queued (bounded by the send buffer; beyond it the oldest are dropped).
  asio::awaitable<Result<void>> send_datagram(std::span<const std::uint8_t> payload);

  // The next datagram from the peer. The bytes are a view into the
  // connection's receive buffer, valid until the calling coroutine next
  // suspends: the caller must run on executor() so the view is handed over
  // without a copy.
  asio::awaitable<Result<std::span<const std::uint8_t>>> read_datagram();

  // send_datagram for a caller already running on executor(): sends (or
  // queues) at once, without a coroutine. Fails off that strand.
  Result<void> send_datagram_now(std::span<const std::uint8_t> payload);

  // Where send_datagram_from took a datagram.
  enum class Hop {
    Direct,  // sent (or queued) at once, as send_datagram_now does
    Handed,  // copied to this connection's endpoint, which sends it next
  };
  // Forwards a datagram for a caller running on `from`'s executor, `from`
  // being a connection of the same endpoint or of another endpoint of its
  // group (bind_shared). On one endpoint it is send_datagram_now; across
  // two, the payload is copied into a hand-off that leaves at the end of
  // the caller's batch, one lock and one wake-up per batch, and is sent
  // there (a failure then goes unreported, as a loss would). Fails when
  // the caller is not on `from`'s executor, when the connection is gone, or
  // when the other endpoint's queue is full.
  Result<Hop> send_datagram_from(const Connection& from, std::span<const std::uint8_t> payload) const;

  // Hands every datagram from the peer to `sink` on executor() as it
  // arrives: a view valid only during the call, and no task waiting per
  // datagram, which makes this the forwarding path's reader (an idle
  // connection holds the sink and nothing else). Datagrams that came before
  // it is set are handed over first, in order. When the connection ends, the
  // sink is called once more with an error (the close description) and then
  // released. Takes effect on the strand, after the call returns. A
  // connection has this reader or read_datagram, not both.
  using DatagramSink = std::function<void(Result<std::span<const std::uint8_t>>)>;
  void on_datagram(DatagramSink sink);

  // Largest datagram payload send_datagram accepts right now (0 if none).
  asio::awaitable<std::size_t> max_datagram_size();

  // Resolves when the connection has closed, at once if it already has.
  asio::awaitable<CloseReason> closed();

  // Closes with an application error code and reason.
  void close(std::uint64_t code, std::string_view reason);

  // Starts a key update (new 1-RTT packet protection keys, RFC 9001 §6).
  // False when none can start yet: before the handshake is confirmed, while
  // the previous update has not settled, or when the connection is gone.
  asio::awaitable<bool> update_keys();

  // The application protocol (ALPN) the handshake agreed on.
  std::string_view alpn() const;

  // Keying material exported from the connection's TLS session (RFC 8446
  // section 7.5, no context): the same bytes on both ends of this
  // connection and on no other. A client can always export; a server only
  // on a protocol that keeps its TLS session (tls.h, ServedProtocol).
  asio::awaitable<Result<std::vector<std::uint8_t>>> export_keying_material(std::string label, std::size_t length);

  // The certificate chain the server presented (client role; DER each).
  std::vector<std::vector<std::uint8_t>> peer_certificates() const;

  const std::shared_ptr<detail::ConnectionImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<detail::ConnectionImpl> impl_;
};

}  // namespace vemlo::quic
