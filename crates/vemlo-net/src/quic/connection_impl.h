// The state of one QUIC connection around its ngtcp2_conn, on the
// endpoint's strand only. Its code is split by concern:
//   connection_impl.cpp       creation, transport settings, ngtcp2 callbacks
//   connection_tls.cpp        the TLS session of each role
//   connection_packets.cpp    packets in and out, timers
//   connection_datagrams.cpp  DATAGRAM frames
//   connection_streams.cpp    streams and their credit (each stream's own
//                             bookkeeping: stream_state.h)
//   connection_close.cpp      connection ids, closing and its reasons
// The operations behind the public handles are templates in handles.cpp.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal.h"
#include "stream_state.h"
#include "vemlo/error.h"
#include "vemlo/quic/close_reason.h"
#include "vemlo/quic/config.h"
#include "vemlo/quic/connection.h"
#include "vemlo/quic/stream.h"
#include "close_repeater.h"
#include "fifo.h"
#include "route_table.h"
#include "timer_queue.h"
#include "waiter.h"

namespace vemlo::quic::detail {

struct NgtcpConnDeleter {
  void operator()(ngtcp2_conn* c) const noexcept { ngtcp2_conn_del(c); }
};
struct TlsSessionDeleter {
  void operator()(gnutls_session_t s) const noexcept { gnutls_deinit(s); }
};
struct CertificateCredentialsDeleter {
  void operator()(gnutls_certificate_credentials_t c) const noexcept { gnutls_certificate_free_credentials(c); }
};
using NgtcpConn = std::unique_ptr<ngtcp2_conn, NgtcpConnDeleter>;
using TlsSession = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, TlsSessionDeleter>;
using CertificateCredentials =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CertificateCredentialsDeleter>;

// Random bytes for connection ids and ngtcp2's own needs.
void random_bytes(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx = nullptr);

class EndpointImpl;

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
 public:
  enum class Role : std::uint8_t { Server, Client };
  enum class State : std::uint8_t { Handshaking, Established, Closing, Draining, Closed };

  ConnectionImpl(std::shared_ptr<EndpointImpl> endpoint, Role role, std::uint64_t stable_id,
                 std::shared_ptr<const TransportConfig> transport);
  ~ConnectionImpl();
  ConnectionImpl(const ConnectionImpl&) = delete;
  ConnectionImpl& operator=(const ConnectionImpl&) = delete;

  // Set-up; on the strand.
  // `original_dcid`: set when the attempt answered our Retry (its token
  // carried the client's first destination id).
  Result<void> init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, const TlsServerContext& tls,
                           const ngtcp2_cid* original_dcid);
  Result<void> init_client(const ngtcp2_path& path, const ClientConfig& config);

  // Packet input and output; on the strand.
  void on_packet(const ngtcp2_path& path, const ngtcp2_pkt_info& info, std::span<const std::uint8_t> packet,
                 ngtcp2_tstamp ts);
  void deliver_batch_datagrams();  // after on_packet, outside ngtcp2 callbacks
  // Writes every packet it may; returns the connection's next deadline,
  // leaving out a pacing time that holds nothing back.
  ngtcp2_tstamp flush(ngtcp2_tstamp ts);
  void on_expiry(ngtcp2_tstamp ts);
  ngtcp2_tstamp expiry() const;

  // Local close with an application code: sends CONNECTION_CLOSE and
  // completes every waiter.
  void close_local(std::uint64_t code, std::string_view reason, ngtcp2_tstamp ts);
  // Ends at once, without a packet (endpoint shutting down, idle timeout).
  void terminate(CloseReason reason);

  bool is_closed() const { return state_ == State::Closed; }
  // Handshaking or established: neither closing, draining nor closed.
  bool is_live() const { return state_ == State::Handshaking || state_ == State::Established; }
  std::uint64_t stable_id() const { return stable_id_; }
  EndpointImpl& endpoint() { return *endpoint_; }

  // Operations behind the public handles; on the strand.
  template <class H> void op_accept_bi(H&& h);
  template <class H> void op_accept_uni(H&& h);
  template <class H> void op_open_bi(H&& h);
  // `cancel_id`: the wait's id for cancel_wait (new_cancel_id()).
  template <class H> void op_open_uni(H&& h, std::uint64_t cancel_id);
  Result<void> op_send_datagram(std::span<const std::uint8_t> payload);
  void op_set_datagram_sink(Connection::DatagramSink sink);
  template <class H> void op_read_datagram(H&& h);
  template <class H> void op_closed(H&& h, std::uint64_t cancel_id);
  // Ids of cancellable waits are drawn where the wait is started, on the
  // caller's thread, whose cancellation slot is bound to the id there.
  std::uint64_t new_cancel_id() { return next_waiter_id_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Ends the wait with that id, if it still waits; on the strand.
  void cancel_wait(std::uint64_t id);
  void op_refuse_streams(StreamKinds kinds);
  bool op_update_keys(ngtcp2_tstamp ts);
  template <class H> void op_handshake(H&& h);
  std::size_t op_max_datagram_size();
  Result<std::vector<std::uint8_t>> op_export_keying_material(std::string_view label, std::size_t length);
  // The protocol the handshake agreed on; empty before it or without ALPN.
  std::string_view selected_alpn() const;

  Result<void> stream_write(std::int64_t id, std::span<const std::uint8_t> bytes);
  template <class H> void op_write(std::int64_t id, std::span<const std::uint8_t> bytes, H&& h);
  Result<void> stream_finish(std::int64_t id);
  void stream_reset(std::int64_t id, std::uint64_t code);
  void stream_stop(std::int64_t id, std::uint64_t code);
  void stream_release_send(std::int64_t id);
  void stream_release_recv(std::int64_t id);
  template <class H> void stream_read_exact(std::int64_t id, std::span<std::uint8_t> out, H&& h);
  template <class H> void stream_read_to_end(std::int64_t id, std::size_t limit, H&& h);

  std::vector<std::vector<std::uint8_t>> peer_certificates;  // client role

  // Endpoint bookkeeping.
  bool counted_handshake = false;  // counted among the endpoint's handshakes in progress
  bool registered = false;         // held in the endpoint's connection table
  bool dirty = false;
  AddressKey handshake_from;
  TimerHook timer;  // its place among the endpoint's deadlines
  std::vector<CidKey> routed_cids;  // ids the endpoint routes to us

  // ngtcp2 callback entry points.
  int cb_recv_stream_data(std::uint32_t flags, std::int64_t id, std::span<const std::uint8_t> data);
  int cb_stream_open(std::int64_t id);
  int cb_acked_stream_data_offset(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int cb_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
  int cb_stream_reset(std::int64_t id, std::uint64_t code);
  int cb_extend_max_local_streams();
  int cb_recv_datagram(std::span<const std::uint8_t> data);
  int cb_handshake_completed();
  int cb_get_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int cb_remove_connection_id(const ngtcp2_cid* cid);
  int cb_recv_stateless_reset();
  int verify_peer_certificate();

  ngtcp2_conn* conn() const { return conn_.get(); }

 private:
  friend class EndpointImpl;

  StreamState* find_stream(std::int64_t id);
  StreamState& add_stream(std::int64_t id, bool local);
  void maybe_erase_stream(std::int64_t id);
  void return_stream_credit(bool bidi);
  void return_connection_credit(std::size_t n);
  void hand_out(StreamState& s);
  void discard_unaccepted(StreamState& s);
  void stop_refused_streams();
  void advance_reads(StreamState& s);
  void consume_rx(StreamState& s, std::size_t n);
  void wake_openers();
  void resume_blocked_writes();
  void complete_open_waiters_with_error();
  void enter_closed(CloseReason reason);
  void fail_all_waiters();
  void mark_dirty();
  ngtcp2_tstamp monotonic(ngtcp2_tstamp ts);
  void pace(ngtcp2_tstamp ts);
  // Hands a packet ngtcp2 just wrote into the endpoint's slot to the batch,
  // and counts it towards the burst pacing is next updated for.
  void commit_packet(std::size_t len, const ngtcp2_pkt_info& pi, ngtcp2_tstamp ts);
  ssize_t write_one(std::uint8_t* dest, std::size_t destlen, ngtcp2_pkt_info& pi, ngtcp2_tstamp ts);
  Result<void> write_datagram_now(std::span<const std::uint8_t> payload, ngtcp2_tstamp ts, bool& sent);
  void flush_queued_datagrams(ngtcp2_tstamp ts);
  void handle_read_error(int rv, ngtcp2_tstamp ts);
  void release_tls_session();
  void close_for_library_error(int rv, ngtcp2_tstamp ts);
  void close_with(const ngtcp2_ccerr& ccerr, CloseReason reason, ngtcp2_tstamp ts);
  void start_closing_period(ngtcp2_tstamp ts);
  CloseReason reason_from_peer() const;
  Error closed_error() const;
  void setup_callbacks(ngtcp2_callbacks& cb) const;
  void init_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, ngtcp2_tstamp ts) const;
  void after_created();
  // TLS, per role on a shared start (connection_tls.cpp).
  Result<void> start_tls();
  Result<void> start_server_tls(const TlsServerContext& tls);
  Result<void> start_client_tls(const ClientConfig& config);
  Result<void> offer_alpn(std::span<std::string> protocols, unsigned flags);
  void note_selected_alpn();

  std::shared_ptr<EndpointImpl> endpoint_;
  std::uint64_t stable_id_;
  std::shared_ptr<const TransportConfig> transport_;
  CloseReason close_reason_;

  // Declared so that they go in this order: the connection, the TLS
  // session it uses, the credentials that session points to.
  CertificateCredentials client_creds_;
  TlsSession tls_;
  NgtcpConn conn_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  // The protocols offered; GnuTLS keeps pointers into them.
  std::vector<std::string> alpn_;
  std::uint8_t alpn_index_ = UINT8_MAX;  // into alpn_, once the handshake agreed
  std::uint32_t keeps_tls_mask_ = 0;     // server: the protocols whose connections keep their TLS session
  std::optional<std::array<std::uint8_t, 32>> pinned_sha256_;  // client role
  // The small state together, where it packs into what the pin leaves.
  Role role_;
  State state_ = State::Handshaking;
  bool reason_set_ = false;
  bool refuse_bidi_ = false;
  bool refuse_uni_ = false;

  // What only a closing or draining connection needs, made when it starts
  // to (every way into those states makes it first): most connections are
  // held idle far longer than they take to close.
  struct ClosingPeriod {
    std::vector<std::uint8_t> packet;  // our CONNECTION_CLOSE, resent as `repeats` allows
    CloseRepeater repeats;
    ngtcp2_tstamp end = UINT64_MAX;
  };
  std::unique_ptr<ClosingPeriod> closing_;
  ClosingPeriod& closing_period();
  ngtcp2_tstamp last_ts_ = 0;         // latest time handed to ngtcp2
  std::size_t unpaced_bytes_ = 0;     // written since pacing was last updated

  // Ordered, so that stream data goes out in stream order; and a connection
  // without streams, as most are once their exchange is over, keeps no
  // bucket array.
  std::map<std::int64_t, std::unique_ptr<StreamState>> streams_;
  Fifo<std::int64_t> incoming_bidi_;
  Fifo<std::int64_t> incoming_uni_;
  std::size_t unaccepted_bytes_ = 0;  // held for streams in the two queues above
  // Peer streams to stop and reset once ngtcp2 has finished the packet that
  // opened them (ngtcp2 is not re-entered from its own callbacks). Its
  // storage is kept, so only a connection being refused streams pays for it.
  std::vector<std::int64_t> streams_to_stop_;
  Waiter<Result<BidiStream>> accept_bi_waiter_;
  Waiter<Result<RecvStream>> accept_uni_waiter_;
  std::list<Waiter<Result<BidiStream>>> open_bi_waiters_;
  // Waits that Asio per-operation cancellation may end one by one: list
  // nodes never move, and the id finds the one to end.
  template <class T>
  struct Cancellable {
    std::uint64_t id = 0;
    Waiter<T> waiter;
  };
  template <class T, class H>
  void arm_cancellable(std::list<Cancellable<T>>& list, H&& handler, std::uint64_t id);
  std::list<Cancellable<Result<SendStream>>> open_uni_waiters_;
  std::list<Cancellable<CloseReason>> closed_waiters_;
  std::atomic<std::uint64_t> next_waiter_id_{0};
  Waiter<Result<Connection>> handshake_waiter_;
  std::uint64_t tx_buffered_ = 0;  // stream bytes queued and not yet acked
  // Writers waiting for the send window to drain, in arrival order; their
  // bytes stay in the caller's buffer until admitted.
  struct BlockedWrite {
    std::int64_t id = -1;
    std::span<const std::uint8_t> bytes;
    Waiter<Result<void>> waiter;
  };
  std::list<BlockedWrite> blocked_writes_;
  bool window_full_for(std::size_t n) const {
    return tx_buffered_ > 0 && tx_buffered_ + n > transport_->send_window;
  }

  // Datagrams received while nobody waited (copies, bounded) and the views
  // collected during the current packet, handed over right after it.
  Fifo<std::vector<std::uint8_t>> dgram_rx_queue_;
  std::size_t dgram_rx_bytes_ = 0;
  std::vector<std::span<const std::uint8_t>> dgram_rx_batch_;
  Waiter<Result<std::span<const std::uint8_t>>> dgram_waiter_;
  Connection::DatagramSink dgram_sink_;  // set instead of a waiting reader
  void end_datagram_sink(const Error& err);
  std::span<const std::uint8_t> take_queued_datagram();
  void keep_received_datagram(std::span<const std::uint8_t> data);
  std::vector<std::uint8_t> dgram_current_;  // a queued datagram being handed over
  Fifo<std::vector<std::uint8_t>> dgram_tx_queue_;
  std::size_t dgram_tx_bytes_ = 0;
};


}  // namespace vemlo::quic::detail
