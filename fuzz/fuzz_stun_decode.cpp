// Fuzz target: the STUN decoder, which reads every datagram on the relay's
// port that looks like STUN (anyone can send one).
//
// It never reads past the datagram (the sanitizers see to that), a datagram
// that the endpoint would not hand over as STUN is never an answer, and an
// answer's transaction id is the datagram's bytes 8 to 19.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz_check.h"
#include "vemlo/quic/endpoint.h"
#include "vemlo/relay/reach/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto decoded = vemlo::relay::stun::decode(bytes);
  FUZZ_CHECK(decoded.answer.has_value() != decoded.error.has_value());
  if (decoded.answer) {
    FUZZ_CHECK(vemlo::quic::is_stun(bytes));
    FUZZ_CHECK(std::memcmp(decoded.answer->id.data(), data + 8, 12) == 0);
  }
  return 0;
}
