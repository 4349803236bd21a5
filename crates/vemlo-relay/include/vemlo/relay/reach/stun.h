// STUN Binding messages (RFC 8489), with the CHANGE-REQUEST attribute and the
// OTHER-ADDRESS / RESPONSE-ORIGIN answers of RFC 5780: what the relay asks a
// STUN server through its own UDP socket to learn the address the outside
// world sees, and whether strangers' packets reach that address.
//
// Pure byte work: no sockets, no clock, no allocation beyond the result.
// Decoding takes any bytes (a datagram from anyone) and never reads past them.
#pragma once

#include <asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vemlo::relay::stun {

inline constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;
inline constexpr std::size_t HEADER_SIZE = 20;

using TransactionId = std::array<std::uint8_t, 12>;

// A Binding request; `change_ip`/`change_port` ask the server to answer from
// its other address and/or port (RFC 5780 CHANGE-REQUEST).
struct BindingRequest {
  TransactionId id{};
  bool change_ip = false;
  bool change_port = false;
};

// At most the header and one CHANGE-REQUEST attribute.
inline constexpr std::size_t MAX_REQUEST_SIZE = HEADER_SIZE + 8;
struct EncodedRequest {
  std::array<std::uint8_t, MAX_REQUEST_SIZE> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};
EncodedRequest encode(const BindingRequest& request);

// Why a datagram is not a Binding answer we can use.
enum class DecodeError {
  NotStun,          // too short, wrong leading bits or cookie, length not a multiple of 4
  Truncated,        // the header's length or an attribute runs past the datagram
  NotBindingAnswer, // a request, an indication, or another method
  BadAttribute,     // an address attribute of the wrong size or family
};

struct BindingAnswer {
  TransactionId id{};
  bool success = false;             // a success response; otherwise an error response
  std::uint16_t error_code = 0;     // of an error response (e.g. 420), 0 if none was given
  std::optional<asio::ip::udp::endpoint> mapped;           // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS
  std::optional<asio::ip::udp::endpoint> other;            // OTHER-ADDRESS (or RFC 3489 CHANGED-ADDRESS)
  std::optional<asio::ip::udp::endpoint> response_origin;  // RESPONSE-ORIGIN (or SOURCE-ADDRESS)
};

struct Decoded {
  std::optional<BindingAnswer> answer;
  std::optional<DecodeError> error;
};
Decoded decode(std::span<const std::uint8_t> datagram);

}  // namespace vemlo::relay::stun
