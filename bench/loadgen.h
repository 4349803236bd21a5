// The load generator: pairs of peers (a host and a client) that send 1200-byte
// payloads through a forwarder and count what comes back, over our own QUIC
// client (through the relay) or over plain UDP (through the baseline
// forwarder), fed and drained the same way: one socket per side (hosts on
// side A, clients on side B), batched receive and send, paced sending.
//
// Flows: for pair i, flow 2i goes from the client (side B) to the host
// (side A) and flow 2i+1 back. Every payload starts with a Header.
//
// Threads: each side runs on one strand (its executor); the counters are
// atomics read by the driver thread. Traffic and the sides must outlive the
// run time's tasks: stop() the traffic and shut the run time down first.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vemlo/quic/config.h"
#include "vemlo/quic/connection.h"
#include "vemlo/quic/endpoint.h"
#include "vemlo/quic/runtime.h"

namespace vemlo::bench {

inline constexpr std::size_t PAYLOAD_BYTES = 1200;
inline constexpr std::size_t PREFIX_BYTES = 8;

enum class Kind : std::uint32_t { Data = 0, Ping = 1, Pong = 2 };

struct Header {
  std::uint32_t flow = 0;
  std::uint32_t trial = 0;
  std::uint64_t seq = 0;
  std::uint64_t sent_ns = 0;
  Kind kind = Kind::Data;
};

// What a side hands to the traffic for every payload it receives. Returns the
// route on which to send `echo` back, or -1 for none.
using Sink = std::function<int(std::span<const std::uint8_t> payload, std::span<std::uint8_t> echo)>;

// One socket's worth of peers. Everything runs on executor().
class Side {
 public:
  virtual ~Side() = default;
  virtual asio::any_io_executor executor() = 0;
  virtual std::size_t routes() const = 0;
  // Sends the payload with route's session prefix. On executor().
  virtual asio::awaitable<void> send(std::size_t route, std::span<const std::uint8_t> payload) = 0;
  // Hands what send() queued to the kernel. On executor().
  virtual void flush() {}
  // Starts the receivers; payloads arrive at `sink` on executor().
  virtual void start(Sink sink) = 0;
  // Stops receiving. From any thread.
  virtual void stop() = 0;
  // Datagrams send() could not hand over (too large, connection gone).
  std::atomic<std::uint64_t> send_errors{0};
};

// A side of QUIC connections through the relay, all on one client endpoint.
// Without a prefix it sends bare payloads (a direct connection, no relay).
class QuicSide final : public Side {
 public:
  struct Route {
    quic::Connection connection;
    std::uint64_t session = 0;
  };
  explicit QuicSide(quic::Endpoint endpoint, bool prefixed = true)
      : endpoint_(std::move(endpoint)), prefixed_(prefixed) {}
  void add(quic::Connection connection, std::uint64_t session) { routes_.push_back({std::move(connection), session}); }
  quic::Endpoint& endpoint() { return endpoint_; }
  const std::vector<Route>& route_list() const { return routes_; }

  asio::any_io_executor executor() override { return routes_.at(0).connection.executor(); }
  std::size_t routes() const override { return routes_.size(); }
  asio::awaitable<void> send(std::size_t route, std::span<const std::uint8_t> payload) override;
  void start(Sink sink) override;
  void stop() override;

 private:
  quic::Endpoint endpoint_;
  bool prefixed_;
  std::vector<Route> routes_;
  std::array<std::uint8_t, PREFIX_BYTES + 65536> scratch_{};
};

// A side of plain UDP peers through the baseline forwarder: one socket, the
// same batch sizes as the QUIC transport (recvmmsg and sendmmsg of 64).
class RawSide final : public Side {
 public:
  // role: 0 hosts, 1 clients (the forwarder's registration byte).
  RawSide(asio::any_io_executor executor, asio::ip::udp::endpoint forwarder, std::uint8_t role);
  ~RawSide() override;
  void add(std::uint64_t session) { sessions_.push_back(session); }
  // Joins every session at the forwarder.
  void register_all();

  asio::any_io_executor executor() override { return strand_; }
  std::size_t routes() const override { return sessions_.size(); }
  asio::awaitable<void> send(std::size_t route, std::span<const std::uint8_t> payload) override;
  void flush() override;
  void start(Sink sink) override;
  void stop() override;

 private:
  asio::awaitable<void> receive_loop(Sink sink);
  struct Batch;
  asio::any_io_executor strand_;
  int fd_ = -1;
  std::unique_ptr<asio::ip::udp::socket> socket_;
  asio::ip::udp::endpoint forwarder_;
  std::uint8_t role_;
  std::vector<std::uint64_t> sessions_;
  std::unique_ptr<Batch> batch_;
};

struct FlowCounter {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
};

struct TrafficCounts {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t skipped = 0;  // sends the pacer dropped because it fell behind
  std::uint64_t min_flow_received = 0;
};

// Paced traffic over two sides with the same number of routes (pairs).
class Traffic {
 public:
  Traffic(Side& hosts, Side& clients);
  ~Traffic();

  // Starts the receivers and the pacers (idle until a rate is set). One-way
  // traffic goes from the clients to the hosts only.
  void start(bool one_way = false);
  // Total datagrams per second over all flows; payloads carry `trial` and
  // only payloads of the current trial are counted as received.
  void set_rate(double total_per_second, std::uint32_t trial);
  TrafficCounts counts() const;
  // Received per flow of the current trial, for warm-up checks.
  std::uint64_t flows_with_traffic() const;
  // Stops pacers and receivers (from the driver thread) and waits briefly.
  void stop();

  // Ping-pong over pair 0: one ping at a time, the next `gap` after the pong
  // or after `timeout`. Runs on the clients' strand.
  struct PingResult {
    std::vector<double> rtt_us;
    std::uint64_t lost = 0;
  };
  asio::awaitable<PingResult> ping_pong(std::size_t count, std::chrono::microseconds gap,
                                        std::chrono::milliseconds timeout, std::chrono::seconds limit);

 private:
  asio::awaitable<void> pace(Side& side, int parity);
  int on_payload(std::span<const std::uint8_t> payload, std::span<std::uint8_t> echo);

  Side& hosts_;
  Side& clients_;
  std::vector<FlowCounter> flows_;
  std::atomic<double> rate_{0};
  std::atomic<std::uint32_t> trial_{0};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> skipped_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<int> pacers_running_{0};
  bool one_way_ = false;

  // Ping-pong state, on the clients' strand.
  std::uint64_t ping_seq_ = UINT64_MAX;
  bool pong_seen_ = false;
  double pong_rtt_us_ = 0;
  asio::steady_timer* pong_timer_ = nullptr;
};

// --- QUIC set-up through the relay -------------------------------------

// Closes a connection whose request has waited longer than `limit` for its
// reply, so that a stuck exchange fails (and is counted) instead of stalling
// the benchmark. One slot per task that sets connections up.
class StuckGuard {
 public:
  StuckGuard(std::size_t slots, std::chrono::milliseconds limit);
  ~StuckGuard();
  StuckGuard(const StuckGuard&) = delete;
  StuckGuard& operator=(const StuckGuard&) = delete;
  void begin(std::size_t slot, const quic::Connection& connection);
  void end(std::size_t slot);
  std::uint64_t closed() const { return closed_.load(); }

 private:
  struct Slot {
    std::optional<quic::Connection> connection;
    std::uint64_t since_ns = 0;
  };
  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::chrono::milliseconds limit_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> closed_{0};
  std::thread thread_;
};

// Where a set-up task reports its connection while it waits for the reply.
struct GuardSlot {
  StuckGuard* guard = nullptr;
  std::size_t slot = 0;
};

struct RelayTarget {
  asio::ip::udp::endpoint address;
  std::array<std::uint8_t, 32> pin{};
  // Places the connection on one of a relay's endpoints (see
  // ClientConfig::first_dcid_byte); random when absent.
  std::optional<std::uint8_t> first_dcid_byte;
  quic::ClientConfig config() const;
};

// Handshake, then one request on a new bidirectional stream; the reply.
// Host: Register -> Registered. Client: Connect -> Session (its id).
asio::awaitable<Result<quic::Connection>> connect_host(quic::Endpoint endpoint, RelayTarget relay,
                                                       std::uint64_t host_id, GuardSlot guard = {});
asio::awaitable<Result<std::pair<quic::Connection, std::uint64_t>>> connect_client(quic::Endpoint endpoint,
                                                                                  RelayTarget relay,
                                                                                  std::uint64_t host_id,
                                                                                  GuardSlot guard = {});
// Reads the relay's session announcements on `host` until it closes.
asio::awaitable<void> count_announcements(quic::Connection host, std::shared_ptr<std::atomic<std::uint64_t>> count);

// Waits until the connection can carry a datagram of `bytes` (path MTU
// discovery raises the limit shortly after the handshake); the largest size
// it reached.
asio::awaitable<std::size_t> await_datagram_size(quic::Connection connection, std::size_t bytes,
                                                 std::chrono::milliseconds limit);

}  // namespace vemlo::bench
