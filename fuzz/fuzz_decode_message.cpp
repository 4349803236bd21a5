// Fuzz target: decode_message, the decoder of control-message payloads that
// arrive from any peer on the control stream.
//
// Besides "no crash, no sanitizer report", it checks what a correct decoder
// must satisfy on every input:
//  - the encoding is canonical (fixed-width integers, length-prefixed strings,
//    no padding), so a payload that decodes must start with exactly the bytes
//    encode_message produces for the decoded message; anything after that is
//    the ignored trailing part;
//  - decoded strings are valid UTF-8;
//  - encode_frame agrees with encode_message and with the big-endian header;
//  - is_valid_utf8 agrees with an independent code-point decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "vemlo/relay/protocol.h"

namespace {

using vemlo::relay::RelayMessage;

// Reference UTF-8 check written the long way: decode each sequence to a code
// point, then reject overlong forms, surrogates and values above U+10FFFF.
bool reference_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    const std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len]) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

bool strings_are_utf8(const RelayMessage& m) {
  if (const auto* r = std::get_if<vemlo::relay::Register>(&m)) return vemlo::relay::is_valid_utf8(r->key);
  if (const auto* c = std::get_if<vemlo::relay::Connect>(&m)) return vemlo::relay::is_valid_utf8(c->key);
  if (const auto* j = std::get_if<vemlo::relay::Rejected>(&m)) return vemlo::relay::is_valid_utf8(j->reason);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  FUZZ_CHECK(vemlo::relay::is_valid_utf8(input) == reference_utf8(input));

  auto decoded = vemlo::relay::decode_message(input);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message.empty());
    return 0;
  }
  const RelayMessage& message = *decoded;
  FUZZ_CHECK(message.index() <= 5);
  FUZZ_CHECK(strings_are_utf8(message));

  const std::vector<std::uint8_t> encoded = vemlo::relay::encode_message(message);
  FUZZ_CHECK(encoded.size() == vemlo::relay::encoded_size(message));
  FUZZ_CHECK(encoded.size() <= size);
  FUZZ_CHECK(std::memcmp(encoded.data(), data, encoded.size()) == 0);

  // The frame form: one byte short must be refused, the exact size must work.
  std::vector<std::uint8_t> frame(vemlo::relay::FRAME_HEADER_LEN + encoded.size());
  FUZZ_CHECK(!vemlo::relay::encode_frame(message, std::span(frame).first(frame.size() - 1)));
  auto written = vemlo::relay::encode_frame(message, frame);
  FUZZ_CHECK(written && *written == frame.size());
  const std::uint32_t n = (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) |
                          (std::uint32_t{frame[2]} << 8) | std::uint32_t{frame[3]};
  FUZZ_CHECK(n == encoded.size());
  FUZZ_CHECK(std::memcmp(frame.data() + 4, encoded.data(), encoded.size()) == 0);

  // Decoding the re-encoded payload gives the same message back.
  auto again = vemlo::relay::decode_message(encoded);
  FUZZ_CHECK(again && *again == message);
  return 0;
}
