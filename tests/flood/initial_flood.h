// Client Initial packets for handshake-flood tests and the benchmark: each
// is what a real client sends first (a ClientHello offering "vemlo/1",
// padded to 1200 bytes) under a fresh random destination id, so a server
// must decrypt it and, without address validation, start a handshake for
// it. The sender never answers what comes back, as a forged source cannot.
//
// Header-only so the tests and the benchmark share it. Threads: a factory is
// used by one thread at a time. Errors: an empty packet.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

namespace vemlo::test {

class InitialFactory {
 public:
  // One Initial towards `server`, as sent from `local`.
  std::vector<std::uint8_t> make(const sockaddr* local, socklen_t local_len, const sockaddr* server,
                                 socklen_t server_len) {
    std::vector<std::uint8_t> packet;
    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    scid.datalen = 16;
    (void)gnutls_rnd(GNUTLS_RND_NONCE, dcid.data, dcid.datalen);
    (void)gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
    ngtcp2_path path{{const_cast<sockaddr*>(local), local_len}, {const_cast<sockaddr*>(server), server_len}, nullptr};

    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      (void)gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
      cid->datalen = len;
      (void)gnutls_rnd(GNUTLS_RND_NONCE, cid->data, len);
      (void)gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };

    const auto now = static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    std::chrono::steady_clock::now().time_since_epoch())
                                                    .count());
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 1;
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_local = 1 << 20;

    ngtcp2_conn* conn = nullptr;
    if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               nullptr) != 0) {
      return packet;
    }
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t creds = nullptr;
    struct Ref {
      ngtcp2_crypto_conn_ref ref;
      ngtcp2_conn* conn;
    } ref{{[](ngtcp2_crypto_conn_ref* r) { return reinterpret_cast<Ref*>(r)->conn; }, nullptr}, conn};
    if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) == 0 &&
        gnutls_priority_set_direct(session,
                                   "NONE:+VERS-TLS1.3:+AES-128-GCM:+AEAD:+GROUP-X25519:+SIGN-ALL:+CTYPE-X509:"
                                   "%DISABLE_TLS13_COMPAT_MODE",
                                   nullptr) == 0 &&
        ngtcp2_crypto_gnutls_configure_client_session(session) == 0 &&
        gnutls_certificate_allocate_credentials(&creds) == 0 &&
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds) == 0) {
      gnutls_datum_t alpn{const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("vemlo/1")), 7};
      gnutls_alpn_set_protocols(session, &alpn, 1, 0);
      gnutls_session_set_ptr(session, &ref.ref);
      ngtcp2_conn_set_tls_native_handle(conn, session);
      std::array<std::uint8_t, 1500> buf;
      ngtcp2_pkt_info pi{};
      const ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn, nullptr, &pi, buf.data(), buf.size(), now);
      if (n > 0) packet.assign(buf.data(), buf.data() + n);
    }
    ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (creds) gnutls_certificate_free_credentials(creds);
    return packet;
  }
};

}  // namespace vemlo::test
