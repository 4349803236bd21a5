// A connection's creation: its transport settings, the ngtcp2 connection of
// each role, and the table of ngtcp2 callbacks that lead into the other
// connection_*.cpp files.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>

#include "connection_impl.h"
#include "endpoint_impl.h"

namespace vemlo::quic::detail {

// Sets a connection up and links it with ngtcp2 in both directions. Each init function fills
// settings, transport parameters and the callback table, creates the ngtcp2 connection, takes
// ownership of it, starts TLS and only then registers connection ids with the endpoint. From then
// on ngtcp2 calls the free functions here, which recover the object from the user pointer given at
// creation and pass the event to its cb_ methods. The object's address is therefore held by ngtcp2
// and must stay fixed while the connection lives.
void random_bytes(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

namespace {

ConnectionImpl* self(void* user_data) { return static_cast<ConnectionImpl*>(user_data); }

// Lets ngtcp2's crypto helpers get from a TLS session back to its connection. It yields null until
// conn_ is set, which is why both init functions set conn_ before they start TLS.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionImpl*>(ref->user_data)->conn();
}

// The stream offset and per-stream user pointer are dropped, since streams are looked up by id.
// The data is only a view, valid during the call, so whatever is kept must be copied. A nonzero
// result makes ngtcp2 fail the read that led here.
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
// It only schedules the flush, because ngtcp2 must not be asked to write from inside its own
// callback.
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
  // Empty CRYPTO data carries no TLS message, so there is nothing to reject.
  if (len == 0) return 0;
  // The alert has to be set before the error is returned, as it gives the close its code: 0x0100
  // plus alert 10 makes 0x010a. The error itself comes out of ngtcp2_conn_read_pkt, and on_packet
  // passes it to handle_read_error, whose default case closes the connection.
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

}  // namespace

// Leaves conn_ and tls_ null; init_server or init_client must succeed before packets or timers are
// handed to the object.
ConnectionImpl::ConnectionImpl(std::shared_ptr<EndpointImpl> endpoint, Role role, std::uint64_t stable_id,
                               std::shared_ptr<const TransportConfig> transport)
    : endpoint_(std::move(endpoint)), stable_id_(stable_id), transport_(std::move(transport)), role_(role) {
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
}

ConnectionImpl::~ConnectionImpl() = default;

void ConnectionImpl::setup_callbacks(ngtcp2_callbacks& cb) const {
  // The callers pass an uninitialised struct, so this makes every callback not set below null,
  // which ngtcp2 takes as absent.
  cb = {};
  if (role_ == Role::Client) {
    // The roles differ only in how the Initial keys come about: a client derives them when it
    // starts, a server when the first Initial arrives. Only a client can receive a Retry, after
    // which it derives them again.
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
  // Both kinds share one handler, which is not told whether bidirectional or unidirectional credit
  // grew.
  cb.extend_max_local_streams_bidi = on_extend_max_streams;
  cb.extend_max_local_streams_uni = on_extend_max_streams;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.recv_datagram = on_recv_datagram;
  cb.handshake_completed = on_handshake_completed;
  cb.get_new_connection_id = on_get_new_connection_id;
  cb.remove_connection_id = on_remove_connection_id;
  cb.recv_stateless_reset = on_recv_stateless_reset;
}

void ConnectionImpl::init_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                                   ngtcp2_tstamp ts) const {
  const TransportConfig& t = *transport_;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = ts;
  // ngtcp2 counts in nanoseconds and the configuration in milliseconds: 333 becomes 333,000,000.
  settings.initial_rtt = static_cast<ngtcp2_duration>(t.initial_rtt.count()) * NGTCP2_MILLISECONDS;
  // Capped because flush gives ngtcp2 a slot of MAX_UDP_PAYLOAD bytes to write into; a larger
  // configured size has no room there.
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
  // When this runs out, ngtcp2_conn_handle_expiry reports an idle close and on_expiry ends the
  // connection without sending a packet.
  params.max_idle_timeout = static_cast<ngtcp2_duration>(t.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // A nonzero value is what tells the peer that it may send DATAGRAM frames at all.
  params.max_datagram_frame_size = 65535;
  // Limits the ids the peer may give us; how many of ours it takes is set by its own parameter.
  params.active_connection_id_limit = 4;
}

Result<void> ConnectionImpl::init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path,
                                         const TlsServerContext& tls, const ngtcp2_cid* original_dcid) {
  // Going through monotonic records the start time in last_ts_, so no later call can hand ngtcp2 a
  // time before initial_ts.
  const ngtcp2_tstamp ts = monotonic(now_ns());
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  init_settings(settings, params, ts);
  // Example: a client first writes to id A, gets a Retry from id B and tries again with B as
  // destination. Then hd.dcid is B and original_dcid is A. Without a Retry, hd.dcid is A itself.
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
  // The id and its reset token are made together and belong together. This must come before the
  // connection is created, as the token travels in the transport parameters.
  if (!endpoint_->new_cid(scid, SCID_LEN, params.stateless_reset_token)) return Error("stateless reset token");

  ngtcp2_callbacks callbacks;
  setup_callbacks(callbacks);
  ngtcp2_conn* created = nullptr;
  // ngtcp2 keeps its own copy of the path.
  if (int rv = ngtcp2_conn_server_new(&created, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params,
                                      endpoint_->conn_mem(), this);
      rv != 0) {
    return Error("ngtcp2_conn_server_new", ngtcp2_strerror(rv));
  }
  // Owned from here on, so a failure in the TLS start below frees it along with this object. No id
  // is routed yet at that point, so the endpoint has no route to undo.
  conn_.reset(created);
  if (auto r = start_server_tls(tls); !r) return r;
  after_created();
  // Ours and the client's first, then the three more that a peer accepting
  // four ids (quic-go, ngtcp2 and most others) is given: room for all at once.
  routed_cids.reserve(5);
  endpoint_->route_cid(this, scid);
  // Until the client has learned the id we chose, its packets still carry the destination it
  // picked, so both must lead here.
  endpoint_->route_cid(this, hd.dcid);
  return {};
}

Result<void> ConnectionImpl::init_client(const ngtcp2_path& path, const ClientConfig& config) {
  const ngtcp2_tstamp ts = monotonic(now_ns());
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  init_settings(settings, params, ts);

  ngtcp2_cid scid, dcid;
  // Our own id names this endpoint, as a server's ids do: a client of an
  // endpoint group gets its packets on its own socket.
  endpoint_->fill_cid(scid, SCID_LEN);
  // The server's real id is not known yet, so the first packet goes to a random one. QUIC asks for
  // at least 8 bytes and allows 20.
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  // Must follow the random fill, which would overwrite it; the other 17 bytes stay random.
  if (config.first_dcid_byte) dcid.data[0] = *config.first_dcid_byte;

  ngtcp2_callbacks callbacks;
  setup_callbacks(callbacks);
  ngtcp2_conn* created = nullptr;
  if (int rv = ngtcp2_conn_client_new(&created, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                      &params, endpoint_->conn_mem(), this);
      rv != 0) {
    return Error("ngtcp2_conn_client_new", ngtcp2_strerror(rv));
  }
  conn_.reset(created);
  if (auto r = start_client_tls(config); !r) return r;
  after_created();
  // Only our own id is routed: dcid names the server and never appears as the destination of
  // packets sent to us.
  endpoint_->route_cid(this, scid);
  return {};
}

// What both roles set once ngtcp2 has the connection.
void ConnectionImpl::after_created() {
  // An interval of zero leaves ngtcp2's keep-alive untouched.
  if (transport_->keep_alive_interval.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn(), static_cast<ngtcp2_duration>(transport_->keep_alive_interval.count()) * NGTCP2_MILLISECONDS);
  }
}

// Runs inside an ngtcp2 call. The state and protocol are set before the waiter is completed, so
// whoever receives the Connection finds both in place; op_update_keys, for one, refuses unless the
// state is Established. The protocol is noted here because on_packet calls release_tls_session
// after a successful read. shared_from_this requires that a shared_ptr already owns the object.
int ConnectionImpl::cb_handshake_completed() {
  state_ = State::Established;
  note_selected_alpn();
  endpoint_->handshake_ended(this);
  handshake_waiter_.complete(Connection(shared_from_this()));
  return 0;
}

}  // namespace vemlo::quic::detail
