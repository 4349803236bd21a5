// Counters of the relay's work, kept for an exporter (vemlo-relayd --metrics)
// to read at any time.
//
// Ownership: shared (std::shared_ptr) between the relay's tasks, which count,
// and the exporter, which reads; a relay started without one counts nothing.
// Threads: every member is safe from any thread at once. Counting is a relaxed
// atomic add; the forwarding path's counters are split into cache-line shards
// picked by the connection's stable id, so connections served by different
// threads do not contend on one line. A snapshot sums the shards, so it is
// exact once counting has stopped and a consistent-enough view meanwhile.
// Errors: none.
#pragma once

#include "vemlo/quic/close_reason.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vemlo::relay {

class RelayMetrics {
 public:
  // Why a handshake failed, from the transport's close reason.
  enum class HandshakeFailure : std::size_t { Tls, Timeout, PeerClosed, Stopped, Transport, Count };
  // What a control exchange ended with.
  enum class Control : std::size_t { Registered, KeyRejected, HostNotFound, SessionCreated, Count };
  // Why a session datagram was not forwarded.
  enum class Drop : std::size_t { TooShort, UnknownSession, NotMember, SendFailed, Count };

  static constexpr std::size_t SHARDS = 16;

  // Unix seconds at construction: the process start time for vemlo-relayd,
  // which makes its metrics first thing.
  RelayMetrics();

  static HandshakeFailure classify(const quic::CloseReason& why) noexcept;
  static std::string_view name(HandshakeFailure f) noexcept;
  static std::string_view name(Control c) noexcept;
  static std::string_view name(Drop d) noexcept;

  void handshake_completed() noexcept { add(handshakes_completed_); }
  void handshake_failed(HandshakeFailure f) noexcept { add(handshake_failures_[index(f)]); }
  void control(Control c) noexcept { add(controls_[index(c)]); }
  void connection_opened() noexcept { open_connections_.fetch_add(1, std::memory_order_relaxed); }
  void connection_closed() noexcept { open_connections_.fetch_sub(1, std::memory_order_relaxed); }
  void token_db_open_failed() noexcept { add(token_db_open_failures_); }

  // The endpoints serving the relay's port (one per I/O thread).
  void set_endpoints(std::size_t n) noexcept { endpoints_.store(n, std::memory_order_relaxed); }

  // The forwarding path; `connection_id` picks the shard. `crossed`: the
  // datagram went to a member on another endpoint than its sender's.
  void forwarded(std::uint64_t connection_id, std::size_t bytes, bool crossed = false) noexcept {
    Shard& s = shards_[connection_id % SHARDS];
    add(s.datagrams);
    s.bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (crossed) add(s.crossed);
  }
  void dropped(std::uint64_t connection_id, Drop d) noexcept { add(shards_[connection_id % SHARDS].drops[index(d)]); }
  // A cluster node's datagrams sent to or received from another node, and
  // those dropped as too big for the link (never cut).
  void linked(std::uint64_t connection_id) noexcept { add(shards_[connection_id % SHARDS].linked); }
  void too_big_for_link(std::uint64_t connection_id) noexcept { add(shards_[connection_id % SHARDS].too_big); }

  struct Snapshot {
    std::uint64_t handshakes_completed = 0;
    std::array<std::uint64_t, static_cast<std::size_t>(HandshakeFailure::Count)> handshake_failures{};
    std::array<std::uint64_t, static_cast<std::size_t>(Control::Count)> controls{};
    std::int64_t open_connections = 0;
    std::uint64_t datagrams_forwarded = 0;
    std::uint64_t bytes_forwarded = 0;
    std::uint64_t datagrams_crossed = 0;
    std::uint64_t datagrams_linked = 0;
    std::uint64_t datagrams_too_big = 0;
    std::uint64_t endpoints = 0;
    std::array<std::uint64_t, static_cast<std::size_t>(Drop::Count)> drops{};
    std::uint64_t token_db_open_failures = 0;
    std::int64_t start_time_unix = 0;
  };
  Snapshot snapshot() const noexcept;

 private:
  using Counter = std::atomic<std::uint64_t>;
  struct alignas(64) Shard {
    Counter datagrams{0};
    Counter bytes{0};
    Counter crossed{0};
    Counter linked{0};
    Counter too_big{0};
    std::array<Counter, static_cast<std::size_t>(Drop::Count)> drops{};
  };

  template <class E>
  static constexpr std::size_t index(E e) noexcept {
    return static_cast<std::size_t>(e);
  }
  static void add(Counter& c) noexcept { c.fetch_add(1, std::memory_order_relaxed); }

  std::array<Shard, SHARDS> shards_{};
  Counter handshakes_completed_{0};
  std::array<Counter, static_cast<std::size_t>(HandshakeFailure::Count)> handshake_failures_{};
  std::array<Counter, static_cast<std::size_t>(Control::Count)> controls_{};
  std::atomic<std::int64_t> open_connections_{0};
  Counter token_db_open_failures_{0};
  std::atomic<std::uint64_t> endpoints_{0};
  std::int64_t start_time_unix_ = 0;
};

}  // namespace vemlo::relay
