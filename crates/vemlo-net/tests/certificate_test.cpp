// The generated certificate is checked element by element by readers that do
// not share code with the generator: a small DER walker below and the
// certtool command-line tool. GnuTLS itself is only asked whether the key
// loads, matches and verifies the signature.
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vemlo/net/identity.h"

namespace vemlo::net {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

constexpr std::uint8_t TAG_INTEGER = 0x02;
constexpr std::uint8_t TAG_BIT_STRING = 0x03;
constexpr std::uint8_t TAG_OCTET_STRING = 0x04;
constexpr std::uint8_t TAG_OID = 0x06;
constexpr std::uint8_t TAG_UTC_TIME = 0x17;
constexpr std::uint8_t TAG_GENERALIZED_TIME = 0x18;
constexpr std::uint8_t TAG_SEQUENCE = 0x30;
constexpr std::uint8_t TAG_SET = 0x31;
// Context-specific tags add 0x80, and 0x20 when constructed: an explicit [0] wraps a complete
// inner TLV and becomes 0x80 + 0x20 + 0 = 0xa0, while the primitive, implicit [2] becomes 0x82.
constexpr std::uint8_t TAG_VERSION = 0xa0;     // [0] EXPLICIT
constexpr std::uint8_t TAG_EXTENSIONS = 0xa3;  // [3] EXPLICIT
constexpr std::uint8_t TAG_DNS_NAME = 0x82;    // GeneralName [2] IMPLICIT IA5String

// ------------------------------------------------------------ DER walker

struct Tlv {
  std::uint8_t tag = 0;
  // Content and whole are views into the buffer given to the reader, so that buffer must outlive
  // every Tlv cut from it.
  ByteSpan content;
  ByteSpan whole;  // tag, length and content
};

// Reads consecutive TLVs with single-byte tags and definite, minimal lengths
// (DER); throws on anything else, which GoogleTest reports as a failure.
class DerReader {
 public:
  explicit DerReader(ByteSpan bytes) : rest_(bytes) {}

  bool done() const { return rest_.empty(); }

  // Takes one element off the front of rest_ and leaves the reader at its next sibling. Nested
  // elements are not entered: a caller opens another DerReader on the content.
  Tlv next() {
    if (rest_.size() < 2) throw std::runtime_error("DER: truncated header");
    const std::uint8_t tag = rest_[0];
    if ((tag & 0x1f) == 0x1f) throw std::runtime_error("DER: multi-byte tag");
    std::size_t header = 2;
    std::size_t len = rest_[1];
    // With the top bit set, the low seven bits count the length bytes that follow. For 82 01 2c,
    // count is 2, len becomes 0x012c = 300 and header grows to 4.
    if (len & 0x80) {
      const std::size_t count = len & 0x7f;
      // Count 0 is the indefinite form, which DER forbids. Four bytes is the limit here, and they
      // must be present before the loop indexes them.
      if (count == 0 || count > 4 || rest_.size() < 2 + count) throw std::runtime_error("DER: bad length");
      len = 0;
      for (std::size_t i = 0; i < count; ++i) len = (len << 8) | rest_[2 + i];
      // Lengths under 0x80 belong in the short form and a leading zero byte is padding: 81 05 and
      // 82 00 90 are both refused.
      if (len < 0x80 || rest_[2] == 0) throw std::runtime_error("DER: non-minimal length");
      header += count;
    }
    // At least header bytes are known to be present by now, so the unsigned subtraction cannot
    // wrap.
    if (rest_.size() - header < len) throw std::runtime_error("DER: content past end");
    Tlv tlv{tag, rest_.subspan(header, len), rest_.first(header + len)};
    rest_ = rest_.subspan(header + len);
    return tlv;
  }

  // The element is consumed before its tag is compared, so a mismatch cannot be retried as another
  // tag. Use next() where the tag itself is under test.
  Tlv expect(std::uint8_t tag) {
    Tlv tlv = next();
    if (tlv.tag != tag) {
      throw std::runtime_error("DER: expected tag " + std::to_string(tag) + ", found " + std::to_string(tlv.tag));
    }
    return tlv;
  }

 private:
  ByteSpan rest_;
};

std::string decode_oid(ByteSpan content) {
  if (content.empty()) throw std::runtime_error("DER: empty OID");
  // The first byte packs two arcs as 40 * first + second: 0x2a is 42, giving 1.2, and 0x55 is 85,
  // giving 2.5.
  std::string text = std::to_string(content[0] / 40) + "." + std::to_string(content[0] % 40);
  std::uint64_t arc = 0;
  for (std::size_t i = 1; i < content.size(); ++i) {
    // Later arcs are base-128, high digits first, with the top bit set on all but the last byte:
    // 86 48 gives 6 * 128 + 72 = 840.
    arc = (arc << 7) | (content[i] & 0x7f);
    if ((content[i] & 0x80) == 0) {
      text += "." + std::to_string(arc);
      arc = 0;
    }
  }
  return text;
}

std::string text_of(ByteSpan content) { return {content.begin(), content.end()}; }

Bytes bytes_of(ByteSpan span) { return {span.begin(), span.end()}; }

// The serial rule, computed independently of the generator: SHA-256 of the
// uncompressed point, first 20 bytes, top bit cleared, minimal positive DER.
Bytes expected_serial(ByteSpan point) {
  std::array<std::uint8_t, 32> digest{};
  EXPECT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, point.data(), point.size(), digest.data()), 0);
  Bytes serial(digest.begin(), digest.begin() + 20);
  // A set top bit would make the DER INTEGER negative. Clearing it can leave a leading zero, for
  // example when the digest starts with 0x80, so it must come before the trimming loop.
  serial[0] &= 0x7f;
  while (serial.size() > 1 && serial[0] == 0 && serial[1] < 0x80) serial.erase(serial.begin());
  // With 00 7f at the front the zero is dropped, leaving 19 bytes; with 00 80 it stays as the sign
  // byte and all 20 remain.
  return serial;
}

// The certificate's main parts, as located by the walker.
struct CertParts {
  Tlv tbs;
  Tlv version;
  Tlv serial;
  Tlv tbs_signature_algorithm;
  Tlv issuer;
  Tlv not_before;
  Tlv not_after;
  Tlv subject;
  Tlv spki_algorithm;
  ByteSpan public_point;
  Tlv extensions;
  Tlv signature_algorithm;
  Tlv signature;
};

// Walks the certificate in its fixed field order, since each expect() moves the reader on. The
// parts are views into der and must not outlive it; a misplaced element throws before any test
// compares values.
CertParts split_certificate(ByteSpan der) {
  CertParts parts;
  DerReader outer(der);
  DerReader cert(outer.expect(TAG_SEQUENCE).content);
  if (!outer.done()) throw std::runtime_error("bytes after the certificate");

  parts.tbs = cert.expect(TAG_SEQUENCE);
  parts.signature_algorithm = cert.expect(TAG_SEQUENCE);
  parts.signature = cert.expect(TAG_BIT_STRING);
  if (!cert.done()) throw std::runtime_error("extra element in Certificate");

  DerReader tbs(parts.tbs.content);
  // The explicit [0] tag wraps a complete INTEGER, hence the second reader. That temporary may go
  // away, because the Tlv points into der and not into the reader.
  parts.version = DerReader(tbs.expect(TAG_VERSION).content).expect(TAG_INTEGER);
  parts.serial = tbs.expect(TAG_INTEGER);
  parts.tbs_signature_algorithm = tbs.expect(TAG_SEQUENCE);
  parts.issuer = tbs.expect(TAG_SEQUENCE);
  DerReader validity(tbs.expect(TAG_SEQUENCE).content);
  parts.not_before = validity.next();
  parts.not_after = validity.next();
  if (!validity.done()) throw std::runtime_error("extra element in Validity");
  parts.subject = tbs.expect(TAG_SEQUENCE);
  DerReader spki(tbs.expect(TAG_SEQUENCE).content);
  parts.spki_algorithm = spki.expect(TAG_SEQUENCE);
  const ByteSpan bits = spki.expect(TAG_BIT_STRING).content;
  // A BIT STRING starts with the count of unused bits in its last byte. A whole-byte key has 0
  // there, and the point begins after it.
  if (bits.empty() || bits[0] != 0) throw std::runtime_error("public key BIT STRING has unused bits");
  parts.public_point = bits.subspan(1);
  parts.extensions = tbs.expect(TAG_EXTENSIONS);
  if (!tbs.done()) throw std::runtime_error("extra element in TBSCertificate");
  return parts;
}

// Throws instead of asserting because a fatal GoogleTest assertion works only in functions
// returning void.
RelayIdentity generate_or_fail() {
  auto identity = generate_identity();
  if (!identity) throw std::runtime_error("generate_identity: " + identity.error().message + ": " + identity.error().cause);
  return std::move(identity).value();
}

// The datum borrows the bytes, so they must stay alive during the GnuTLS call. The cast is needed
// because gnutls_datum_t has a non-const pointer even for input.
gnutls_datum_t datum_of(ByteSpan bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// ---------------------------------------------------------------- tests

TEST(CertificateProfile, EveryElementMatchesTheProfile) {
  const RelayIdentity identity = generate_or_fail();
  const CertParts cert = split_certificate(identity.cert_der);

  EXPECT_EQ(bytes_of(cert.version.content), Bytes{0x02}) << "version field must hold 2 (v3)";

  const ByteSpan serial = cert.serial.content;
  ASSERT_FALSE(serial.empty());
  EXPECT_LE(serial.size(), 20u);
  EXPECT_LT(serial[0], 0x80) << "serial must be positive";
  EXPECT_EQ(bytes_of(serial), expected_serial(cert.public_point));

  DerReader sig_alg(cert.tbs_signature_algorithm.content);
  EXPECT_EQ(decode_oid(sig_alg.expect(TAG_OID).content), "1.2.840.10045.4.3.2");
  EXPECT_TRUE(sig_alg.done()) << "ecdsa-with-SHA256 takes no parameters";
  // The algorithm is named twice, inside the signed part and beside the signature, and X.509
  // requires both encodings to be the same.
  EXPECT_EQ(bytes_of(cert.signature_algorithm.whole), bytes_of(cert.tbs_signature_algorithm.whole));

  // Equal issuer and subject mark the certificate as self-issued; the signature check at the end
  // shows it is also self-signed.
  EXPECT_EQ(bytes_of(cert.issuer.whole), bytes_of(cert.subject.whole));
  DerReader rdns(cert.subject.content);
  DerReader rdn(rdns.expect(TAG_SET).content);
  DerReader attribute(rdn.expect(TAG_SEQUENCE).content);
  EXPECT_EQ(decode_oid(attribute.expect(TAG_OID).content), "2.5.4.3");
  EXPECT_FALSE(attribute.next().content.empty()) << "common name text";
  EXPECT_TRUE(rdn.done());
  EXPECT_TRUE(rdns.done()) << "the name holds a single common name";

  // X.509 reads a two-digit UTCTime year of 50 or more as 19YY, so 75 means 1975. Years from 2050
  // on need GeneralizedTime with four digits, hence the different tags.
  EXPECT_EQ(cert.not_before.tag, TAG_UTC_TIME);
  EXPECT_EQ(text_of(cert.not_before.content), "750101000000Z");
  EXPECT_EQ(cert.not_after.tag, TAG_GENERALIZED_TIME);
  EXPECT_EQ(text_of(cert.not_after.content), "40960101000000Z");

  DerReader key_alg(cert.spki_algorithm.content);
  EXPECT_EQ(decode_oid(key_alg.expect(TAG_OID).content), "1.2.840.10045.2.1");
  EXPECT_EQ(decode_oid(key_alg.expect(TAG_OID).content), "1.2.840.10045.3.1.7");
  EXPECT_TRUE(key_alg.done());
  ASSERT_EQ(cert.public_point.size(), 65u);
  EXPECT_EQ(cert.public_point[0], 0x04) << "uncompressed point";

  DerReader extensions(DerReader(cert.extensions.content).expect(TAG_SEQUENCE).content);
  DerReader san(extensions.expect(TAG_SEQUENCE).content);
  EXPECT_TRUE(extensions.done()) << "exactly one extension";
  EXPECT_EQ(decode_oid(san.expect(TAG_OID).content), "2.5.29.17");
  const Tlv san_value = san.next();  // a critical flag would come first as a BOOLEAN
  EXPECT_EQ(san_value.tag, TAG_OCTET_STRING) << "subjectAltName must not be marked critical";
  EXPECT_TRUE(san.done());
  DerReader names_outer(san_value.content);
  DerReader names(names_outer.expect(TAG_SEQUENCE).content);
  const Tlv name = names.next();
  EXPECT_EQ(name.tag, TAG_DNS_NAME);
  EXPECT_EQ(text_of(name.content), "vemlo");
  EXPECT_TRUE(names.done()) << "one name only";

  // The signature is a DER SEQUENCE of r and s made by the certificate's own
  // key over exactly the to-be-signed bytes.
  const ByteSpan signature_bits = cert.signature.content;
  ASSERT_FALSE(signature_bits.empty());
  EXPECT_EQ(signature_bits[0], 0);
  const ByteSpan signature = signature_bits.subspan(1);
  DerReader rs(DerReader(signature).expect(TAG_SEQUENCE).content);
  rs.expect(TAG_INTEGER);
  rs.expect(TAG_INTEGER);
  EXPECT_TRUE(rs.done());

  gnutls_pubkey_t pubkey = nullptr;
  ASSERT_EQ(gnutls_pubkey_init(&pubkey), 0);
  // Takes ownership straight after a successful init, so the handle is released even if a later
  // ASSERT returns early.
  const std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, decltype(&gnutls_pubkey_deinit)> pubkey_owner(
      pubkey, gnutls_pubkey_deinit);
  const gnutls_datum_t cert_datum = datum_of(identity.cert_der);
  ASSERT_EQ(gnutls_pubkey_import_x509_raw(pubkey, &cert_datum, GNUTLS_X509_FMT_DER, 0), 0);
  // The signature covers the complete TBSCertificate encoding, so its tag and length must be
  // included; the content alone would not verify.
  const gnutls_datum_t tbs_datum = datum_of(cert.tbs.whole);
  const gnutls_datum_t sig_datum = datum_of(signature);
  EXPECT_GE(gnutls_pubkey_verify_data2(pubkey, GNUTLS_SIGN_ECDSA_SHA256, 0, &tbs_datum, &sig_datum), 0);
}

// The serial drops a leading zero byte only when the value stays positive.
// Roughly one key in 256 hits each of the two shapes, so keep generating
// until both were seen (thousands of times more tries than expected).
TEST(CertificateProfile, SerialIsMinimalAndPositiveForLeadingZeroDigests) {
  bool seen_short = false;       // digest starts 00 (after clearing) then < 0x80: 19 bytes
  bool seen_zero_prefix = false;  // digest starts 00 then >= 0x80: 20 bytes with 00 kept
  // Clearing the top bit turns a first digest byte of 0x00 or 0x80 into zero, 2 chances in 256,
  // and the second byte's top bit then picks the shape. That gives about 1 in 256 for each.
  for (int i = 0; i < 20000 && !(seen_short && seen_zero_prefix); ++i) {
    const RelayIdentity identity = generate_or_fail();
    const CertParts cert = split_certificate(identity.cert_der);
    const Bytes serial = bytes_of(cert.serial.content);
    ASSERT_EQ(serial, expected_serial(cert.public_point));
    ASSERT_LT(serial[0], 0x80);
    if (serial.size() < 20) seen_short = true;
    if (serial.size() == 20 && serial[0] == 0) seen_zero_prefix = true;
  }
  EXPECT_TRUE(seen_short);
  EXPECT_TRUE(seen_zero_prefix);
}

#ifndef _WIN32  // GnuTLS's certtool is a Debian program, run beside the Linux suite
std::string run_certtool(const Bytes& cert_der) {
  // mkstemp replaces the X's in place and creates the file under that unique name, hence the
  // mutable path.data(). Its descriptor is closed because the stream below reopens the file by
  // name.
  std::string path = (std::filesystem::temp_directory_path() / "vemlo-cert-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  {
    // The inner scope ends the stream's life, which flushes and closes the file before certtool
    // reads it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(cert_der.data()), static_cast<std::streamsize>(cert_der.size()));
  }
  const std::string command = "certtool -i --inder --infile '" + path + "' 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << output;
  } else {
    ADD_FAILURE() << "cannot run certtool";
  }
  std::filesystem::remove(path);
  return output;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(" \t");
  return first == std::string::npos ? std::string() : line.substr(first);
}

TEST(CertificateProfile, CerttoolReadsTheProfile) {
  const RelayIdentity identity = generate_or_fail();
  const std::vector<std::string> lines = lines_of(run_certtool(identity.cert_der));
  std::set<std::string> seen;
  std::string issuer;
  std::string subject;
  std::vector<std::string> extensions;
  bool in_extensions = false;
  // One pass collects trimmed lines for exact lookups and, separately, titles in the extensions
  // section. Two tabs mark a title, deeper lines are its details, and one tab starts the next
  // section.
  for (const std::string& line : lines) {
    const std::string item = trimmed(line);
    seen.insert(item);
    if (item.starts_with("Issuer: ")) issuer = item.substr(8);
    if (item.starts_with("Subject: ")) subject = item.substr(9);
    if (item == "Extensions:") {
      in_extensions = true;
      // Skip the checks below, which would take a header line indented by one tab for the end of
      // the section.
      continue;
    }
    if (in_extensions) {
      if (line.starts_with("\t") && !line.starts_with("\t\t")) {
        in_extensions = false;  // next top-level section
      } else if (line.starts_with("\t\t") && !line.starts_with("\t\t\t")) {
        extensions.push_back(item);
      }
    }
  }
  EXPECT_TRUE(seen.count("Version: 3"));
  EXPECT_TRUE(seen.count("Not Before: Wed Jan 01 00:00:00 UTC 1975"));
  EXPECT_TRUE(seen.count("Not After: Sun Jan 01 00:00:00 UTC 4096"));
  EXPECT_TRUE(seen.count("Curve:\tSECP256R1"));
  EXPECT_TRUE(seen.count("Signature Algorithm: ECDSA-SHA256"));
  EXPECT_TRUE(seen.count("DNSname: vemlo"));
  EXPECT_TRUE(seen.count("sha256:" + fingerprint_hex(identity)));
  EXPECT_FALSE(subject.empty());
  EXPECT_EQ(issuer, subject);
  EXPECT_EQ(extensions, std::vector<std::string>{"Subject Alternative Name (not critical):"});
}
#endif

struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_t c) const { gnutls_certificate_free_credentials(c); }
};

// Returns GnuTLS's own result: negative for failure, otherwise non-negative. Loading the pair also
// compares the key with the certificate, which the test below uses with a matching and a foreign
// key.
int load_into_credentials(ByteSpan cert_der, ByteSpan key_der) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw) < 0) return GNUTLS_E_MEMORY_ERROR;
  const std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsDeleter> creds(raw);
  const gnutls_datum_t cert = datum_of(cert_der);
  const gnutls_datum_t key = datum_of(key_der);
  // The null password and zero flags mean that no decryption secret is supplied, so the key must
  // load as it is.
  return gnutls_certificate_set_x509_key_mem2(creds.get(), &cert, &key, GNUTLS_X509_FMT_DER, nullptr, 0);
}

TEST(CertificateKey, IsUnencryptedPkcs8OfAP256KeyThatMatchesTheCertificate) {
  const RelayIdentity identity = generate_or_fail();

  // PrivateKeyInfo: version 0, id-ecPublicKey on prime256v1, then the key.
  // An encrypted PKCS#8 would start with an AlgorithmIdentifier instead.
  DerReader outer(identity.key_der.bytes());
  DerReader info(outer.expect(TAG_SEQUENCE).content);
  EXPECT_TRUE(outer.done());
  EXPECT_EQ(bytes_of(info.expect(TAG_INTEGER).content), Bytes{0x00});
  DerReader algorithm(info.expect(TAG_SEQUENCE).content);
  EXPECT_EQ(decode_oid(algorithm.expect(TAG_OID).content), "1.2.840.10045.2.1");
  EXPECT_EQ(decode_oid(algorithm.expect(TAG_OID).content), "1.2.840.10045.3.1.7");
  info.expect(TAG_OCTET_STRING);

  EXPECT_GE(load_into_credentials(identity.cert_der, identity.key_der.bytes()), 0);

  // The same check must refuse another identity's key, or the success above
  // would prove nothing.
  const RelayIdentity other = generate_or_fail();
  EXPECT_LT(load_into_credentials(identity.cert_der, other.key_der.bytes()), 0);
}

TEST(GenerateIdentity, EveryCallMakesANewKeyAndCertificate) {
  const RelayIdentity first = generate_or_fail();
  const RelayIdentity second = generate_or_fail();
  EXPECT_NE(first.key_der, second.key_der);
  EXPECT_NE(first.cert_der, second.cert_der);
  EXPECT_NE(first.fingerprint, second.fingerprint);
  EXPECT_NE(fingerprint_hex(first), fingerprint_hex(second));
}

TEST(Fingerprint, IsTheSha256OfTheCertificate) {
  const RelayIdentity identity = generate_or_fail();
  Fingerprint digest{};
  ASSERT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, identity.cert_der.data(), identity.cert_der.size(), digest.data()),
            0);
  EXPECT_EQ(identity.fingerprint, digest);
}

TEST(Fingerprint, HexIsSixtyFourLowerCaseDigitsInByteOrder) {
  const RelayIdentity identity = generate_or_fail();
  const std::string text = fingerprint_hex(identity);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  std::string expected;
  for (std::uint8_t byte : identity.fingerprint) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    expected += pair;
  }
  EXPECT_EQ(text, expected);

  // Bytes 0 and 1 fill characters 0 to 3, the 29 zero bytes 2 to 30 give the next 58, and byte 31
  // gives the last two, so lost padding or swapped digits would show.
  Fingerprint edges{};
  edges[0] = 0x0a;  // zero-padded
  edges[1] = 0xff;
  edges[31] = 0xa0;
  const std::string edge_text = fingerprint_hex(edges);
  EXPECT_EQ(edge_text.substr(0, 4), "0aff");
  EXPECT_EQ(edge_text.substr(4, 58), std::string(58, '0'));
  EXPECT_EQ(edge_text.substr(62), "a0");
}

TEST(Fingerprint, Sha256KnownAnswers) {
  const struct {
    std::string input;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  // Fixed published digests check sha256 itself, without relying on a generated certificate.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Bytes input(c.input.begin(), c.input.end());
    EXPECT_EQ(fingerprint_hex(sha256(input)), c.digest);
  }
}

}  // namespace
}  // namespace vemlo::net
