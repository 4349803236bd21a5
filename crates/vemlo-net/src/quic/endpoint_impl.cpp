// The endpoint: one UDP socket, batched receive and send, routing of packets
// to connections by destination connection id, version negotiation,
// stateless resets and the deadlines of all connections. Runs on the
// endpoint's strand.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include "endpoint_impl.h"

namespace vemlo::quic::detail {

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

AddressKey::AddressKey(const ngtcp2_addr& addr) {
  // ngtcp2_socklen is unsigned on POSIX systems and int on Windows.
  const auto len = static_cast<std::size_t>(addr.addrlen);
  if (addr.addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr.addr);
    std::memcpy(bytes.data(), &in->sin_addr, sizeof in->sin_addr);
    family = 4;
  } else if (addr.addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr.addr);
    std::memcpy(bytes.data(), &in6->sin6_addr, sizeof in6->sin6_addr);
    family = 6;
  }
}

std::size_t AddressHash::operator()(const AddressKey& k) const noexcept {
  std::size_t h = 1469598103934665603ull ^ k.family;
  for (std::uint8_t b : k.bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

namespace {

std::array<std::uint64_t, 4> route_seed() {
  std::array<std::uint64_t, 4> seed{};
  (void)gnutls_rnd(GNUTLS_RND_NONCE, seed.data(), sizeof seed);
  return seed;
}

}  // namespace

EndpointImpl::EndpointImpl(std::shared_ptr<const Contexts> contexts, asio::io_context::executor_type executor,
                           std::optional<ServerConfig> server, std::shared_ptr<EndpointGroup> group,
                           std::size_t index)
    : contexts_(std::move(contexts)),
      executor_(std::move(executor)),
      server_(std::move(server)),
      group_(std::move(group)),
      index_(index),
      routes_(route_seed()) {
  ngtcp2_path_storage_zero(&tx_path_);
}

EndpointImpl::~EndpointImpl() = default;

Result<void> EndpointImpl::open(const asio::ip::udp::endpoint& address, bool share) {
  strand_.emplace(asio::make_strand(executor_));
  socket_.emplace(executor_);
  timer_.emplace(executor_);
  std::error_code ec;
  socket_->open(address.protocol(), ec);
  if (!ec) socket_->non_blocking(true, ec);
  // The IPv6 wildcard serves IPv4 too (mapped addresses), whatever the
  // system's net.ipv6.bindv6only default; a specific IPv6 address is only
  // itself either way.
  if (!ec && address.address().is_v6()) {
    socket_->set_option(asio::ip::v6_only(!address.address().is_unspecified()), ec);
  }
  if (!ec && share) port_shared_ = PacketIo::share_port(*socket_);
  if (!ec) socket_->bind(address, ec);
  if (ec) {
    socket_.reset();
    return Error(ec.message(), ec.message());
  }
  local_endpoint = socket_->local_endpoint(ec);
  io_.emplace(*socket_);
  io_->configure();
  {
    std::lock_guard lock(alive_mutex_);
    io_alive_.store(true, std::memory_order_release);
  }
  return {};
}

bool EndpointImpl::steer_group() { return socket_ && PacketIo::steer_by_connection_id(*socket_, group_->size()); }

void EndpointImpl::start() {
  outboxes_.resize(group_->size());
  asio::dispatch(*strand_, [self = shared_from_this()] { self->arm_read(); });
}

void EndpointImpl::release_io() noexcept {
  {
    std::lock_guard lock(alive_mutex_);
    io_alive_.store(false, std::memory_order_release);
  }
  // Called with every worker stopped: nothing else touches these now.
  for (auto& [ptr, conn] : conns_) {
    handshake_ended(conn.get());
    conn->fail_all_waiters();
    conn->registered = false;
  }
  accept_waiter_.reset();
  accept_queue_.clear();
  conns_.clear();
  routes_.clear();
  timers_.clear();
  dirty_.clear();
  flushing_.clear();
  outboxes_.clear();
  {
    std::lock_guard lock(inbox_mutex_);
    inbox_.clear();
  }
  draining_.clear();
  timer_.reset();
  io_.reset();
  socket_.reset();
  // Before the run time's context goes, which the strand's state refers to.
  // Handles read io_alive() before they touch it.
  strand_.reset();
}

// ------------------------------------------------------------ receiving

// The batch is drained with the platform's batched receive once the socket
// is readable; see PacketIo::async_wait_readable for why waiting after the
// drain misses nothing.
void EndpointImpl::arm_read() {
  if (!socket_ || !socket_->is_open() || reading_) return;
  reading_ = true;
  io_->async_wait_readable(*strand_, [self = shared_from_this()](std::error_code ec) {
    self->reading_ = false;
    if (!self->socket_ || !self->socket_->is_open() || ec == asio::error::operation_aborted) return;
    // Other errors (an ICMP report on Windows, say) are per packet: read on.
    self->in_batch_ = true;
    self->on_readable();
  });
}

// Runs inside the batch the read handler opened; ends it.
void EndpointImpl::on_readable() {
  // Bounded per wake-up so timers and other work get their turn; what is
  // left makes the next wait complete at once.
  for (int round = 0; round < 16 && socket_; ++round) {
    const std::size_t n = io_->receive();
    if (n == 0) break;
    const ngtcp2_tstamp ts = now_ns();
    for (std::size_t i = 0; i < n; ++i) {
      const ReceivedMessage m = io_->received(i);
      m.for_each_datagram([&](std::span<const std::uint8_t> d) { handle_datagram(d, m.path, m.ecn, ts); });
    }
    flush_dirty(ts);
    if (n < BATCH) break;
  }
  end_batch(now_ns());
  arm_read();
}

void EndpointImpl::handle_datagram(std::span<const std::uint8_t> data, const ngtcp2_path& path, std::uint8_t ecn,
                                   ngtcp2_tstamp ts) {
  // ngtcp2 asserts on an empty buffer; an empty UDP datagram from anyone
  // must not bring the endpoint down.
  if (data.empty()) return;
  if (is_stun(data)) {
    if (raw_sink) {
      asio::ip::udp::endpoint from;
      const auto len = static_cast<std::size_t>(path.remote.addrlen);
      if (len <= from.capacity()) {
        std::memcpy(from.data(), path.remote.addr, len);
        from.resize(len);
        raw_sink(data, from);
      }
    }
    return;
  }
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), SCID_LEN);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (server_ && !closed_) send_version_negotiation(vc, path);
    return;
  }
  if (rv != 0) return;  // not a QUIC packet we can parse: drop

  ngtcp2_pkt_info info{};
  info.ecn = ecn;
  if (ConnectionImpl* conn = routes_.find(CidKey(vc.dcid, vc.dcidlen))) {
    auto keep = conn->shared_from_this();
    conn->on_packet(path, info, data, ts);
    conn->deliver_batch_datagrams();
    return;
  }
  // A packet for a connection id another member issued (or, for a first
  // Initial, would take): it reached this socket because the steering
  // program is missing or the group changed under it. Its owner answers;
  // a stateless reset from here would end a connection that lives.
  if (group_->size() > 1 && vc.dcidlen > 0) {
    if (const std::size_t owner = group_->owner_of(vc.dcid[0]); owner != index_) {
      hand_packet(owner, data, path, ecn);
      return;
    }
  }
  if (vc.version == 0) {
    // Short header for a connection we do not know: the peer lost its
    // state's counterpart here; tell it with a stateless reset.
    if (server_) send_stateless_reset(data, vc, path, ts);
    return;
  }
  if (server_ && !closed_) accept_new(data, path, info, ts);
}

// A new attempt. While few handshakes are in progress it simply becomes a
// connection. Beyond the bounds above, an attempt that has not shown it can
// receive at its address gets a stateless Retry: a token bound to that
// address, which costs us a few microseconds instead of a handshake's half
// millisecond and no state at all. Only a client that answers with the token
// gets a connection, so a flood from forged addresses ends here.
void EndpointImpl::accept_new(std::span<const std::uint8_t> data, const ngtcp2_path& path,
                              const ngtcp2_pkt_info& info, ngtcp2_tstamp ts) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  if (hd.type != NGTCP2_PKT_INITIAL) return;  // 0-RTT without its Initial
  if (accept_queue_.size() >= 65536) return;  // too many attempts waiting

  ngtcp2_cid original_dcid;
  bool validated = false;
  if (hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&original_dcid, hd.token, hd.tokenlen, group_->token_secret().data(),
                                         group_->token_secret().size(), hd.version, path.remote.addr, path.remote.addrlen,
                                         &hd.dcid, RETRY_TOKEN_LIFETIME, ts) != 0) {
      send_invalid_token_close(hd, path);
      return;
    }
    validated = true;
  }
  // Any other token is not ours (we issue no NEW_TOKEN): the attempt counts
  // as unproven.
  const AddressKey from(path.remote);
  switch (group_->handshakes().admit(from, validated)) {
    case Admission::Retry:
      send_retry(hd, path, data.size(), ts);
      return;
    case Admission::Drop:
      return;
    case Admission::Start:
      break;
  }
  if (!validated) {
    hd.token = nullptr;
    hd.tokenlen = 0;
  }

  auto conn = std::make_shared<ConnectionImpl>(shared_from_this(), ConnectionImpl::Role::Server, next_stable_id(),
                                               server_->transport);
  conns_.emplace(conn.get(), conn);
  conn->registered = true;
  // Counted from the admission on: a set-up that fails gives it back.
  conn->counted_handshake = true;
  conn->handshake_from = from;
  if (!conn->init_server(hd, path, *server_->tls, validated ? &original_dcid : nullptr)) {
    remove_connection(conn.get());
    return;
  }
  conn->on_packet(path, info, data, ts);
  if (conn->is_closed() && !conn->registered) return;
  if (accept_waiter_.armed()) {
    accept_waiter_.complete(std::optional<Incoming>(Incoming(conn)));
  } else {
    accept_queue_.push_back(conn);
  }
}

void EndpointImpl::send_version_negotiation(const ngtcp2_version_cid& vc, const ngtcp2_path& path) {
  std::array<std::uint8_t, MAX_UDP_PAYLOAD> buf;
  std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  (void)gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen,
                                                        vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send_now({buf.data(), static_cast<std::size_t>(n)}, path);
}

void EndpointImpl::send_retry(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, std::size_t received,
                              ngtcp2_tstamp ts) {
  ngtcp2_cid retry_scid;
  retry_scid.datalen = SCID_LEN;
  random_bytes(retry_scid.data, retry_scid.datalen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const ngtcp2_ssize tokenlen =
      ngtcp2_crypto_generate_retry_token(token.data(), group_->token_secret().data(),
                                         group_->token_secret().size(), hd.version,
                                         path.remote.addr, path.remote.addrlen, &retry_scid, &hd.dcid, ts);
  if (tokenlen < 0) return;
  std::array<std::uint8_t, MAX_UDP_PAYLOAD> buf;
  // Never more than three times what the attempt sent: a Retry must not
  // amplify a forged source's traffic.
  const std::size_t room = std::min(buf.size(), 3 * received);
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf.data(), room, hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                                   token.data(), static_cast<std::size_t>(tokenlen));
  if (n > 0) send_now({buf.data(), static_cast<std::size_t>(n)}, path);
}

// A token that is not (or no longer) valid: the attempt is closed with
// INVALID_TOKEN without keeping any state, so its client learns why at once.
void EndpointImpl::send_invalid_token_close(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path) {
  std::array<std::uint8_t, MAX_UDP_PAYLOAD> buf;
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid,
                                                              NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) send_now({buf.data(), static_cast<std::size_t>(n)}, path);
}

void EndpointImpl::send_stateless_reset(std::span<const std::uint8_t> data, const ngtcp2_version_cid& vc,
                                        const ngtcp2_path& path, ngtcp2_tstamp ts) {
  // A reset must be smaller than the packet that caused it, so that two
  // endpoints can never loop; tiny packets get none.
  constexpr std::size_t min_reset = 41;
  if (data.size() <= min_reset || !reset_budget_.take(ts)) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, group_->reset_secret().data(),
                                                   group_->reset_secret().size(), &cid) != 0) {
    return;
  }
  std::array<std::uint8_t, 64> rand{};
  std::size_t randlen = std::min<std::size_t>(data.size() - 1 - NGTCP2_STATELESS_RESET_TOKENLEN, rand.size());
  (void)gnutls_rnd(GNUTLS_RND_NONCE, rand.data(), randlen);
  std::array<std::uint8_t, MAX_UDP_PAYLOAD> buf;
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token, rand.data(), randlen);
  if (n > 0) send_now({buf.data(), static_cast<std::size_t>(n)}, path);
}

// -------------------------------------------------------------- routing

void EndpointImpl::fill_cid(ngtcp2_cid& cid, std::size_t len) const {
  cid.datalen = len;
  group_->fill_cid(cid.data, len, index_);
}

bool EndpointImpl::new_cid(ngtcp2_cid& cid, std::size_t len, std::uint8_t* token) const {
  fill_cid(cid, len);
  return ngtcp2_crypto_generate_stateless_reset_token(token, group_->reset_secret().data(),
                                                      group_->reset_secret().size(), &cid) == 0;
}

void EndpointImpl::route_cid(ConnectionImpl* conn, const ngtcp2_cid& cid) {
  conn->routed_cids.emplace_back(cid);
  routes_.assign(conn->routed_cids.back(), conn);
}

void EndpointImpl::retire_cid(ConnectionImpl* conn, const ngtcp2_cid& cid) {
  const CidKey key(cid);
  routes_.erase(key, conn);
  std::erase(conn->routed_cids, key);
}

void EndpointImpl::handshake_ended(ConnectionImpl* conn) {
  if (!conn->counted_handshake) return;
  conn->counted_handshake = false;
  group_->handshakes().ended(conn->handshake_from);
}

void EndpointImpl::remove_connection(ConnectionImpl* conn) {
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  auto keep = it->second;
  handshake_ended(conn);
  for (const auto& cid : conn->routed_cids) routes_.erase(cid, conn);
  conn->routed_cids.clear();
  timers_.cancel(conn);
  dirty_.erase(std::remove(dirty_.begin(), dirty_.end(), conn), dirty_.end());
  conn->dirty = false;
  // A flush in progress may still list it; it skips the gap.
  std::replace(flushing_.begin(), flushing_.end(), conn, static_cast<ConnectionImpl*>(nullptr));
  conn->registered = false;
  conns_.erase(it);
  accept_queue_.erase(std::remove(accept_queue_.begin(), accept_queue_.end(), keep), accept_queue_.end());
}

// ---------------------------------------------------------------- sending

void EndpointImpl::schedule_flush(ConnectionImpl* conn) {
  if (!conn->dirty) {
    conn->dirty = true;
    dirty_.push_back(conn);
  }
  post_flush();
}

// Work started outside a batch (a coroutine writing to a stream, say) is
// flushed once the current handler returns, in one batch. Inside a batch the
// batch's own end does it, so nothing is posted.
void EndpointImpl::post_flush() {
  if (in_batch_ || flush_posted_ || !strand_) return;
  flush_posted_ = true;
  asio::post(*strand_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->in_batch_ = true;
    self->end_batch(now_ns());
  });
}

// Every strand handler that receives, fires timers or flushes ends here: the
// packets of all its connections leave in one sendmmsg, and the timer is
// re-armed at most once, however many connections moved their deadlines
// (re-arming per packet cost a timerfd update and a cancelled wait each).
void EndpointImpl::end_batch(ngtcp2_tstamp ts) {
  // Before this endpoint's own sends, so the other threads start on theirs.
  if (outboxes_used_) send_handoffs();
  ts = std::max(ts, now_ns());
  run_due_timers(ts);
  flush_dirty(ts);
  flush_sends();
  in_batch_ = false;
  if (timer_stale_) arm_timer();
}

void EndpointImpl::flush_dirty(ngtcp2_tstamp ts) {
  // Flushing may make more connections dirty (a forwarded datagram); loop
  // until the list stays empty. The two vectors trade places so neither
  // reallocates once warm.
  while (!dirty_.empty()) {
    flushing_.swap(dirty_);
    for (std::size_t i = 0; i < flushing_.size(); ++i) {
      ConnectionImpl* c = flushing_[i];
      if (c == nullptr || !c->registered) continue;
      c->dirty = false;
      auto keep = c->shared_from_this();
      const ngtcp2_tstamp deadline = c->flush(ts);
      if (c->registered) update_timer(c, deadline, ts);
    }
    flushing_.clear();
  }
}

std::uint8_t* EndpointImpl::send_slot() {
  if (io_->full()) flush_sends();
  return io_->slot();
}

void EndpointImpl::commit_slot(std::size_t len, const ngtcp2_path& path, std::uint8_t ecn,
                               const ConnectionImpl* conn) {
  io_->commit(len, path, ecn, conn);
}

// Stateless packets are built in a scratch buffer by their caller, so this
// one copy into the batch is unavoidable and cheap (rare, small packets).
void EndpointImpl::send_now(std::span<const std::uint8_t> packet, const ngtcp2_path& path) {
  if (packet.size() > MAX_UDP_PAYLOAD || !io_) return;
  std::memcpy(send_slot(), packet.data(), packet.size());
  io_->commit(packet.size(), path, 0);
  post_flush();
}

void EndpointImpl::send_raw(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data) {
  if (closed_ || to.protocol() != local_endpoint.protocol()) return;
  // From the bound address: on a wildcard bind the system picks the source,
  // as it does for any datagram of this socket.
  sockaddr_storage local_addr{}, remote_addr{};
  std::memcpy(&local_addr, local_endpoint.data(), local_endpoint.size());
  std::memcpy(&remote_addr, to.data(), to.size());
  ngtcp2_path path{};
  path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local_addr), static_cast<ngtcp2_socklen>(local_endpoint.size())};
  path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote_addr), static_cast<ngtcp2_socklen>(to.size())};
  send_now(data, path);
}

void EndpointImpl::flush_sends() {
  if (io_) io_->flush();
}

// ----------------------------------------------------------------- timers

namespace {

// Deadlines this far off are keep-alives, idle timeouts and the first
// handshake timeouts, whose only promise is "about then". They are filed
// under one coarse grid shared by every connection, so that the idle
// connections of a whole grid step wake together and their packets leave in
// one batch, and the answers come back in one: with 10,000 idle peers and a
// 3 s keep-alive, ~30 wake-ups a second instead of one per millisecond.
constexpr ngtcp2_tstamp FAR_DEADLINE = 250 * NGTCP2_MILLISECONDS;

// Nearer deadlines (ACK, loss recovery, pacing) are filed under a grid of
// ~1 ms, counted from when they are set rather than when the timer is
// armed. ngtcp2 delays an ACK by an eighth of the RTT, tens of microseconds
// on a LAN, often less than the batch that received the packet takes: served
// as it came due, every datagram a peer sent drew an ACK-only packet of its
// own in the same wake-up. Filed on the grid, it waits up to a millisecond,
// and meanwhile any packet the connection sends carries it (ngtcp2 adds a
// due ACK to whatever it writes), and the ACKs that came due in one step
// leave together. A millisecond changes nothing for the peer: its loss
// timers wait at least the 25 ms of ACK delay we announce.
constexpr ngtcp2_tstamp NEAR_GRID = ngtcp2_tstamp{1} << 20;

// The grid step at or after `t`.
ngtcp2_tstamp round_up(ngtcp2_tstamp t, ngtcp2_tstamp grid) {
  const ngtcp2_tstamp rounded = (t + (grid - 1)) & ~(grid - 1);
  return rounded < t ? t : rounded;  // the grid overflowed
}

ngtcp2_tstamp timer_key_for(ngtcp2_tstamp deadline, ngtcp2_tstamp now) {
  if (deadline == UINT64_MAX || deadline <= now) return deadline;
  return round_up(deadline, deadline - now < FAR_DEADLINE ? NEAR_GRID : FAR_GRID);
}

}  // namespace

void EndpointImpl::update_timer(ConnectionImpl* conn, ngtcp2_tstamp deadline, ngtcp2_tstamp ts) {
  const ngtcp2_tstamp key = timer_key_for(deadline, ts);
  // Most updates of an idle connection land on the grid step it already
  // has, and cost nothing here.
  timers_.set(conn, key, ts);
  // Only a deadline earlier than the armed wake-up needs a new one; one that
  // went away leaves at most a wake-up with nothing to do.
  if (key < timer_armed_for_) {
    timer_stale_ = true;
    post_flush();
  }
}

namespace {

// The wake-up for the first key is put off by at most an eighth of its
// distance (and never more than ~16.8 ms), so that connections whose
// deadlines fall close together wake once and send in one batch: loss
// timers of busy connections, say. Keys on the near grid keep their step.
ngtcp2_tstamp wake_time(ngtcp2_tstamp deadline, ngtcp2_tstamp now) {
  if (deadline <= now) return deadline;
  const ngtcp2_tstamp grid = std::clamp(std::bit_floor((deadline - now) / 8), NEAR_GRID, ngtcp2_tstamp{1} << 24);
  return round_up(deadline, grid);
}

}  // namespace

void EndpointImpl::arm_timer() {
  timer_stale_ = false;
  const ngtcp2_tstamp first = timers_.next();
  if (!timer_ || first == UINT64_MAX) return;
  const ngtcp2_tstamp now = now_ns();
  const ngtcp2_tstamp when = wake_time(first, now);
  if (when <= now) {
    // Came due while the batch ended: one more pass on the strand serves
    // it. A timer would fire at once and cost two timerfd updates, one to
    // arm it and one to disarm.
    // No timer is armed for what comes after, so that pass (or one already
    // queued, which may find nothing due any more) must arm again.
    timer_stale_ = true;
    post_flush();
    return;
  }
  if (when == timer_armed_for_) return;
  timer_armed_for_ = when;
  timer_->expires_after(std::chrono::nanoseconds(when - now));
  timer_->async_wait(asio::bind_executor(*strand_, [self = shared_from_this(), when](std::error_code ec) {
    if (ec || self->timer_armed_for_ != when) return;
    self->timer_armed_for_ = UINT64_MAX;
    self->on_timer();
  }));
}

void EndpointImpl::on_timer() {
  in_batch_ = true;
  timer_stale_ = true;  // the armed wait has fired
  end_batch(now_ns());
}

void EndpointImpl::run_due_timers(ngtcp2_tstamp ts) {
  while (ConnectionImpl* c = timers_.pop_due(ts)) {
    auto keep = c->shared_from_this();
    ++deadlines_served_;
    c->on_expiry(ts);
    // One the expiry left dirty is flushed later in this batch, which sets
    // its timer from what the flush leaves.
    if (c->registered && !c->dirty) update_timer(c, ts);
  }
}

// ------------------------------------------------------------- hand-offs

namespace {

// Beyond this many bytes waiting for one endpoint, further hand-offs to it
// are dropped, as a full socket buffer would drop them: the other thread is
// not keeping up, and waiting memory must stay bounded.
constexpr std::size_t HANDOFF_BYTES = 4 << 20;

}  // namespace

void EndpointImpl::hand_packet(std::size_t owner, std::span<const std::uint8_t> data, const ngtcp2_path& path,
                               std::uint8_t ecn) {
  if (owner >= outboxes_.size() || outboxes_[owner].bytes.size() + data.size() > HANDOFF_BYTES) return;
  Handoff& h = outboxes_[owner].add(data);
  h.kind = Handoff::Kind::Packet;
  h.ecn = ecn;
  h.local.assign(path.local);
  h.remote.assign(path.remote);
  outboxes_used_ = true;
  post_flush();
}

bool EndpointImpl::hand_datagram(ConnectionImpl& target, std::span<const std::uint8_t> payload) {
  const std::size_t to = target.endpoint().index();
  if (to >= outboxes_.size() || outboxes_[to].bytes.size() + payload.size() > HANDOFF_BYTES) return false;
  Handoff& h = outboxes_[to].add(payload);
  h.kind = Handoff::Kind::Datagram;
  h.target = &target;
  h.stable_id = target.stable_id();
  outboxes_used_ = true;
  post_flush();
  return true;
}

// One lock and at most one wake-up per receiving endpoint and batch,
// however many datagrams the batch hands over.
void EndpointImpl::send_handoffs() {
  outboxes_used_ = false;
  for (std::size_t to = 0; to < outboxes_.size(); ++to) {
    HandoffBatch& batch = outboxes_[to];
    if (batch.empty()) continue;
    auto member = group_->member(to);
    if (!member || !member->take_handoff(batch)) batch.clear();
  }
}

bool EndpointImpl::take_handoff(HandoffBatch& batch) {
  bool wake = false;
  {
    std::lock_guard lock(inbox_mutex_);
    // A closed endpoint still drains what reaches it: its connections are
    // closing and answer nothing more, and its strand-only state is not
    // read from here.
    if (!io_alive() || inbox_.bytes.size() + batch.bytes.size() > HANDOFF_BYTES) return false;
    if (inbox_.empty()) {
      // The usual case: the batch's storage moves over, and the sender keeps
      // the inbox's emptied storage for its next batch.
      std::swap(inbox_, batch);
    } else {
      const std::size_t base = inbox_.bytes.size();
      inbox_.bytes.insert(inbox_.bytes.end(), batch.bytes.begin(), batch.bytes.end());
      for (Handoff h : batch.items) {
        h.offset += base;
        inbox_.items.push_back(h);
      }
    }
    wake = !std::exchange(inbox_posted_, true);
  }
  batch.clear();
  if (wake) post_if_alive([self = shared_from_this()] { self->drain_inbox(); });
  return true;
}

// Runs as a batch of its own: whatever it sends leaves in one send at its end.
void EndpointImpl::drain_inbox() {
  {
    std::lock_guard lock(inbox_mutex_);
    std::swap(inbox_, draining_);
    inbox_posted_ = false;
  }
  if (!socket_) {
    draining_.clear();
    return;
  }
  in_batch_ = true;
  const ngtcp2_tstamp ts = now_ns();
  for (const Handoff& h : draining_.items) {
    const std::span<const std::uint8_t> bytes(draining_.bytes.data() + h.offset, h.len);
    if (h.kind == Handoff::Kind::Packet) {
      ++packets_handed_in_;
      ngtcp2_path path{h.local.view(), h.remote.view(), nullptr};
      handle_datagram(bytes, path, h.ecn, ts);
      continue;
    }
    // The connection may have gone since it was handed over; an address
    // reused by a newer one is told apart by its stable id.
    auto it = conns_.find(h.target);
    if (it == conns_.end() || it->second->stable_id() != h.stable_id) continue;
    (void)it->second->op_send_datagram(bytes);
  }
  draining_.clear();
  flush_dirty(ts);
  end_batch(now_ns());
}

// ---------------------------------------------------------------- closing

void EndpointImpl::close_all(std::uint64_t code, std::string reason) {
  if (closed_) return;
  closed_ = true;
  raw_sink = nullptr;  // whoever listened lets go of the endpoint's port too
  const ngtcp2_tstamp ts = now_ns();
  std::vector<std::shared_ptr<ConnectionImpl>> all;
  all.reserve(conns_.size());
  for (auto& [ptr, conn] : conns_) all.push_back(conn);
  for (auto& conn : all) conn->close_local(code, reason, ts);  // only live ones send a close
  flush_sends();
  // The port is released now, not when the run time ends: whoever stopped
  // the endpoint may bind it again at once (a relay restarted from the
  // panel). Nothing is lost: a closed endpoint accepts nothing, and the
  // closes just sent are all its connections would still say.
  std::error_code ignored;
  if (socket_) socket_->close(ignored);
  accept_queue_.clear();
  accept_waiter_.complete(std::nullopt);
}

Result<std::shared_ptr<ConnectionImpl>> EndpointImpl::start_client(const asio::ip::udp::endpoint& remote,
                                                                   const ClientConfig& config) {
  if (closed_ || !socket_) return Error("endpoint closed");
  auto conn =
      std::make_shared<ConnectionImpl>(shared_from_this(), ConnectionImpl::Role::Client, next_stable_id(),
                                       config.transport);
  // On a wildcard bind the path starts at the address the system would send
  // from, which the replies then arrive at: a path from the unspecified
  // address would never match them.
  asio::ip::udp::endpoint local = local_endpoint;
  if (local.address().is_unspecified()) {
    std::error_code ec;
    asio::ip::udp::socket probe(executor_);
    probe.connect(remote, ec);
    if (!ec) {
      const asio::ip::udp::endpoint source = probe.local_endpoint(ec);
      if (!ec && source.protocol() == local.protocol()) local.address(source.address());
    }
  }
  sockaddr_storage local_addr{}, remote_addr{};
  std::memcpy(&local_addr, local.data(), local.size());
  std::memcpy(&remote_addr, remote.data(), remote.size());
  ngtcp2_path path{};
  path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local_addr), static_cast<ngtcp2_socklen>(local.size())};
  path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote_addr), static_cast<ngtcp2_socklen>(remote.size())};
  conns_.emplace(conn.get(), conn);
  conn->registered = true;
  if (auto r = conn->init_client(path, config); !r) {
    remove_connection(conn.get());
    return std::move(r).error();
  }
  schedule_flush(conn.get());
  return conn;
}

}  // namespace vemlo::quic::detail

