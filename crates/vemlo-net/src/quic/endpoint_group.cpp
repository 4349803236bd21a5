/*
 * Counts handshakes in progress under one lock, overall and per address, and writes connection ids
 * whose first byte, modulo the group's size, gives the owner's index.
 */
#include "endpoint_group.h"

#include <gnutls/crypto.h>

namespace vemlo::quic::detail {

Admission HandshakeLimits::admit(const AddressKey& from, bool validated) {
  std::lock_guard lock(mutex_);
  auto it = by_address_.find(from);
  const std::uint32_t from_here = it == by_address_.end() ? 0 : it->second;
  // A validated attempt skips both soft bounds but still meets the hard per-address one below.
  if (!validated && (total_ >= RETRY_ABOVE_HANDSHAKES || from_here >= RETRY_ABOVE_PER_ADDRESS)) {
    return Admission::Retry;
  }
  if (from_here >= MAX_HANDSHAKES_PER_ADDRESS) return Admission::Drop;
  ++total_;
  ++by_address_[from];
  return Admission::Start;
}

void HandshakeLimits::ended(const AddressKey& from) {
  std::lock_guard lock(mutex_);
  if (total_ > 0) --total_;
  auto it = by_address_.find(from);
  // Dropping the entry at zero keeps the map to addresses with handshakes in progress.
  if (it != by_address_.end() && --it->second == 0) by_address_.erase(it);
}

std::size_t HandshakeLimits::in_progress() const {
  std::lock_guard lock(mutex_);
  return total_;
}

// Zero becomes one because owner_of divides by the size.
EndpointGroup::EndpointGroup(std::size_t size) : size_(size == 0 ? 1 : size) {
  (void)gnutls_rnd(GNUTLS_RND_KEY, reset_secret_.data(), reset_secret_.size());
  (void)gnutls_rnd(GNUTLS_RND_KEY, token_secret_.data(), token_secret_.size());
}

void EndpointGroup::fill_cid(std::uint8_t* data, std::size_t len, std::size_t index) const {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, data, len);
  if (size_ == 1 || len == 0) return;
  // The largest multiple of the group's size that fits a byte: below it,
  // the random byte keeps its randomness above the owner's index.
  const unsigned span = 256 / size_ * size_;
  const unsigned random = data[0] % span;
  // With size 3 and index 1, span is 255; a random 200 becomes 200 - 2 + 1 = 199, and 199 % 3 is
  // 1.
  data[0] = static_cast<std::uint8_t>(random - random % size_ + index);
}

}  // namespace vemlo::quic::detail
