/*
 * Turns relay messages into bytes and back. A message is a 32-bit little-endian variant index
 * followed by its fields, where a string is a 64-bit little-endian length and then its bytes.
 * Encoding goes in two passes: encoded_size adds up the exact length, then a Writer fills a buffer
 * of that size. Decoding walks a Reader over the payload and stops at the first field that fails.
 * Framed messages carry a big-endian length in front, and datagrams have their own big-endian
 * prefix, so byte order depends on the layer.
 */
#include "vemlo/relay/protocol.h"

#include <cstring>

namespace vemlo::relay {
namespace {

// --- encoding ---------------------------------------------------------------

// Appends to a caller-sized buffer; callers size it with encoded_size first,
// so writes never run past the end.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) noexcept : out_(out) {}

  void u32_le(std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) out_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u64_le(std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) out_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // Used for the frame header only; the fields behind it are little-endian. A length of 300 goes
  // out as 00 00 01 2C.
  void u32_be(std::uint32_t v) noexcept {
    for (int i = 3; i >= 0; --i) out_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void string(const std::string& s) noexcept {
    u64_le(s.size());
    if (!s.empty()) std::memcpy(out_.data() + pos_, s.data(), s.size());
    pos_ += s.size();
  }
  std::size_t written() const noexcept { return pos_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

constexpr std::size_t INDEX_LEN = 4;
constexpr std::size_t U64_LEN = 8;

// These sizes must match write_fields byte for byte. encode_message returns its whole buffer, so a
// size too large would leave zero bytes at the end, and one too small would let the Writer run
// past it. A Register with a 5-byte key takes 8 + 8 + 5 = 21 bytes, 25 with the index.
std::size_t fields_size(const Register& m) noexcept { return U64_LEN + U64_LEN + m.key.size(); }
std::size_t fields_size(const Registered&) noexcept { return 0; }
std::size_t fields_size(const Connect& m) noexcept { return U64_LEN + U64_LEN + m.key.size(); }
std::size_t fields_size(const Session&) noexcept { return U64_LEN; }
std::size_t fields_size(const HostNotFound&) noexcept { return 0; }
std::size_t fields_size(const Rejected& m) noexcept { return U64_LEN + m.reason.size(); }

void write_fields(Writer& w, const Register& m) noexcept {
  w.u64_le(m.host_id);
  w.string(m.key);
}
void write_fields(Writer&, const Registered&) noexcept {}
void write_fields(Writer& w, const Connect& m) noexcept {
  w.u64_le(m.host_id);
  w.string(m.key);
}
void write_fields(Writer& w, const Session& m) noexcept { w.u64_le(m.session_id); }
void write_fields(Writer&, const HostNotFound&) noexcept {}
void write_fields(Writer& w, const Rejected& m) noexcept { w.string(m.reason); }

void write_payload(Writer& w, const RelayMessage& message) noexcept {
  // The number on the wire is the alternative's position in the variant. Reordering RelayMessage
  // changes the format, and the switch in decode_message has to follow.
  w.u32_le(static_cast<std::uint32_t>(message.index()));
  std::visit([&w](const auto& m) { write_fields(w, m); }, message);
}

// --- decoding ---------------------------------------------------------------

// Reads fields front to back; every read checks the remaining length first, so
// a hostile length can neither overrun the buffer nor trigger an allocation.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) noexcept : in_(in) {}

  Result<std::uint32_t> u32_le(const char* what) {
    if (remaining() < 4) return Error(std::string("relay message truncated: ") + what);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in_[pos_++]) << (8 * i);
    return v;
  }
  Result<std::uint64_t> u64_le(const char* what) {
    if (remaining() < 8) return Error(std::string("relay message truncated: ") + what);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in_[pos_++]) << (8 * i);
    return v;
  }
  // The text is copied out, so the result does not depend on the payload buffer staying alive. An
  // empty string is a length of 0 and passes.
  Result<std::string> string(const char* what) {
    Result<std::uint64_t> len = u64_le(what);
    if (!len) return std::move(len).error();
    // Compare against what is left rather than computing pos_ + len, which
    // wraps for lengths near 2^64.
    if (*len > remaining()) return Error(std::string("relay message string longer than payload: ") + what);
    // The narrowing cast loses nothing, as the length was just found to be no larger than a
    // size_t.
    const auto bytes = in_.subspan(pos_, static_cast<std::size_t>(*len));
    if (!is_valid_utf8(bytes)) return Error(std::string("relay message string is not UTF-8: ") + what);
    pos_ += bytes.size();
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  // Cannot wrap: pos_ moves only after a length check, so it stays at or below in_.size().
  std::size_t remaining() const noexcept { return in_.size() - pos_; }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Register and Connect have the same layout on the wire, so one function reads both and the index
// alone picks the type. Callers pass 0 or 2; anything but 0 becomes a Connect.
Result<RelayMessage> read_host_request(Reader& r, std::uint32_t index) {
  Result<std::uint64_t> host_id = r.u64_le("host_id");
  if (!host_id) return std::move(host_id).error();
  Result<std::string> key = r.string("key");
  if (!key) return std::move(key).error();
  if (index == 0) return RelayMessage(Register{*host_id, std::move(*key)});
  return RelayMessage(Connect{*host_id, std::move(*key)});
}

}  // namespace

// Walks one character at a time, the lead byte giving its length. C3 A9 passes; ED A0 80 fails
// because A0 is above the 9F limit set for ED. Empty input and NUL bytes are valid.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b0 = bytes[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // The allowed range of the second byte carries the overlong, surrogate
    // and > U+10FFFF exclusions; later continuation bytes are always 80..BF.
    std::size_t len = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 == 0xE0) {
      len = 3;
      lo = 0xA0;  // below: overlong
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
      len = 3;
    } else if (b0 == 0xED) {
      len = 3;
      hi = 0x9F;  // above: UTF-16 surrogates
    } else if (b0 == 0xF0) {
      len = 4;
      lo = 0x90;  // below: overlong
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
      len = 4;
    } else if (b0 == 0xF4) {
      len = 4;
      hi = 0x8F;  // above: beyond U+10FFFF
    } else {
      return false;  // continuation byte, C0/C1 overlong lead, or F5..FF
    }
    // Keeps the reads below in bounds: a lone E1 as the last byte needs 3 bytes and has 1. The
    // subtraction cannot wrap, since i < n here.
    if (n - i < len) return false;
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) noexcept {
  // Viewed as unsigned bytes because char may be signed, and the range checks need 0x80 and up to
  // be positive.
  return is_valid_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Counts the index and the fields but not the frame header, which encode_frame adds itself.
std::size_t encoded_size(const RelayMessage& message) noexcept {
  return INDEX_LEN + std::visit([](const auto& m) { return fields_size(m); }, message);
}

std::vector<std::uint8_t> encode_message(const RelayMessage& message) {
  std::vector<std::uint8_t> out(encoded_size(message));
  Writer w(out);
  write_payload(w, message);
  return out;
}

// The buffer may be larger than needed; the returned count says how much of it is the frame. Both
// checks come before the first write, so a failure leaves the buffer untouched.
Result<std::size_t> encode_frame(const RelayMessage& message, std::span<std::uint8_t> out) noexcept {
  const std::size_t payload_len = encoded_size(message);
  // The header has 32 bits for the length, and the cast below would silently cut a larger one.
  if (payload_len > UINT32_MAX) return Error("relay message too large to frame");
  if (out.size() < FRAME_HEADER_LEN + payload_len) return Error("frame buffer too small");
  Writer w(out);
  w.u32_be(static_cast<std::uint32_t>(payload_len));
  write_payload(w, message);
  return w.written();
}

// Bytes left over after the last field are not looked at, so a longer payload still decodes.
Result<RelayMessage> decode_message(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  Result<std::uint32_t> index = r.u32_le("variant index");
  if (!index) return std::move(index).error();

  switch (*index) {
    case 0:
    case 2:
      return read_host_request(r, *index);
    case 1:
      return RelayMessage(Registered{});
    case 3: {
      Result<std::uint64_t> id = r.u64_le("session_id");
      if (!id) return std::move(id).error();
      return RelayMessage(Session{*id});
    }
    case 4:
      return RelayMessage(HostNotFound{});
    case 5: {
      Result<std::string> reason = r.string("reason");
      if (!reason) return std::move(reason).error();
      return RelayMessage(Rejected{std::move(*reason)});
    }
    default:
      return Error("relay message has unknown variant index " + std::to_string(*index));
  }
}

Result<std::uint32_t> parse_frame_length(std::span<const std::uint8_t, FRAME_HEADER_LEN> header) {
  // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would
  // reach the sign bit. A length of exactly MAX_MESSAGE_LEN passes.
  const std::uint32_t n = (static_cast<std::uint32_t>(header[0]) << 24) |
                          (static_cast<std::uint32_t>(header[1]) << 16) |
                          (static_cast<std::uint32_t>(header[2]) << 8) | static_cast<std::uint32_t>(header[3]);
  if (n > MAX_MESSAGE_LEN) return Error(std::string(MSG_TOO_LARGE) + std::to_string(n));
  return n;
}

// The payload is a view into the caller's datagram and is valid only as long as that is. A
// datagram of just the prefix yields an empty payload, not nullopt.
std::optional<DatagramView> split_datagram(std::span<const std::uint8_t> datagram) noexcept {
  if (datagram.size() < DATAGRAM_PREFIX_LEN) return std::nullopt;
  std::uint64_t id = 0;
  // Big-endian, unlike the session_id field of a Session message: a prefix of zeros ending in 01
  // 02 gives 258.
  for (std::size_t i = 0; i < DATAGRAM_PREFIX_LEN; ++i) id = (id << 8) | datagram[i];
  return DatagramView{id, datagram.subspan(DATAGRAM_PREFIX_LEN)};
}

}  // namespace vemlo::relay
