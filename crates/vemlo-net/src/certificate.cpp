// Key pair, self-signed certificate and fingerprint of a new relay identity.
//
// Peers never validate the certificate against an authority; they pin the
// SHA-256 of its DER. The profile is still kept small and fixed (one SAN, no
// optional extensions, a serial derived from the public key) so that the
// certificate stays stable in shape across versions and any X.509 reader
// accepts it.
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "vemlo/net/identity.h"

namespace vemlo::net {
namespace {

// Fixed subject text; nothing reads it, peers pin the fingerprint instead.
constexpr std::string_view SUBJECT_COMMON_NAME = "vemlo relay";
constexpr std::string_view SUBJECT_ALT_DNS_NAME = "vemlo";
constexpr std::size_t SERIAL_LEN = 20;
constexpr std::size_t P256_COORD_LEN = 32;

static_assert(sizeof(std::time_t) >= 8, "the not-after date (year 4096) needs a 64-bit time_t");

struct X509PrivkeyDeleter {
  void operator()(gnutls_x509_privkey_t key) const noexcept { gnutls_x509_privkey_deinit(key); }
};
struct PrivkeyDeleter {
  void operator()(gnutls_privkey_t key) const noexcept { gnutls_privkey_deinit(key); }
};
struct PubkeyDeleter {
  void operator()(gnutls_pubkey_t key) const noexcept { gnutls_pubkey_deinit(key); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t crt) const noexcept { gnutls_x509_crt_deinit(crt); }
};
using X509PrivkeyPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, X509PrivkeyDeleter>;
using PrivkeyPtr = std::unique_ptr<std::remove_pointer_t<gnutls_privkey_t>, PrivkeyDeleter>;
using PubkeyPtr = std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, PubkeyDeleter>;
using CrtPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

// A datum allocated by GnuTLS; `secret` ones are wiped before they are freed.
class Datum {
 public:
  explicit Datum(bool secret = false) noexcept : secret_(secret) {}
  Datum(const Datum&) = delete;
  Datum& operator=(const Datum&) = delete;
  ~Datum() {
    if (datum_.data != nullptr) {
      if (secret_) gnutls_memset(datum_.data, 0, datum_.size);
      gnutls_free(datum_.data);
    }
  }
  gnutls_datum_t* out() noexcept { return &datum_; }
  std::span<const std::uint8_t> bytes() const noexcept { return {datum_.data, datum_.size}; }

 private:
  gnutls_datum_t datum_{nullptr, 0};
  bool secret_;
};

Error generation_error(int code) { return Error{std::string(MSG_CERT_GENERATION), gnutls_strerror(code)}; }

std::time_t utc_midnight(std::chrono::year_month_day day) {
  return static_cast<std::time_t>(std::chrono::sys_seconds{std::chrono::sys_days{day}}.time_since_epoch().count());
}

// Appends `coord` left-padded with zeros to the curve's coordinate size.
bool append_coordinate(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> coord) {
  if (coord.size() > P256_COORD_LEN) return false;
  out.insert(out.end(), P256_COORD_LEN - coord.size(), 0);
  out.insert(out.end(), coord.begin(), coord.end());
  return true;
}

// Serial: first 20 bytes of SHA-256(04||X||Y), top bit cleared so the INTEGER
// is positive, then shortened to its minimal DER form (a leading zero byte
// goes only when the next byte keeps the value positive).
Result<std::vector<std::uint8_t>> serial_for(gnutls_pubkey_t pubkey) {
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  Datum x;
  Datum y;
  if (int rc = gnutls_pubkey_export_ecc_raw2(pubkey, &curve, x.out(), y.out(), GNUTLS_EXPORT_FLAG_NO_LZ); rc < 0) {
    return generation_error(rc);
  }
  if (curve != GNUTLS_ECC_CURVE_SECP256R1) return generation_error(GNUTLS_E_ECC_UNSUPPORTED_CURVE);

  std::vector<std::uint8_t> point{0x04};
  point.reserve(1 + 2 * P256_COORD_LEN);
  if (!append_coordinate(point, x.bytes()) || !append_coordinate(point, y.bytes())) {
    return generation_error(GNUTLS_E_PK_INVALID_PUBKEY);
  }

  const Fingerprint digest = sha256(point);
  std::vector<std::uint8_t> serial(digest.begin(), digest.begin() + SERIAL_LEN);
  serial[0] &= 0x7f;
  std::size_t skip = 0;
  while (skip + 1 < serial.size() && serial[skip] == 0 && serial[skip + 1] < 0x80) ++skip;
  serial.erase(serial.begin(), serial.begin() + static_cast<std::ptrdiff_t>(skip));
  return serial;
}

}  // namespace

Result<RelayIdentity> generate_identity() {
  // GnuTLS initialises its crypto back end when the library is loaded, so there
  // is no provider to install here.
  gnutls_x509_privkey_t raw_x509_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_x509_key); rc < 0) return generation_error(rc);
  const X509PrivkeyPtr x509_key(raw_x509_key);
  if (int rc = gnutls_x509_privkey_generate(x509_key.get(), GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0) {
    return generation_error(rc);
  }

  RelayIdentity identity;
  {
    Datum pkcs8(/*secret=*/true);
    if (int rc = gnutls_x509_privkey_export2_pkcs8(x509_key.get(), GNUTLS_X509_FMT_DER, nullptr,
                                                   GNUTLS_PKCS_PLAIN, pkcs8.out());
        rc < 0) {
      return generation_error(rc);
    }
    identity.key_der = SecretBytes(pkcs8.bytes());
  }

  gnutls_privkey_t raw_key = nullptr;
  if (int rc = gnutls_privkey_init(&raw_key); rc < 0) return generation_error(rc);
  const PrivkeyPtr key(raw_key);
  if (int rc = gnutls_privkey_import_x509(key.get(), x509_key.get(), GNUTLS_PRIVKEY_IMPORT_COPY); rc < 0) {
    return generation_error(rc);
  }

  gnutls_pubkey_t raw_pubkey = nullptr;
  if (int rc = gnutls_pubkey_init(&raw_pubkey); rc < 0) return generation_error(rc);
  const PubkeyPtr pubkey(raw_pubkey);
  if (int rc = gnutls_pubkey_import_privkey(pubkey.get(), key.get(), 0, 0); rc < 0) return generation_error(rc);

  auto serial = serial_for(pubkey.get());
  if (!serial) return std::move(serial).error();

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return generation_error(rc);
  const CrtPtr crt(raw_crt);

  using std::chrono::January;
  using std::chrono::year;
  const std::time_t not_before = utc_midnight(year{1975} / January / 1);
  const std::time_t not_after = utc_midnight(year{4096} / January / 1);

  // Each step returns a GnuTLS code and the first failure ends generation.
  // Signing with the certificate as its own issuer copies the subject name into
  // the issuer field.
  int rc = 0;
  if ((rc = gnutls_x509_crt_set_version(crt.get(), 3)) < 0 ||
      (rc = gnutls_x509_crt_set_serial(crt.get(), serial->data(), serial->size())) < 0 ||
      (rc = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, SUBJECT_COMMON_NAME.data(),
                                          static_cast<unsigned>(SUBJECT_COMMON_NAME.size()))) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(crt.get(), not_before)) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(crt.get(), not_after)) < 0 ||
      (rc = gnutls_x509_crt_set_pubkey(crt.get(), pubkey.get())) < 0 ||
      (rc = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, SUBJECT_ALT_DNS_NAME.data(),
                                                 static_cast<unsigned>(SUBJECT_ALT_DNS_NAME.size()),
                                                 GNUTLS_FSAN_SET)) < 0 ||
      (rc = gnutls_x509_crt_privkey_sign(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0)) < 0) {
    return generation_error(rc);
  }

  Datum cert;
  if ((rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, cert.out())) < 0) return generation_error(rc);
  identity.cert_der.assign(cert.bytes().begin(), cert.bytes().end());
  identity.fingerprint = sha256(identity.cert_der);
  return identity;
}

Fingerprint sha256(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t EMPTY = 0;
  Fingerprint digest{};
  const void* data = bytes.empty() ? &EMPTY : static_cast<const void*>(bytes.data());
  // SHA-256 is always present in GnuTLS; a failure here means the library is
  // broken, and a fingerprint that is not the digest would silently mislead
  // every peer pinning it, so there is nothing sensible to return.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, data, bytes.size(), digest.data()) < 0) std::abort();
  return digest;
}

std::string fingerprint_hex(const Fingerprint& fingerprint) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * fingerprint.size());
  for (std::uint8_t byte : fingerprint) {
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0x0f]);
  }
  return text;
}

std::string fingerprint_hex(const RelayIdentity& identity) { return fingerprint_hex(identity.fingerprint); }

}  // namespace vemlo::net
