// What the endpoints that share one UDP port have in common: each runs on
// an I/O thread of its own with its own connections, timers and routes, and
// they share only what a packet may need whichever of them it reaches.
//
// - The stateless-reset and Retry secrets: a Retry issued by one endpoint
//   is answered with an Initial that may reach another.
// - The handshake limits, in progress overall and per address, so that
//   spreading a port over more threads does not multiply what a flood of
//   Initials can make the relay spend.
// - Connection stable ids, unique across the group.
// - Which endpoint owns a connection id: the first byte of every id an
//   endpoint issues says (its index, modulo the group's size; the rest of
//   the id stays random), so that the socket group's steering program, and
//   an endpoint a packet reached without it, find the owner from the packet
//   alone.
//
// A single endpoint is a group of one and pays for none of this: its id
// bytes stay wholly random and no packet is ever handed elsewhere.
//
// Threads: the secrets and the member list are fixed before any member
// starts; the limits are locked (taken once per connection attempt, never
// per datagram); the id counter is atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal.h"

namespace vemlo::quic::detail {

class EndpointImpl;

// What a new attempt from an address gets under the handshake limits.
enum class Admission {
  Start,  // a handshake begins (counted until handshake_ended)
  Retry,  // unproven, beyond the soft bounds: a stateless Retry
  Drop,   // beyond the hard per-address bound: the client sends again later
};

// The handshake limits of one endpoint or group, without sockets.
class HandshakeLimits {
 public:
  // Decides for an attempt from `from`; `validated`: it brought one of our
  // Retry tokens. Start counts the attempt at once.
  Admission admit(const AddressKey& from, bool validated);
  void ended(const AddressKey& from);
  std::size_t in_progress() const;

 private:
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::unordered_map<AddressKey, std::uint32_t, AddressHash> by_address_;
};

class EndpointGroup {
 public:
  explicit EndpointGroup(std::size_t size);

  std::size_t size() const { return size_; }
  // Before any member starts: the system may grant fewer than asked for.
  void resize(std::size_t size) { size_ = size == 0 ? 1 : size; }
  const std::array<std::uint8_t, 32>& reset_secret() const { return reset_secret_; }
  const std::array<std::uint8_t, 32>& token_secret() const { return token_secret_; }
  HandshakeLimits& handshakes() { return handshakes_; }
  std::uint64_t next_stable_id() { return stable_ids_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Random connection id bytes that name endpoint `index` as their owner.
  void fill_cid(std::uint8_t* data, std::size_t len, std::size_t index) const;
  // The endpoint that owns the connection id starting with `first`.
  std::size_t owner_of(std::uint8_t first) const { return first % size_; }

  // Set once for every member before any of them starts.
  void set_members(std::vector<std::weak_ptr<EndpointImpl>> members) { members_ = std::move(members); }
  std::shared_ptr<EndpointImpl> member(std::size_t index) const {
    return index < members_.size() ? members_[index].lock() : nullptr;
  }

 private:
  std::size_t size_;
  std::array<std::uint8_t, 32> reset_secret_{};
  std::array<std::uint8_t, 32> token_secret_{};
  HandshakeLimits handshakes_;
  std::atomic<std::uint64_t> stable_ids_{0};
  std::vector<std::weak_ptr<EndpointImpl>> members_;
};

}  // namespace vemlo::quic::detail
