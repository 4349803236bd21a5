// When a connection we closed hears from its peer again during the closing
// period, it answers with its CONNECTION_CLOSE, but not every time: after
// the 1st, 2nd, 4th, 8th ... packet, and never so that what it repeated
// exceeds three times what the peer sent in that period (RFC 9000, 10.2.1).
// A peer that keeps sending, or a forged source, gets a dwindling answer
// that cannot amplify its traffic. Pure: the caller sends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vemlo::quic::detail {

class CloseRepeater {
 public:
  // A packet of `bytes` arrived; true when the close of `close_bytes` goes
  // out again now.
  bool on_packet(std::size_t bytes, std::size_t close_bytes) {
    received_ += bytes;
    ++packets_;
    if (packets_ < next_at_ || 3 * received_ < sent_ + close_bytes) return false;
    sent_ += close_bytes;
    next_at_ *= 2;
    return true;
  }

 private:
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t packets_ = 0;
  std::uint64_t next_at_ = 1;
};

}  // namespace vemlo::quic::detail
