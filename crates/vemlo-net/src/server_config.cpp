/*
 * Turns a relay identity into a QUIC server configuration by building its TLS context, passing on
 * the error if that fails.
 */
#include "vemlo/net/server_config.h"

#include "vemlo/quic/tls.h"

namespace vemlo::net {

Result<quic::ServerConfig> build_server_config(const RelayIdentity& identity) {
  auto tls = quic::TlsServerContext::create(identity.cert_der, identity.key_der.bytes(), std::string(RELAY_ALPN));
  if (!tls) return std::move(tls).error();
  quic::ServerConfig config;
  config.tls = std::move(*tls);
  return config;
}

}  // namespace vemlo::net
