// A token bucket: at most `burst` at once, refilled at `per_second`. Rations
// what the endpoint sends unasked to whoever writes to it (stateless
// resets), so a flood of packets draws a bounded answer. Pure: the caller
// gives the time.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstdint>

namespace vemlo::quic::detail {

class TokenBucket {
 public:
  TokenBucket(std::uint32_t burst, std::uint32_t per_second) : burst_(burst), per_second_(per_second), tokens_(burst) {}

  // Takes one token if there is one at `now`.
  bool take(ngtcp2_tstamp now) {
    refill(now);
    if (tokens_ == 0) return false;
    --tokens_;
    return true;
  }

 private:
  void refill(ngtcp2_tstamp now) {
    if (now <= last_) return;
    const ngtcp2_tstamp interval = NGTCP2_SECONDS / per_second_;
    const ngtcp2_tstamp earned = (now - last_) / interval;
    if (earned == 0) return;
    tokens_ = static_cast<std::uint32_t>(std::min<ngtcp2_tstamp>(burst_, tokens_ + earned));
    // Time not yet worth a token counts towards the next one.
    last_ = tokens_ == burst_ ? now : last_ + earned * interval;
  }

  std::uint32_t burst_;
  std::uint32_t per_second_;
  std::uint32_t tokens_;
  ngtcp2_tstamp last_ = 0;
};

}  // namespace vemlo::quic::detail
