// One UDP socket and the QUIC connections on it: receiving and routing
// packets, answering those of no connection, timers, and batched sends. On
// its strand only, apart from what says otherwise.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection_impl.h"
#include "endpoint_group.h"
#include "internal.h"
#include "vemlo/quic/endpoint.h"
#include "vemlo/quic/runtime.h"
#include "conn_allocator.h"
#include "packet_io.h"
#include "route_table.h"
#include "timer_queue.h"
#include "token_bucket.h"
#include "waiter.h"

namespace vemlo::quic::detail {

// Work one endpoint of a group hands to another: a packet that reached the
// wrong socket of the port, or a datagram for a connection of the other
// endpoint. Their bytes sit one after another in the batch's buffer.
struct Handoff {
  enum class Kind : std::uint8_t { Packet, Datagram };
  Kind kind = Kind::Packet;
  std::uint8_t ecn = 0;        // Packet
  SocketAddress local, remote;  // Packet: its path
  // Datagram: the connection it is for, used only once the receiving
  // endpoint has found it among its own with this stable id.
  ConnectionImpl* target = nullptr;
  std::uint64_t stable_id = 0;
  std::size_t offset = 0;
  std::size_t len = 0;
};
struct HandoffBatch {
  std::vector<std::uint8_t> bytes;
  std::vector<Handoff> items;
  bool empty() const { return items.empty(); }
  // Keeps the storage, so a warm pair of batches never allocates.
  void clear() {
    bytes.clear();
    items.clear();
  }
  Handoff& add(std::span<const std::uint8_t> data) {
    Handoff& h = items.emplace_back();
    h.offset = bytes.size();
    h.len = data.size();
    bytes.insert(bytes.end(), data.begin(), data.end());
    return h;
  }
};

class EndpointImpl : public IoResource, public std::enable_shared_from_this<EndpointImpl> {
 public:
  // Endpoint `index` of `group`, on `executor`'s I/O thread.
  EndpointImpl(std::shared_ptr<const Contexts> contexts, asio::io_context::executor_type executor,
               std::optional<ServerConfig> server, std::shared_ptr<EndpointGroup> group, std::size_t index);
  ~EndpointImpl() override;

  // `share`: asks for the port to be shared with the rest of the group
  // (port_shared() says whether the system agreed).
  Result<void> open(const asio::ip::udp::endpoint& address, bool share);
  bool port_shared() const { return port_shared_; }
  // Asks the system to steer the group's packets by connection id; on the
  // group's first socket, once every member is bound.
  bool steer_group();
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
  // The strand, or an empty executor once the run time has released it;
  // and whether the caller runs on it. Both under the liveness lock, which
  // the per-datagram path (Connection::send_datagram_now, on the strand by
  // contract) does without.
  asio::any_io_executor executor_if_alive() {
    std::lock_guard lock(alive_mutex_);
    if (!io_alive()) return {};
    return *strand_;
  }
  bool running_on_strand() {
    std::lock_guard lock(alive_mutex_);
    return io_alive() && strand_->running_in_this_thread();
  }
  // Where post_unless_on_strand left its work.
  enum class Reach { Gone, OnStrand, Queued };
  // Like post_if_alive, but a caller already on the strand gets `fn` back
  // to run itself (OnStrand): the strand is asked under the liveness lock,
  // because release_io resets it. Running it after the lock is let go is
  // safe, as release_io only runs once the strand's thread has stopped.
  template <class F>
  Reach post_unless_on_strand(F& fn) {
    std::lock_guard lock(alive_mutex_);
    if (!io_alive()) return Reach::Gone;
    if (strand_->running_in_this_thread()) return Reach::OnStrand;
    asio::post(*strand_, std::move(fn));
    return Reach::Queued;
  }
  const std::optional<ServerConfig>& server() const { return server_; }
  // What the endpoint's connections allocate with (see ConnAllocator).
  const ngtcp2_mem* conn_mem() const { return allocator_.mem(); }

  // On the strand.
  // A connection's ids: a fresh one of `len` bytes and its stateless reset
  // token (false if the token could not be made); one routed to `conn`
  // from now on; one the peer retired, no longer routed.
  bool new_cid(ngtcp2_cid& cid, std::size_t len, std::uint8_t* token) const;
  void fill_cid(ngtcp2_cid& cid, std::size_t len) const;  // the id alone, as a client's own
  void route_cid(ConnectionImpl* conn, const ngtcp2_cid& cid);
  void retire_cid(ConnectionImpl* conn, const ngtcp2_cid& cid);
  void schedule_flush(ConnectionImpl* conn);
  // `ts`: the caller's current time; `deadline`: the connection's next one,
  // read from it when not given.
  void update_timer(ConnectionImpl* conn, ngtcp2_tstamp ts) { update_timer(conn, conn->expiry(), ts); }
  void update_timer(ConnectionImpl* conn, ngtcp2_tstamp deadline, ngtcp2_tstamp ts);
  void remove_connection(ConnectionImpl* conn);
  void handshake_ended(ConnectionImpl* conn);  // completed, or the connection goes
  std::uint8_t* send_slot();  // room for one packet in the outgoing batch
  void commit_slot(std::size_t len, const ngtcp2_path& path, std::uint8_t ecn, const ConnectionImpl* conn);
  // Where ngtcp2 puts the path of the packet a connection writes (it follows
  // migration): every write call fills it before writing and commit_slot
  // reads it right after, so one serves all of the endpoint's connections.
  ngtcp2_path& tx_path() { return tx_path_.path; }
  // A packet built elsewhere (stateless answers, a repeated close), copied
  // into the batch; sent without an ECN codepoint.
  void send_now(std::span<const std::uint8_t> packet, const ngtcp2_path& path);
  void flush_sends();
  void send_raw(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data);
  RawSink raw_sink;  // STUN datagrams go here instead of to ngtcp2
  void close_all(std::uint64_t code, std::string reason);
  // A datagram for `target`, a connection of another endpoint of the group,
  // from this endpoint's strand: copied into this batch's hand-off to that
  // endpoint (the copy is unavoidable, the bytes cross threads). False when
  // the hand-off is full.
  bool hand_datagram(ConnectionImpl& target, std::span<const std::uint8_t> payload);
  // From another member's strand: takes its hand-off for this endpoint,
  // leaving `batch` empty, and wakes this endpoint once for all it holds.
  // False when this endpoint is gone or its queue is full.
  bool take_handoff(HandoffBatch& batch);
  std::size_t index() const { return index_; }
  EndpointGroup& group() { return *group_; }
  template <class H> void op_accept(H&& h);
  Result<std::shared_ptr<ConnectionImpl>> start_client(const asio::ip::udp::endpoint& remote,
                                                       const ClientConfig& config);

  asio::ip::udp::endpoint local_endpoint;
  std::size_t connection_count() const { return conns_.size(); }
  std::uint64_t deadlines_served() const { return deadlines_served_; }
  std::uint64_t packets_handed_in() const { return packets_handed_in_; }
  std::uint64_t next_stable_id() { return group_->next_stable_id(); }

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
  void hand_packet(std::size_t owner, std::span<const std::uint8_t> data, const ngtcp2_path& path, std::uint8_t ecn);
  void send_handoffs();
  void drain_inbox();

  // First, so it goes last: the contexts outlive every I/O object here.
  std::shared_ptr<const Contexts> contexts_;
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
  // The secrets (which never leave the group), the handshake limits and
  // the stable ids; a lone endpoint's group is its own.
  std::shared_ptr<EndpointGroup> group_;
  std::size_t index_ = 0;
  bool port_shared_ = false;
  TokenBucket reset_budget_{STATELESS_RESET_BURST, STATELESS_RESETS_PER_SECOND};
  bool closed_ = false;

  // Hand-offs to each other member, filled during a batch and passed on at
  // its end (on the strand); and the ones others passed to this endpoint
  // (under inbox_mutex_), drained by one queued handler per wake-up.
  std::vector<HandoffBatch> outboxes_;
  bool outboxes_used_ = false;
  std::mutex inbox_mutex_;
  HandoffBatch inbox_;
  bool inbox_posted_ = false;
  HandoffBatch draining_;  // the inbox's previous storage, reused
  std::uint64_t packets_handed_in_ = 0;

  ngtcp2_path_storage tx_path_{};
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
