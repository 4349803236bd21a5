// The relay under load, floods, vanished peers and stop/start cycles, over
// loopback with real QUIC peers. Every test is bounded in time.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <malloc.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <thread>

#include "go_peer.h"
#include "initial_flood.h"
#include "vemlo/relay/log.h"
#include "vemlo/relay/protocol.h"
#include "vemlo/relay/runner.h"
#include "relay_test_support.h"
#include "vemlo/test/timing.h"

using namespace std::chrono_literals;
using namespace vemlo::relay;
using vemlo::Result;
using vemlo::quic::ClientConfig;
using vemlo::quic::CloseReason;
using vemlo::quic::Connection;
using vemlo::quic::Endpoint;
using vemlo::quic::Runtime;
using vemlo::quic::TransportConfig;

namespace {

using vemlo::relay::test::Bytes;
using vemlo::relay::test::eventually;
using vemlo::relay::test::with_prefix;

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The sanitizers' allocators keep freed memory (ASan's quarantine) and do
// not hand it back as glibc's does, so "memory returns to where it was"
// means nothing in those builds; there LeakSanitizer checks for leaks, and
// everything else these tests check still runs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool RSS_IS_MEANINGFUL = false;
#else
constexpr bool RSS_IS_MEANINGFUL = true;
#endif

std::size_t resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

class RelayAbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("vemlo-relay-abuse-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    options.identity_path = dir / "id.key";
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    clients = std::move(*rt);
  }
  void TearDown() override {
    stop_relay();
    clients.reset();
    std::filesystem::remove_all(dir);
  }

  void start_relay() {
    auto [tx, rx] = make_report_channel();
    relay_thread = std::thread(run_relay, std::move(tx), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                               options);
    auto report = rx.receive();
    ASSERT_TRUE(report && std::holds_alternative<Ready>(*report));
    handle = std::get<Ready>(*report).handle;
    address = handle->local_endpoint();
    auto identity = vemlo::net::load_or_create_identity(options.identity_path);
    ASSERT_TRUE(identity.ok());
    pin = identity->fingerprint;
  }

  void stop_relay() {
    if (handle) handle->stop();
    handle.reset();
    if (relay_thread.joinable()) relay_thread.join();
  }

  Endpoint client_endpoint() {
    auto ep = Endpoint::bind(*clients, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), std::nullopt);
    EXPECT_TRUE(ep.ok());
    return *ep;
  }

  ClientConfig client_config() {
    ClientConfig c;
    c.pinned_sha256 = pin;
    if (options.transport) c.transport = options.transport;
    return c;
  }

  static asio::awaitable<Result<RelayMessage>> exchange(Connection c, RelayMessage m) {
    auto s = co_await c.open_bi();
    if (!s) co_return s.error();
    auto w = co_await write_message(s->send, m);
    if (!w) co_return w.error();
    (void)co_await s->send.finish();
    co_return co_await read_message(s->recv);
  }

  // How a burst of registrations went: the peers that got `Registered`, and
  // for the report, how long the burst took and why the others failed.
  struct Burst {
    std::vector<Connection> registered;
    std::chrono::milliseconds took{};
    int failed = 0;
    std::string first_error;
  };

  // Connects `n` peers concurrently, each registering under its own id. The
  // burst's duration depends on the machine and the build; it is given
  // patience() to finish, so only a peer that is never served fails it.
  Burst register_many(Endpoint& ep, int n, std::uint64_t first_id) {
    std::mutex m;
    Burst burst;
    std::atomic<int> done{0};
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(clients->executor(), [&, i]() -> asio::awaitable<void> {
        std::string error;
        auto conn = co_await ep.connect(address, client_config());
        if (conn) {
          const RelayMessage reg = Register{first_id + static_cast<std::uint64_t>(i), ""};
          auto reply = co_await exchange(*conn, reg);
          if (reply && std::holds_alternative<Registered>(*reply)) {
            std::lock_guard lock(m);
            burst.registered.push_back(*conn);
          } else {
            error = reply ? "unexpected reply" : "exchange: " + reply.error().message;
          }
        } else {
          error = "connect: " + conn.error().message;
        }
        if (!error.empty()) {
          std::lock_guard lock(m);
          if (burst.failed++ == 0) burst.first_error = error;
        }
        ++done;
      }, asio::detached);
    }
    eventually([&] { return done.load() == n; }, burst_patience(n));
    burst.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::lock_guard lock(m);
    return burst;
  }

  // A burst of 1000 handshakes takes 1-3 s here on an unloaded machine with
  // an optimised build; a peer's handshake may wait its turn as long as the
  // whole burst takes.
  static std::chrono::milliseconds burst_patience(int n) {
    return vemlo::test::patience(std::chrono::milliseconds(100 + 3 * n));
  }

  // For bursts larger than the relay's handshake timeout allows on a slow
  // machine or build: both ends wait as long as the burst may take.
  void allow_slow_handshakes(int n) {
    auto transport = std::make_shared<TransportConfig>(*build_transport_config());
    transport->handshake_timeout = burst_patience(n);
    options.transport = transport;
  }

  std::filesystem::path dir;
  RunOptions options;
  std::unique_ptr<Runtime> clients;
  std::thread relay_thread;
  std::optional<RelayHandle> handle;
  asio::ip::udp::endpoint address;
  vemlo::net::Fingerprint pin{};
};

TEST_F(RelayAbuseTest, AThousandHandshakesAndRegistrationsAtOnceAreAllServed) {
  allow_slow_handshakes(1000);
  start_relay();
  Endpoint ep = client_endpoint();
  auto burst = register_many(ep, 1000, 1);
  EXPECT_EQ(burst.registered.size(), 1000u) << "after " << burst.took.count() << " ms; " << burst.failed
                                            << " failed, the first with: " << burst.first_error;
  EXPECT_EQ(handle->registry->host_count(), 1000u);
}

TEST_F(RelayAbuseTest, GarbageFloodLeavesTheRelayServingAndReleasesWhatItTook) {
  start_relay();
  Endpoint ep = client_endpoint();
  ASSERT_EQ(register_many(ep, 1, 1).registered.size(), 1u);  // warm up allocations
  malloc_trim(0);
  const std::size_t before_kib = resident_kib();
  const std::size_t before_conns = clients->block_on(handle->connection_count());

  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::mt19937 rng(7);
  Bytes pkt;
  for (int i = 0; i < 100'000; ++i) {
    const int kind = i % 4;
    pkt.resize(kind == 0 ? rng() % 64 : 1200);
    for (auto& b : pkt) b = static_cast<std::uint8_t>(rng());
    if (kind == 1) {
      // A well-formed Initial header with an undecryptable body.
      const std::uint8_t hdr[] = {0xc0, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(i), 0, 0, 0x44, 0xd0};
      std::copy(std::begin(hdr), std::end(hdr), pkt.begin());
    } else if (kind == 2) {
      pkt[0] = 0x40;  // short header for a connection nobody has
    }
    std::error_code ec;
    sock.send_to(asio::buffer(pkt), address, 0, ec);
    if (i % 256 == 0) std::this_thread::sleep_for(1ms);  // let the kernel buffer drain
  }

  // New peers are still served.
  auto after = register_many(ep, 5, 100);
  EXPECT_EQ(after.registered.size(), 5u) << after.first_error;
  // Attempts that went nowhere are gone within the handshake timeout.
  EXPECT_TRUE(eventually([&] { return clients->block_on(handle->connection_count()) <= before_conns + 5; },
                         build_transport_config()->handshake_timeout + vemlo::test::slack(5s)))
      << clients->block_on(handle->connection_count());
  malloc_trim(0);
  if (RSS_IS_MEANINGFUL) {
    EXPECT_LT(resident_kib(), before_kib + 32 * 1024) << "before " << before_kib << " KiB";
  }
}

TEST_F(RelayAbuseTest, FloodsToUnknownSessionsAndFromNonMembersDoNotDisturbASession) {
  start_relay();
  Endpoint ep = client_endpoint();
  auto hosts = register_many(ep, 1, 77).registered;
  ASSERT_EQ(hosts.size(), 1u);
  Connection host = hosts[0];
  auto client = clients->block_on(ep.connect(address, client_config()));
  ASSERT_TRUE(client.ok());
  const RelayMessage want = Connect{77, ""};
  auto session = clients->block_on(exchange(*client, want));
  ASSERT_TRUE(session.ok() && std::holds_alternative<Session>(*session));
  const auto id = std::get<Session>(*session).session_id;
  auto outsider = clients->block_on(ep.connect(address, client_config()));
  ASSERT_TRUE(outsider.ok());

  // The host counts what reaches it.
  auto received = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(host.executor(), [host, received]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto d = co_await host.read_datagram();
      if (!d) co_return;
      if (d->size() == 1 && (*d)[0] == 0x55) ++*received;
    }
  }, asio::detached);

  const Bytes from_outsider = with_prefix(id, {0xEE});
  const Bytes unknown = with_prefix(id + 1000, {0xEE});
  const Bytes real = with_prefix(id, {0x55});
  for (int round = 0; round < 200; ++round) {
    clients->block_on([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 20; ++i) {
        (void)co_await outsider->send_datagram(from_outsider);
        (void)co_await outsider->send_datagram(unknown);
      }
      (void)co_await client->send_datagram(real);
    }());
    std::this_thread::sleep_for(1ms);
  }
  // Most of the real datagrams arrive (loss is possible under the flood),
  // and nothing of the outsider's.
  EXPECT_TRUE(eventually([&] { return received->load() >= 150; })) << received->load();
}

TEST_F(RelayAbuseTest, AVanishedPeerIsCleanedUpAfterTheIdleTimeout) {
  auto fast = std::make_shared<TransportConfig>(*build_transport_config());
  fast->max_idle_timeout = 1s;
  fast->keep_alive_interval = 300ms;
  options.transport = fast;
  start_relay();
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  relay_log().sinks().push_back(sink);

  {
    auto vanishing = Runtime::create(1);
    ASSERT_TRUE(vanishing.ok());
    auto ep = Endpoint::bind(**vanishing, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), std::nullopt);
    ASSERT_TRUE(ep.ok());
    auto conn = (*vanishing)->block_on(ep->connect(address, client_config()));
    ASSERT_TRUE(conn.ok());
    const RelayMessage reg = Register{5, ""};
    ASSERT_TRUE((*vanishing)->block_on(exchange(*conn, reg)).ok());
    EXPECT_EQ(handle->registry->host_count(), 1u);
    (*vanishing)->shutdown();  // gone without a word
  }
  const auto gone_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return handle->registry->host_count() == 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - gone_at, fast->max_idle_timeout + vemlo::test::slack(2s));
  EXPECT_TRUE(eventually([&] {
    for (const auto& l : sink->last_formatted()) {
      if (l.find("bağlantı kapandı, oturumlar temizlendi") != std::string::npos) return true;
    }
    return false;
  }));
  auto& sinks = relay_log().sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

TEST_F(RelayAbuseTest, StopWithFiveHundredPeersClosesThemAllAndTheThreadEnds) {
  start_relay();
  Endpoint ep = client_endpoint();
  auto burst = register_many(ep, 500, 1);
  ASSERT_EQ(burst.registered.size(), 500u) << "after " << burst.took.count() << " ms: " << burst.first_error;
  auto& peers = burst.registered;
  std::atomic<int> stopped{0}, other{0};
  for (auto& p : peers) {
    asio::co_spawn(clients->executor(), [p, &stopped, &other]() mutable -> asio::awaitable<void> {
      CloseReason r = co_await p.closed();
      if (r.kind == CloseReason::Kind::ApplicationClosed && r.code == 0 && r.reason == "durduruldu") {
        ++stopped;
      } else {
        ++other;
      }
    }, asio::detached);
  }
  auto stopped_at = std::chrono::steady_clock::now();
  stop_relay();  // joins the relay thread
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, vemlo::test::slack(5s));
  // Close packets that did not leave before the run time went away show up
  // as idle timeouts; the rest see the stop itself.
  EXPECT_TRUE(eventually([&] { return stopped.load() + other.load() == 500; },
                         client_config().transport->max_idle_timeout + vemlo::test::patience(1s)));
  EXPECT_GE(stopped.load(), 450) << "others: " << other.load();
}

TEST_F(RelayAbuseTest, FiftyStartStopCyclesLeaveNoThreadsDescriptorsOrMemoryBehind) {
  auto cycle = [&] {
    start_relay();
    Endpoint ep = client_endpoint();
    EXPECT_EQ(register_many(ep, 2, 1).registered.size(), 2u);
    stop_relay();
  };
  cycle();
  malloc_trim(0);
  const std::size_t threads = count_entries("/proc/self/task");
  const std::size_t fds = count_entries("/proc/self/fd");
  const std::size_t kib = resident_kib();
  for (int i = 0; i < 49; ++i) cycle();
  malloc_trim(0);
  // The client endpoints of the cycles are still bound in this process;
  // their sockets are counted separately.
  EXPECT_LE(count_entries("/proc/self/task"), threads);
  EXPECT_LE(count_entries("/proc/self/fd"), fds + 49);
  if (RSS_IS_MEANINGFUL) {
    EXPECT_LT(resident_kib(), kib + 16 * 1024);
  }
}

TEST_F(RelayAbuseTest, SaturatingForwardingInBothDirectionsKeepsTheRelayUp) {
  start_relay();
  Endpoint ep = client_endpoint();
  auto hosts = register_many(ep, 1, 9).registered;
  ASSERT_EQ(hosts.size(), 1u);
  auto client = clients->block_on(ep.connect(address, client_config()));
  ASSERT_TRUE(client.ok());
  const RelayMessage want = Connect{9, ""};
  auto session = clients->block_on(exchange(*client, want));
  ASSERT_TRUE(session.ok() && std::holds_alternative<Session>(*session));
  const Bytes datagram = with_prefix(std::get<Session>(*session).session_id, Bytes(1100, 0x5a));

  // Both members send as fast as they can for a while; the relay forwards
  // into congested connections and queues, with packets of many connections
  // in each receive batch.
  auto blast = [&](Connection c) -> asio::awaitable<void> {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 64; ++i) (void)co_await c.send_datagram(datagram);
    }
  };
  auto a = asio::co_spawn(hosts[0].executor(), blast(hosts[0]), asio::use_future);
  auto b = asio::co_spawn(client->executor(), blast(*client), asio::use_future);
  a.wait();
  b.wait();

  // Still serving: a new host registers.
  auto late = register_many(ep, 1, 10);
  EXPECT_EQ(late.registered.size(), 1u) << late.first_error;
  EXPECT_EQ(handle->registry->session_count(), 1u);
}

// Streams the relay never reads, sprayed over one connection after its
// control exchange: the relay refuses each at once, keeps nothing of what
// arrives, and the connection and every other peer keep working.
class RelayUnreadStreamsTest : public RelayAbuseTest {
 protected:
  // What the relay may keep after thousands of refused streams: allocator
  // noise, and nothing per stream. Before streams were refused the same
  // traffic pinned over 100 MiB.
  static constexpr std::size_t ALLOWED_GROWTH_KIB = 24 * 1024;

  void SetUp() override {
    RelayAbuseTest::SetUp();
    start_relay();
    ep = client_endpoint();
    // Warm up allocations: one forwarding pair, as the check at the end uses.
    check_a_session(700, Connection{});
    malloc_trim(0);
    before_kib = resident_kib();
  }

  // A new client asks for `host_id`; when `host` is given (our client) it must
  // receive the announcement; then datagrams cross the relay both ways.
  void check_a_session(std::uint64_t host_id, Connection host) {
    if (!host) {
      auto hosts = register_many(ep, 1, host_id).registered;
      ASSERT_EQ(hosts.size(), 1u);
      host = hosts[0];
    }
    auto client = clients->block_on(ep.connect(address, client_config()));
    ASSERT_TRUE(client.ok());
    const RelayMessage want = Connect{host_id, ""};
    auto session = clients->block_on(exchange(*client, want));
    ASSERT_TRUE(session.ok() && std::holds_alternative<Session>(*session));
    const auto id = std::get<Session>(*session).session_id;
    auto announced = clients->block_on([host]() mutable -> asio::awaitable<Result<RelayMessage>> {
      auto s = co_await host.accept_uni();
      if (!s) co_return s.error();
      co_return co_await read_message(*s);
    }());
    ASSERT_TRUE(announced.ok()) << announced.error().message;
    ASSERT_TRUE(std::holds_alternative<Session>(*announced));
    EXPECT_EQ(std::get<Session>(*announced).session_id, id);
    EXPECT_TRUE(crosses(*client, host, with_prefix(id, {1, 2, 3}))) << "client to host";
    EXPECT_TRUE(crosses(host, *client, with_prefix(id, {4, 5}))) << "host to client";
  }

  // Sends `datagram` from `from` until `to` receives its payload.
  bool crosses(Connection from, Connection to, const Bytes& datagram) {
    using namespace asio::experimental::awaitable_operators;
    const Bytes payload(datagram.begin() + 8, datagram.end());
    return clients->block_on(asio::co_spawn(to.executor(), [&]() -> asio::awaitable<bool> {
      auto arrives = [&]() -> asio::awaitable<bool> {
        for (;;) {
          auto d = co_await to.read_datagram();
          if (!d) co_return false;
          if (Bytes(d->begin(), d->end()) == payload) co_return true;
        }
      };
      for (int attempt = 0; attempt < 20; ++attempt) {
        (void)co_await from.send_datagram(datagram);
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        // Named operands: g++ 12 mishandles temporaries inside co_await.
        auto wait = arrives();
        auto expiry = timer.async_wait(asio::use_awaitable);
        auto race = std::move(wait) || std::move(expiry);
        auto got = co_await std::move(race);
        if (got.index() == 0 && std::get<0>(got)) co_return true;
      }
      co_return false;
    }, asio::use_awaitable));
  }

  void expect_memory_bounded() {
    malloc_trim(0);
    std::cout << "[ memory   ] resident " << before_kib << " KiB before the streams, " << resident_kib()
              << " KiB after\n";
    if (RSS_IS_MEANINGFUL) {
      EXPECT_LT(resident_kib(), before_kib + ALLOWED_GROWTH_KIB) << "before " << before_kib << " KiB";
    }
  }

  Endpoint ep;
  std::size_t before_kib = 0;
};

TEST_F(RelayUnreadStreamsTest, OurClientsStreamsAreRefusedAndNothingIsKept) {
  auto hosts = register_many(ep, 1, 50).registered;
  ASSERT_EQ(hosts.size(), 1u);
  Connection attacker = hosts[0];

  struct Sprayed {
    int uni = 0;
    int bidi = 0;
  };
  // On the connection's executor: the waits for credit are cancelled there.
  auto spraying = asio::co_spawn(attacker.executor(), [attacker]() mutable -> asio::awaitable<Sprayed> {
    using namespace asio::experimental::awaitable_operators;
    Sprayed n;
    const Bytes chunk(64 * 1024, 0x33);
    auto ex = co_await asio::this_coro::executor;
    for (; n.uni < 3000; ++n.uni) {
      asio::steady_timer timer(ex, 2s);
      auto open = attacker.open_uni();
      auto expiry = timer.async_wait(asio::use_awaitable);
      auto race = std::move(open) || std::move(expiry);
      auto s = co_await std::move(race);
      if (s.index() != 0 || !std::get<0>(s)) break;  // no more credit
      auto& stream = *std::get<0>(s);
      (void)co_await stream.write_all(chunk);
      (void)co_await stream.finish();
    }
    for (; n.bidi < 2000; ++n.bidi) {
      auto s = co_await attacker.open_bi();
      if (!s) break;
      (void)co_await s->send.write_all(std::span(chunk).first(32 * 1024));
      (void)co_await s->send.finish();
    }
    co_return n;
  }, asio::use_future);
  // A wait for bidirectional credit cannot be cancelled; should the credit
  // never come back, closing the connection ends it.
  if (spraying.wait_for(120s) != std::future_status::ready) {
    ADD_FAILURE() << "the spray stalled";
    attacker.close(0, "");
  }
  const Sprayed sprayed = spraying.get();
  // Refused streams of both kinds close and return their credit, so all of
  // them open, far beyond the limit of 100 at a time.
  EXPECT_EQ(sprayed.uni, 3000);
  EXPECT_EQ(sprayed.bidi, 2000);

  check_a_session(50, attacker);
  check_a_session(51, Connection{});
  expect_memory_bounded();
}

TEST_F(RelayUnreadStreamsTest, QuicGoStreamsAreRefusedAndNothingIsKept) {
  using vemlo::test::GoPeer;
  const std::string addr = "127.0.0.1:" + std::to_string(address.port());
  const std::string pin_hex = vemlo::net::fingerprint_hex(pin);
  GoPeer host(GoPeer::client_args(addr, pin_hex, {"-timeout", "60s"}));
  ASSERT_EQ(host.read_line(20s).rfind("connected", 0), 0u);
  EXPECT_EQ(host.command("register 80 -"), "reply 01000000");
  EXPECT_EQ(host.command("spray 3000 1000 65536 60s", 90s), "ok 3000 1000");

  // The sprayed connection still gets its session and forwards.
  auto client = clients->block_on(ep.connect(address, client_config()));
  ASSERT_TRUE(client.ok());
  const RelayMessage want = Connect{80, ""};
  auto session = clients->block_on(exchange(*client, want));
  ASSERT_TRUE(session.ok() && std::holds_alternative<Session>(*session));
  const auto id = std::get<Session>(*session).session_id;
  EXPECT_EQ(host.command("accept_uni 10s", 20s).rfind("uni ", 0), 0u);
  const Bytes datagram = with_prefix(id, {0xab, 0xcd});
  std::string got;
  for (int i = 0; i < 20 && got.rfind("dgram", 0) != 0; ++i) {
    (void)clients->block_on(client->send_datagram(datagram));
    got = host.command("recv 300ms");
  }
  EXPECT_EQ(got, "dgram abcd");

  check_a_session(81, Connection{});
  expect_memory_bounded();
}

// The first byte of a long-header packet (0x80) names its type in bits 4-5:
// Initial 0, Retry 3. The fixed bit (0x40) is left out: a server may grease
// it for clients that allow that, as ours do.
bool is_retry(const Bytes& packet) { return !packet.empty() && (packet[0] & 0xb0) == 0xb0; }
bool is_initial(const Bytes& packet) { return !packet.empty() && (packet[0] & 0xb0) == 0x80; }

// Loopback sockets that send Initials and never answer what comes back.
class InitialSender {
 public:
  InitialSender(asio::io_context& io, int sockets, const asio::ip::udp::endpoint& relay) : relay_(relay) {
    for (int i = 0; i < sockets; ++i) {
      sockets_.emplace_back(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      sockets_.back().non_blocking(true);
    }
  }
  // Prepares `n` Initials, each from the next socket in turn.
  void prepare(int n) {
    vemlo::test::InitialFactory factory;
    for (int i = 0; i < n; ++i) {
      auto& sock = sockets_[static_cast<std::size_t>(i) % sockets_.size()];
      const auto local = sock.local_endpoint();
      packets_.push_back(factory.make(local.data(), static_cast<socklen_t>(local.size()), relay_.data(),
                                      static_cast<socklen_t>(relay_.size())));
      EXPECT_GE(packets_.back().size(), 1200u) << "a client's first Initial fills 1200 bytes";
    }
  }
  // Sends every prepared Initial once and counts the answers. At most
  // IN_FLIGHT Initials stay unanswered, so a relay slowed by a sanitizer or a
  // busy machine sees the whole flood instead of its socket buffer dropping
  // most of it; a relay that stops answering holds the flood back only for a
  // while.
  void send_all(int& retries, int& initials) {
    constexpr int IN_FLIGHT = 512;
    for (std::size_t i = 0; i < packets_.size(); ++i) {
      std::error_code ec;
      sockets_[i % sockets_.size()].send_to(asio::buffer(packets_[i]), relay_, 0, ec);
      if (i % 64 != 63) continue;
      const int sent = static_cast<int>(i + 1);
      const auto give_up = std::chrono::steady_clock::now() + vemlo::test::patience(100ms);
      drain(retries, initials);
      while (sent - (retries + initials) > IN_FLIGHT && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
        drain(retries, initials);
      }
    }
  }
  // Everything that came back so far, by kind.
  void drain(int& retries, int& initials) {
    std::array<std::uint8_t, 2048> buf;
    for (auto& sock : sockets_) {
      for (;;) {
        std::error_code ec;
        asio::ip::udp::endpoint from;
        const std::size_t n = sock.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        const Bytes packet(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        retries += is_retry(packet);
        initials += is_initial(packet);
      }
    }
  }

 private:
  asio::ip::udp::endpoint relay_;
  std::vector<asio::ip::udp::socket> sockets_;
  std::vector<Bytes> packets_;
};

TEST_F(RelayAbuseTest, OneAttemptIsAnsweredWithoutARetry) {
  start_relay();
  asio::io_context io;
  InitialSender one(io, 1, address);
  one.prepare(1);
  int retries = 0, initials = 0;
  // Sent again now and then, as a real client does when nothing comes back.
  EXPECT_TRUE(eventually([&] {
    one.send_all(retries, initials);
    one.drain(retries, initials);
    return initials > 0;
  }));
  EXPECT_EQ(retries, 0) << "no Retry while few handshakes are in progress";
}

TEST_F(RelayAbuseTest, HandshakeFloodIsAnsweredWithRetriesWhileRealPeersStillRegister) {
  start_relay();
  asio::io_context io;
  constexpr int flood = 3000;
  InitialSender sender(io, 64, address);
  sender.prepare(flood);

  std::atomic<bool> flooding{true};
  int retries = 0, initials = 0;  // the flooder's until it is joined
  std::thread flooder([&] {
    sender.send_all(retries, initials);
    flooding = false;
  });
  // Real peers register while the flood goes on: ours, and quic-go's.
  Endpoint ep = client_endpoint();
  const auto started = std::chrono::steady_clock::now();
  auto ours = register_many(ep, 1, 1).registered;
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(ours.size(), 1u);
  using vemlo::test::GoPeer;
  GoPeer go(GoPeer::client_args("127.0.0.1:" + std::to_string(address.port()), vemlo::net::fingerprint_hex(pin)));
  EXPECT_EQ(go.read_line(20s).rfind("connected", 0), 0u);
  EXPECT_EQ(go.command("register 2 -"), "reply 01000000");
  const std::size_t during = clients->block_on(handle->connection_count());
  flooder.join();
  EXPECT_TRUE(flooding.load() == false);

  // Most attempts got a Retry and no state: the relay holds about as many
  // connections as its bound on handshakes in progress, not one per attempt.
  const std::size_t after = clients->block_on(handle->connection_count());
  EXPECT_LT(during, 200u);
  EXPECT_LT(after, 200u);
  eventually([&] {
    sender.drain(retries, initials);
    return retries + initials >= flood * 9 / 10;
  });
  EXPECT_GT(retries, flood / 2) << "initials answered: " << initials;
  EXPECT_EQ(handle->registry->host_count(), 2u);
  std::cout << "[ flood    ] " << flood << " Initials: " << retries << " Retry, " << initials
            << " handshakes started; a real client registered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

}  // namespace
