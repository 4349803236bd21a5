// Fuzz target: split_datagram, which reads the session-id prefix of every
// QUIC datagram a peer sends to the relay.
//
// The forwarded payload must be a view into the received bytes right after
// the 8-byte prefix (the relay forwards without copying), and the session id
// is the prefix read big-endian.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "vemlo/relay/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = vemlo::relay::split_datagram(std::span<const std::uint8_t>(data, size));
  if (size < vemlo::relay::DATAGRAM_PREFIX_LEN) {
    FUZZ_CHECK(!parts);
    return 0;
  }
  FUZZ_CHECK(parts.has_value());
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < 8; ++i) id |= std::uint64_t{data[i]} << (8 * (7 - i));
  FUZZ_CHECK(parts->session_id == id);
  FUZZ_CHECK(parts->payload.data() == data + 8);
  FUZZ_CHECK(parts->payload.size() == size - 8);
  return 0;
}
