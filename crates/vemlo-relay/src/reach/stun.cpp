/*
 * Writes STUN Binding requests and reads Binding answers, with no I/O and no shared state.
 * encode() builds a packet from a request and its transaction id. decode() checks the header
 * first, then walks the attributes, testing each length before it reads the value, and sets
 * `answer` only when the whole message holds; otherwise `error` says why. The caller matches an
 * answer to its request by the id.
 */
#include "vemlo/relay/reach/stun.h"

#include <cstring>

namespace vemlo::relay::stun {

namespace {

constexpr std::uint16_t BINDING_REQUEST = 0x0001;
constexpr std::uint16_t BINDING_SUCCESS = 0x0101;
constexpr std::uint16_t BINDING_ERROR = 0x0111;

constexpr std::uint16_t ATTR_MAPPED_ADDRESS = 0x0001;
constexpr std::uint16_t ATTR_CHANGE_REQUEST = 0x0003;
constexpr std::uint16_t ATTR_SOURCE_ADDRESS = 0x0004;   // RFC 3489
constexpr std::uint16_t ATTR_CHANGED_ADDRESS = 0x0005;  // RFC 3489
constexpr std::uint16_t ATTR_ERROR_CODE = 0x0009;
constexpr std::uint16_t ATTR_XOR_MAPPED_ADDRESS = 0x0020;
constexpr std::uint16_t ATTR_RESPONSE_ORIGIN = 0x802B;
constexpr std::uint16_t ATTR_OTHER_ADDRESS = 0x802C;

// Big-endian whatever the host's own order, and byte by byte, so `p` needs no alignment.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// An address attribute's value; with `xor_key` (cookie then transaction id)
// the port and address are XOR-ed with it, as XOR-MAPPED-ADDRESS is.
std::optional<asio::ip::udp::endpoint> address_value(std::span<const std::uint8_t> v, const std::uint8_t* xor_key) {
  if (v.size() < 4) return std::nullopt;
  const std::uint8_t family = v[1];
  std::uint16_t port = get16(v.data() + 2);
  // The key starts with the cookie 0x2112A442, so a port sent as 0x3326 becomes 0x1234.
  if (xor_key) port ^= get16(xor_key);
  if (family == 0x01 && v.size() == 8) {
    asio::ip::address_v4::bytes_type b;
    for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v[4 + i] ^ (xor_key ? xor_key[i] : 0));
    return asio::ip::udp::endpoint(asio::ip::address_v4(b), port);
  }
  if (family == 0x02 && v.size() == 20) {
    asio::ip::address_v6::bytes_type b;
    // All 16 key bytes are read here: 4 of cookie and 12 of transaction id.
    for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(v[4 + i] ^ (xor_key ? xor_key[i] : 0));
    return asio::ip::udp::endpoint(asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

}  // namespace

EncodedRequest encode(const BindingRequest& request) {
  EncodedRequest out;
  std::uint8_t* p = out.bytes.data();
  const bool change = request.change_ip || request.change_port;
  put16(p, BINDING_REQUEST);
  // The length leaves out the 20-byte header: the one attribute is 4 bytes of type and length and
  // 4 of value.
  put16(p + 2, change ? 8 : 0);
  put32(p + 4, MAGIC_COOKIE);
  std::memcpy(p + 8, request.id.data(), request.id.size());
  out.size = HEADER_SIZE;
  if (change) {
    put16(p + 20, ATTR_CHANGE_REQUEST);
    put16(p + 22, 4);
    // Asking for both changes gives 0x6.
    put32(p + 24, (request.change_ip ? 0x4u : 0u) | (request.change_port ? 0x2u : 0u));
    out.size += 8;
  }
  return out;
}

Decoded decode(std::span<const std::uint8_t> d) {
  Decoded out;
  // The size test comes first, as the others read the header. Two zero top bits and the cookie
  // tell STUN from other datagrams.
  if (d.size() < HEADER_SIZE || (d[0] & 0xC0) != 0 || get16(d.data() + 4) != (MAGIC_COOKIE >> 16) ||
      get16(d.data() + 6) != (MAGIC_COOKIE & 0xFFFF)) {
    out.error = DecodeError::NotStun;
    return out;
  }
  const std::uint16_t type = get16(d.data());
  const std::size_t length = get16(d.data() + 2);
  if (length % 4 != 0) {
    out.error = DecodeError::NotStun;
    return out;
  }
  // Bytes beyond the stated length are ignored; only a shortfall is an error.
  if (HEADER_SIZE + length > d.size()) {
    out.error = DecodeError::Truncated;
    return out;
  }
  if (type != BINDING_SUCCESS && type != BINDING_ERROR) {
    out.error = DecodeError::NotBindingAnswer;
    return out;
  }
  BindingAnswer answer;
  answer.success = type == BINDING_SUCCESS;
  std::memcpy(answer.id.data(), d.data() + 8, answer.id.size());
  const std::uint8_t* xor_key = d.data() + 4;  // cookie, then the transaction id

  std::optional<asio::ip::udp::endpoint> plain_mapped, xor_mapped;
  std::size_t at = HEADER_SIZE;
  const std::size_t end = HEADER_SIZE + length;
  while (at < end) {
    if (end - at < 4) {
      out.error = DecodeError::Truncated;
      return out;
    }
    const std::uint16_t attr = get16(d.data() + at);
    const std::size_t len = get16(d.data() + at + 2);
    // Values are padded to 4 bytes: a length of 5 takes 8. Since the padded size must fit, `at`
    // never passes `end` and the unsigned subtractions cannot wrap.
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    if (padded > end - at - 4) {
      out.error = DecodeError::Truncated;
      return out;
    }
    const std::span<const std::uint8_t> value = d.subspan(at + 4, len);
    std::optional<asio::ip::udp::endpoint>* slot = nullptr;
    const std::uint8_t* key = nullptr;
    switch (attr) {
      case ATTR_MAPPED_ADDRESS: slot = &plain_mapped; break;
      case ATTR_XOR_MAPPED_ADDRESS: slot = &xor_mapped; key = xor_key; break;
      case ATTR_OTHER_ADDRESS:
      case ATTR_CHANGED_ADDRESS: slot = &answer.other; break;
      case ATTR_RESPONSE_ORIGIN:
      case ATTR_SOURCE_ADDRESS: slot = &answer.response_origin; break;
      case ATTR_ERROR_CODE:
        // Class 4 and number 20 give 420; a value that is too short is skipped without failing the
        // message.
        if (len >= 4) answer.error_code = static_cast<std::uint16_t>((value[2] & 0x07) * 100 + value[3]);
        break;
      default: break;  // comprehension-optional or unknown: not needed for a Binding answer
    }
    // An address that does not parse fails the whole message, even a repeated one that would not
    // be used.
    if (slot) {
      auto address = address_value(value, key);
      if (!address) {
        out.error = DecodeError::BadAttribute;
        return out;
      }
      if (!*slot) *slot = address;  // the first of a kind counts
    }
    at += 4 + padded;
  }
  // The XOR form wins, as some NATs rewrite plain addresses they find in a payload.
  answer.mapped = xor_mapped ? xor_mapped : plain_mapped;
  out.answer = answer;
  return out;
}

}  // namespace vemlo::relay::stun
