// Internals of the QUIC transport: the endpoint (socket, routing, timers,
// batched UDP I/O) and the per-connection state around one ngtcp2_conn.
//
// Threading: an endpoint and all of its connections run on one strand, on
// the run time's I/O thread. That is the design choice the whole transport rests on: a datagram received on
// one connection is forwarded to another connection of the same endpoint by
// a direct call, as a view into the receive buffer, with no copy and no hop
// between threads, and the packets of every connection leave in one batched
// system call. ngtcp2 objects are therefore only touched on that strand.
// Public handles reach the strand through asio::async_initiate.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vemlo/error.h"
#include "vemlo/quic/close_reason.h"
#include "vemlo/quic/config.h"
#include "vemlo/quic/connection.h"
#include "vemlo/quic/endpoint.h"
#include "vemlo/quic/runtime.h"
#include "vemlo/quic/stream.h"
#include "close_repeater.h"
#include "conn_allocator.h"
#include "fifo.h"
#include "packet_io.h"
#include "route_table.h"
#include "timer_queue.h"
#include "token_bucket.h"
#include "waiter.h"

namespace vemlo::quic::detail {

// A strand over the I/O context's own executor type: it fits inside an
// any_io_executor, so handing it to a coroutine or a work guard copies it in
// place, where a strand over a type-erased executor is put on the heap each
// time it is wrapped.
using Strand = asio::strand<asio::io_context::executor_type>;

inline constexpr std::size_t SCID_LEN = 16;

// A received packet always fits the connections' shared decryption buffers.
static_assert(ConnAllocator::SCRATCH_BYTES >= RECV_SLOT);
// Received bytes a connection holds for peer-opened streams nobody has
// accepted yet, all such streams together. A stream whose bytes would go
// beyond it is stopped and its bytes dropped: an application that never
// accepts a kind of stream must not make the transport keep what arrives on
// it for the connection's lifetime.
inline constexpr std::size_t UNACCEPTED_STREAM_BYTES = 64 * 1024;
// Application error code of the STOP_SENDING and RESET_STREAM that refuse a
// stream.
inline constexpr std::uint64_t STREAM_REFUSED_CODE = 0;

// Ack-eliciting packets received before an ACK goes out at once; fewer wait
// for the peer's max_ack_delay. ngtcp2's default of 2 makes a forwarding
// connection answer every second datagram with an ACK-only packet when
// nothing flows back; the delay timer still bounds how late an ACK can be,
// and handshake packets are acknowledged at once regardless.
inline constexpr std::size_t ACK_THRESHOLD = 8;

ngtcp2_tstamp now_ns();

// The grid far deadlines (keep-alive, idle timeout) are rounded up to, about
// 33.6 ms: every connection's far deadline is a multiple of it.
inline constexpr ngtcp2_tstamp FAR_GRID = ngtcp2_tstamp{1} << 25;

// A peer's IP address without its port: what a per-source bound counts by.
struct AddressKey {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t family = 0;
  AddressKey() = default;
  explicit AddressKey(const ngtcp2_addr& addr);
  friend bool operator==(const AddressKey&, const AddressKey&) = default;
};
struct AddressHash {
  std::size_t operator()(const AddressKey& k) const noexcept;
};

// Handshakes in progress on one server endpoint beyond which an attempt
// that has not proven its address is answered with a Retry instead of a
// connection. A handshake costs about half a millisecond of CPU (signature
// and key exchange) and some tens of KiB until it completes or times out;
// 64 in progress is far above what real peers reach on their own (loopback
// handshakes take 3-7 ms) and bounds what a flood of Initials from forged
// addresses can make the relay spend.
inline constexpr std::size_t RETRY_ABOVE_HANDSHAKES = 64;
// Handshakes in progress from one IP address: beyond the first bound an
// unproven attempt gets a Retry, beyond the second even a proven one is
// dropped (its client sends its Initial again later).
inline constexpr std::uint32_t RETRY_ABOVE_PER_ADDRESS = 16;
inline constexpr std::uint32_t MAX_HANDSHAKES_PER_ADDRESS = 256;
// Stateless resets answer packets for connections we do not know: at most
// this many at once, refilled at this rate, as ngtcp2's reference server
// rations them. A flood of such packets (forged, or from every peer of a
// relay that restarted) draws a bounded answer; a peer whose reset was left
// out learns of the loss at its idle timeout instead.
inline constexpr std::uint32_t STATELESS_RESET_BURST = 100;
inline constexpr std::uint32_t STATELESS_RESETS_PER_SECOND = 10;
// How long a Retry token stays valid.
inline constexpr ngtcp2_duration RETRY_TOKEN_LIFETIME = 15 * NGTCP2_SECONDS;

// Stream bytes kept until the peer acknowledges them; chunks never move once
// written because ngtcp2 keeps pointers into them for retransmission.
struct TxChunk {
  std::vector<std::uint8_t> bytes;
  std::uint64_t offset = 0;  // stream offset of bytes[0]
};

struct StreamState {
  std::int64_t id = -1;
  bool bidi = false;
  bool local = false;  // opened by us

  // Receive side.
  std::vector<std::uint8_t> rx;  // received, not yet consumed, from rx_head
  std::size_t rx_head = 0;
  bool rx_fin = false;
  bool rx_reset = false;
  std::uint64_t rx_reset_code = 0;
  bool rx_stopped = false;
  bool rx_handle = false;  // a RecvStream handle exists or will be handed out
  std::span<std::uint8_t> read_target;
  std::size_t read_filled = 0;
  std::size_t read_limit = 0;  // read_to_end: the most bytes accepted
  bool read_to_end = false;
  std::vector<std::uint8_t> read_accum;
  Waiter<Result<void>> read_waiter;
  Waiter<Result<std::vector<std::uint8_t>>> read_all_waiter;

  // Send side.
  std::deque<TxChunk> tx;      // unacknowledged chunks, in offset order
  std::size_t tx_next = 0;     // index into tx of the first unsent chunk
  std::size_t tx_next_pos = 0; // bytes of that chunk already handed to ngtcp2
  std::uint64_t tx_end = 0;    // stream offset after the last queued byte
  bool tx_fin_wanted = false;
  bool tx_fin_sent = false;
  // Reset by us, or refused by ngtcp2 because the peer stopped the stream
  // (ngtcp2 answers the peer's STOP_SENDING itself and tells us nothing
  // until the next write).
  bool tx_dead = false;
  bool tx_handle = false;

  bool closed = false;  // ngtcp2 has closed the stream
  bool accepted = false;  // a peer's stream that was handed to the application
  bool has_unsent() const { return !tx_dead && (tx_next < tx.size() || (tx_fin_wanted && !tx_fin_sent)); }
};

class EndpointImpl;

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
 public:
  enum class Role { Server, Client };
  enum class State { Handshaking, Established, Closing, Draining, Closed };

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
  bool is_established() const { return state_ == State::Established; }
  std::uint64_t stable_id() const { return stable_id_; }
  const CloseReason& close_reason() const { return close_reason_; }
  EndpointImpl& endpoint() { return *endpoint_; }
  const std::shared_ptr<EndpointImpl>& endpoint_ptr() const { return endpoint_; }

  // Operations behind the public handles; on the strand.
  template <class H> void op_accept_bi(H&& h);
  template <class H> void op_accept_uni(H&& h);
  template <class H> void op_open_bi(H&& h);
  template <class H> void op_open_uni(H&& h);
  Result<void> op_send_datagram(std::span<const std::uint8_t> payload);
  void op_set_datagram_sink(Connection::DatagramSink sink);
  template <class H> void op_read_datagram(H&& h);
  template <class H> void op_closed(H&& h);
  void op_refuse_streams(StreamKinds kinds);
  bool op_update_keys(ngtcp2_tstamp ts);
  template <class H> void op_handshake(H&& h);
  std::size_t op_max_datagram_size();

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
  std::optional<std::array<std::uint8_t, 32>> pinned_sha256;  // client role

  // Endpoint bookkeeping.
  bool counted_handshake = false;  // counted among the endpoint's handshakes in progress
  AddressKey handshake_from;
  TimerHook timer;  // its place among the endpoint's deadlines
  bool registered = false;  // held in the endpoint's connection table
  bool dirty = false;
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

  ngtcp2_conn* conn() const { return conn_; }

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
  ssize_t write_one(std::uint8_t* dest, std::size_t destlen, ngtcp2_pkt_info& pi, ngtcp2_tstamp ts);
  Result<void> write_datagram_now(std::span<const std::uint8_t> payload, ngtcp2_tstamp ts, bool& sent);
  void flush_queued_datagrams(ngtcp2_tstamp ts);
  void handle_read_error(int rv, ngtcp2_tstamp ts);
  void release_tls_session();
  void close_with_error(const ngtcp2_ccerr& ccerr, std::string why, ngtcp2_tstamp ts);
  void close_with(const ngtcp2_ccerr& ccerr, CloseReason reason, ngtcp2_tstamp ts);
  void start_closing_period(ngtcp2_tstamp ts);
  CloseReason reason_from_peer() const;
  Error closed_error() const;
  void setup_callbacks(ngtcp2_callbacks& cb) const;
  Result<void> init_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, ngtcp2_tstamp ts);

  std::shared_ptr<EndpointImpl> endpoint_;
  Role role_;
  std::uint64_t stable_id_;
  std::shared_ptr<const TransportConfig> transport_;
  State state_ = State::Handshaking;
  CloseReason close_reason_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_path_storage path_{};     // the path the connection started on
  ngtcp2_path_storage tx_path_{};  // where ngtcp2 wants the packet it just wrote (follows migration)
  std::string alpn_storage_;
  std::vector<std::string> client_alpn_;
  std::shared_ptr<void> client_creds_;  // gnutls_certificate_credentials_t
  bool reason_set_ = false;

  std::vector<std::uint8_t> close_packet_;  // resent while closing, as close_repeats_ allows
  CloseRepeater close_repeats_;
  ngtcp2_tstamp period_end_ = UINT64_MAX;   // end of closing/draining period
  ngtcp2_tstamp last_ts_ = 0;               // latest time handed to ngtcp2

  // Ordered, so that stream data goes out in stream order; and a connection
  // without streams, as most are once their exchange is over, keeps no
  // bucket array.
  std::map<std::int64_t, std::unique_ptr<StreamState>> streams_;
  Fifo<std::int64_t> incoming_bidi_;
  Fifo<std::int64_t> incoming_uni_;
  std::size_t unaccepted_bytes_ = 0;  // held for streams in the two queues above
  bool refuse_bidi_ = false;
  bool refuse_uni_ = false;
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
  template <class T, class H, class F>
  void arm_cancellable(std::list<Cancellable<T>>& list, H&& handler, F if_cancelled);
  std::list<Cancellable<Result<SendStream>>> open_uni_waiters_;
  std::list<Cancellable<CloseReason>> closed_waiters_;
  std::uint64_t next_waiter_id_ = 0;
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
  std::vector<std::uint8_t> dgram_current_;  // a queued datagram being handed over
  Fifo<std::vector<std::uint8_t>> dgram_tx_queue_;
  std::size_t dgram_tx_bytes_ = 0;
};

class EndpointImpl : public IoResource, public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(asio::io_context::executor_type executor, std::optional<ServerConfig> server);
  ~EndpointImpl() override;

  Result<void> open(const asio::ip::udp::endpoint& address);
  void start();
  void release_io() noexcept override;

  // Valid while io_alive(): a handle that may outlive the run time asks
  // that first.
  Strand& strand() { return *strand_; }
  // False once the run time has released the endpoint: nothing runs on its
  // strand any more.
  bool io_alive() const { return io_alive_.load(std::memory_order_acquire); }
  // Queues `fn` on the strand unless the run time has released it, and says
  // which; `fn` is left untouched when it is not queued. The liveness lock
  // is held while posting so the two cannot cross. Never runs `fn` inline,
  // so it is safe from the strand and from destructors. `by_io_thread`, when
  // given, learns whether the caller is one of the run time's own threads:
  // asked under the lock, because once it is let go the posted work may end
  // the run time and its io_context with it.
  template <class F>
  bool post_if_alive(F&& fn, bool* by_io_thread = nullptr) {
    std::lock_guard lock(alive_mutex_);
    const bool alive = io_alive();
    if (!alive) return false;
    if (by_io_thread) *by_io_thread = executor_.running_in_this_thread();
    asio::post(*strand_, std::forward<F>(fn));
    return true;
  }
  const std::optional<ServerConfig>& server() const { return server_; }
  const std::array<std::uint8_t, 32>& reset_secret() const { return reset_secret_; }
  // What the endpoint's connections allocate with (see ConnAllocator).
  const ngtcp2_mem* conn_mem() const { return allocator_.mem(); }

  // On the strand.
  void route(const CidKey& cid, ConnectionImpl* conn);
  void unroute(const CidKey& cid, const ConnectionImpl* conn);  // only if routed to `conn`
  void schedule_flush(ConnectionImpl* conn);
  // `ts`: the caller's current time; `deadline`: the connection's next one,
  // read from it when not given.
  void update_timer(ConnectionImpl* conn, ngtcp2_tstamp ts) { update_timer(conn, conn->expiry(), ts); }
  void update_timer(ConnectionImpl* conn, ngtcp2_tstamp deadline, ngtcp2_tstamp ts);
  void remove_connection(ConnectionImpl* conn);
  void handshake_ended(ConnectionImpl* conn);  // completed, or the connection goes
  std::uint8_t* send_slot();  // room for one packet in the outgoing batch
  void commit_slot(std::size_t len, const ngtcp2_path& path, std::uint8_t ecn);
  // A packet built elsewhere (stateless answers, a repeated close), copied
  // into the batch; sent without an ECN codepoint.
  void send_now(std::span<const std::uint8_t> packet, const ngtcp2_path& path);
  void flush_sends();
  void close_all(std::uint64_t code, std::string reason);
  template <class H> void op_accept(H&& h);
  Result<std::shared_ptr<ConnectionImpl>> start_client(const asio::ip::udp::endpoint& remote,
                                                       const ClientConfig& config);

  asio::ip::udp::endpoint local_endpoint;
  std::size_t connection_count() const { return conns_.size(); }
  std::uint64_t deadlines_served() const { return deadlines_served_; }
  std::uint64_t next_stable_id() { return ++stable_ids_; }

 private:
  void arm_read();
  void on_readable();
  void handle_datagram(std::span<const std::uint8_t> data, const ngtcp2_path& path, std::uint8_t ecn,
                       ngtcp2_tstamp ts);
  void accept_new(std::span<const std::uint8_t> data, const ngtcp2_path& path, const ngtcp2_pkt_info& info,
                  ngtcp2_tstamp ts);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const ngtcp2_path& path);
  void send_retry(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, std::size_t received, ngtcp2_tstamp ts);
  void send_invalid_token_close(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path);
  void send_stateless_reset(std::span<const std::uint8_t> data, const ngtcp2_version_cid& vc,
                            const ngtcp2_path& path, ngtcp2_tstamp ts);
  void flush_dirty(ngtcp2_tstamp ts);
  void post_flush();
  void end_batch(ngtcp2_tstamp ts);
  void arm_timer();
  void on_timer();
  void run_due_timers(ngtcp2_tstamp ts);

  asio::io_context::executor_type executor_;
  std::optional<Strand> strand_;
  std::optional<asio::ip::udp::socket> socket_;
  std::optional<asio::steady_timer> timer_;
  ngtcp2_tstamp timer_armed_for_ = UINT64_MAX;
  bool timer_stale_ = false;  // a deadline is due before the armed time
  std::uint64_t deadlines_served_ = 0;
  // Inside a handler that ends with end_batch(): flushes and the timer wait
  // are left to it instead of being posted or re-armed one by one.
  bool in_batch_ = false;
  std::mutex alive_mutex_;
  std::atomic<bool> io_alive_{false};
  bool reading_ = false;

  std::optional<ServerConfig> server_;
  ConnAllocator allocator_;
  std::array<std::uint8_t, 32> reset_secret_{};
  TokenBucket reset_budget_{STATELESS_RESET_BURST, STATELESS_RESETS_PER_SECOND};
  // Keys the Retry tokens of this endpoint only; never leaves it.
  std::array<std::uint8_t, 32> token_secret_{};
  std::size_t handshakes_ = 0;  // server handshakes in progress
  std::unordered_map<AddressKey, std::uint32_t, AddressHash> handshakes_by_address_;
  std::uint64_t stable_ids_ = 0;
  bool closed_ = false;

  RouteTable<ConnectionImpl> routes_;
  std::unordered_map<ConnectionImpl*, std::shared_ptr<ConnectionImpl>> conns_;
  // The wheel's 1,024 steps of FAR_GRID span about 34 s, beyond the 30 s
  // idle timeout.
  TimerQueue<ConnectionImpl, &ConnectionImpl::timer, FAR_GRID, 1024> timers_;
  std::vector<ConnectionImpl*> dirty_;
  std::vector<ConnectionImpl*> flushing_;  // dirty_'s previous storage, reused
  bool flush_posted_ = false;

  std::deque<std::shared_ptr<ConnectionImpl>> accept_queue_;
  Waiter<std::optional<Incoming>> accept_waiter_;

  // Batched UDP I/O on socket_; reset before it.
  std::optional<PacketIo> io_;
};

}  // namespace vemlo::quic::detail
