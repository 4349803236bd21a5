/*
 * Puts the identity's certificate and key into a TLS context with the protocol list, passing on
 * its error if that fails.
 */
#include "vemlo/net/server_config.h"

#include "vemlo/quic/tls.h"

namespace vemlo::net {

Result<quic::ServerConfig> build_server_config(const RelayIdentity& identity) { return build_server_config(identity, {}); }

Result<quic::ServerConfig> build_server_config(const RelayIdentity& identity,
                                               std::vector<quic::ServedProtocol> also) {
  // First place is preference: a client offering an added protocol and RELAY_ALPN gets RELAY_ALPN.
  // False lets the TLS session go after the handshake, so no keying material can be exported.
  std::vector<quic::ServedProtocol> protocols{{std::string(RELAY_ALPN), false}};
  for (auto& p : also) protocols.push_back(std::move(p));
  auto tls = quic::TlsServerContext::create(identity.cert_der, identity.key_der.bytes(), std::move(protocols));
  if (!tls) return std::move(tls).error();
  quic::ServerConfig config;
  config.tls = std::move(*tls);
  return config;
}

}  // namespace vemlo::net
