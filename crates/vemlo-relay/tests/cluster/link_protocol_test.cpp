// The link's messages in bytes, and the proofs each side of a link gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vemlo/relay/cluster/link_proof.h"
#include "vemlo/relay/cluster/link_protocol.h"

namespace {

using namespace vemlo::relay::cluster;
using Bytes = std::vector<std::uint8_t>;

Bytes hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

struct Case {
  const char* name;
  LinkMessage message;
  const char* bytes;
};

TEST(LinkProtocol, EachMessageEncodesToItsBytesAndBack) {
  const Case cases[] = {
      {"hello", LinkHello{"a", {0xAB, 0xCD}}, "00" "0100" "61" "0200" "abcd"},
      {"welcome", LinkWelcome{"node-2", {}}, "01" "0600" "6e6f64652d32" "0000"},
      {"open", OpenSession{42}, "02" "2a00000000000000"},
      {"opened", SessionOpened{268435456}, "03" "0000001000000000"},
      {"no host", NoSuchHost{}, "04"},
      {"ended", SessionEnded{0x0102030405060708}, "05" "0807060504030201"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_link_message(c.message), hex(c.bytes));
    EXPECT_EQ(decode_link_message(hex(c.bytes)), std::optional<LinkMessage>(c.message));
  }
}

TEST(LinkProtocol, MalformedBytesDecodeToNothing) {
  const char* cases[] = {
      "",                          // no tag
      "06",                        // unknown tag
      "ff",                        // unknown tag
      "02" "2a000000000000",       // short id
      "02" "2a0000000000000000",   // a byte after the id
      "04" "00",                   // a byte after NoSuchHost
      "00" "0100",                 // a name shorter than its length
      "00" "0100" "61",            // no proof
      "00" "0100" "61" "0100",     // a proof shorter than its length
      "00" "0100" "61" "0000" "00",  // a byte after the proof
      "00" "4000",                 // a name of 64 bytes, above the limit
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(decode_link_message(hex(c)), std::nullopt);
  }
  // The longest name and proof still fit in MAX_LINK_MESSAGE.
  const LinkMessage longest = LinkHello{std::string(MAX_LINK_NODE_NAME, 'n'), Bytes(MAX_LINK_PROOF, 1)};
  const Bytes encoded = encode_link_message(longest);
  EXPECT_EQ(encoded.size(), MAX_LINK_MESSAGE);
  EXPECT_EQ(decode_link_message(encoded), std::optional<LinkMessage>(longest));
}

TEST(LinkProof, OnlyTheIdentityKeysSignatureOverTheRightRoleAndValuePasses) {
  auto identity = vemlo::net::generate_identity();
  auto other = vemlo::net::generate_identity();
  ASSERT_TRUE(identity.ok() && other.ok());
  auto prover = LinkProver::create(*identity);
  auto stranger = LinkProver::create(*other);
  ASSERT_TRUE(prover.ok() && stranger.ok());
  const Bytes exporter(LINK_EXPORTER_LENGTH, 7);
  Bytes elsewhere = exporter;
  elsewhere[0] ^= 1;

  auto proof = (*prover)->sign(LinkRole::Dialler, exporter);
  ASSERT_TRUE(proof.ok());
  EXPECT_LE(proof->size(), MAX_LINK_PROOF);
  EXPECT_TRUE((*prover)->check(LinkRole::Dialler, exporter, *proof));
  // The other role's proof, another connection's value, another key, nothing.
  EXPECT_FALSE((*prover)->check(LinkRole::Acceptor, exporter, *proof));
  EXPECT_FALSE((*prover)->check(LinkRole::Dialler, elsewhere, *proof));
  auto foreign = (*stranger)->sign(LinkRole::Dialler, exporter);
  ASSERT_TRUE(foreign.ok());
  EXPECT_FALSE((*prover)->check(LinkRole::Dialler, exporter, *foreign));
  EXPECT_FALSE((*prover)->check(LinkRole::Dialler, exporter, {}));
  EXPECT_EQ((*prover)->fingerprint(), identity->fingerprint);
  EXPECT_NE(proof_message(LinkRole::Dialler, exporter), proof_message(LinkRole::Acceptor, exporter));
}

}  // namespace
