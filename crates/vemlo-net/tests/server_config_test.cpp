// The relay's TLS server configuration from an identity: a usable identity
// builds one, every unusable one fails with the operator's message and the
// TLS stack's text as the cause.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemlo/net/server_config.h"

namespace vemlo::net {
namespace {

constexpr std::string_view CERT_UNUSABLE = "sunucu sertifikası ayarlanamadı";

TEST(ServerConfig, IdentitiesThatCannotServeFailWithTheCertificateMessage) {
  auto own = generate_identity();
  auto other = generate_identity();
  ASSERT_TRUE(own.ok());
  ASSERT_TRUE(other.ok());

  // Pairs one identity's certificate with whatever key bytes the caller gives, so the table can
  // build mismatched, missing and damaged keys while the certificate itself stays valid.
  const auto with = [](const RelayIdentity& cert_from, std::vector<std::uint8_t> key) {
    RelayIdentity identity;
    identity.cert_der = cert_from.cert_der;
    identity.key_der = SecretBytes(std::move(key));
    return identity;
  };
  // Returns a copy because `with` takes its key by value and moves it into SecretBytes; the
  // generated identities stay intact for the other cases.
  const auto key_of = [](const RelayIdentity& identity) {
    const auto bytes = identity.key_der.bytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  auto truncated_key = key_of(*own);
  // Keeps only the leading half of the bytes, so this case has a key that is present but
  // incomplete, unlike the empty one.
  truncated_key.resize(truncated_key.size() / 2);

  const struct {
    const char* name;
    RelayIdentity identity;
    std::optional<std::string_view> error;  // nothing: the configuration builds
  } cases[] = {
      {"the identity's own key", with(*own, key_of(*own)), std::nullopt},
      {"the key of another certificate", with(*own, key_of(*other)), CERT_UNUSABLE},
      {"an empty identity", RelayIdentity{}, CERT_UNUSABLE},
      {"a certificate without its key", with(*own, {}), CERT_UNUSABLE},
      {"a key cut in half", with(*own, truncated_key), CERT_UNUSABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = build_server_config(c.identity);
    if (!c.error) {
      // Must be an ASSERT: it leaves the test before the lines below dereference a config that
      // holds an error.
      ASSERT_TRUE(config.ok()) << config.error().message << ": " << config.error().cause;
      EXPECT_NE(config->tls, nullptr);
      EXPECT_NE(config->transport, nullptr);
      continue;
    }
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message, *c.error);
    // Together with the cause check below, this pins that text() leaves the cause out: the cause
    // is non-empty, yet text() equals the bare message.
    EXPECT_EQ(config.error().text(), *c.error);
    EXPECT_FALSE(config.error().cause.empty()) << "the TLS stack says why";
  }
}

}  // namespace
}  // namespace vemlo::net
