// The TLS session of one connection: what both roles set up alike, what
// each role adds, checking the server's certificate against its pin, and
// letting a server's session go once the handshake is over.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <string>
#include <vector>

#include "connection_impl.h"
#include "endpoint_impl.h"
#include "vemlo/quic/tls.h"

namespace vemlo::quic::detail {

namespace {

// Refuses a ClientHello that did not agree on our ALPN protocol, including
// one that offered no ALPN at all (GnuTLS's mandatory flag lets that through).
int require_alpn(gnutls_session_t session, unsigned, unsigned when, unsigned, const gnutls_datum_t*) {
  if (when != GNUTLS_HOOK_POST) return 0;
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

int verify_server(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<ConnectionImpl*>(ref->user_data)->verify_peer_certificate();
}

Error tls_error(const char* step, int code) { return Error(step, gnutls_strerror(code)); }

}  // namespace

// What both roles set up alike: the session with early data as QUIC wants
// it, ngtcp2's hooks into it, and the way back from GnuTLS to us.
Result<void> ConnectionImpl::start_tls() {
  const unsigned role = role_ == Role::Server ? GNUTLS_SERVER : GNUTLS_CLIENT;
  gnutls_session_t session = nullptr;
  if (int e = gnutls_init(&session, role | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA); e != 0) {
    return tls_error("gnutls_init", e);
  }
  tls_.reset(session);
  const int configured = role_ == Role::Server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                                               : ngtcp2_crypto_gnutls_configure_client_session(session);
  if (configured != 0) return Error("configure TLS session");
  gnutls_session_set_ptr(session, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn(), session);
  return {};
}

// Offers `protocols`, which must stay in place for the session's lifetime.
Result<void> ConnectionImpl::offer_alpn(std::span<std::string> protocols, unsigned flags) {
  std::vector<gnutls_datum_t> datums;
  datums.reserve(protocols.size());
  for (std::string& p : protocols) {
    datums.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
  }
  if (int e = gnutls_alpn_set_protocols(tls_.get(), datums.data(), static_cast<unsigned>(datums.size()), flags);
      e != 0) {
    return tls_error("alpn", e);
  }
  return {};
}

Result<void> ConnectionImpl::start_server_tls(const TlsServerContext& tls) {
  if (auto r = start_tls(); !r) return r;
  gnutls_session_t session = tls_.get();
  if (int e = gnutls_priority_set(session, tls.priority()); e != 0) return tls_error("priority", e);
  if (int e = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, tls.credentials()); e != 0) {
    return tls_error("credentials", e);
  }
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
  alpn_.clear();
  alpn_.reserve(tls.protocols().size());
  keeps_tls_mask_ = 0;
  for (std::size_t i = 0; i < tls.protocols().size(); ++i) {
    alpn_.push_back(tls.protocols()[i].alpn);
    if (tls.protocols()[i].keeps_tls_session) keeps_tls_mask_ |= std::uint32_t{1} << i;
  }
  if (auto r = offer_alpn(alpn_, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE); !r) return r;
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn);
  return {};
}

Result<void> ConnectionImpl::start_client_tls(const ClientConfig& config) {
  if (auto r = start_tls(); !r) return r;
  gnutls_session_t session = tls_.get();
  pinned_sha256_ = config.pinned_sha256;
  if (int e = gnutls_priority_set_direct(session, std::string(TLS13_PRIORITIES).c_str(), nullptr); e != 0) {
    return tls_error("priority", e);
  }
  gnutls_certificate_credentials_t creds = nullptr;
  if (int e = gnutls_certificate_allocate_credentials(&creds); e != 0) return tls_error("credentials", e);
  // The session keeps a pointer only; the credentials outlive it (see the
  // members' order).
  client_creds_.reset(creds);
  gnutls_certificate_set_verify_function(creds, verify_server);
  if (int e = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds); e != 0) {
    return tls_error("credentials", e);
  }
  if (!config.alpn.empty()) {
    alpn_ = config.alpn;
    if (auto r = offer_alpn(alpn_, 0); !r) return r;
  }
  static constexpr std::string_view server_name = "vemlo";
  if (int e = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size()); e != 0) {
    return tls_error("server name", e);
  }
  return {};
}

// The server's chain is kept for the application; with a pin, its first
// certificate must hash to it or the handshake fails.
int ConnectionImpl::verify_peer_certificate() {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls_.get(), &count);
  if (!certs || count == 0) return -1;
  peer_certificates.clear();
  for (unsigned i = 0; i < count; ++i) peer_certificates.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  if (pinned_sha256_) {
    std::array<std::uint8_t, 32> digest{};
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, certs[0].data, certs[0].size, digest.data()) != 0) return -1;
    if (digest != *pinned_sha256_) return -1;
  }
  return 0;
}

// A server's TLS session has done all its work once the handshake is over:
// key updates run on the secrets ngtcp2 keeps, and later CRYPTO data is
// refused by the connection's recv_crypto_data callback. Its memory, about
// 8 KiB, is the largest part of an idle connection after ngtcp2's own, so it
// goes back now rather than when the connection ends. Called after a packet,
// never from inside an ngtcp2 callback, where GnuTLS may be further down the
// stack. A client keeps its session: servers send it session tickets after
// the handshake.
void ConnectionImpl::release_tls_session() {
  if (role_ != Role::Server || !tls_ || state_ != State::Established) return;
  // A protocol that exports keying material after the handshake keeps it.
  if (alpn_index_ < 32 && (keeps_tls_mask_ >> alpn_index_) & 1) return;
  ngtcp2_conn_set_tls_native_handle(conn(), nullptr);
  tls_.reset();
}

// Which offered protocol the handshake agreed on, kept as an index into the
// list already held, so that reading it later allocates nothing.
void ConnectionImpl::note_selected_alpn() {
  if (!tls_) return;
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(tls_.get(), &selected) != 0) return;
  const std::string_view name(reinterpret_cast<const char*>(selected.data), selected.size);
  for (std::size_t i = 0; i < alpn_.size(); ++i) {
    if (alpn_[i] == name) alpn_index_ = static_cast<std::uint8_t>(i);
  }
}

std::string_view ConnectionImpl::selected_alpn() const {
  if (alpn_index_ >= alpn_.size()) return {};
  return alpn_[alpn_index_];
}

// RFC 5705 / RFC 8446 section 7.5 keying material for `label`, with no context.
Result<std::vector<std::uint8_t>> ConnectionImpl::op_export_keying_material(std::string_view label,
                                                                         std::size_t length) {
  if (state_ != State::Established) return closed_error();
  if (!tls_) return Error("TLS session released");
  std::vector<std::uint8_t> out(length);
  if (int e = gnutls_prf_rfc5705(tls_.get(), label.size(), label.data(), 0, nullptr, length,
                                 reinterpret_cast<char*>(out.data()));
      e != 0) {
    return tls_error("exporter", e);
  }
  return out;
}

}  // namespace vemlo::quic::detail
