// Proof that a side of a link holds the cluster's identity key. Every node
// runs with the same identity file, so every node presents the same
// certificate; TLS alone shows the dialler that the acceptor holds its key,
// but nothing of the dialler, which presents no certificate. So, once the
// handshake is over, each side signs keying material exported from this
// very TLS connection (bound to it: useless on any other) with the identity
// key, under its own role's context so that one side's proof is never the
// other's, and each checks the other's signature against the certificate's
// public key.
//
// proof_message is pure. LinkProver holds the key and the public key as
// GnuTLS handles (RAII), imported once. Threads: any; signing and checking
// take one mutex (links are made seldom). Errors: create fails with
// "cluster identity" and GnuTLS's text; sign with "link proof".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "vemlo/error.h"
#include "vemlo/net/identity.h"

namespace vemlo::relay::cluster {

inline constexpr std::string_view LINK_EXPORTER_LABEL = "EXPORTER-vemlo-link";
inline constexpr std::size_t LINK_EXPORTER_LENGTH = 32;

enum class LinkRole : std::uint8_t { Dialler, Acceptor };

// What a side signs: a context naming its role, a zero byte, the exporter value.
std::vector<std::uint8_t> proof_message(LinkRole role, std::span<const std::uint8_t> exporter);

class LinkProver {
 public:
  static Result<std::unique_ptr<LinkProver>> create(const net::RelayIdentity& identity);
  ~LinkProver();
  LinkProver(const LinkProver&) = delete;
  LinkProver& operator=(const LinkProver&) = delete;

  Result<std::vector<std::uint8_t>> sign(LinkRole role, std::span<const std::uint8_t> exporter) const;
  // Whether `signature` is the identity key's over `role`'s message.
  bool check(LinkRole role, std::span<const std::uint8_t> exporter, std::span<const std::uint8_t> signature) const;
  // The certificate's SHA-256, which a dialler pins.
  const net::Fingerprint& fingerprint() const { return fingerprint_; }

 private:
  struct Keys;
  explicit LinkProver(std::unique_ptr<Keys> keys, net::Fingerprint fingerprint);
  std::unique_ptr<Keys> keys_;
  net::Fingerprint fingerprint_;
  mutable std::mutex mutex_;
};

}  // namespace vemlo::relay::cluster
