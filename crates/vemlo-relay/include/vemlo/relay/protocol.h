// The relay's wire format: the six control messages, their payload encoding,
// the length-prefixed frames that carry them on QUIC streams, and the layout of
// session datagrams.
//
// Byte orders are part of the format and deliberately mixed: integers inside a
// payload are little-endian, the frame length and the datagram's session-id
// prefix are big-endian.
//
// Ownership: messages are plain values. DatagramView borrows the caller's
// datagram bytes and is valid only as long as they are.
// Threads: every function is pure (no shared state) and may be called from any
// thread. read_message / write_message use only the stream they are given; the
// caller must not use that stream concurrently.
// Errors: decoding and framing failures are Result errors; their wording never
// reaches a user, except the oversize text, which is fixed. Nothing throws
// except allocation failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "vemlo/error.h"

namespace vemlo::relay {

// Largest frame payload accepted from a peer (65536 passes, 65537 is refused).
inline constexpr std::size_t MAX_MESSAGE_LEN = 65536;
// Frame header: the payload length as a big-endian u32.
inline constexpr std::size_t FRAME_HEADER_LEN = 4;
// Datagram prefix: the session id as a big-endian u64.
inline constexpr std::size_t DATAGRAM_PREFIX_LEN = 8;
// The only reason the relay ever puts in a Rejected reply.
inline constexpr std::string_view REJECT_REASON = "geçersiz veya süresi dolmuş anahtar";
// Start of the error text for a frame header announcing more than MAX_MESSAGE_LEN.
inline constexpr std::string_view MSG_TOO_LARGE = "relay mesajı çok büyük: ";

// Host asks to be reachable under host_id.
struct Register {
  std::uint64_t host_id = 0;
  std::string key;
  friend bool operator==(const Register&, const Register&) = default;
};

// Relay accepted a Register.
struct Registered {
  friend bool operator==(const Registered&, const Registered&) = default;
};

// Client asks for a session with the host registered under host_id.
struct Connect {
  std::uint64_t host_id = 0;
  std::string key;
  friend bool operator==(const Connect&, const Connect&) = default;
};

// A session has been set up; sent to the client and announced to the host.
struct Session {
  std::uint64_t session_id = 0;
  friend bool operator==(const Session&, const Session&) = default;
};

// No host is registered under the requested id.
struct HostNotFound {
  friend bool operator==(const HostNotFound&, const HostNotFound&) = default;
};

// The presented key was refused.
struct Rejected {
  std::string reason;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};

// The variant index is the tag on the wire, so the order here is fixed.
using RelayMessage = std::variant<Register, Registered, Connect, Session, HostNotFound, Rejected>;

// A session datagram split into its prefix and the bytes to forward.
struct DatagramView {
  std::uint64_t session_id = 0;
  std::span<const std::uint8_t> payload;  // borrows the datagram, after the prefix
};

// Strict UTF-8: rejects overlong forms, surrogates (U+D800..U+DFFF), code
// points above U+10FFFF and truncated or stray continuation bytes.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;

// Size in bytes of the payload encode_message produces for `message`.
std::size_t encoded_size(const RelayMessage& message) noexcept;

// The payload bytes of `message` (no frame header). Does not fail.
std::vector<std::uint8_t> encode_message(const RelayMessage& message);

// Writes the whole frame (big-endian length, then payload) into `out` without
// allocating. Returns the number of bytes written, or an error when `out` is
// shorter than FRAME_HEADER_LEN + encoded_size(message) or the payload would
// not fit the u32 length field.
Result<std::size_t> encode_frame(const RelayMessage& message, std::span<std::uint8_t> out) noexcept;

// Decodes one payload. Bytes after the last field are ignored.
Result<RelayMessage> decode_message(std::span<const std::uint8_t> payload);

// Reads the big-endian payload length of a frame header; fails with
// MSG_TOO_LARGE + N when N exceeds MAX_MESSAGE_LEN.
Result<std::uint32_t> parse_frame_length(std::span<const std::uint8_t, FRAME_HEADER_LEN> header);

// Splits a session datagram; nothing for fewer than DATAGRAM_PREFIX_LEN bytes.
// The payload may be empty. No bytes are copied.
std::optional<DatagramView> split_datagram(std::span<const std::uint8_t> datagram) noexcept;

// Reads one frame from `stream` and decodes it.
//
// RecvStream must provide
//   asio::awaitable<vemlo::Result<void>> read_exact(std::span<std::uint8_t>)
// that fills the whole span or fails. The length is checked before any payload
// memory is allocated, and an oversized frame consumes no payload byte. Stream
// errors are passed through; the stream is neither stopped nor reset here.
template <class RecvStream>
asio::awaitable<Result<RelayMessage>> read_message(RecvStream& stream) {
  std::array<std::uint8_t, FRAME_HEADER_LEN> header{};
  Result<void> got_header = co_await stream.read_exact(std::span<std::uint8_t>(header));
  if (!got_header) co_return std::move(got_header).error();

  Result<std::uint32_t> length = parse_frame_length(header);
  if (!length) co_return std::move(length).error();

  std::vector<std::uint8_t> payload(*length);
  Result<void> got_payload = co_await stream.read_exact(std::span<std::uint8_t>(payload));
  if (!got_payload) co_return std::move(got_payload).error();

  co_return decode_message(payload);
}

namespace detail {

// Coroutine body of write_message; owns the encoded payload for its lifetime.
template <class SendStream>
asio::awaitable<Result<void>> write_frame(SendStream& stream, std::vector<std::uint8_t> payload) {
  if (payload.size() > UINT32_MAX) co_return Error("relay message too large to frame");

  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, FRAME_HEADER_LEN> header{
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};

  Result<void> wrote_header = co_await stream.write_all(std::span<const std::uint8_t>(header));
  if (!wrote_header) co_return wrote_header;
  co_return co_await stream.write_all(std::span<const std::uint8_t>(payload));
}

}  // namespace detail

// Encodes `message` and writes it to `stream` as one frame: the 4-byte header
// in one complete write, then the payload in another.
//
// SendStream must provide
//   asio::awaitable<vemlo::Result<void>> write_all(std::span<const std::uint8_t>)
// The message is encoded before this returns, so the returned awaitable does
// not refer to `message` and may outlive it; `stream` must outlive it.
// Returns the stream's write error, if any; the payload is not written after a
// failed header. The stream is not finished; that is the caller's decision.
template <class SendStream>
asio::awaitable<Result<void>> write_message(SendStream& stream, const RelayMessage& message) {
  return detail::write_frame(stream, encode_message(message));
}

}  // namespace vemlo::relay
