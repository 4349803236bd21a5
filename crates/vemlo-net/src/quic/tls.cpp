/*
 * Builds the GnuTLS state a QUIC server presents to clients: a priority list, a certificate with
 * its key, and the protocols served. One create() wraps a single ALPN name in a list and hands it
 * to the other, which does the work. Each step that fails returns an Error, and dropping the
 * half-built context frees what it had acquired so far.
 */
#include "vemlo/quic/tls.h"

#include <gnutls/x509.h>

#include <string>

namespace vemlo::quic {

namespace {
// Borrows the bytes without copying, so the span must outlive the datum. The const_cast is there
// because gnutls_datum_t has no const pointer.
gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}
}  // namespace

Result<std::shared_ptr<const TlsServerContext>> TlsServerContext::create(std::span<const std::uint8_t> cert_der,
                                                                         std::span<const std::uint8_t> key_der,
                                                                         std::string alpn) {
  return create(cert_der, key_der, std::vector<ServedProtocol>{{std::move(alpn), false}});
}

Result<std::shared_ptr<const TlsServerContext>> TlsServerContext::create(std::span<const std::uint8_t> cert_der,
                                                                         std::span<const std::uint8_t> key_der,
                                                                         std::vector<ServedProtocol> protocols) {
  // Checked before GnuTLS allocates anything: 1 to 32 entries pass, 0 or 33 are refused.
  if (protocols.empty() || protocols.size() > 32) return Error("QUIC sunucu yapılandırması", "ALPN list size");
  std::shared_ptr<TlsServerContext> ctx(new TlsServerContext());
  ctx->protocols_ = std::move(protocols);

  const std::string priorities(TLS13_PRIORITIES);
  if (int rv = gnutls_priority_init(&ctx->priority_, priorities.c_str(), nullptr); rv != 0) {
    // Null tells the destructor that there is nothing to free here.
    ctx->priority_ = nullptr;
    return Error("TLS sürümleri", gnutls_strerror(rv));
  }

  if (int rv = gnutls_certificate_allocate_credentials(&ctx->credentials_); rv != 0) {
    ctx->credentials_ = nullptr;
    return Error("sunucu sertifikası ayarlanamadı", gnutls_strerror(rv));
  }
  // Loads the PKCS#8 key and refuses one that does not belong to the
  // certificate (GnuTLS checks the pair on load).
  gnutls_datum_t cert = datum(cert_der);
  gnutls_datum_t key = datum(key_der);
  if (int rv = gnutls_certificate_set_x509_key_mem2(ctx->credentials_, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                    GNUTLS_PKCS_PLAIN);
      rv < 0) {
    return Error("sunucu sertifikası ayarlanamadı", gnutls_strerror(rv));
  }

  // QUIC protects its Initial packets with AES-128-GCM whatever TLS agrees
  // on; a priority list without it cannot serve QUIC.
  const unsigned* ciphers = nullptr;
  // The list belongs to priority_ and must not be freed. A count of zero or below skips the loop
  // and ends in the refusal.
  const int count = gnutls_priority_cipher_list(ctx->priority_, &ciphers);
  bool has_aes128 = false;
  for (int i = 0; i < count; ++i) has_aes128 = has_aes128 || ciphers[i] == GNUTLS_CIPHER_AES_128_GCM;
  if (!has_aes128) return Error("QUIC sunucu yapılandırması", "AES-128-GCM unavailable");
  return std::shared_ptr<const TlsServerContext>(std::move(ctx));
}

// Also runs when create() fails midway, so either handle may still be null.
TlsServerContext::~TlsServerContext() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
  if (priority_) gnutls_priority_deinit(priority_);
}

}  // namespace vemlo::quic
