#include "vemlo/relay/metrics.h"

#include <chrono>

namespace vemlo::relay {

RelayMetrics::RelayMetrics()
    : start_time_unix_(std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count()) {}

RelayMetrics::HandshakeFailure RelayMetrics::classify(const quic::CloseReason& why) noexcept {
  using Kind = quic::CloseReason::Kind;
  // A TLS alert travels as a CRYPTO_ERROR code, whichever side raised it.
  const bool crypto = why.code >= 0x100 && why.code <= 0x1ff;
  switch (why.kind) {
    case Kind::TransportError:
      // Code 0x128 counts as Tls here, while 0x0a counts as Transport.
      return crypto ? HandshakeFailure::Tls : HandshakeFailure::Transport;
    case Kind::ConnectionClosed:
      return crypto ? HandshakeFailure::Tls : HandshakeFailure::PeerClosed;
    // The crypto range is not consulted for these kinds, because an application's codes are its
    // own: 0x128 from an application is no TLS alert.
    case Kind::ApplicationClosed:
    case Kind::Reset:
      return HandshakeFailure::PeerClosed;
    case Kind::TimedOut:
      return HandshakeFailure::Timeout;
    case Kind::LocallyClosed:
      return HandshakeFailure::Stopped;
    case Kind::VersionMismatch:
    case Kind::CidsExhausted:
      break;
  }
  return HandshakeFailure::Transport;
}

// These strings become label values, so changing one starts a new time series and breaks queries
// on the old. There is no default case, which lets the compiler warn about an unhandled
// enumerator; Count and out-of-range values share the last return.
std::string_view RelayMetrics::name(HandshakeFailure f) noexcept {
  switch (f) {
    case HandshakeFailure::Tls: return "tls";
    case HandshakeFailure::Timeout: return "timeout";
    case HandshakeFailure::PeerClosed: return "peer_closed";
    case HandshakeFailure::Stopped: return "relay_stopped";
    case HandshakeFailure::Transport:
    case HandshakeFailure::Count: break;
  }
  return "transport";
}

std::string_view RelayMetrics::name(Control c) noexcept {
  switch (c) {
    case Control::Registered: return "registered";
    case Control::KeyRejected: return "key_rejected";
    case Control::HostNotFound: return "host_not_found";
    case Control::SessionCreated:
    case Control::Count: break;
  }
  return "session_created";
}

std::string_view RelayMetrics::name(Drop d) noexcept {
  switch (d) {
    case Drop::TooShort: return "shorter_than_prefix";
    case Drop::UnknownSession: return "unknown_session";
    case Drop::NotMember: return "sender_not_member";
    case Drop::SendFailed:
    case Drop::Count: break;
  }
  return "send_failed";
}

RelayMetrics::Snapshot RelayMetrics::snapshot() const noexcept {
  Snapshot s;
  const auto load = [](const Counter& c) { return c.load(std::memory_order_relaxed); };
  s.handshakes_completed = load(handshakes_completed_);
  for (std::size_t i = 0; i < s.handshake_failures.size(); ++i) s.handshake_failures[i] = load(handshake_failures_[i]);
  for (std::size_t i = 0; i < s.controls.size(); ++i) s.controls[i] = load(controls_[i]);
  s.open_connections = open_connections_.load(std::memory_order_relaxed);
  for (const Shard& shard : shards_) {
    s.datagrams_forwarded += load(shard.datagrams);
    s.bytes_forwarded += load(shard.bytes);
    s.datagrams_crossed += load(shard.crossed);
    s.datagrams_linked += load(shard.linked);
    s.datagrams_too_big += load(shard.too_big);
    for (std::size_t i = 0; i < s.drops.size(); ++i) s.drops[i] += load(shard.drops[i]);
  }
  s.token_db_open_failures = load(token_db_open_failures_);
  s.endpoints = endpoints_.load(std::memory_order_relaxed);
  s.start_time_unix = start_time_unix_;
  return s;
}

}  // namespace vemlo::relay
