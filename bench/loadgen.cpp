/*
 * Drives test datagrams through two Sides, hosts and clients, and counts what arrives.
 * Traffic::start gives both sides one Sink, on_payload, and spawns a pacer for each side that
 * sends on a timer at the rate set_rate stores. Arriving payloads reach the Sink from quic_reader
 * or RawSide::receive_loop, and a route number returned by the Sink makes the reader send the echo
 * buffer back on that route. Pacers, readers and the controlling thread share state through
 * atomics. The rest opens relay connections for hosts and clients, with StuckGuard closing those
 * whose request gets no reply in time.
 */
#include "loadgen.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common.h"
#include "vemlo/relay/protocol.h"

namespace vemlo::bench {

using namespace std::chrono_literals;

namespace {

// Most significant byte first, the order in which the forwarder reads the session id: 0x0102 ends
// up as p[6] = 1, p[7] = 2 and zeros before them.
void write_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// A payload too short for a header gets a kind that on_payload has no case for, so it is ignored.
// Only `kind` may be looked at then.
Header read_header(std::span<const std::uint8_t> payload) {
  Header h;
  if (payload.size() >= sizeof h) std::memcpy(&h, payload.data(), sizeof h);
  else h.kind = static_cast<Kind>(0xff);
  return h;
}

// One reader per connection. It takes the connection and the sink by value, so its coroutine frame
// keeps both for as long as it runs. It ends when a read yields no datagram.
asio::awaitable<void> quic_reader(QuicSide* side, quic::Connection conn, Sink sink) {
  std::vector<std::uint8_t> echo(65536);
  for (;;) {
    auto op = conn.read_datagram();
    auto datagram = co_await std::move(op);
    if (!datagram) co_return;
    const std::size_t n = datagram->size();
    // The view is valid until this coroutine next suspends: the sink copies
    // what it echoes before the send below.
    const int route = sink(*datagram, std::span<std::uint8_t>(echo.data(), n));
    if (route >= 0) {
      auto send = side->send(static_cast<std::size_t>(route), std::span<const std::uint8_t>(echo.data(), n));
      co_await std::move(send);
      side->flush();
    }
  }
}

}  // namespace

// ------------------------------------------------------------- QuicSide

asio::awaitable<void> QuicSide::send(std::size_t route, std::span<const std::uint8_t> payload) {
  // The scratch buffer is shared by all routes of this side, so two sends must not overlap, and it
  // must have room for the payload plus the prefix.
  Route& r = routes_[route];
  const std::size_t prefix = prefixed_ ? PREFIX_BYTES : 0;
  if (prefixed_) write_be64(scratch_.data(), r.session);
  std::memcpy(scratch_.data() + prefix, payload.data(), payload.size());
  const std::span<const std::uint8_t> datagram(scratch_.data(), prefix + payload.size());
  // On the connection's strand the send is synchronous: the datagram is
  // encrypted into the endpoint's send batch (or queued) before this returns.
  auto op = r.connection.send_datagram(datagram);
  auto result = co_await std::move(op);
  // A failure is only counted here, not returned. Traffic::pace still counts the datagram as sent,
  // so it shows up as loss.
  if (!result) send_errors.fetch_add(1, std::memory_order_relaxed);
}

void QuicSide::start(Sink sink) {
  for (auto& r : routes_) {
    asio::co_spawn(r.connection.executor(), quic_reader(this, r.connection, sink), asio::detached);
  }
}

void QuicSide::stop() {
  for (auto& r : routes_) r.connection.close(0, "bench done");
}

// --------------------------------------------------------------- RawSide

struct RawSide::Batch {
  static constexpr std::size_t N = 64;
  static constexpr std::size_t SLOT = 2048;
  std::array<std::array<std::uint8_t, SLOT>, N> out;
  std::array<iovec, N> out_iov;
  std::array<mmsghdr, N> out_msg;
  // Slots 0 to count - 1 of `out` and `out_iov` are filled and wait for flush, which sets this
  // back to 0.
  std::size_t count = 0;
  std::array<std::array<std::uint8_t, SLOT>, N> in;
  std::array<iovec, N> in_iov;
  std::array<sockaddr_in, N> in_from;
  std::array<mmsghdr, N> in_msg;
  // One echo buffer is enough for a whole received batch, because send copies it into an `out`
  // slot before the sink is called again.
  std::array<std::uint8_t, SLOT> echo;
  sockaddr_in dest{};
  // Number of receive loops still running. It is atomic because stop polls it from outside the
  // strand.
  std::atomic<int> receivers{0};
};

// Binds to a port the kernel picks on loopback. The forwarder tells the members of a session apart
// by source address, so one RawSide can hold only one role. The endpoint is copied as a
// sockaddr_in, so it has to be IPv4.
RawSide::RawSide(asio::any_io_executor executor, asio::ip::udp::endpoint forwarder, std::uint8_t role)
    : strand_(asio::make_strand(executor)), forwarder_(forwarder), role_(role), batch_(std::make_unique<Batch>()) {
  socket_ = std::make_unique<asio::ip::udp::socket>(strand_);
  socket_->open(asio::ip::udp::v4());
  socket_->bind(asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  socket_->non_blocking(true);
  // Borrowed for the direct sendmmsg and recvmmsg calls; socket_ still owns the descriptor and
  // closes it.
  fd_ = socket_->native_handle();
  int size = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::memcpy(&batch_->dest, forwarder.data(), sizeof(sockaddr_in));
}

// Defined here, where Batch is a complete type, as the unique_ptr needs that to delete it.
RawSide::~RawSide() = default;

// Joins every session of this side. The forwarder sends no reply to a registration, so each one
// goes out three times in case a datagram is lost; a repeat just stores the same address again.
// Blocks the caller for at least 6 ms.
void RawSide::register_all() {
  for (int round = 0; round < 3; ++round) {
    for (std::uint64_t s : sessions_) {
      std::uint8_t msg[12];
      write_be64(msg, s);
      std::memcpy(msg + 8, "REG", 3);
      msg[11] = role_;
      ::sendto(fd_, msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&batch_->dest), sizeof batch_->dest);
    }
    std::this_thread::sleep_for(2ms);
  }
}

// Only copies the datagram into the batch; nothing reaches the socket until the batch is full or
// the caller calls flush. The payload may be reused as soon as this returns. Prefix and payload
// together are cut off at SLOT bytes.
asio::awaitable<void> RawSide::send(std::size_t route, std::span<const std::uint8_t> payload) {
  Batch& b = *batch_;
  if (b.count == Batch::N) flush();
  auto& slot = b.out[b.count];
  const std::size_t len = std::min(PREFIX_BYTES + payload.size(), Batch::SLOT);
  write_be64(slot.data(), sessions_[route]);
  std::memcpy(slot.data() + PREFIX_BYTES, payload.data(), len - PREFIX_BYTES);
  b.out_iov[b.count] = {slot.data(), len};
  ++b.count;
  co_return;
}

void RawSide::flush() {
  Batch& b = *batch_;
  for (std::size_t i = 0; i < b.count; ++i) {
    b.out_msg[i].msg_hdr = {};
    b.out_msg[i].msg_hdr.msg_name = &b.dest;
    b.out_msg[i].msg_hdr.msg_namelen = sizeof b.dest;
    b.out_msg[i].msg_hdr.msg_iov = &b.out_iov[i];
    b.out_msg[i].msg_hdr.msg_iovlen = 1;
  }
  // sendmmsg may accept fewer messages than asked and reports an error only when the first one
  // fails. With 64 queued and 40 accepted, the next call starts at 40; if that fails, message 40
  // is counted as an error and the loop goes on at 41. The socket is non-blocking, so a full send
  // buffer counts as such an error too.
  std::size_t sent = 0;
  while (sent < b.count) {
    int n = ::sendmmsg(fd_, b.out_msg.data() + sent, static_cast<unsigned>(b.count - sent), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      send_errors.fetch_add(1, std::memory_order_relaxed);
      ++sent;
      continue;
    }
    sent += static_cast<std::size_t>(n);
  }
  b.count = 0;
}

void RawSide::start(Sink sink) {
  // Counted before the coroutine is spawned, so that a stop that comes early does not see 0 and
  // return before the loop has run.
  batch_->receivers.fetch_add(1);
  asio::co_spawn(strand_, receive_loop(std::move(sink)), asio::detached);
}

asio::awaitable<void> RawSide::receive_loop(Sink sink) {
  Batch& b = *batch_;
  for (;;) {
    std::error_code ec;
    co_await socket_->async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // Closing the socket in stop ends the pending wait with an error, which is how this loop is
    // told to finish.
    if (ec || !socket_->is_open()) break;
    // The transport's receive loop: up to 16 batches of 64 per wake-up.
    for (int round = 0; round < 16; ++round) {
      for (std::size_t i = 0; i < Batch::N; ++i) {
        b.in_iov[i] = {b.in[i].data(), Batch::SLOT};
        // Rebuilt for each round, since recvmmsg overwrites the name length and flags of the
        // previous one.
        b.in_msg[i].msg_hdr = {};
        b.in_msg[i].msg_hdr.msg_name = &b.in_from[i];
        b.in_msg[i].msg_hdr.msg_namelen = sizeof b.in_from[i];
        b.in_msg[i].msg_hdr.msg_iov = &b.in_iov[i];
        b.in_msg[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(fd_, b.in_msg.data(), Batch::N, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        // The forwarder has already stripped the session prefix, so the payload starts with the
        // Header, as it does on the sending side.
        const std::span<const std::uint8_t> payload(b.in[i].data(), b.in_msg[i].msg_len);
        const int route = sink(payload, std::span<std::uint8_t>(b.echo.data(), payload.size()));
        if (route >= 0) {
          auto s = send(static_cast<std::size_t>(route), std::span<const std::uint8_t>(b.echo.data(), payload.size()));
          co_await std::move(s);
        }
      }
      // Sends the answers to this batch together, before more input is read.
      flush();
      // A batch that is not full means the socket was drained, so go back to waiting instead of
      // making another call that finds nothing.
      if (n < static_cast<int>(Batch::N)) break;
    }
  }
  b.receivers.fetch_sub(1);
}

// The close is posted because the socket is used on the strand. The caller then blocks for up to 1
// s (200 x 5 ms) until the loop has ended, so it must not run on a thread the strand needs to make
// progress.
void RawSide::stop() {
  asio::post(strand_, [this] {
    std::error_code ec;
    socket_->close(ec);
  });
  for (int i = 0; i < 200 && batch_->receivers.load() > 0; ++i) std::this_thread::sleep_for(5ms);
}

// --------------------------------------------------------------- Traffic

Traffic::Traffic(Side& hosts, Side& clients)
    : hosts_(hosts), clients_(clients), flows_(2 * std::min(hosts.routes(), clients.routes())) {}

Traffic::~Traffic() { stop(); }

// The sink captures `this`, so the Traffic has to outlive the readers of both sides; its own stop
// ends only the pacers. Pacers are counted before they are spawned, so that stop waits for them
// even if they have not run yet.
void Traffic::start(bool one_way) {
  one_way_ = one_way;
  Sink sink = [this](std::span<const std::uint8_t> payload, std::span<std::uint8_t> echo) {
    return on_payload(payload, echo);
  };
  hosts_.start(sink);
  clients_.start(sink);
  pacers_running_ += 2;
  asio::co_spawn(clients_.executor(), pace(clients_, 0), asio::detached);
  asio::co_spawn(hosts_.executor(), pace(hosts_, 1), asio::detached);
}

// The generation goes last: a pacer that sees the new value is then sure to see the new trial and
// rate as well.
void Traffic::set_rate(double total_per_second, std::uint32_t trial) {
  trial_.store(trial);
  rate_.store(total_per_second);
  generation_.fetch_add(1);
}

// Running totals since construction; set_rate does not reset them. The counters are read one by
// one while traffic may still flow, so the result is not a snapshot of a single instant. One way,
// the odd flows send nothing and keep the minimum at 0.
TrafficCounts Traffic::counts() const {
  TrafficCounts c;
  c.min_flow_received = UINT64_MAX;
  for (const auto& f : flows_) {
    const std::uint64_t r = f.received.load(std::memory_order_relaxed);
    c.sent += f.sent.load(std::memory_order_relaxed);
    c.received += r;
    c.min_flow_received = std::min(c.min_flow_received, r);
  }
  if (flows_.empty()) c.min_flow_received = 0;
  c.skipped = skipped_.load();
  return c;
}

std::uint64_t Traffic::flows_with_traffic() const {
  std::uint64_t n = 0;
  for (const auto& f : flows_) n += f.received.load(std::memory_order_relaxed) > 0 ? 1 : 0;
  return n;
}

// Each pacer notices the flag after its current timer wait. Blocks for up to 2 s (400 x 5 ms), so
// it must not be called on a thread the pacers need.
void Traffic::stop() {
  stopping_ = true;
  for (int i = 0; i < 400 && pacers_running_.load() > 0; ++i) std::this_thread::sleep_for(5ms);
}

// Returns the route on which to send `echo` back, or -1 for no answer.
int Traffic::on_payload(std::span<const std::uint8_t> payload, std::span<std::uint8_t> echo) {
  const Header h = read_header(payload);
  switch (h.kind) {
    case Kind::Data:
      // Late datagrams of an earlier trial carry its number and are left out, so they cannot raise
      // the count of the current one.
      if (h.trial == trial_.load(std::memory_order_relaxed) && h.flow < flows_.size()) {
        flows_[h.flow].received.fetch_add(1, std::memory_order_relaxed);
      }
      return -1;
    case Kind::Ping: {
      // At the host: answer at once on the way back of the same pair.
      std::memcpy(echo.data(), payload.data(), payload.size());
      // The pong keeps the sequence number and send time of the ping, so the client can match it
      // and take the round trip without storing anything per ping. A ping on flow 0 comes back as
      // flow 1 on route 0.
      Header pong = h;
      pong.kind = Kind::Pong;
      pong.flow = h.flow + 1;
      std::memcpy(echo.data(), &pong, sizeof pong);
      return static_cast<int>(h.flow / 2);
    }
    case Kind::Pong:
      if (h.seq == ping_seq_ && !pong_seen_) {
        pong_seen_ = true;
        pong_rtt_us_ = static_cast<double>(now_ns() - h.sent_ns) / 1e3;
        if (pong_timer_) pong_timer_->cancel();
      }
      return -1;
  }
  return -1;
}

// Sends route r as flow 2r + parity: clients (parity 0) use the even flows and hosts (parity 1)
// the odd ones. What is due follows from the time since the epoch began, not from the number of
// timer ticks, so late wake-ups do not lower the rate.
asio::awaitable<void> Traffic::pace(Side& side, int parity) {
  asio::steady_timer timer(side.executor());
  std::vector<std::uint8_t> payload(PAYLOAD_BYTES);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const std::size_t routes = std::min(side.routes(), flows_.size() / 2);
  std::vector<std::uint64_t> seq(routes, 0);
  // No real generation equals UINT64_MAX, so the first pass always starts an epoch.
  std::uint64_t seen_generation = UINT64_MAX, epoch_start = 0, epoch_sent = 0, rr = 0;
  while (!stopping_.load()) {
    // Read before the rate, the reverse of the order in which set_rate stores them.
    const std::uint64_t generation = generation_.load();
    // This side's half of the total, or all of it from the clients one way.
    const double rate = one_way_ ? (parity == 0 ? rate_.load() : 0.0) : rate_.load() / 2.0;
    const std::uint64_t now = now_ns();
    if (generation != seen_generation) {
      seen_generation = generation;
      epoch_start = now;
      epoch_sent = 0;
    }
    if (rate > 0 && routes > 0) {
      // Example: 5000 per second on this side, 10 ms into the epoch, gives a target of 50; with 48
      // already sent, 2 are due.
      const auto target = static_cast<std::uint64_t>(rate * static_cast<double>(now - epoch_start) / 1e9);
      std::uint64_t due = target > epoch_sent ? target - epoch_sent : 0;
      // Catch up at most 20 ms worth (at least 64 sends): a shared machine
      // delays a thread by a few milliseconds now and then, but a pacer that
      // falls further behind is the bottleneck, and the skipped sends say so.
      const auto burst = std::max<std::uint64_t>(64, static_cast<std::uint64_t>(rate * 0.02));
      if (due > burst) {
        skipped_.fetch_add(due - burst);
        // Skipped sends count as done, or they would be due again on the next pass. At 100000 per
        // second, a 50 ms stall makes 5000 due: the burst is 2000, so 3000 are skipped and 2000
        // sent.
        epoch_sent += due - burst;
        due = burst;
      }
      const std::uint32_t trial = trial_.load();
      for (std::uint64_t k = 0; k < due; ++k) {
        const std::size_t route = rr++ % routes;
        const auto flow = static_cast<std::uint32_t>(2 * route + static_cast<std::size_t>(parity));
        const Header h{flow, trial, seq[route]++, now, Kind::Data};
        std::memcpy(payload.data(), &h, sizeof h);
        auto s = side.send(route, payload);
        co_await std::move(s);
        flows_[flow].sent.fetch_add(1, std::memory_order_relaxed);
      }
      epoch_sent += due;
      side.flush();
    }
    // While idle, a new rate is picked up after about 5 ms.
    timer.expires_after(rate > 0 ? std::chrono::microseconds(250) : std::chrono::microseconds(5000));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  pacers_running_.fetch_sub(1);
}

// Sends one ping at a time on route 0, so no ping waits behind another. The limit is checked only
// between pings, so the run can exceed it by about one timeout and one gap.
asio::awaitable<Traffic::PingResult> Traffic::ping_pong(std::size_t count, std::chrono::microseconds gap,
                                                        std::chrono::milliseconds timeout,
                                                        std::chrono::seconds limit) {
  PingResult result;
  asio::steady_timer pong(clients_.executor());
  asio::steady_timer pause(clients_.executor());
  pong_timer_ = &pong;
  std::vector<std::uint8_t> payload(PAYLOAD_BYTES);
  const std::uint32_t trial = trial_.load();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = 0; i < count && std::chrono::steady_clock::now() < deadline; ++i) {
    ping_seq_ = i;
    pong_seen_ = false;
    const Header h{0, trial, i, now_ns(), Kind::Ping};
    std::memcpy(payload.data(), &h, sizeof h);
    // Armed before the send, because the pong may arrive and cancel the timer while the send is
    // still in progress.
    pong.expires_after(timeout);
    auto s = clients_.send(0, payload);
    co_await std::move(s);
    clients_.flush();
    // A cancel that came before the wait has no effect on it, so waiting here after the pong was
    // seen would last the full timeout.
    if (!pong_seen_) {
      std::error_code ec;
      co_await pong.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (pong_seen_) {
      result.rtt_us.push_back(pong_rtt_us_);
    } else {
      ++result.lost;
    }
    // Matches no ping, so a pong that arrives after its timeout is not taken for the next one.
    ping_seq_ = UINT64_MAX;
    pause.expires_after(gap);
    std::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The timer is a local of this coroutine; on_payload must not find a pointer to it afterwards.
  pong_timer_ = nullptr;
  co_return result;
}

// ------------------------------------------------------------ QUIC set-up

quic::ClientConfig RelayTarget::config() const {
  quic::ClientConfig c;
  c.pinned_sha256 = pin;
  c.first_dcid_byte = first_dcid_byte;
  return c;
}

namespace {

// Sends one request on a new bidirectional stream and reads one reply. The connection is taken by
// reference, so the caller has to keep it alive until this completes.
asio::awaitable<Result<relay::RelayMessage>> exchange(quic::Connection& conn, const relay::RelayMessage& message) {
  auto open = conn.open_bi();
  auto stream = co_await std::move(open);
  if (!stream) co_return stream.error();
  auto write = relay::write_message(stream->send, message);
  auto written = co_await std::move(write);
  if (!written) co_return written.error();
  // The relay stops reading once it has the request, so the FIN may find
  // the send side already stopped; the reply is what counts.
  auto finish = stream->send.finish();
  (void)co_await std::move(finish);
  auto read = relay::read_message(stream->recv);
  auto reply = co_await std::move(read);
  co_return reply;
}

}  // namespace

// The thread looks at the slots about every 100 ms, so with a limit of 2000 ms a silent exchange
// is closed roughly 2.0 to 2.1 s after it began.
StuckGuard::StuckGuard(std::size_t slots, std::chrono::milliseconds limit) : slots_(slots), limit_(limit) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      std::this_thread::sleep_for(100ms);
      const std::uint64_t limit_ns = static_cast<std::uint64_t>(limit_.count()) * 1'000'000u;
      std::vector<quic::Connection> expired;
      {
        std::lock_guard lock(mutex_);
        // Read under the lock that `begin` writes under: a clock read before
        // it could be older than an exchange that began meanwhile, and the
        // unsigned age of that exchange would wrap to "expired".
        const std::uint64_t now = now_ns();
        for (auto& s : slots_) {
          if (s.connection && now > s.since_ns + limit_ns) {
            expired.push_back(std::move(*s.connection));
            // Moving the connection out leaves the optional engaged, so without the reset this
            // slot would expire again on the next pass.
            s.connection.reset();
          }
        }
      }
      // Closed after the mutex is released, so that begin and end are not held up by it.
      for (auto& c : expired) {
        c.close(0, "bench: no reply");
        closed_.fetch_add(1);
      }
    }
  });
}

// The join can take about 100 ms, until the thread wakes from its sleep and sees the flag.
StuckGuard::~StuckGuard() {
  stop_ = true;
  thread_.join();
}

void StuckGuard::begin(std::size_t slot, const quic::Connection& connection) {
  std::lock_guard lock(mutex_);
  slots_[slot].connection = connection;
  slots_[slot].since_ns = now_ns();
}

void StuckGuard::end(std::size_t slot) {
  std::optional<quic::Connection> drop;  // released outside the lock
  // Locked after `drop` is declared and therefore unlocked before `drop` is destroyed. If the
  // guard has already expired the slot, the swap exchanges two empty values.
  std::lock_guard lock(mutex_);
  drop.swap(slots_[slot].connection);
}

namespace {

// Registers the connection with the guard for as long as the exchange runs.
struct Guarded {
  // A null guard pointer means the exchange is not watched.
  GuardSlot g;
  Guarded(GuardSlot slot, const quic::Connection& c) : g(slot) {
    if (g.guard) g.guard->begin(g.slot, c);
  }
  ~Guarded() {
    if (g.guard) g.guard->end(g.slot);
  }
  // A copy would end the watch when it is destroyed, while the exchange is still running.
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
};

}  // namespace

// The guard watches only the exchange, not the connection set-up before it. The inner block ends
// the watch before the reply is judged, so a connection handed to the caller can no longer be
// closed by the guard.
asio::awaitable<Result<quic::Connection>> connect_host(quic::Endpoint endpoint, RelayTarget relay,
                                                       std::uint64_t host_id, GuardSlot guard) {
  auto op = endpoint.connect(relay.address, relay.config());
  auto conn = co_await std::move(op);
  if (!conn) co_return conn.error();
  const relay::RelayMessage request = relay::Register{host_id, std::string("bench")};
  Result<relay::RelayMessage> reply;
  {
    Guarded watched(guard, *conn);
    auto ask = exchange(*conn, request);
    reply = co_await std::move(ask);
  }
  if (!reply || !std::holds_alternative<relay::Registered>(*reply)) {
    conn->close(0, "bench");
    co_return Error(reply ? "unexpected reply to Register" : reply.error().message);
  }
  co_return *conn;
}

asio::awaitable<Result<std::pair<quic::Connection, std::uint64_t>>> connect_client(quic::Endpoint endpoint,
                                                                                  RelayTarget relay,
                                                                                  std::uint64_t host_id,
                                                                                  GuardSlot guard) {
  auto op = endpoint.connect(relay.address, relay.config());
  auto conn = co_await std::move(op);
  if (!conn) co_return conn.error();
  const relay::RelayMessage request = relay::Connect{host_id, std::string("bench")};
  Result<relay::RelayMessage> reply;
  {
    Guarded watched(guard, *conn);
    auto ask = exchange(*conn, request);
    reply = co_await std::move(ask);
  }
  if (!reply || !std::holds_alternative<relay::Session>(*reply)) {
    conn->close(0, "bench");
    co_return Error(reply ? "unexpected reply to Connect" : reply.error().message);
  }
  const std::uint64_t session = std::get<relay::Session>(*reply).session_id;
  co_return std::pair<quic::Connection, std::uint64_t>(*conn, session);
}

// Reads one message from each unidirectional stream and counts the Session ones; other or
// unreadable messages are passed over. Ends when accepting fails. The shared pointer keeps the
// counter alive for as long as this runs.
asio::awaitable<void> count_announcements(quic::Connection host, std::shared_ptr<std::atomic<std::uint64_t>> count) {
  for (;;) {
    auto accept = host.accept_uni();
    auto stream = co_await std::move(accept);
    if (!stream) co_return;
    auto read = relay::read_message(*stream);
    auto message = co_await std::move(read);
    if (message && std::holds_alternative<relay::Session>(*message)) count->fetch_add(1);
  }
}

// Polls every 5 ms until datagrams of `bytes` fit. At the limit it returns the last size seen,
// which may be smaller, so the caller has to compare. The size is queried at least once, even with
// a limit of 0.
asio::awaitable<std::size_t> await_datagram_size(quic::Connection connection, std::size_t bytes,
                                                 std::chrono::milliseconds limit) {
  asio::steady_timer timer(connection.executor());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t size = 0;
  for (;;) {
    auto op = connection.max_datagram_size();
    size = co_await std::move(op);
    if (size >= bytes || std::chrono::steady_clock::now() >= deadline) co_return size;
    timer.expires_after(5ms);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace vemlo::bench
