#include "vemlo/relay/metrics.h"

#include <chrono>

namespace vemlo::relay {

RelayMetrics::RelayMetrics()
    : start_time_unix_(std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count()) {}

// The texts are CloseReason::description()'s (and the TLS failure text of the
// transport); anything else is a transport error of ours or the peer's.
RelayMetrics::HandshakeFailure RelayMetrics::classify(std::string_view d) noexcept {
  if (d.starts_with("TLS handshake failed") || d.find("CRYPTO_ERROR") != std::string_view::npos) {
    return HandshakeFailure::Tls;
  }
  if (d == "timed out") return HandshakeFailure::Timeout;
  if (d.starts_with("closed by peer") || d.starts_with("aborted by peer") || d == "reset by peer") {
    return HandshakeFailure::PeerClosed;
  }
  if (d == "closed") return HandshakeFailure::Stopped;
  return HandshakeFailure::Transport;
}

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
    for (std::size_t i = 0; i < s.drops.size(); ++i) s.drops[i] += load(shard.drops[i]);
  }
  s.token_db_open_failures = load(token_db_open_failures_);
  s.start_time_unix = start_time_unix_;
  return s;
}

}  // namespace vemlo::relay
