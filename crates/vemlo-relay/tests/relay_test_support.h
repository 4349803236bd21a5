// Small helpers shared by the relay's end-to-end tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "vemlo/test/timing.h"

namespace vemlo::relay::test {

using Bytes = std::vector<std::uint8_t>;

// Polls `cond` until it holds; the limit only matters when it never does.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = vemlo::test::patience(std::chrono::milliseconds(300))) {
  return vemlo::test::eventually(cond, limit);
}

// A session datagram: the session id big-endian, then the payload.
inline Bytes with_prefix(std::uint64_t session, const Bytes& payload) {
  Bytes d(8);
  for (std::size_t i = 0; i < 8; ++i) d[i] = static_cast<std::uint8_t>(session >> (56 - 8 * i));
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

}  // namespace vemlo::relay::test
