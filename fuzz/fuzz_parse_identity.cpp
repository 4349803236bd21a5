// Fuzz target: parse_identity, the reader of the identity key file. The file
// lives on disk where anything may damage or replace it, so its bytes are
// treated as untrusted.
//
// Checks: the outcome and the exact error text match a plain reading of the
// two length-prefixed blocks; a parsed identity serializes back to the
// leading bytes of the input (trailing bytes are ignored), and its
// fingerprint is the SHA-256 of the certificate block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "vemlo/net/identity.h"

namespace {

// Where the two blocks end, or which error a reader must give.
struct Expected {
  std::string error;  // empty when parsing succeeds
  std::uint64_t cert_len = 0;
  std::uint64_t key_len = 0;
};

std::uint64_t be32(const std::uint8_t* p) {
  return (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) | (std::uint64_t{p[2]} << 8) | p[3];
}

Expected expect(const std::uint8_t* data, std::uint64_t size) {
  Expected e;
  if (size < 4) return {std::string(vemlo::net::MSG_IDENTITY_BAD_LENGTH)};
  e.cert_len = be32(data);
  if (size < 4 + e.cert_len) return {std::string(vemlo::net::MSG_IDENTITY_BAD_BODY)};
  if (size < 8 + e.cert_len) return {std::string(vemlo::net::MSG_IDENTITY_BAD_LENGTH)};
  e.key_len = be32(data + 4 + e.cert_len);
  if (size < 8 + e.cert_len + e.key_len) return {std::string(vemlo::net::MSG_IDENTITY_BAD_BODY)};
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Expected expected = expect(data, size);
  auto parsed = vemlo::net::parse_identity(std::span<const std::uint8_t>(data, size));
  if (!parsed) {
    FUZZ_CHECK(parsed.error().message == expected.error);
    return 0;
  }
  FUZZ_CHECK(expected.error.empty());
  FUZZ_CHECK(parsed->cert_der.size() == expected.cert_len);
  FUZZ_CHECK(parsed->key_der.size() == expected.key_len);
  FUZZ_CHECK(parsed->fingerprint == vemlo::net::sha256(parsed->cert_der));

  const std::vector<std::uint8_t> image = vemlo::net::serialize_identity(*parsed);
  FUZZ_CHECK(image.size() == 8 + expected.cert_len + expected.key_len);
  FUZZ_CHECK(image.size() <= size && std::memcmp(image.data(), data, image.size()) == 0);
  return 0;
}
