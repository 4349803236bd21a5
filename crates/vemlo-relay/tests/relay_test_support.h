// Small helpers shared by the relay's end-to-end tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace vemlo::relay::test {

using Bytes = std::vector<std::uint8_t>;

// Polls `cond` until it holds or `limit` has passed; the last answer counts.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A session datagram: the session id big-endian, then the payload.
inline Bytes with_prefix(std::uint64_t session, const Bytes& payload) {
  Bytes d(8);
  for (std::size_t i = 0; i < 8; ++i) d[i] = static_cast<std::uint8_t>(session >> (56 - 8 * i));
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

}  // namespace vemlo::relay::test
