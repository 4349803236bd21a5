/*
 * Checks the relay's wire format from both ends: typed messages become payload bytes, payloads
 * gain a length header, and both pass through in-memory streams that stand in for the transport.
 * Expected bytes are written out by hand as hex, so an encoder and a decoder that share a mistake
 * do not pass just by agreeing. The stream functions are coroutines, and a small helper runs each
 * one to its end before the assertions look at what the fake streams recorded. Refusals cover
 * short or lying lengths, bad UTF-8, oversized frames and stream errors.
 */
#include "vemlo/relay/protocol.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace vemlo::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Spaces are dropped first, so a literal can be grouped by field. Digits are then taken in pairs,
// and an odd last digit would be left out without an error, so literals need an even number of
// them.
Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Lowest byte first, as integers inside a payload are laid out: 5 gives 05 followed by seven zero
// bytes.
Bytes u64_le(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// Receive side of a stream backed by memory; records every read request.
struct FakeRecvStream {
  explicit FakeRecvStream(Bytes bytes) : data(std::move(bytes)) {}

  Bytes data;
  std::size_t pos = 0;
  std::vector<std::size_t> requested;

  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out) {
    // Recorded before the length check, so a refused read shows up in the list too.
    requested.push_back(out.size());
    if (data.size() - pos < out.size()) {
      // A short read uses up what was left and then fails. With 1 byte left and 8 wanted, pos
      // moves to the end and out stays untouched.
      pos = data.size();
      co_return Error("stream ended early");
    }
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), out.size(), out.begin());
    pos += out.size();
    co_return Result<void>{};
  }
};

// Send side that keeps each complete write apart; can fail the n-th write.
struct FakeSendStream {
  std::vector<Bytes> writes;
  // Counts writes already completed, so 0 fails the first write and 1 the second; when empty, no
  // write fails.
  std::optional<std::size_t> fail_at;

  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> in) {
    if (fail_at && writes.size() == *fail_at) co_return Error("stream reset");
    writes.emplace_back(in.begin(), in.end());
    co_return Result<void>{};
  }
};

// Runs one coroutine to completion on a private io_context.
template <class Start>
auto run(Start start) -> typename decltype(start())::value_type {
  using T = typename decltype(start())::value_type;
  asio::io_context io;
  // An optional because T need not have a default constructor; the coroutine fills it before
  // io.run() returns.
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await start()); },
      [](const std::exception_ptr& e) {
        // Thrown from the completion handler, the exception leaves through io.run() and reaches
        // the test instead of being lost with the coroutine.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

std::string reason_hex() {
  std::string out;
  // Read as unsigned char so that a byte above 0x7F cannot become a negative index into digits.
  // Each byte gives its high half first: 0x6B becomes 6 and B.
  for (unsigned char c : REJECT_REASON) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

struct WorkedFrame {
  const char* name;
  RelayMessage message;
  // Header and payload together, which the test splits at FRAME_HEADER_LEN.
  std::string frame_hex;
};

// Each frame is a 4-byte big-endian payload length, then a 4-byte little-endian message index and
// the fields. A string is an 8-byte little-endian byte count and its bytes. So Register with key
// "ab" has 4 + 8 + 8 + 2 = 22 payload bytes, header 00000016, and Rejected has 4 + 8 + 38 = 50,
// header 00000032.
std::vector<WorkedFrame> worked_frames() {
  return {
      {"Registered", Registered{}, "00000004 01000000"},
      {"HostNotFound", HostNotFound{}, "00000004 04000000"},
      {"Session", Session{268435456}, "0000000C 03000000 0000001000000000"},
      {"ConnectEmptyKey", Connect{42, ""}, "00000014 02000000 2A00000000000000 0000000000000000"},
      {"Rejected", Rejected{std::string(REJECT_REASON)}, "00000032 05000000 2600000000000000 " + reason_hex()},
      {"RegisterWithKey", Register{0x0102030405060708, "ab"},
       "00000016 00000000 0807060504030201 0200000000000000 6162"},
  };
}

// The frame table above spells this length out as 26 hex, and a decode failure below claims 39
// bytes to be one too many. A new text of another length has to change those as well.
TEST(Protocol, RejectReasonIs38Bytes) { EXPECT_EQ(REJECT_REASON.size(), 38U); }

TEST(Protocol, WorkedFramesEncodeDecodeWriteAndRead) {
  for (const WorkedFrame& c : worked_frames()) {
    SCOPED_TRACE(c.name);
    const Bytes frame = hex(c.frame_hex);
    const Bytes header(frame.begin(), frame.begin() + FRAME_HEADER_LEN);
    const Bytes payload(frame.begin() + FRAME_HEADER_LEN, frame.end());

    EXPECT_EQ(encode_message(c.message), payload);
    EXPECT_EQ(encoded_size(c.message), payload.size());

    // Three spare bytes show that encode_frame reports the length it wrote and not the size of the
    // buffer. The call with one byte less than the frame must fail.
    Bytes buffer(frame.size() + 3, 0xEE);
    Result<std::size_t> framed = encode_frame(c.message, buffer);
    ASSERT_TRUE(framed.ok());
    EXPECT_EQ(*framed, frame.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frame.size())), frame);
    EXPECT_FALSE(encode_frame(c.message, std::span(buffer).first(frame.size() - 1)).ok());

    Result<RelayMessage> decoded = decode_message(payload);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(*decoded, c.message);

    FakeSendStream out;
    ASSERT_TRUE(run([&] { return write_message(out, c.message); }).ok());
    // The header and the payload go out as two separate writes, in that order;
    // WriteStopsAtFirstStreamError counts on this split.
    EXPECT_EQ(out.writes, (std::vector<Bytes>{header, payload}));

    FakeRecvStream in{frame};
    Result<RelayMessage> read = run([&] { return read_message(in); });
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(*read, c.message);
    // The reader asks for exactly the 4 header bytes and then for exactly the announced length, so
    // it never takes bytes that belong to whatever follows the frame.
    EXPECT_EQ(in.requested, (std::vector<std::size_t>{4, payload.size()}));
  }
}

// Covers empty strings, the largest ids, and characters of one to four UTF-8 bytes, where a length
// counted in characters would differ from the byte count.
TEST(Protocol, RoundTripsUnicodeAndExtremeValues) {
  const std::vector<RelayMessage> messages = {
      Register{0, ""},
      Register{UINT64_MAX, "anahtar-ğüşiöç-€-𝄞"},
      Connect{UINT64_MAX, std::string(1000, 'k')},
      Session{UINT64_MAX},
      Rejected{""},
  };
  for (const RelayMessage& m : messages) {
    Result<RelayMessage> decoded = decode_message(encode_message(m));
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(*decoded, m);
  }
}

TEST(Protocol, DecodeFailures) {
  struct Case {
    const char* name;
    Bytes payload;
  };
  // These 12 bytes stop right before the key length. They fail by themselves and also serve as the
  // prefix for the bad key lengths.
  const Bytes reg = hex("00000000 0700000000000000");  // Register, host 7
  // The key starts at offset 20 (4 + 8 + 8), which the two huge lengths exploit. 20 + UINT64_MAX
  // wraps to 19, and 20 + (UINT64_MAX - 19) wraps to 0; both are below the payload size, so a
  // bounds check that adds before it compares would let them through. The length has to be
  // compared with the bytes that remain.
  const Case cases[] = {
      {"Empty", {}},
      {"ShortIndex", hex("010000")},
      {"IndexSix", hex("06000000")},
      {"IndexMax", hex("FFFFFFFF")},
      {"IndexHighByte", hex("01000001")},  // would be 1 if read as a single byte
      {"ShortHostId", hex("00000000 07000000000000")},
      {"MissingKeyLength", reg},
      {"ShortKeyLength", concat({reg, hex("05000000")})},
      {"KeyLongerThanRest", concat({reg, u64_le(5), bytes_of("abcd")})},
      {"KeyLengthMax", concat({reg, u64_le(UINT64_MAX), bytes_of("abcd")})},
      {"KeyLengthWrapsToZero", concat({reg, u64_le(UINT64_MAX - 19), bytes_of("abcdefgh")})},
      {"ConnectShortHostId", hex("02000000 2A")},
      {"ConnectBadUtf8", concat({hex("02000000 2A00000000000000"), u64_le(2), hex("C0 80")})},
      {"RegisterBadUtf8", concat({reg, u64_le(3), hex("ED A0 80")})},
      {"ShortSessionId", hex("03000000 00000010000000")},
      {"RejectedMissingLength", hex("05000000")},
      {"RejectedLongerThanRest", concat({hex("05000000"), u64_le(39), bytes_of(REJECT_REASON)})},
      {"RejectedBadUtf8", concat({hex("05000000"), u64_le(1), hex("FF")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_message(c.payload).ok());
  }
}

TEST(Protocol, TrailingBytesAreIgnored) {
  struct Case {
    Bytes payload;
    RelayMessage expected;
  };
  // The fields alone decide where a message ends. In the last case the key length 1 takes just the
  // k. The FF at the end is not valid UTF-8, so decoding succeeds only if validation stays within
  // the key's own bytes.
  const Case cases[] = {
      {hex("01000000 FFFFFFFF 00"), Registered{}},
      {hex("03000000 0100000000000000 AB"), Session{1}},
      {concat({hex("00000000 0500000000000000"), u64_le(1), bytes_of("kXYZ"), hex("FF")}), Register{5, "k"}},
  };
  for (const Case& c : cases) {
    Result<RelayMessage> decoded = decode_message(c.payload);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(*decoded, c.expected);
  }
}

TEST(Protocol, Utf8Validation) {
  struct Case {
    const char* bytes_hex;
    bool valid;
  };
  // Many rows come in pairs around a limit, because some lead bytes narrow the range of the second
  // byte: E0 needs at least A0, ED at most 9F, F0 at least 90 and F4 at most 8F. Checking merely
  // that continuation bytes lie in 80 to BF would accept the overlong forms, the surrogates and
  // values past U+10FFFF.
  const Case cases[] = {
      {"", true},
      {"41 7F", true},
      {"C3 A7", true},         // U+00E7
      {"C2 80", true},         // U+0080, smallest two-byte form
      {"DF BF", true},         // U+07FF
      {"E0 A0 80", true},      // U+0800, smallest three-byte form
      {"E2 82 AC", true},      // U+20AC
      {"ED 9F BF", true},      // U+D7FF, just below the surrogates
      {"EE 80 80", true},      // U+E000, just above the surrogates
      {"EF BF BF", true},      // U+FFFF
      {"F0 90 80 80", true},   // U+10000, smallest four-byte form
      {"F4 8F BF BF", true},   // U+10FFFF
      {"00", true},            // NUL is a valid code point
      {"80", false},           // stray continuation
      {"BF", false},
      {"C0 80", false},        // overlong NUL
      {"C1 BF", false},        // overlong U+007F
      {"E0 80 80", false},     // overlong
      {"E0 9F BF", false},     // overlong U+07FF
      {"F0 80 80 80", false},  // overlong
      {"F0 8F BF BF", false},  // overlong U+FFFF
      {"ED A0 80", false},     // U+D800
      {"ED BF BF", false},     // U+DFFF
      {"F4 90 80 80", false},  // U+110000
      {"F5 80 80 80", false},
      {"FF", false},
      {"FE", false},
      {"C3", false},           // truncated
      {"E2 82", false},        // truncated
      {"F0 90 80", false},     // truncated
      {"C3 41", false},        // bad continuation
      {"E2 C2 AC", false},
      {"F0 90 80 C0", false},
      {"41 C3 A7 80", false},  // stray continuation after valid text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes_hex);
    // The vector from hex() lives until the end of the full expression, so the span stays valid
    // during the call.
    EXPECT_EQ(is_valid_utf8(std::span<const std::uint8_t>(hex(c.bytes_hex))), c.valid);
  }
}

TEST(Protocol, FrameLengthIsBigEndianAndBounded) {
  struct Case {
    std::array<std::uint8_t, 4> header;
    std::optional<std::uint32_t> length;  // nothing: refused
  };
  // 65536 is the last length accepted and 65537 the first refused. Zero passes at this level; an
  // empty payload is turned down later, by decoding.
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x0C}, 12},
      {{0x00, 0x00, 0x00, 0x00}, 0},
      {{0x00, 0x01, 0x00, 0x00}, 65536},
      {{0x00, 0x01, 0x00, 0x01}, std::nullopt},
      {{0x0C, 0x00, 0x00, 0x00}, std::nullopt},  // 12 read little-endian would pass
      {{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::uint32_t> n = parse_frame_length(c.header);
    ASSERT_EQ(n.ok(), c.length.has_value());
    if (c.length) {
      EXPECT_EQ(*n, *c.length);
    }
  }
  EXPECT_EQ(parse_frame_length(std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}).error().text(),
            "relay mesajı çok büyük: 4294967295");
}

TEST(Protocol, ReadsFrameOfExactlyMaxLength) {
  // The index, host id and key length take 4 + 8 + 8 = 20 bytes, so this key fills the payload to
  // exactly the limit, 65536, which is the header 00010000.
  const Register big{9, std::string(MAX_MESSAGE_LEN - 20, 'x')};
  const Bytes payload = encode_message(big);
  ASSERT_EQ(payload.size(), MAX_MESSAGE_LEN);
  FakeRecvStream in{concat({hex("00010000"), payload})};

  Result<RelayMessage> read = run([&] { return read_message(in); });
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(*read, RelayMessage(big));
  EXPECT_EQ(in.pos, in.data.size());
}

TEST(Protocol, RefusesOversizedFrameWithoutReadingPayload) {
  // All 65537 announced bytes are present, so the failure cannot come from the stream ending
  // early. It has to come from the header, before any payload is requested.
  FakeRecvStream in{concat({hex("00010001"), Bytes(65537, 0x01)})};

  Result<RelayMessage> read = run([&] { return read_message(in); });
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(), "relay mesajı çok büyük: 65537");
  EXPECT_EQ(in.pos, FRAME_HEADER_LEN);
  EXPECT_EQ(in.requested, (std::vector<std::size_t>{4}));
}

TEST(Protocol, ReadFailures) {
  struct Case {
    const char* name;
    Bytes stream;
  };
  // The first two fail while reading the header. The third announces 12 bytes and delivers 5. The
  // last two are read completely and fail in decoding.
  const Case cases[] = {
      {"NothingSent", {}},
      {"EndsInHeader", hex("0000")},
      {"EndsInPayload", hex("0000000C 03000000 00")},
      {"EmptyPayload", hex("00000000")},  // framing passes, decoding finds no index
      {"BadPayload", hex("00000004 09000000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRecvStream in{c.stream};
    EXPECT_FALSE(run([&] { return read_message(in); }).ok());
  }
}

TEST(Protocol, WriteStopsAtFirstStreamError) {
  for (std::size_t failing_write : {0U, 1U}) {
    FakeSendStream out;
    out.fail_at = failing_write;
    Result<void> wrote = run([&] { return write_message(out, Session{1}); });
    ASSERT_FALSE(wrote.ok());
    EXPECT_EQ(wrote.error().text(), "stream reset");
    // With 0 nothing was sent; with 1 the header is already out when the payload write fails. The
    // stream's own error text comes back unchanged.
    EXPECT_EQ(out.writes.size(), failing_write);
  }
}

TEST(Protocol, SplitDatagram) {
  // One byte short of the 8-byte session id. Exactly 8 bytes are accepted below, as a datagram
  // with an empty payload.
  const Bytes seven = hex("00000000100000");
  EXPECT_FALSE(split_datagram(seven).has_value());
  EXPECT_FALSE(split_datagram({}).has_value());

  const Bytes eight = hex("0000000010000000");
  std::optional<DatagramView> empty = split_datagram(eight);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->session_id, 268435456U);
  EXPECT_TRUE(empty->payload.empty());

  const Bytes datagram = hex("0102030405060708 ABCD");
  std::optional<DatagramView> view = split_datagram(datagram);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->session_id, 0x0102030405060708U);  // big-endian, unlike payload integers
  // Since the payload points into the caller's buffer, that buffer has to outlive the view.
  EXPECT_EQ(view->payload.data(), datagram.data() + 8);  // a view, not a copy
  EXPECT_EQ(Bytes(view->payload.begin(), view->payload.end()), hex("ABCD"));
}

}  // namespace
}  // namespace vemlo::relay
