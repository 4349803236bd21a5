// TLS 1.3 contexts for QUIC on GnuTLS.
//
// Ownership: a TlsServerContext owns its GnuTLS credentials and priority
// cache; it is immutable once built and shared (read-only) by every
// connection of an endpoint, on any thread.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vemlo/error.h"

namespace vemlo::quic {

// TLS 1.3 only, AES-256-GCM first and the server's order wins, then X25519,
// P-256, P-384. The compat-mode flag is off because QUIC forbids it.
inline constexpr std::string_view TLS13_PRIORITIES =
    "NONE:+VERS-TLS1.3:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:+AEAD:"
    "+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+SIGN-ALL:+CTYPE-X509:"
    "%DISABLE_TLS13_COMPAT_MODE:%SERVER_PRECEDENCE";

// An application protocol a server agrees on. A connection on one that
// keeps its TLS session holds it (about 8 KiB) for its whole life, so that
// keying material can be exported from it (Connection::export_keying_material);
// every other server connection lets it go once the handshake is over.
struct ServedProtocol {
  std::string alpn;
  bool keeps_tls_session = false;
};

class TlsServerContext {
 public:
  // Messages: "TLS sürümleri" (priorities refused), "sunucu sertifikası
  // ayarlanamadı" (key or certificate unusable or not a pair), "QUIC sunucu
  // yapılandırması" (no AES-128-GCM for the initial packets); the GnuTLS
  // error text is the cause.
  static Result<std::shared_ptr<const TlsServerContext>> create(std::span<const std::uint8_t> cert_der,
                                                                std::span<const std::uint8_t> key_der,
                                                                std::string alpn);
  // As above with several protocols, in the server's order of preference;
  // a client must offer one of them. At most 32, at least one.
  static Result<std::shared_ptr<const TlsServerContext>> create(std::span<const std::uint8_t> cert_der,
                                                                std::span<const std::uint8_t> key_der,
                                                                std::vector<ServedProtocol> protocols);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  gnutls_certificate_credentials_t credentials() const { return credentials_; }
  gnutls_priority_t priority() const { return priority_; }
  // The first protocol's name.
  const std::string& alpn() const { return protocols_.front().alpn; }
  const std::vector<ServedProtocol>& protocols() const { return protocols_; }

 private:
  TlsServerContext() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  std::vector<ServedProtocol> protocols_;
};

}  // namespace vemlo::quic
