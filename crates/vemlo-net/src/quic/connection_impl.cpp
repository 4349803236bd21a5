// Per-connection state around one ngtcp2_conn: TLS set-up, callbacks,
// streams, datagrams and closing. Runs on the endpoint's strand only.
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "internal.h"
#include "vemlo/quic/tls.h"

namespace vemlo::quic::detail {

namespace {

ConnectionImpl* self(void* user_data) { return static_cast<ConnectionImpl*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionImpl*>(ref->user_data)->conn();
}

void random_bytes(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                     std::size_t len, void* user, void*) {
  return self(user)->cb_recv_stream_data(flags, id, {data, len});
}
int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) { return self(user)->cb_stream_open(id); }
int on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                             void*) {
  return self(user)->cb_acked_stream_data_offset(id, offset, len);
}
int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*) {
  return self(user)->cb_stream_close(flags, id, code);
}
int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
  return self(user)->cb_stream_reset(id, code);
}
int on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user) { return self(user)->cb_extend_max_local_streams(); }
int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user, void*) {
  // A stream blocked by flow control may write again.
  self(user)->endpoint().schedule_flush(self(user));
  return 0;
}
int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
  return self(user)->cb_recv_datagram({data, len});
}
int on_handshake_completed(ngtcp2_conn*, void* user) { return self(user)->cb_handshake_completed(); }

// CRYPTO data after a server has released its TLS session (see
// release_tls_session): QUIC leaves a client nothing to say in TLS once the
// handshake is over, and the one post-handshake message it could send, a
// KeyUpdate, is a connection error of type 0x010a (unexpected_message) there.
int on_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_encryption_level level, std::uint64_t offset,
                        const std::uint8_t* data, std::size_t len, void* user) {
  if (ngtcp2_conn_get_tls_native_handle(conn) != nullptr) {
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, user);
  }
  if (len == 0) return 0;
  ngtcp2_conn_set_tls_alert(conn, GNUTLS_A_UNEXPECTED_MESSAGE);
  return NGTCP2_ERR_CRYPTO;
}
int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user) {
  return self(user)->cb_get_new_connection_id(cid, token, len);
}
int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  return self(user)->cb_remove_connection_id(cid);
}
int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  return self(user)->cb_recv_stateless_reset();
}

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

CloseReason transport_close(std::uint64_t code, std::string reason) {
  return CloseReason{CloseReason::Kind::TransportError, code, std::move(reason)};
}

}  // namespace

ConnectionImpl::ConnectionImpl(std::shared_ptr<EndpointImpl> endpoint, Role role, std::uint64_t stable_id,
                               std::shared_ptr<const TransportConfig> transport)
    : endpoint_(std::move(endpoint)), role_(role), stable_id_(stable_id), transport_(std::move(transport)) {
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  ngtcp2_path_storage_zero(&tx_path_);
}

ConnectionImpl::~ConnectionImpl() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

void ConnectionImpl::setup_callbacks(ngtcp2_callbacks& cb) const {
  cb = {};
  if (role_ == Role::Client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = on_recv_crypto_data;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = random_bytes;
  cb.recv_stream_data = on_recv_stream_data;
  cb.stream_open = on_stream_open;
  cb.acked_stream_data_offset = on_acked_stream_data_offset;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_local_streams_bidi = on_extend_max_streams;
  cb.extend_max_local_streams_uni = on_extend_max_streams;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.recv_datagram = on_recv_datagram;
  cb.handshake_completed = on_handshake_completed;
  cb.get_new_connection_id = on_get_new_connection_id;
  cb.remove_connection_id = on_remove_connection_id;
  cb.recv_stateless_reset = on_recv_stateless_reset;
}

Result<void> ConnectionImpl::init_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                                           ngtcp2_tstamp ts) {
  const TransportConfig& t = *transport_;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = ts;
  settings.initial_rtt = static_cast<ngtcp2_duration>(t.initial_rtt.count()) * NGTCP2_MILLISECONDS;
  settings.max_tx_udp_payload_size = std::min(t.max_udp_payload_size, MAX_UDP_PAYLOAD);
  settings.handshake_timeout = static_cast<ngtcp2_duration>(t.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.ack_thresh = ACK_THRESHOLD;

  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = t.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  params.initial_max_stream_data_uni = t.stream_receive_window;
  params.initial_max_data = t.receive_window;
  params.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = t.max_concurrent_uni_streams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(t.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.max_datagram_frame_size = 65535;
  params.active_connection_id_limit = 4;
  return {};
}

Result<void> ConnectionImpl::init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path,
                                         const TlsServerContext& tls, const ngtcp2_cid* original_dcid) {
  const ngtcp2_tstamp ts = monotonic(now_ns());
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  (void)init_settings(settings, params, ts);
  if (original_dcid) {
    // The client proves it saw our Retry: both ids go into the transport
    // parameters, where the client checks them.
    params.original_dcid = *original_dcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
    settings.tokenlen = hd.tokenlen;
    settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.original_dcid_present = 1;
  params.stateless_reset_token_present = 1;

  ngtcp2_cid scid;
  scid.datalen = SCID_LEN;
  random_bytes(scid.data, scid.datalen, nullptr);
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, endpoint_->reset_secret().data(),
                                                   endpoint_->reset_secret().size(), &scid) != 0) {
    return Error("stateless reset token");
  }

  ngtcp2_path_storage_init(&path_, path.local.addr, path.local.addrlen, path.remote.addr, path.remote.addrlen,
                           nullptr);
  ngtcp2_callbacks callbacks;
  setup_callbacks(callbacks);
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_.path, hd.version, &callbacks, &settings, &params,
                                  endpoint_->conn_mem(), this);
  if (rv != 0) return Error("ngtcp2_conn_server_new", ngtcp2_strerror(rv));

  if (int e = gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA); e != 0) {
    return Error("gnutls_init", gnutls_strerror(e));
  }
  if (int e = gnutls_priority_set(tls_, tls.priority()); e != 0) return Error("priority", gnutls_strerror(e));
  if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) return Error("configure server session");
  if (int e = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, tls.credentials()); e != 0) {
    return Error("credentials", gnutls_strerror(e));
  }
  gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_IGNORE);
  alpn_storage_ = tls.alpn();
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn_storage_.data()),
                       static_cast<unsigned>(alpn_storage_.size())};
  if (int e = gnutls_alpn_set_protocols(tls_, &proto, 1, GNUTLS_ALPN_MANDATORY); e != 0) {
    return Error("alpn", gnutls_strerror(e));
  }
  gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn);
  gnutls_session_set_ptr(tls_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);

  if (transport_->keep_alive_interval.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(transport_->keep_alive_interval.count()) * NGTCP2_MILLISECONDS);
  }
  // Ours and the client's first, then the three more that a peer accepting
  // four ids (quic-go, ngtcp2 and most others) is given: room for all at once.
  routed_cids.reserve(5);
  routed_cids.emplace_back(scid);
  endpoint_->route(CidKey(scid), this);
  routed_cids.emplace_back(hd.dcid);
  endpoint_->route(CidKey(hd.dcid), this);
  return {};
}

Result<void> ConnectionImpl::init_client(const ngtcp2_path& path, const ClientConfig& config) {
  const ngtcp2_tstamp ts = monotonic(now_ns());
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  (void)init_settings(settings, params, ts);
  pinned_sha256 = config.pinned_sha256;

  ngtcp2_cid scid, dcid;
  scid.datalen = SCID_LEN;
  random_bytes(scid.data, scid.datalen, nullptr);
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen, nullptr);

  ngtcp2_path_storage_init(&path_, path.local.addr, path.local.addrlen, path.remote.addr, path.remote.addrlen,
                           nullptr);
  ngtcp2_callbacks callbacks;
  setup_callbacks(callbacks);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                  &params, endpoint_->conn_mem(), this);
  if (rv != 0) return Error("ngtcp2_conn_client_new", ngtcp2_strerror(rv));

  if (int e = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA); e != 0) {
    return Error("gnutls_init", gnutls_strerror(e));
  }
  if (int e = gnutls_priority_set_direct(tls_, std::string(TLS13_PRIORITIES).c_str(), nullptr); e != 0) {
    return Error("priority", gnutls_strerror(e));
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) return Error("configure client session");
  gnutls_certificate_credentials_t creds = nullptr;
  gnutls_certificate_allocate_credentials(&creds);
  // The session keeps a pointer only; the credentials live as long as the
  // session through this deleter-owned holder.
  client_creds_ = std::shared_ptr<void>(creds, [](void* c) {
    gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(c));
  });
  gnutls_certificate_set_verify_function(creds, verify_server);
  gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, creds);
  if (!config.alpn.empty()) {
    std::vector<gnutls_datum_t> protos;
    client_alpn_ = config.alpn;
    for (auto& p : client_alpn_) {
      protos.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
    }
    gnutls_alpn_set_protocols(tls_, protos.data(), static_cast<unsigned>(protos.size()), 0);
  }
  gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, "vemlo", 5);
  gnutls_session_set_ptr(tls_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (transport_->keep_alive_interval.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(transport_->keep_alive_interval.count()) * NGTCP2_MILLISECONDS);
  }
  routed_cids.emplace_back(scid);
  endpoint_->route(CidKey(scid), this);
  return {};
}

int ConnectionImpl::verify_peer_certificate() {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls_, &count);
  if (!certs || count == 0) return -1;
  peer_certificates.clear();
  for (unsigned i = 0; i < count; ++i) peer_certificates.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  if (pinned_sha256) {
    std::array<std::uint8_t, 32> digest{};
    gnutls_hash_fast(GNUTLS_DIG_SHA256, certs[0].data, certs[0].size, digest.data());
    if (digest != *pinned_sha256) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- packets

void ConnectionImpl::on_packet(const ngtcp2_path& path, const ngtcp2_pkt_info& info,
                               std::span<const std::uint8_t> packet, ngtcp2_tstamp ts) {
  ts = monotonic(ts);
  if (state_ == State::Closed) return;
  if (state_ == State::Closing) {
    // Answered where the packet came from, within what it allows.
    if (!close_packet_.empty() && close_repeats_.on_packet(packet.size(), close_packet_.size())) {
      endpoint_->send_now(close_packet_, path);
    }
    return;
  }
  if (state_ == State::Draining) return;

  int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, packet.data(), packet.size(), ts);
  if (rv != 0) {
    dgram_rx_batch_.clear();
    streams_to_stop_.clear();
    handle_read_error(rv, ts);
    return;
  }
  stop_refused_streams();
  release_tls_session();
  mark_dirty();
}

// A server's TLS session has done all its work once the handshake is over:
// key updates run on the secrets ngtcp2 keeps, and later CRYPTO data is
// refused by on_recv_crypto_data. Its memory, about 8 KiB, is the largest
// part of an idle connection after ngtcp2's own, so it goes back now rather
// than when the connection ends. Called after a packet, never from inside
// an ngtcp2 callback, where GnuTLS may be further down the stack. A client
// keeps its session: servers send it session tickets after the handshake.
void ConnectionImpl::release_tls_session() {
  if (role_ != Role::Server || tls_ == nullptr || state_ != State::Established) return;
  ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  gnutls_deinit(tls_);
  tls_ = nullptr;
}

void ConnectionImpl::handle_read_error(int rv, ngtcp2_tstamp ts) {
  switch (rv) {
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      // The peer stopped answering: end silently.
      terminate(CloseReason{CloseReason::Kind::TimedOut, 0, {}});
      return;
    case NGTCP2_ERR_DRAINING:
      enter_closed(reason_from_peer());
      state_ = State::Draining;
      start_closing_period(ts);
      return;
    case NGTCP2_ERR_DROP_CONN:
      terminate(transport_close(NGTCP2_INTERNAL_ERROR, "dropped"));
      return;
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
      std::string why = "TLS handshake failed";
      if (alert != 0) {
        why += ": ";
        why += gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      }
      close_with_error(ccerr, std::move(why), ts);
      return;
    }
    default: {
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
      close_with_error(ccerr, ngtcp2_strerror(rv), ts);
      return;
    }
  }
}

// Sends CONNECTION_CLOSE for a transport error we detected.
void ConnectionImpl::close_with_error(const ngtcp2_ccerr& ccerr, std::string why,
                                      ngtcp2_tstamp ts) {
  close_with(ccerr, transport_close(ccerr.error_code, std::move(why)), ts);
}

// Sends CONNECTION_CLOSE and keeps the packet to answer the peer with during
// the closing period.
void ConnectionImpl::close_with(const ngtcp2_ccerr& ccerr, CloseReason reason, ngtcp2_tstamp ts) {
  std::array<std::uint8_t, MAX_UDP_PAYLOAD> buf;
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, nullptr, nullptr, buf.data(), buf.size(), &ccerr, ts);
  if (n > 0) close_packet_.assign(buf.data(), buf.data() + n);
  enter_closed(std::move(reason));
  state_ = State::Closing;
  if (!close_packet_.empty()) endpoint_->send_now(close_packet_, *ngtcp2_conn_get_path(conn_));
  start_closing_period(ts);
}

CloseReason ConnectionImpl::reason_from_peer() const {
  const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(conn_);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reason ? ccerr.reasonlen : 0);
  switch (ccerr.type) {
    case NGTCP2_CCERR_TYPE_APPLICATION:
      return {CloseReason::Kind::ApplicationClosed, ccerr.error_code, std::move(reason)};
    case NGTCP2_CCERR_TYPE_VERSION_NEGOTIATION:
      return {CloseReason::Kind::VersionMismatch, 0, {}};
    case NGTCP2_CCERR_TYPE_IDLE_CLOSE:
      return {CloseReason::Kind::TimedOut, 0, {}};
    default:
      return {CloseReason::Kind::ConnectionClosed, ccerr.error_code, std::move(reason)};
  }
}

void ConnectionImpl::start_closing_period(ngtcp2_tstamp ts) {
  period_end_ = ts + 3 * ngtcp2_conn_get_pto(conn_);
  endpoint_->update_timer(this, ts);
}

ngtcp2_tstamp ConnectionImpl::expiry() const {
  if (state_ == State::Closed) return UINT64_MAX;
  if (state_ == State::Closing || state_ == State::Draining) return period_end_;
  return ngtcp2_conn_get_expiry(conn_);
}

void ConnectionImpl::on_expiry(ngtcp2_tstamp ts) {
  ts = monotonic(ts);
  if (state_ == State::Closing || state_ == State::Draining) {
    if (ts >= period_end_) endpoint_->remove_connection(this);
    return;
  }
  if (state_ == State::Closed) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // An idle connection ends silently: the peer has stopped answering.
    terminate(CloseReason{CloseReason::Kind::TimedOut, 0, {}});
    return;
  }
  if (rv != 0) {
    handle_read_error(rv, ts);
    return;
  }
  mark_dirty();
}

void ConnectionImpl::mark_dirty() { endpoint_->schedule_flush(this); }

// ngtcp2 requires the times it is given for one connection never to go back;
// a receive batch shares one timestamp while a forwarded datagram, sent in
// the middle of it, reads the clock afresh.
ngtcp2_tstamp ConnectionImpl::monotonic(ngtcp2_tstamp ts) {
  if (ts < last_ts_) return last_ts_;
  last_ts_ = ts;
  return ts;
}

// Pacing starts once the handshake is done: before that ngtcp2 paces with
// the configured initial RTT (333 ms) and would hold the client's Finished
// back for about 20 ms, long after the real RTT is known.
void ConnectionImpl::pace(ngtcp2_tstamp ts) {
  if (ngtcp2_conn_get_handshake_completed(conn_)) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

ssize_t ConnectionImpl::write_one(std::uint8_t* dest, std::size_t destlen, ngtcp2_pkt_info& pi, ngtcp2_tstamp ts) {
  for (;;) {
    // Stream data first, in stream order; then anything else ngtcp2 owes.
    StreamState* s = nullptr;
    for (auto& [id, st] : streams_) {
      if (st->has_unsent()) {
        s = st.get();
        break;
      }
    }
    ngtcp2_vec vec{};
    std::size_t veccnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t sid = -1;
    if (s) {
      // Coalesce stream frames; without a stream, -1 and no flag close the packet.
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      sid = s->id;
      if (s->tx_next < s->tx.size()) {
        TxChunk& c = s->tx[s->tx_next];
        vec.base = c.bytes.data() + s->tx_next_pos;
        vec.len = c.bytes.size() - s->tx_next_pos;
        veccnt = 1;
        if (s->tx_next + 1 == s->tx.size() && s->tx_fin_wanted) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      } else {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &tx_path_.path, &pi, dest, destlen, &accepted, flags, sid,
                                               veccnt ? &vec : nullptr, veccnt, ts);
    if (s && accepted >= 0) {
      std::size_t a = static_cast<std::size_t>(accepted);
      if (veccnt) {
        s->tx_next_pos += a;
        if (s->tx_next_pos == s->tx[s->tx_next].bytes.size()) {
          ++s->tx_next;
          s->tx_next_pos = 0;
        }
      }
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_next == s->tx.size()) s->tx_fin_sent = true;
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // This stream cannot go on now; park it and write the packet without it.
      if (s) {
        if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) s->tx_dead = true;
        // Blocked streams are retried when the peer extends credit.
        ngtcp2_ssize m = ngtcp2_conn_writev_stream(conn_, &tx_path_.path, &pi, dest, destlen, nullptr,
                                                   NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
        return m;
      }
    }
    return n;
  }
}

ngtcp2_tstamp ConnectionImpl::flush(ngtcp2_tstamp ts) {
  ts = monotonic(ts);
  if (!is_live()) return expiry();
  flush_queued_datagrams(ts);
  if (!is_live()) return expiry();
  for (;;) {
    std::uint8_t* slot = endpoint_->send_slot();
    ngtcp2_pkt_info pi{};
    ssize_t n = write_one(slot, MAX_UDP_PAYLOAD, pi, ts);
    if (n < 0) {
      handle_read_error(static_cast<int>(n), ts);
      return expiry();
    }
    if (n == 0) break;
    endpoint_->commit_slot(static_cast<std::size_t>(n), tx_path_.path, pi.ecn);
  }
  // The deadline is read before pacing is updated. The pacing time set now
  // needs no wake-up of its own, though ngtcp2 counts it among its
  // deadlines: a write that finds it still ahead refuses to send and leaves
  // it in place, so a packet held back by pacing shows up in the deadline of
  // the flush that tried it; and a write after it has passed clears it.
  // Waking for it after every write that emptied the connection cost an
  // expiry pass and an empty write: twice per keep-alive of an idle
  // connection.
  const ngtcp2_tstamp deadline = ngtcp2_conn_get_expiry(conn_);
  pace(ts);
  return deadline;
}

// -------------------------------------------------------------- datagrams

Result<void> ConnectionImpl::write_datagram_now(std::span<const std::uint8_t> payload, ngtcp2_tstamp ts, bool& sent) {
  sent = false;
  ngtcp2_vec vec{const_cast<std::uint8_t*>(payload.data()), payload.size()};
  for (;;) {
    std::uint8_t* slot = endpoint_->send_slot();
    int accepted = 0;
    ngtcp2_pkt_info pi{};
    // An empty datagram is legal, but ngtcp2 asserts on a vector of length
    // zero: it gets no vector at all.
    ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &tx_path_.path, &pi, slot, MAX_UDP_PAYLOAD, &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &vec, payload.empty() ? 0 : 1, ts);
    if (n == NGTCP2_ERR_INVALID_STATE) return Error("datagrams unsupported by peer");
    if (n == NGTCP2_ERR_INVALID_ARGUMENT) return Error("datagram too large");
    if (n < 0) {
      handle_read_error(static_cast<int>(n), ts);
      return closed_error();
    }
    if (n > 0) endpoint_->commit_slot(static_cast<std::size_t>(n), tx_path_.path, pi.ecn);
    if (accepted) {
      sent = true;
      // Every path here ends in a flush of this connection within the batch
      // (op_send_datagram marks it dirty; the queue is drained by flush
      // itself), and that flush sets the timer.
      pace(ts);
      return {};
    }
    if (n == 0) return {};  // congestion limited: the caller queues it
  }
}

std::size_t ConnectionImpl::op_max_datagram_size() {
  if (state_ != State::Established) return 0;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!remote || remote->max_datagram_frame_size == 0) return 0;
  // Short header (1 + DCID + up to 4 packet number bytes), AEAD tag 16,
  // DATAGRAM frame type and length varint (up to 1 + 2 bytes here).
  std::size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16 + 3;
  std::size_t by_path = udp > overhead ? udp - overhead : 0;
  std::size_t by_peer = remote->max_datagram_frame_size > 3 ? remote->max_datagram_frame_size - 3 : 0;
  return std::min(by_path, by_peer);
}

Result<void> ConnectionImpl::op_send_datagram(std::span<const std::uint8_t> payload) {
  if (state_ != State::Established) return closed_error();
  std::size_t max = op_max_datagram_size();
  if (max == 0) {
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
    if (!remote || remote->max_datagram_frame_size == 0) return Error("datagrams unsupported by peer");
  }
  if (payload.size() > max) return Error("datagram too large");
  const ngtcp2_tstamp ts = monotonic(now_ns());
  if (dgram_tx_queue_.empty()) {
    bool sent = false;
    if (auto r = write_datagram_now(payload, ts, sent); !r) return r;
    if (sent) {
      mark_dirty();
      return {};
    }
  }
  // Congestion-limited: keep a copy until the window opens. This is the
  // only copy of a forwarded payload and happens only when the peer's path
  // is saturated; beyond the send buffer the oldest datagrams are dropped.
  while (!dgram_tx_queue_.empty() && dgram_tx_bytes_ + payload.size() > transport_->datagram_send_buffer) {
    dgram_tx_bytes_ -= dgram_tx_queue_.front().size();
    dgram_tx_queue_.pop_front();
  }
  if (payload.size() <= transport_->datagram_send_buffer) {
    dgram_tx_queue_.emplace_back(payload.begin(), payload.end());
    dgram_tx_bytes_ += payload.size();
  }
  mark_dirty();
  return {};
}

void ConnectionImpl::flush_queued_datagrams(ngtcp2_tstamp ts) {
  while (!dgram_tx_queue_.empty() && state_ == State::Established) {
    bool sent = false;
    auto r = write_datagram_now(dgram_tx_queue_.front(), ts, sent);
    if (r && !sent) return;  // still congestion limited
    dgram_tx_bytes_ -= dgram_tx_queue_.front().size();
    dgram_tx_queue_.pop_front();
  }
}

int ConnectionImpl::cb_recv_datagram(std::span<const std::uint8_t> data) {
  if ((dgram_sink_ || dgram_waiter_.armed()) && dgram_rx_queue_.empty()) {
    // Handed over as a view right after ngtcp2_conn_read_pkt returns; the
    // decrypted packet stays put until this connection reads the next one.
    dgram_rx_batch_.push_back(data);
    return 0;
  }
  if (dgram_rx_bytes_ + data.size() > transport_->datagram_receive_buffer) return 0;  // drop: nobody reads
  dgram_rx_queue_.emplace_back(data.begin(), data.end());
  dgram_rx_bytes_ += data.size();
  return 0;
}

void ConnectionImpl::deliver_batch_datagrams() {
  if (dgram_rx_batch_.empty()) return;
  auto keep = shared_from_this();
  if (dgram_sink_) {
    // The sink may end the connection (and with it the sink) as it goes;
    // what is left of the batch then goes with the connection.
    for (std::size_t i = 0; i < dgram_rx_batch_.size() && dgram_sink_; ++i) {
      dgram_sink_(Result<std::span<const std::uint8_t>>(dgram_rx_batch_[i]));
    }
    dgram_rx_batch_.clear();
    return;
  }
  std::size_t i = 0;
  for (; i < dgram_rx_batch_.size() && dgram_waiter_.armed(); ++i) {
    dgram_waiter_.complete(Result<std::span<const std::uint8_t>>(dgram_rx_batch_[i]), Delivery::Inline);
  }
  // Whatever the reader did not take at once (it stopped waiting) is kept.
  for (; i < dgram_rx_batch_.size(); ++i) {
    auto d = dgram_rx_batch_[i];
    if (dgram_rx_bytes_ + d.size() > transport_->datagram_receive_buffer) continue;
    dgram_rx_queue_.emplace_back(d.begin(), d.end());
    dgram_rx_bytes_ += d.size();
  }
  dgram_rx_batch_.clear();
}

// The oldest queued datagram, held in dgram_current_ until the next one is
// taken: the view stays valid for as long as its reader may use it.
std::span<const std::uint8_t> ConnectionImpl::take_queued_datagram() {
  dgram_current_ = std::move(dgram_rx_queue_.front());
  dgram_rx_queue_.pop_front();
  dgram_rx_bytes_ -= dgram_current_.size();
  return dgram_current_;
}

void ConnectionImpl::op_set_datagram_sink(Connection::DatagramSink sink) {
  dgram_sink_ = std::move(sink);
  while (!dgram_rx_queue_.empty() && dgram_sink_) {
    dgram_sink_(Result<std::span<const std::uint8_t>>(take_queued_datagram()));
  }
  if (!is_live()) {
    end_datagram_sink(Error(close_reason_.description()));
  }
}

// The sink's last call is queued rather than made here: this may run inside
// an ngtcp2 callback, or inside the sink itself, whose object must outlive
// its own call. The queued call owns it from now on; once the run time has
// let the endpoint go, nothing runs any more and the sink just goes.
void ConnectionImpl::end_datagram_sink(const Error& err) {
  if (!dgram_sink_) return;
  endpoint_->post_if_alive([sink = std::move(dgram_sink_), err]() mutable {
    sink(Result<std::span<const std::uint8_t>>(std::move(err)));
  });
  dgram_sink_ = nullptr;
}

// ---------------------------------------------------------------- streams

StreamState* ConnectionImpl::find_stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

StreamState& ConnectionImpl::add_stream(std::int64_t id, bool local) {
  auto s = std::make_unique<StreamState>();
  s->id = id;
  s->local = local;
  s->bidi = (id & 0x2) == 0;
  StreamState& ref = *s;
  streams_[id] = std::move(s);
  return ref;
}

void ConnectionImpl::maybe_erase_stream(std::int64_t id) {
  StreamState* s = find_stream(id);
  if (!s || !s->closed || s->tx_handle || s->rx_handle) return;
  streams_.erase(id);
}

// A peer's stream leaves its accept queue for the application: its bytes no
// longer count against the unaccepted budget.
void ConnectionImpl::hand_out(StreamState& s) {
  s.accepted = true;
  s.rx_handle = true;
  if (s.bidi) s.tx_handle = true;
  unaccepted_bytes_ -= s.rx.size() - s.rx_head;
  if (s.closed) return_stream_credit(s.bidi);
}

// Drops a peer's stream that nobody accepted and nobody will read: its bytes
// go and their connection credit comes back, it leaves the accept queue, our
// record of it goes (so later data for it is only counted and dropped), and
// the stream is stopped and reset after the current packet. May run inside
// an ngtcp2 callback; `s` is gone afterwards.
void ConnectionImpl::discard_unaccepted(StreamState& s) {
  const std::int64_t id = s.id;
  const std::size_t held = s.rx.size() - s.rx_head;
  unaccepted_bytes_ -= held;
  return_connection_credit(held);
  auto& queue = s.bidi ? incoming_bidi_ : incoming_uni_;
  queue.erase(id);
  const bool still_open = !s.closed;
  if (s.closed) return_stream_credit(s.bidi);
  streams_.erase(id);
  if (still_open) streams_to_stop_.push_back(id);
}

// Stops the read side (STOP_SENDING) and resets the send side of a
// bidirectional stream; ngtcp2 shuts only the read side of a peer's
// unidirectional one. A stream ngtcp2 has let go meanwhile is skipped by it.
void ConnectionImpl::stop_refused_streams() {
  if (streams_to_stop_.empty()) return;
  if (conn_ && state_ == State::Established) {
    for (std::int64_t id : streams_to_stop_) (void)ngtcp2_conn_shutdown_stream(conn_, 0, id, STREAM_REFUSED_CODE);
    mark_dirty();
  }
  streams_to_stop_.clear();
}

bool ConnectionImpl::op_update_keys(ngtcp2_tstamp ts) {
  if (!conn_ || state_ != State::Established) return false;
  // ngtcp2 refuses while the handshake is unconfirmed or the last update
  // is unsettled.
  if (ngtcp2_conn_initiate_key_update(conn_, monotonic(ts)) != 0) return false;
  mark_dirty();
  return true;
}

void ConnectionImpl::op_refuse_streams(StreamKinds kinds) {
  refuse_bidi_ = refuse_bidi_ || kinds.bidirectional;
  refuse_uni_ = refuse_uni_ || kinds.unidirectional;
  auto refuse_queued = [this](Fifo<std::int64_t>& queue) {
    while (!queue.empty()) {
      StreamState* s = find_stream(queue.front());
      if (!s) {
        queue.pop_front();
        continue;
      }
      discard_unaccepted(*s);
    }
  };
  if (refuse_bidi_) {
    refuse_queued(incoming_bidi_);
    accept_bi_waiter_.complete(Error("streams refused"));
  }
  if (refuse_uni_) {
    refuse_queued(incoming_uni_);
    accept_uni_waiter_.complete(Error("streams refused"));
  }
  stop_refused_streams();
}

int ConnectionImpl::cb_stream_open(std::int64_t id) {
  const bool bidi = (id & 0x2) == 0;
  if (bidi ? refuse_bidi_ : refuse_uni_) {
    // Never recorded: what arrives for it is counted and dropped.
    streams_to_stop_.push_back(id);
    return 0;
  }
  StreamState& s = add_stream(id, false);
  if (s.bidi) {
    if (accept_bi_waiter_.armed()) {
      hand_out(s);
      auto self_ptr = shared_from_this();
      accept_bi_waiter_.complete(BidiStream{SendStream(self_ptr, id), RecvStream(self_ptr, id)});
    } else {
      incoming_bidi_.push_back(id);
    }
  } else {
    if (accept_uni_waiter_.armed()) {
      hand_out(s);
      accept_uni_waiter_.complete(RecvStream(shared_from_this(), id));
    } else {
      incoming_uni_.push_back(id);
    }
  }
  return 0;
}

int ConnectionImpl::cb_recv_stream_data(std::uint32_t flags, std::int64_t id, std::span<const std::uint8_t> data) {
  StreamState* s = find_stream(id);
  if (!s) {
    // A stream refused or dropped before ngtcp2 heard of it: nobody reads
    // these bytes, so the connection gets its credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, data.size());
    ngtcp2_conn_extend_max_offset(conn_, data.size());
    return 0;
  }
  if (s->rx_stopped) {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, data.size());
    ngtcp2_conn_extend_max_offset(conn_, data.size());
  } else if (!s->local && !s->accepted) {
    if (unaccepted_bytes_ + data.size() > UNACCEPTED_STREAM_BYTES) {
      ngtcp2_conn_extend_max_offset(conn_, data.size());
      discard_unaccepted(*s);
      return 0;
    }
    unaccepted_bytes_ += data.size();
    s->rx.insert(s->rx.end(), data.begin(), data.end());
  } else {
    s->rx.insert(s->rx.end(), data.begin(), data.end());
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    s->rx_fin = true;
  }
  advance_reads(*s);
  return 0;
}

void ConnectionImpl::consume_rx(StreamState& s, std::size_t n) {
  s.rx_head += n;
  if (s.rx_head == s.rx.size()) {
    s.rx.clear();
    s.rx_head = 0;
  }
  if (conn_ && state_ == State::Established) {
    // A closed stream has no window of its own left; the connection's
    // window still gets the bytes back.
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
    return_connection_credit(n);
  }
}

// Moves buffered bytes into a pending read and completes it when it can.
void ConnectionImpl::advance_reads(StreamState& s) {
  if (s.read_waiter.armed()) {
    std::size_t avail = s.rx.size() - s.rx_head;
    std::size_t want = s.read_target.size() - s.read_filled;
    std::size_t n = std::min(avail, want);
    if (n > 0) std::memcpy(s.read_target.data() + s.read_filled, s.rx.data() + s.rx_head, n);
    s.read_filled += n;
    consume_rx(s, n);
    if (s.read_filled == s.read_target.size()) {
      s.read_waiter.complete({});
    } else if (s.rx_reset) {
      s.read_waiter.complete(Error("stream reset by peer"));
    } else if (s.rx_fin) {
      s.read_waiter.complete(Error("stream ended early"));
    } else if (!is_live()) {
      s.read_waiter.complete(closed_error());
    }
  }
  if (s.read_all_waiter.armed()) {
    std::size_t avail = s.rx.size() - s.rx_head;
    if (s.read_accum.size() + avail > s.read_limit) {
      s.read_all_waiter.complete(Error("stream too long"));
      return;
    }
    s.read_accum.insert(s.read_accum.end(), s.rx.begin() + static_cast<std::ptrdiff_t>(s.rx_head), s.rx.end());
    consume_rx(s, avail);
    if (s.rx_reset) {
      s.read_all_waiter.complete(Error("stream reset by peer"));
    } else if (s.rx_fin) {
      s.read_all_waiter.complete(std::move(s.read_accum));
      s.read_accum.clear();
    } else if (!is_live()) {
      s.read_all_waiter.complete(closed_error());
    }
  }
}

int ConnectionImpl::cb_acked_stream_data_offset(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  StreamState* s = find_stream(id);
  if (!s) return 0;
  const std::uint64_t acked_to = offset + len;
  while (!s->tx.empty() && s->tx_next > 0 && s->tx.front().offset + s->tx.front().bytes.size() <= acked_to) {
    tx_buffered_ -= s->tx.front().bytes.size();
    s->tx.pop_front();
    --s->tx_next;
  }
  resume_blocked_writes();
  return 0;
}

void ConnectionImpl::resume_blocked_writes() {
  while (!blocked_writes_.empty() && !window_full_for(blocked_writes_.front().bytes.size())) {
    BlockedWrite& w = blocked_writes_.front();
    w.waiter.complete(stream_write(w.id, w.bytes));
    blocked_writes_.pop_front();
  }
}

int ConnectionImpl::cb_stream_close(std::uint32_t, std::int64_t id, std::uint64_t) {
  StreamState* s = find_stream(id);
  if (!s) {
    // A refused or dropped stream of the peer has ended: its credit comes
    // back like any other's.
    const bool peer_opened = ((id & 0x1) != 0) == (role_ == Role::Client);
    if (peer_opened) return_stream_credit((id & 0x2) == 0);
    return 0;
  }
  s->closed = true;
  for (auto& c : s->tx) tx_buffered_ -= c.bytes.size();
  s->tx.clear();
  s->tx_next = s->tx_next_pos = 0;
  resume_blocked_writes();
  if ((s->bidi || !s->local) && !s->rx_fin && !s->rx_reset) s->rx_fin = true;
  advance_reads(*s);
  // A peer's stream still waiting to be accepted stays queued with what it
  // received (ngtcp2 lets a unidirectional stream go as soon as its FIN is
  // in), and its credit is owed until it is accepted or discarded: queued
  // streams stay within the stream limits.
  if (!s->local && !s->accepted) return 0;
  if (!s->local) return_stream_credit(s->bidi);
  maybe_erase_stream(id);
  return 0;
}

// Bytes the connection received and nobody will hold any more, whether or
// not their stream is still open.
void ConnectionImpl::return_connection_credit(std::size_t n) {
  if (n == 0 || !conn_ || !is_live()) return;
  ngtcp2_conn_extend_max_offset(conn_, n);
  mark_dirty();
}

// A peer's stream has ended both ways and ngtcp2 has let it go: the peer
// may open another in its place.
void ConnectionImpl::return_stream_credit(bool bidi) {
  if (!conn_ || !is_live()) return;
  if (bidi) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  }
  mark_dirty();  // MAX_STREAMS goes out with the next packet
}

int ConnectionImpl::cb_stream_reset(std::int64_t id, std::uint64_t code) {
  StreamState* s = find_stream(id);
  if (!s) return 0;
  s->rx_reset = true;
  s->rx_reset_code = code;
  advance_reads(*s);
  return 0;
}

int ConnectionImpl::cb_extend_max_local_streams() {
  // Resumes openers from outside the callback: ngtcp2 forbids opening
  // streams while it is processing a packet.
  if (!open_bi_waiters_.empty() || !open_uni_waiters_.empty()) {
    auto weak = weak_from_this();
    asio::post(endpoint_->strand(), [weak] {
      if (auto c = weak.lock()) c->wake_openers();
    });
  }
  return 0;
}

void ConnectionImpl::wake_openers() {
  if (state_ != State::Established) return;
  while (!open_bi_waiters_.empty()) {
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) break;
    StreamState& s = add_stream(id, true);
    s.rx_handle = s.tx_handle = true;
    auto p = shared_from_this();
    open_bi_waiters_.front().complete(BidiStream{SendStream(p, id), RecvStream(p, id)});
    open_bi_waiters_.pop_front();
  }
  while (!open_uni_waiters_.empty()) {
    std::int64_t id = -1;
    if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) break;
    StreamState& s = add_stream(id, true);
    s.tx_handle = true;
    open_uni_waiters_.front().waiter.complete(SendStream(shared_from_this(), id));
    open_uni_waiters_.pop_front();
  }
}

Result<void> ConnectionImpl::stream_write(std::int64_t id, std::span<const std::uint8_t> bytes) {
  StreamState* s = find_stream(id);
  if (state_ != State::Established) return closed_error();
  if (!s || s->closed || s->tx_fin_wanted) return Error("stream closed");
  if (s->tx_dead) return Error("stream stopped by peer");
  if (bytes.empty()) return {};
  s->tx.push_back(TxChunk{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), s->tx_end});
  s->tx_end += bytes.size();
  tx_buffered_ += bytes.size();
  mark_dirty();
  return {};
}

Result<void> ConnectionImpl::stream_finish(std::int64_t id) {
  StreamState* s = find_stream(id);
  if (state_ != State::Established) return closed_error();
  if (!s || s->closed) return Error("stream closed");
  if (s->tx_dead) return Error("stream stopped by peer");
  s->tx_fin_wanted = true;
  mark_dirty();
  return {};
}

void ConnectionImpl::stream_reset(std::int64_t id, std::uint64_t code) {
  StreamState* s = find_stream(id);
  if (!s || s->closed || state_ != State::Established) return;
  s->tx_dead = true;
  ngtcp2_conn_shutdown_stream_write(conn_, 0, id, code);
  mark_dirty();
}

void ConnectionImpl::stream_stop(std::int64_t id, std::uint64_t code) {
  StreamState* s = find_stream(id);
  if (!s || s->rx_stopped) return;
  s->rx_stopped = true;
  std::size_t pending = s->rx.size() - s->rx_head;
  s->rx.clear();
  s->rx_head = 0;
  return_connection_credit(pending);
  if (state_ == State::Established && !s->closed && !s->rx_fin && !s->rx_reset) {
    ngtcp2_conn_shutdown_stream_read(conn_, 0, id, code);
    mark_dirty();
  }
}

void ConnectionImpl::stream_release_send(std::int64_t id) {
  StreamState* s = find_stream(id);
  if (!s) return;
  s->tx_handle = false;
  if (!s->tx_fin_wanted && !s->tx_dead && !s->closed) (void)stream_finish(id);
  maybe_erase_stream(id);
}

void ConnectionImpl::stream_release_recv(std::int64_t id) {
  StreamState* s = find_stream(id);
  if (!s) return;
  s->rx_handle = false;
  if (!s->rx_fin && !s->rx_reset) {
    stream_stop(id, 0);
  } else if (const std::size_t unread = s->rx.size() - s->rx_head; unread > 0) {
    // Ended but not read to the end: the connection's window gets the
    // bytes back, as it would had they been read.
    s->rx.clear();
    s->rx_head = 0;
    return_connection_credit(unread);
  }
  maybe_erase_stream(id);
}

// ---------------------------------------------------------------- closing

int ConnectionImpl::cb_handshake_completed() {
  state_ = State::Established;
  endpoint_->handshake_ended(this);
  handshake_waiter_.complete(Connection(shared_from_this()));
  return 0;
}

int ConnectionImpl::cb_get_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  cid->datalen = len;
  random_bytes(cid->data, len, nullptr);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, endpoint_->reset_secret().data(),
                                                   endpoint_->reset_secret().size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  routed_cids.emplace_back(*cid);
  endpoint_->route(CidKey(*cid), this);
  return 0;
}

int ConnectionImpl::cb_remove_connection_id(const ngtcp2_cid* cid) {
  CidKey key(*cid);
  endpoint_->unroute(key, this);
  routed_cids.erase(std::remove(routed_cids.begin(), routed_cids.end(), key), routed_cids.end());
  return 0;
}

int ConnectionImpl::cb_recv_stateless_reset() {
  // ngtcp2 reports NGTCP2_ERR_DRAINING next; remember why.
  if (!reason_set_) {
    close_reason_ = CloseReason{CloseReason::Kind::Reset, 0, {}};
    reason_set_ = true;
  }
  return 0;
}

Error ConnectionImpl::closed_error() const {
  if (is_live()) return Error("connection not established");
  return Error(close_reason_.description());
}

void ConnectionImpl::close_local(std::uint64_t code, std::string_view reason, ngtcp2_tstamp ts) {
  ts = monotonic(ts);
  if (!is_live()) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  close_with(ccerr, CloseReason{CloseReason::Kind::LocallyClosed, code, std::string(reason)}, ts);
}

void ConnectionImpl::terminate(CloseReason reason) {
  enter_closed(std::move(reason));
  endpoint_->remove_connection(this);
}

// Records why the connection ended (the first reason wins) and fails every
// pending operation with it. Callers that keep a closing or draining period
// set that state afterwards.
void ConnectionImpl::enter_closed(CloseReason reason) {
  if (!reason_set_) {
    close_reason_ = std::move(reason);
    reason_set_ = true;
  }
  state_ = State::Closed;
  fail_all_waiters();
}

void ConnectionImpl::fail_all_waiters() {
  Error err(close_reason_.description());
  handshake_waiter_.complete(err);
  accept_bi_waiter_.complete(err);
  accept_uni_waiter_.complete(err);
  for (auto& w : open_bi_waiters_) w.complete(err);
  open_bi_waiters_.clear();
  for (auto& w : open_uni_waiters_) w.waiter.complete(err);
  open_uni_waiters_.clear();
  for (auto& w : blocked_writes_) w.waiter.complete(err);
  blocked_writes_.clear();
  dgram_waiter_.complete(err);
  end_datagram_sink(err);
  for (auto& [id, s] : streams_) {
    s->read_waiter.complete(err);
    s->read_all_waiter.complete(err);
  }
  for (auto& w : closed_waiters_) w.waiter.complete(close_reason_);
  closed_waiters_.clear();
}

}  // namespace vemlo::quic::detail
