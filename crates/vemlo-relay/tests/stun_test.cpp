// STUN Binding requests as the relay sends them and answers as servers send
// them, from the RFC 5769 sample and hand-made messages, and what a
// datagram from anyone can be told apart as.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vemlo/quic/endpoint.h"
#include "vemlo/relay/reach/stun.h"

namespace {

namespace stun = vemlo::relay::stun;
using Bytes = std::vector<std::uint8_t>;
using asio::ip::make_address;
using asio::ip::udp;

// The same twelve bytes as in the RFC sample below. message() puts them in every header, and the
// IPv6 case depends on them, since the last 12 bytes of such an address are XORed with the
// transaction id.
const stun::TransactionId ID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769 2.2: an IPv4 success response with SOFTWARE, XOR-MAPPED-ADDRESS
// (192.0.2.1:32853), MESSAGE-INTEGRITY and FINGERPRINT.
const Bytes RFC5769_RESPONSE = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91,
    0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
    0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// A message of `type` with these attributes (each given as type, value).
Bytes message(std::uint16_t type, const std::vector<std::pair<std::uint16_t, Bytes>>& attrs) {
  // The two zero bytes hold the place of the length, filled in once the attributes are written;
  // the magic cookie 0x2112a442 follows.
  Bytes out = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0, 0x21, 0x12, 0xa4, 0x42};
  out.insert(out.end(), ID.begin(), ID.end());
  for (const auto& [t, v] : attrs) {
    out.push_back(static_cast<std::uint8_t>(t >> 8));
    out.push_back(static_cast<std::uint8_t>(t));
    // The length is that of the value without its padding: "abc" is written with length 3 and then
    // one zero byte. Padding by the total size works because the header's 20 bytes are themselves
    // a multiple of 4.
    out.push_back(static_cast<std::uint8_t>(v.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
    while (out.size() % 4) out.push_back(0);
  }
  // The header's length leaves out the 20 header bytes but counts padding: one attribute of 8
  // bytes makes a message of 32 and a length of 12.
  const std::size_t len = out.size() - 20;
  out[2] = static_cast<std::uint8_t>(len >> 8);
  out[3] = static_cast<std::uint8_t>(len);
  return out;
}

// A plain address value, not XORed: a zero byte, family 1 for IPv4, the port high byte first, then
// the address. Port 3479 is 0x0d97 and becomes 0x0d, 0x97.
Bytes v4(std::uint16_t port, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), a, b, c, d};
}

TEST(Stun, EncodesBindingRequests) {
  // The flags of attribute 0x0003 are 4 for another address and 2 for another port, so both give
  // 6. With neither, the attribute is left out and the request is the bare 20-byte header.
  const struct {
    bool change_ip, change_port;
    Bytes tail;  // after the transaction id
  } cases[] = {
      {false, false, {}},
      {true, true, {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06}},
      {false, true, {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02}},
  };
  for (const auto& c : cases) {
    const auto encoded = stun::encode({ID, c.change_ip, c.change_port});
    // One byte is enough for the length here, as the longest tail is 8 bytes.
    Bytes want = {0x00, 0x01, 0x00, static_cast<std::uint8_t>(c.tail.size()), 0x21, 0x12, 0xa4, 0x42};
    want.insert(want.end(), ID.begin(), ID.end());
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(Bytes(encoded.view().begin(), encoded.view().end()), want);
    // What the relay sends is what its endpoint steers away from QUIC.
    EXPECT_TRUE(vemlo::quic::is_stun(encoded.view()));
  }
}

TEST(Stun, DecodesTheRfc5769SampleResponse) {
  // The sample pads its 11-byte SOFTWARE value with 0x20 and not zero, so this also shows that the
  // padding's content does not matter.
  const auto d = stun::decode(RFC5769_RESPONSE);
  // The error is dereferenced only when the assertion fails, which is when there should be one.
  ASSERT_TRUE(d.answer) << static_cast<int>(*d.error);
  EXPECT_TRUE(d.answer->success);
  EXPECT_EQ(d.answer->id, ID);
  EXPECT_EQ(d.answer->mapped, udp::endpoint(make_address("192.0.2.1"), 32853));
  EXPECT_FALSE(d.answer->other);
}

TEST(Stun, DecodesAnswersAndRefusesWhatIsNotOne) {
  // XORed with the cookie: port 0xa147 ^ 0x2112 is 0x8055, or 32853, and e1 12 a6 43 ^ 21 12 a4 42
  // is c0 00 02 01.
  const Bytes xor_mapped = {0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};  // 192.0.2.1:32853
  const std::optional<udp::endpoint> NONE;
  // Malformed rows alter a valid message in one place. Cutting a 32-byte message to 24 leaves 4 of
  // the 12 bytes its header promises; setting byte 23, the low byte of the attribute's length, to
  // 40 claims more than the 8 bytes that follow.
  const struct {
    const char* what;
    Bytes datagram;
    // When set, decoding must fail with exactly this error and the fields after it are not looked
    // at.
    std::optional<stun::DecodeError> error;
    // `mapped` comes from 0x0020 or else 0x0001, `other` from 0x802c or the older 0x0005, and
    // `origin` from 0x802b; NONE means the answer must leave the field empty.
    std::optional<udp::endpoint> mapped, other, origin;
    // 0 stands for a success response. The error row carries the class 4 and the number 20, read
    // as 4 * 100 + 20 = 420.
    std::uint16_t error_code;
  } cases[] = {
      {"RFC 5780 answer",
       message(0x0101, {{0x0020, xor_mapped}, {0x802c, v4(3479, 198, 18, 0, 4)}, {0x802b, v4(3478, 198, 18, 0, 3)}}),
       std::nullopt, udp::endpoint(make_address("192.0.2.1"), 32853),
       udp::endpoint(make_address("198.18.0.4"), 3479), udp::endpoint(make_address("198.18.0.3"), 3478), 0},
      {"RFC 3489 answer, plain MAPPED-ADDRESS and CHANGED-ADDRESS",
       message(0x0101, {{0x0001, v4(7879, 198, 18, 0, 1)}, {0x0005, v4(3479, 198, 18, 0, 4)}}), std::nullopt,
       udp::endpoint(make_address("198.18.0.1"), 7879), udp::endpoint(make_address("198.18.0.4"), 3479), NONE, 0},
      {"XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS",
       message(0x0101, {{0x0001, v4(1, 10, 0, 0, 1)}, {0x0020, xor_mapped}}), std::nullopt,
       udp::endpoint(make_address("192.0.2.1"), 32853), NONE, NONE, 0},
      {"IPv6 XOR-MAPPED-ADDRESS",
       message(0x0101, {{0x0020, Bytes{0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc,
                                       0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9}}}),
       std::nullopt, udp::endpoint(make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853), NONE, NONE, 0},
      {"error response 420", message(0x0111, {{0x0009, Bytes{0, 0, 4, 20, 'x'}}}), std::nullopt, NONE, NONE, NONE,
       420},
      {"unknown attributes are skipped", message(0x0101, {{0x8022, Bytes{'a', 'b', 'c'}}, {0x0020, xor_mapped}}),
       std::nullopt, udp::endpoint(make_address("192.0.2.1"), 32853), NONE, NONE, 0},
      {"a request", message(0x0001, {}), stun::DecodeError::NotBindingAnswer, NONE, NONE, NONE, 0},
      {"an indication", message(0x0011, {}), stun::DecodeError::NotBindingAnswer, NONE, NONE, NONE, 0},
      {"too short", Bytes(19, 0), stun::DecodeError::NotStun, NONE, NONE, NONE, 0},
      {"a QUIC long header", Bytes{0xc0, 0, 0, 0, 1, 0x21, 0x12, 0xa4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       stun::DecodeError::NotStun, NONE, NONE, NONE, 0},
      {"wrong cookie", [] { auto m = message(0x0101, {}); m[7] = 0; return m; }(), stun::DecodeError::NotStun, NONE,
       NONE, NONE, 0},
      {"length runs past the datagram",
       [] { auto m = message(0x0101, {{0x0020, Bytes(8, 0)}}); m.resize(24); return m; }(),
       stun::DecodeError::Truncated, NONE, NONE, NONE, 0},
      {"attribute runs past the message",
       [] { auto m = message(0x0101, {{0x0020, Bytes(8, 0)}}); m[23] = 40; return m; }(),
       stun::DecodeError::Truncated, NONE, NONE, NONE, 0},
      {"address of the wrong size", message(0x0101, {{0x0020, Bytes{0, 1, 0, 1, 2}}}),
       stun::DecodeError::BadAttribute, NONE, NONE, NONE, 0},
      {"unknown address family", message(0x0101, {{0x0001, Bytes{0, 3, 0, 1, 1, 2, 3, 4}}}),
       stun::DecodeError::BadAttribute, NONE, NONE, NONE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto d = stun::decode(c.datagram);
    // Comparing the optionals also checks that a row without an expected error decodes with none.
    EXPECT_EQ(d.error, c.error);
    if (c.error) {
      EXPECT_FALSE(d.answer);
      // A refused datagram has no answer, so the checks below would dereference an empty optional.
      continue;
    }
    // A failure here leaves the whole test, so the rows after it do not run.
    ASSERT_TRUE(d.answer);
    EXPECT_EQ(d.answer->success, c.error_code == 0);
    EXPECT_EQ(d.answer->error_code, c.error_code);
    EXPECT_EQ(d.answer->mapped, c.mapped);
    EXPECT_EQ(d.answer->other, c.other);
    EXPECT_EQ(d.answer->response_origin, c.origin);
  }
}

TEST(Stun, TheEndpointTellsStunFromQuic) {
  // A STUN message begins with two zero bits, which 0xc0, 0x41 and 0x81 each break; 0xa5 in byte 6
  // spoils the cookie instead. 19 bytes are one short of a header, and an empty datagram must be
  // answered without reading a byte.
  const struct {
    Bytes datagram;
    bool stun;
  } cases[] = {
      {RFC5769_RESPONSE, true},
      {message(0x0001, {}), true},
      // Every QUIC v1 packet has the fixed bit: long and short headers.
      {[] { auto m = RFC5769_RESPONSE; m[0] = 0xc0; return m; }(), false},
      {[] { auto m = RFC5769_RESPONSE; m[0] = 0x41; return m; }(), false},
      {[] { auto m = RFC5769_RESPONSE; m[0] = 0x81; return m; }(), false},
      {[] { auto m = RFC5769_RESPONSE; m[6] = 0xa5; return m; }(), false},
      {Bytes(19, 0), false},
      {Bytes{}, false},
  };
  // This test is wider than decode(): the Binding request counts as STUN here, though decode()
  // refuses it as not being an answer.
  for (const auto& c : cases) EXPECT_EQ(vemlo::quic::is_stun(c.datagram), c.stun);
}

}  // namespace
