// The relay's TLS 1.3 / QUIC server configuration, built from its identity.
//
// Threads: any. Errors: "TLS sürümleri", "sunucu sertifikası ayarlanamadı",
// "QUIC sunucu yapılandırması", each with the TLS stack's text as cause.
#pragma once

#include <string_view>
#include <vector>

#include "vemlo/error.h"
#include "vemlo/net/identity.h"
#include "vemlo/quic/config.h"
#include "vemlo/quic/tls.h"

namespace vemlo::net {

inline constexpr std::string_view RELAY_ALPN = "vemlo/1";

// TLS 1.3 only with the server's suite and group order, no client
// authentication, the identity's certificate as the whole chain, its PKCS#8
// key checked against it, and ALPN exactly "vemlo/1" (a client that offers
// another protocol or none is refused). The certificate and key bytes are
// copied; the identity may be released afterwards. The transport settings
// are the transport's defaults until the caller replaces them.
Result<quic::ServerConfig> build_server_config(const RelayIdentity& identity);
// The same, agreeing on the protocols of `also` as well, after "vemlo/1":
// a client offering one of them is served, its connection saying which
// (Connection::alpn). The relay's cluster links are one.
Result<quic::ServerConfig> build_server_config(const RelayIdentity& identity,
                                               std::vector<quic::ServedProtocol> also);

}  // namespace vemlo::net
