// Fuzz target: the decoder of what another node says over a link, which
// reads a stream's bytes before the node behind them has proved anything.
//
// It never reads past the bytes (the sanitizers see to that), and what it
// accepts is in its one encoding: encoding the message gives the bytes back.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "vemlo/relay/cluster/link_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto decoded = vemlo::relay::cluster::decode_link_message(bytes);
  if (!decoded) return 0;
  FUZZ_CHECK(size <= vemlo::relay::cluster::MAX_LINK_MESSAGE);
  const std::vector<std::uint8_t> again = vemlo::relay::cluster::encode_link_message(*decoded);
  FUZZ_CHECK(again == std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  return 0;
}
