// The relay's persistent identity: an ECDSA P-256 key, its self-signed
// certificate and the certificate's SHA-256 fingerprint (the relay "PIN").
//
// Ownership: RelayIdentity is a plain value owned by whoever loaded it; the key
// bytes are wiped when the value is destroyed. Threads: every function here is
// blocking and may be called from any thread; none keeps state between calls.
// Errors: Result values whose message is one of the fixed texts below.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vemlo/error.h"

namespace vemlo::net {

inline constexpr std::string_view IDENTITY_FILE_NAME = "vemlo-relay-identity.key";

// Displayed error messages, byte for byte.
inline constexpr std::string_view MSG_IDENTITY_WRITE = "kimlik dosyası yazılamadı";
inline constexpr std::string_view MSG_IDENTITY_READ = "kimlik dosyası okunamadı";
inline constexpr std::string_view MSG_IDENTITY_BAD_LENGTH = "kimlik dosyası bozuk (uzunluk)";
inline constexpr std::string_view MSG_IDENTITY_BAD_BODY = "kimlik dosyası bozuk (gövde)";
inline constexpr std::string_view MSG_CERT_GENERATION = "self-signed sertifika üretilemedi";

using Fingerprint = std::array<std::uint8_t, 32>;

// Byte vector that is wiped before its memory is released; holds private keys.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.bytes_ == b.bytes_; }

 private:
  void wipe() noexcept;
  std::vector<std::uint8_t> bytes_;
};

struct RelayIdentity {
  SecretBytes key_der;                 // PKCS#8 DER of the ECDSA P-256 private key
  std::vector<std::uint8_t> cert_der;  // self-signed X.509 certificate, DER
  Fingerprint fingerprint{};           // always SHA-256 of cert_der
};

// Loads the identity file at `path`, or creates it when its metadata cannot be
// read. A new file is written under a temporary name in the same directory
// with owner-only access and renamed into place, so a crash or a full disk
// never leaves a torn identity file behind.
Result<RelayIdentity> load_or_create_identity(const std::filesystem::path& path);

// File image: u32 BE cert_len, cert, u32 BE key_len, key. Exact size.
std::vector<std::uint8_t> serialize_identity(const RelayIdentity& identity);

// Reverse of serialize_identity; trailing bytes are ignored, block contents
// are not validated; the fingerprint is recomputed.
Result<RelayIdentity> parse_identity(std::span<const std::uint8_t> bytes);

// A fresh key pair and certificate; every call differs.
Result<RelayIdentity> generate_identity();

// 64 lower-case hexadecimal digits of the fingerprint.
std::string fingerprint_hex(const RelayIdentity& identity);
std::string fingerprint_hex(const Fingerprint& fingerprint);

Fingerprint sha256(std::span<const std::uint8_t> bytes);

}  // namespace vemlo::net
