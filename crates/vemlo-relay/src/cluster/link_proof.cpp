/*
 * Proves to the other end of a link that this node holds the cluster's identity key, and checks
 * the same of the peer. Both sides sign a role label joined to keying material exported from their
 * connection, so a proof fits one connection and one direction. check() uses the public key of
 * this node's own certificate, which means that the two ends must share one identity.
 */
#include "vemlo/relay/cluster/link_proof.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <string>

namespace vemlo::relay::cluster {
namespace {

// The result only points at the bytes, so they must outlive its use. The cast is needed because
// GnuTLS declares the pointer non-const.
gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

struct PrivkeyDeleter {
  void operator()(gnutls_privkey_t k) const noexcept { gnutls_privkey_deinit(k); }
};
struct PubkeyDeleter {
  void operator()(gnutls_pubkey_t k) const noexcept { gnutls_pubkey_deinit(k); }
};

}  // namespace

struct LinkProver::Keys {
  std::unique_ptr<std::remove_pointer_t<gnutls_privkey_t>, PrivkeyDeleter> key;
  std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, PubkeyDeleter> pub;
};

// The label keeps a dialler's proof from being sent back as the acceptor's. Neither label contains
// a zero byte, so the zero marks where it ends: a dialler with 32 exported bytes signs 18 + 1 + 32
// = 51 bytes.
std::vector<std::uint8_t> proof_message(LinkRole role, std::span<const std::uint8_t> exporter) {
  const std::string_view context = role == LinkRole::Dialler ? "vemlo link dialler" : "vemlo link acceptor";
  std::vector<std::uint8_t> out(context.begin(), context.end());
  out.push_back(0);
  out.insert(out.end(), exporter.begin(), exporter.end());
  return out;
}

Result<std::unique_ptr<LinkProver>> LinkProver::create(const net::RelayIdentity& identity) {
  auto keys = std::make_unique<Keys>();
  gnutls_privkey_t key = nullptr;
  if (int e = gnutls_privkey_init(&key); e != 0) return Error("cluster identity", gnutls_strerror(e));
  // Owned from here on, so that the error returns below free the handle.
  keys->key.reset(key);
  gnutls_datum_t key_der = datum(identity.key_der.bytes());
  if (int e = gnutls_privkey_import_x509_raw(key, &key_der, GNUTLS_X509_FMT_DER, nullptr, 0); e != 0) {
    return Error("cluster identity", gnutls_strerror(e));
  }
  gnutls_pubkey_t pub = nullptr;
  if (int e = gnutls_pubkey_init(&pub); e != 0) return Error("cluster identity", gnutls_strerror(e));
  keys->pub.reset(pub);
  gnutls_datum_t cert = datum(identity.cert_der);
  if (int e = gnutls_pubkey_import_x509_raw(pub, &cert, GNUTLS_X509_FMT_DER, 0); e != 0) {
    return Error("cluster identity", gnutls_strerror(e));
  }
  return std::unique_ptr<LinkProver>(new LinkProver(std::move(keys), identity.fingerprint));
}

LinkProver::LinkProver(std::unique_ptr<Keys> keys, net::Fingerprint fingerprint)
    : keys_(std::move(keys)), fingerprint_(fingerprint) {}

LinkProver::~LinkProver() = default;

Result<std::vector<std::uint8_t>> LinkProver::sign(LinkRole role, std::span<const std::uint8_t> exporter) const {
  const std::vector<std::uint8_t> message = proof_message(role, exporter);
  const gnutls_datum_t data = datum(message);
  gnutls_datum_t signature{};
  // Signing and checking take turns on the shared key handles.
  std::lock_guard lock(mutex_);
  if (int e = gnutls_privkey_sign_data2(keys_->key.get(), GNUTLS_SIGN_ECDSA_SHA256, 0, &data, &signature); e != 0) {
    return Error("link proof", gnutls_strerror(e));
  }
  // GnuTLS allocated the signature, so it is copied out and then released with gnutls_free.
  std::vector<std::uint8_t> out(signature.data, signature.data + signature.size);
  gnutls_free(signature.data);
  return out;
}

bool LinkProver::check(LinkRole role, std::span<const std::uint8_t> exporter,
                       std::span<const std::uint8_t> signature) const {
  if (signature.empty()) return false;
  const std::vector<std::uint8_t> message = proof_message(role, exporter);
  const gnutls_datum_t data = datum(message);
  const gnutls_datum_t sig = datum(signature);
  std::lock_guard lock(mutex_);
  // GnuTLS reports failure as a negative code, so a wrong signature and an error inside the
  // library both come out as false.
  return gnutls_pubkey_verify_data2(keys_->pub.get(), GNUTLS_SIGN_ECDSA_SHA256, 0, &data, &sig) >= 0;
}

}  // namespace vemlo::relay::cluster
