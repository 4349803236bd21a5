// The QUIC transport over real loopback packets: handshake and certificate,
// ALPN, streams, datagrams, closing, idle timeout and keep-alive.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <thread>

#include "vemlo/net/identity.h"
#include "vemlo/net/server_config.h"
#include "vemlo/quic/endpoint.h"
#include "vemlo/test/wine.h"
#include "vemlo/test/timing.h"
#include "quic/internal.h"
#include "vemlo/test/udp_proxy.h"

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using vemlo::Result;
using vemlo::quic::BidiStream;
using vemlo::quic::ClientConfig;
using vemlo::quic::CloseReason;
using vemlo::quic::Connection;
using vemlo::quic::Endpoint;
using vemlo::quic::Runtime;
using vemlo::quic::TransportConfig;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Fails the awaiting test instead of hanging when `op` does not finish.
// `limit` is generous for an optimised build on an unloaded machine, and
// scaled for this one.
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> op) {
  asio::steady_timer timer(co_await asio::this_coro::executor, vemlo::test::slack(limit));
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// The next datagram on `c`, copied: the view read_datagram gives is valid
// only until the reader next suspends, so the copy is made inside the
// coroutine that a caller races against its timer. Runs on c's executor.
asio::awaitable<Result<Bytes>> read_copy(Connection c) {
  auto d = co_await c.read_datagram();
  if (!d) co_return d.error();
  co_return Bytes(d->begin(), d->end());
}

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    runtime = std::move(*rt);
    auto id = vemlo::net::generate_identity();
    ASSERT_TRUE(id.ok());
    identity = std::move(*id);
  }

  Endpoint bind_server(std::shared_ptr<TransportConfig> transport = std::make_shared<TransportConfig>()) {
    auto cfg = vemlo::net::build_server_config(identity);
    EXPECT_TRUE(cfg.ok());
    cfg->transport = std::move(transport);
    auto ep = Endpoint::bind(*runtime, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), *cfg);
    EXPECT_TRUE(ep.ok()) << ep.error().message;
    return *ep;
  }

  Endpoint bind_client() {
    auto ep = Endpoint::bind(*runtime, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), std::nullopt);
    EXPECT_TRUE(ep.ok());
    return *ep;
  }

  ClientConfig pinned(std::shared_ptr<TransportConfig> transport = std::make_shared<TransportConfig>()) {
    ClientConfig c;
    c.pinned_sha256 = identity.fingerprint;
    c.transport = std::move(transport);
    return c;
  }

  // Accepts connections on `server` and hands each established one to
  // `serve`, detached, on the connection's strand.
  template <class F>
  void serve(Endpoint server, F serve_one) {
    asio::co_spawn(
        runtime->executor(),
        [server, serve_one, served = served]() mutable -> asio::awaitable<void> {
          while (auto incoming = co_await server.accept()) {
            auto conn = co_await incoming->handshake();
            if (!conn) continue;
            ++*served;
            asio::co_spawn(conn->executor(), serve_one(*conn), asio::detached);
          }
        },
        asio::detached);
  }

  // Waits until the server has completed `n` handshakes, so that it holds
  // each client's Finished. A close sent earlier travels in handshake
  // packets too, where QUIC hides the application's code and reason (real
  // peers close long after this point), and a client that vanishes earlier
  // is dropped by the handshake timeout instead of the idle timeout.
  void wait_served(int n) {
    ASSERT_TRUE(vemlo::test::eventually([&] { return served->load() >= n; }, vemlo::test::patience(500ms)))
        << served->load() << " of " << n;
  }

  // Connects `client` through `proxy` to the server behind it.
  Result<Connection> connect_through(Endpoint client, const vemlo::test::UdpProxy& proxy) {
    const asio::ip::udp::endpoint front(asio::ip::make_address("127.0.0.1"), proxy.port());
    auto conn = runtime->block_on(within(5s, client.connect(front, pinned())));
    if (!conn) return vemlo::Error("no handshake in time");
    return std::move(*conn);
  }

  // Sends `payload` as a datagram until the echo comes back (datagrams may
  // be lost even on loopback), at most five times.
  Result<Bytes> datagram_round_trip(Connection c, const Bytes& payload) {
    auto got = runtime->block_on(within(5s, asio::co_spawn(c.executor(), [&]() -> asio::awaitable<Result<Bytes>> {
      for (int attempt = 0; attempt < 5; ++attempt) {
        if (auto s = co_await c.send_datagram(payload); !s) co_return s.error();
        auto d = co_await within(500ms, read_copy(c));
        if (d && d->ok()) co_return std::move(**d);
      }
      co_return vemlo::Error("no echo");
    }, asio::use_awaitable)));
    if (!got) return vemlo::Error("no echo in time");
    return std::move(*got);
  }

  // Sends `data` on a new bidirectional stream, finishes it, and reads the
  // answer to its end (`limit` at most).
  Result<Bytes> stream_round_trip(Connection c, const Bytes& data, std::chrono::milliseconds limit = 10s) {
    auto answer = runtime->block_on(within(limit, [&]() -> asio::awaitable<Result<Bytes>> {
      auto s = co_await c.open_bi();
      if (!s) co_return s.error();
      if (auto w = co_await s->send.write_all(data); !w) co_return w.error();
      if (auto f = co_await s->send.finish(); !f) co_return f.error();
      co_return co_await s->recv.read_to_end(1 << 20);
    }()));
    if (!answer) return vemlo::Error("no answer in time");
    return std::move(*answer);
  }

  // The echo server sends `text` back over a stream, then as a datagram.
  void expect_echoed_both_ways(Connection c, std::string_view text) {
    const Bytes payload = bytes(text);
    auto echoed = stream_round_trip(c, payload);
    ASSERT_TRUE(echoed.ok()) << echoed.error().message;
    EXPECT_EQ(*echoed, payload);
    auto dgram = datagram_round_trip(c, payload);
    ASSERT_TRUE(dgram.ok()) << dgram.error().message;
    EXPECT_EQ(*dgram, payload);
  }

  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);
  vemlo::net::RelayIdentity identity;
};

// Echoes the first bidirectional stream, and every datagram straight from
// the received view.
asio::awaitable<void> echo(Connection conn) {
  asio::co_spawn(
      conn.executor(),
      [conn]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto d = co_await conn.read_datagram();
          if (!d) co_return;
          (void)co_await conn.send_datagram(*d);
        }
      },
      asio::detached);
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return;
  auto data = co_await stream->recv.read_to_end(1 << 20);
  if (!data) co_return;
  (void)co_await stream->send.write_all(*data);
  (void)co_await stream->send.finish();
  (void)co_await conn.closed();
}

TEST_F(QuicTest, HandshakePresentsExactlyTheIdentityCertificate) {
  Endpoint server = bind_server();
  serve(server, echo);
  Endpoint client = bind_client();
  auto conn = runtime->block_on(within(5s, client.connect(server.local_endpoint(), pinned())));
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->ok()) << conn->error().message;
  auto chain = (*conn)->peer_certificates();
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0], identity.cert_der);
  EXPECT_EQ(vemlo::net::sha256(chain[0]), identity.fingerprint);
}

TEST_F(QuicTest, WrongPinFailsTheHandshake) {
  Endpoint server = bind_server();
  serve(server, echo);
  Endpoint client = bind_client();
  ClientConfig cfg = pinned();
  (*cfg.pinned_sha256)[0] ^= 1;
  auto conn = runtime->block_on(within(5s, client.connect(server.local_endpoint(), cfg)));
  ASSERT_TRUE(conn.has_value());
  EXPECT_FALSE(conn->ok());
}

TEST_F(QuicTest, AlpnMustBeOurs) {
  Endpoint server = bind_server();
  serve(server, echo);
  Endpoint client = bind_client();
  for (std::vector<std::string> alpn : {std::vector<std::string>{"h3"}, std::vector<std::string>{}}) {
    ClientConfig cfg = pinned();
    cfg.alpn = alpn;
    auto conn = runtime->block_on(within(5s, client.connect(server.local_endpoint(), cfg)));
    ASSERT_TRUE(conn.has_value());
    EXPECT_FALSE(conn->ok()) << "alpn offered: " << (alpn.empty() ? "none" : alpn[0]);
  }
}

// A server may agree on several protocols, in its own order; each side says
// which one it agreed on, and a protocol that keeps its TLS session exports
// the same keying material on both ends, where any other has let it go.
TEST_F(QuicTest, AServerOfSeveralProtocolsSaysWhichAndExportsWhereItKeepsItsTlsSession) {
  auto cfg = vemlo::net::build_server_config(identity, {{"vemlo-test/2", true}});
  ASSERT_TRUE(cfg.ok());
  auto bound = Endpoint::bind(*runtime, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), *cfg);
  ASSERT_TRUE(bound.ok());
  Endpoint server = *bound;
  // Answers the first stream with the protocol, then its exporter value or "-".
  serve(server, [](Connection conn) -> asio::awaitable<void> {
    auto exported = co_await conn.export_keying_material("EXPORTER-vemlo-test", 32);
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return;
    (void)co_await stream->recv.read_to_end(64);
    Bytes answer(conn.alpn().begin(), conn.alpn().end());
    answer.push_back(' ');
    if (exported) {
      answer.insert(answer.end(), exported->begin(), exported->end());
    } else {
      answer.push_back('-');
    }
    (void)co_await stream->send.write_all(answer);
    (void)co_await stream->send.finish();
    (void)co_await conn.closed();
  });
  Endpoint client = bind_client();
  struct Case {
    std::vector<std::string> offered;
    std::string agreed;
    bool server_exports;
  };
  for (const Case& c : {Case{{"vemlo/1"}, "vemlo/1", false}, Case{{"vemlo-test/2"}, "vemlo-test/2", true},
                        Case{{"vemlo-test/2", "vemlo/1"}, "vemlo/1", false}}) {
    SCOPED_TRACE(c.agreed + (c.offered.size() > 1 ? " of two" : ""));
    ClientConfig config = pinned();
    config.alpn = c.offered;
    auto conn = runtime->block_on(within(5s, client.connect(server.local_endpoint(), config)));
    ASSERT_TRUE(conn.has_value() && conn->ok());
    Connection link = **conn;
    EXPECT_EQ(link.alpn(), c.agreed);
    auto ours = runtime->block_on(link.export_keying_material("EXPORTER-vemlo-test", 32));
    ASSERT_TRUE(ours.ok());
    auto other = runtime->block_on(link.export_keying_material("EXPORTER-vemlo-other", 32));
    ASSERT_TRUE(other.ok());
    EXPECT_NE(*ours, *other);
    auto answer = stream_round_trip(link, bytes("which"));
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    Bytes expected(c.agreed.begin(), c.agreed.end());
    expected.push_back(' ');
    if (c.server_exports) {
      expected.insert(expected.end(), ours->begin(), ours->end());
    } else {
      expected.push_back('-');
    }
    EXPECT_EQ(*answer, expected);
    link.close(0, "done");
  }
}

TEST_F(QuicTest, StreamEchoAndDatagramsBothWays) {
  Endpoint server = bind_server();
  serve(server, echo);
  Endpoint client = bind_client();
  auto conn = runtime->block_on(client.connect(server.local_endpoint(), pinned()));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  Connection c = *conn;

  Bytes big(200'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  auto echoed = stream_round_trip(c, big);
  ASSERT_TRUE(echoed.ok()) << echoed.error().message;
  EXPECT_EQ(*echoed, big);

  for (Bytes payload : {bytes("hello"), Bytes{}, Bytes(1000, 0xab)}) {
    auto got = datagram_round_trip(c, payload);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, payload);
  }
}

// The server lets its TLS session go once the handshake is over; new packet
// keys never need it. Both sides update their keys in turn, and datagrams
// and a 200 kB stream still cross both ways under each new key.
TEST_F(QuicTest, KeysUpdateEitherWayAfterTheServersHandshake) {
  Endpoint server = bind_server();
  auto server_side = std::make_shared<std::promise<Connection>>();
  serve(server, [server_side](Connection conn) -> asio::awaitable<void> {
    server_side->set_value(conn);
    co_await echo(conn);
  });
  auto server_conn = server_side->get_future();
  Endpoint client = bind_client();
  auto conn = runtime->block_on(client.connect(server.local_endpoint(), pinned()));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  Connection c = *conn;
  ASSERT_EQ(server_conn.wait_for(vemlo::test::patience(2s)), std::future_status::ready);
  Connection s = server_conn.get();

  const Bytes payload(900, 0x5c);
  auto exchange = [&](const char* after) {
    SCOPED_TRACE(after);
    auto got = datagram_round_trip(c, payload);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, payload);
  };
  // Retried until the previous update has settled (a round trip or so).
  auto update = [&](Connection& side) {
    return vemlo::test::eventually(
        [&] {
          if (runtime->block_on(side.update_keys())) return true;
          (void)datagram_round_trip(c, payload);  // traffic acknowledges the current keys
          return false;
        },
        vemlo::test::patience(3s));
  };

  exchange("the handshake");
  ASSERT_TRUE(update(c)) << "the client could not start a key update";
  exchange("the client's key update");
  ASSERT_TRUE(update(s)) << "the server could not start a key update";
  exchange("the server's key update");

  Bytes big(200'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
  auto echoed = stream_round_trip(c, big);
  ASSERT_TRUE(echoed.ok()) << echoed.error().message;
  EXPECT_EQ(*echoed, big);
}

// The connections of one endpoint decrypt into buffers they share. Eight
// connections of one client endpoint, each with its own stream and datagrams
// in flight at once, must each get back exactly their own bytes: the server
// echoes every datagram from the received view, as the relay forwards them
// from it.
TEST_F(QuicTest, ConnectionsOfOneEndpointKeepTheirOwnBytes) {
  Endpoint server = bind_server();
  serve(server, echo);
  Endpoint client = bind_client();
  constexpr int connections = 8;
  constexpr int datagrams = 100;
  // Distinct for every connection, datagram and byte position.
  auto payload = [](int conn, int seq) {
    Bytes b(64 + static_cast<std::size_t>((conn * 131 + seq * 17) % 1000));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(conn * 37 + seq * 11 + i);
    return b;
  };
  struct Outcome {
    bool stream_intact = false;
    int echoed = 0;
    int corrupted = 0;
  };
  std::vector<std::future<Outcome>> runs;
  for (int i = 0; i < connections; ++i) {
    auto conn = runtime->block_on(client.connect(server.local_endpoint(), pinned()));
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    Connection c = *conn;
    runs.push_back(asio::co_spawn(
        c.executor(),
        [c, i, payload]() mutable -> asio::awaitable<Outcome> {
          Outcome out;
          Bytes data(60'000);
          for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(i + k * 3);
          auto s = co_await c.open_bi();
          if (s && (co_await s->send.write_all(data)).ok() && (co_await s->send.finish()).ok()) {
            auto back = co_await s->recv.read_to_end(1 << 20);
            out.stream_intact = back && *back == data;
          }
          for (int seq = 0; seq < datagrams; ++seq) {
            const Bytes sent = payload(i, seq);
            if (!(co_await c.send_datagram(sent))) break;
            // A lost datagram is not an error here; a wrong one is.
            auto got = co_await within(500ms, read_copy(c));
            if (!got || !got->ok()) continue;
            ++out.echoed;
            if (**got != sent) ++out.corrupted;
          }
          co_return out;
        },
        asio::use_future));
  }
  for (int i = 0; i < connections; ++i) {
    ASSERT_EQ(runs[i].wait_for(vemlo::test::slack(60s)), std::future_status::ready);
    const Outcome out = runs[i].get();
    EXPECT_TRUE(out.stream_intact) << "connection " << i;
    EXPECT_EQ(out.corrupted, 0) << "connection " << i;
    EXPECT_GT(out.echoed, datagrams / 2) << "connection " << i;
  }
}

TEST_F(QuicTest, DatagramLargerThanThePathIsReported) {
  Endpoint server = bind_server();
  serve(server, echo);
  Endpoint client = bind_client();
  auto conn = runtime->block_on(client.connect(server.local_endpoint(), pinned()));
  ASSERT_TRUE(conn.ok());
  auto r = runtime->block_on(conn->send_datagram(Bytes(4000, 1)));
  EXPECT_FALSE(r.ok());
}

TEST_F(QuicTest, EndpointCloseReachesPeersWithCodeAndReason) {
  Endpoint server = bind_server();
  serve(server, echo);
  Endpoint client = bind_client();
  auto conn = runtime->block_on(client.connect(server.local_endpoint(), pinned()));
  ASSERT_TRUE(conn.ok());
  wait_served(1);
  server.close(0, "durduruldu");
  auto reason = runtime->block_on(within(5s, conn->closed()));
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->kind, CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(reason->code, 0u);
  EXPECT_EQ(reason->reason, "durduruldu");
  // Nothing more is accepted.
  auto next = runtime->block_on(within(2s, server.accept()));
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
}

TEST_F(QuicTest, ConnectionCloseIsSeenByBothSides) {
  Endpoint server = bind_server();
  auto server_side = std::make_shared<std::promise<CloseReason>>();
  serve(server, [server_side](Connection c) -> asio::awaitable<void> {
    server_side->set_value(co_await c.closed());
  });
  Endpoint client = bind_client();
  auto conn = runtime->block_on(client.connect(server.local_endpoint(), pinned()));
  ASSERT_TRUE(conn.ok());
  wait_served(1);
  conn->close(7, "bye");
  auto local = runtime->block_on(conn->closed());
  EXPECT_EQ(local.kind, CloseReason::Kind::LocallyClosed);
  auto fut = server_side->get_future();
  ASSERT_EQ(fut.wait_for(vemlo::test::patience(500ms)), std::future_status::ready);
  auto remote = fut.get();
  EXPECT_EQ(remote.kind, CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(remote.code, 7u);
  EXPECT_EQ(remote.reason, "bye");
}

// The forwarding path's reader: datagrams that arrived before the sink was
// set come first, in order; every datagram is a view it can send on at once;
// the close is its last call, after which the sink is released.
TEST_F(QuicTest, DatagramSinkGetsEveryDatagramThenTheClose) {
  struct Seen {
    std::mutex mutex;
    std::vector<Bytes> datagrams;
    std::vector<std::string> errors;
    std::weak_ptr<int> sink_alive;
    std::optional<Connection> served;
  };
  auto seen = std::make_shared<Seen>();
  Endpoint server = bind_server();
  serve(server, [seen](Connection conn) -> asio::awaitable<void> {
    // The sink is set only once the client says so, after its first datagrams.
    auto go = co_await conn.accept_bi();
    if (!go || !(co_await go->recv.read_to_end(16))) co_return;
    auto token = std::make_shared<int>(0);
    {
      std::lock_guard lock(seen->mutex);
      seen->sink_alive = token;
      seen->served = conn;
    }
    conn.on_datagram([seen, conn, token](Result<std::span<const std::uint8_t>> d) mutable {
      std::lock_guard lock(seen->mutex);
      if (!d) {
        seen->errors.push_back(d.error().message);
        return;
      }
      seen->datagrams.emplace_back(d->begin(), d->end());
      (void)conn.send_datagram_now(*d);
    });
  });
  Endpoint client = bind_client();
  auto conn = runtime->block_on(client.connect(server.local_endpoint(), pinned()));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  Connection c = *conn;
  const std::vector<Bytes> early = {bytes("one"), bytes("two"), bytes("three")};
  runtime->block_on([&]() -> asio::awaitable<void> {
    for (const Bytes& d : early) (void)co_await c.send_datagram(d);
    auto s = co_await c.open_bi();
    if (!s) co_return;
    (void)co_await s->send.write_all(bytes("go"));
    (void)co_await s->send.finish();
  }());
  // Every echo is one of ours, sent back from the sink's view; the early
  // ones come back too, so "later" is sent until its own echo arrives.
  std::vector<Bytes> echoes;
  runtime->block_on(asio::co_spawn(c.executor(), [&]() -> asio::awaitable<void> {
    for (int attempt = 0; attempt < 5; ++attempt) {
      (void)co_await c.send_datagram(bytes("later"));
      for (;;) {
        auto d = co_await within(500ms, read_copy(c));
        if (!d || !d->ok()) break;
        echoes.push_back(**d);
        if (echoes.back() == bytes("later")) co_return;
      }
    }
  }, asio::use_awaitable));
  ASSERT_FALSE(echoes.empty());
  EXPECT_EQ(echoes.back(), bytes("later"));
  for (const Bytes& e : echoes) {
    EXPECT_TRUE(e == bytes("later") || std::find(early.begin(), early.end(), e) != early.end());
  }
  // Off the connection's strand the immediate send refuses.
  EXPECT_FALSE(c.send_datagram_now(bytes("x")).ok());

  {
    std::lock_guard lock(seen->mutex);
    // The early ones (any that were not lost) come before the later one, in order.
    std::vector<Bytes> expected;
    for (const Bytes& d : early) {
      if (std::find(seen->datagrams.begin(), seen->datagrams.end(), d) != seen->datagrams.end()) expected.push_back(d);
    }
    expected.push_back(bytes("later"));
    std::vector<Bytes> got(seen->datagrams.begin(), seen->datagrams.begin() + static_cast<std::ptrdiff_t>(std::min(
        seen->datagrams.size(), expected.size())));
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(seen->errors.empty());
  }
  c.close(7, "bye");
  ASSERT_TRUE(vemlo::test::eventually(
      [&] {
        std::lock_guard lock(seen->mutex);
        return !seen->errors.empty() && seen->sink_alive.expired();
      },
      vemlo::test::patience(500ms)));
  std::optional<Connection> server_side;
  {
    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->errors.size(), 1u);
    server_side = seen->served;
  }
  // Why it closed is the connection's to say, as a value.
  ASSERT_TRUE(server_side.has_value());
  const CloseReason why = runtime->block_on(server_side->closed());
  EXPECT_EQ(why, CloseReason(CloseReason::Kind::ApplicationClosed, 7, "bye"));
}

TEST_F(QuicTest, KeepAliveHoldsASilentPeerAndIdleTimeoutDropsAVanishedOne) {
  auto fast = std::make_shared<TransportConfig>();
  fast->max_idle_timeout = 1500ms;
  fast->keep_alive_interval = 300ms;
  auto silent_client = std::make_shared<TransportConfig>();
  silent_client->max_idle_timeout = 1500ms;

  Endpoint server = bind_server(fast);
  auto closed_at = std::make_shared<std::promise<CloseReason>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  serve(server, [closed_at, count](Connection c) -> asio::awaitable<void> {
    auto r = co_await c.closed();
    if (count->fetch_add(1) == 0) closed_at->set_value(r);
  });

  // A live but silent client: the server's keep-alive keeps it open well past
  // the idle timeout.
  Endpoint client = bind_client();
  auto conn = runtime->block_on(client.connect(server.local_endpoint(), pinned(silent_client)));
  ASSERT_TRUE(conn.ok());
  auto client_closed = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(runtime->executor(), [c = *conn, client_closed]() mutable -> asio::awaitable<void> {
    co_await c.closed();
    *client_closed = true;
  }, asio::detached);
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(*client_closed) << "closed despite keep-alive";

  // Now the client vanishes (its endpoint is gone without a close): the
  // server's idle timeout ends the connection.
  auto vanished = Runtime::create(1);
  ASSERT_TRUE(vanished.ok());
  auto ep2 = Endpoint::bind(**vanished, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), std::nullopt);
  ASSERT_TRUE(ep2.ok());
  auto c2 = (*vanished)->block_on(ep2->connect(server.local_endpoint(), pinned(silent_client)));
  ASSERT_TRUE(c2.ok());
  wait_served(2);
  conn->close(0, "done");  // the first one leaves politely; it is not the one we time
  auto first = closed_at->get_future();
  ASSERT_EQ(first.wait_for(vemlo::test::patience(300ms)), std::future_status::ready);
  (*vanished)->shutdown();  // stops answering, sends nothing

  auto deadline = std::chrono::steady_clock::now() + fast->max_idle_timeout + vemlo::test::slack(3s);
  while (count->load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count->load(), 2) << "vanished peer not timed out";
}

// An idle connection costs its keep-alives and little else: a write that
// leaves nothing to send must not also wake the endpoint for ngtcp2's pacing
// time. Each keep-alive may draw one more pass for the ACK of a PING the
// peer adds to its answer, so two passes per keep-alive is the most an idle
// connection may take; waking for pacing made it up to four.
TEST_F(QuicTest, AnIdleConnectionWakesItsEndpointOnlyForItsKeepAlives) {
  auto fast = std::make_shared<TransportConfig>();
  fast->keep_alive_interval = 200ms;
  auto silent_client = std::make_shared<TransportConfig>();
  Endpoint server = bind_server(fast);
  serve(server, [](Connection c) -> asio::awaitable<void> { co_await c.closed(); });
  Endpoint client = bind_client();
  auto conn = runtime->block_on(within(5s, client.connect(server.local_endpoint(), pinned(silent_client))));
  ASSERT_TRUE(conn && conn->ok());
  wait_served(1);
  std::this_thread::sleep_for(300ms);  // the handshake's own timers are done

  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t before = runtime->block_on(server.deadlines_served());
  std::this_thread::sleep_for(2s);
  const std::uint64_t after = runtime->block_on(server.deadlines_served());
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  // A keep-alive goes out at most once per interval, whatever the machine.
  const auto keep_alives = static_cast<std::uint64_t>(elapsed / fast->keep_alive_interval) + 1;
  EXPECT_GE(after - before, 1u) << "no keep-alive in " << elapsed / 1ms << " ms";
  EXPECT_LE(after - before, 2 * keep_alives) << keep_alives << " keep-alives at most";
  (*conn)->close(0, "done");
}

TEST_F(QuicTest, StreamsAndHandshakeSurviveTwentyPercentLoss) {
  Endpoint server = bind_server();
  serve(server, echo);
  vemlo::test::UdpProxy proxy(server.local_endpoint().port(), 0.2);
  Endpoint client = bind_client();
  const asio::ip::udp::endpoint via(asio::ip::make_address("127.0.0.1"), proxy.port());

  std::optional<Result<Connection>> conn;
  for (int attempt = 0; attempt < 3 && !(conn && conn->ok()); ++attempt) {
    conn = runtime->block_on(within(8s, client.connect(via, pinned())));
  }
  ASSERT_TRUE(conn && conn->ok());
  Connection c = **conn;
  Bytes data(300'000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  auto echoed = stream_round_trip(c, data, 30s);
  ASSERT_TRUE(echoed.ok()) << echoed.error().message;
  EXPECT_EQ(*echoed, data);
  EXPECT_GT(proxy.dropped(), 10u) << proxy.forwarded();
}

// A server on a wildcard address answers from the address each peer reached,
// so a peer that accepts packets only from there (a connected socket, a
// strict NAT) completes the handshake and exchanges data.
TEST_F(QuicTest, AWildcardServerAnswersFromTheAddressItWasReached) {
  // Wine 8 ignores the source address given to WSASendMsg: its replies leave
  // from the system's choice, so there only the first loopback address is
  // reached, which still runs the wildcard bind's receive and send path.
  const char* second = vemlo::test::running_under_wine() ? "127.0.0.1" : "127.0.0.2";
  const struct {
    const char* bind;
    const char* reach;
  } cases[] = {{"0.0.0.0", second}, {"::", second}, {"::", "::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + " reached at " + c.reach);
    auto cfg = vemlo::net::build_server_config(identity);
    ASSERT_TRUE(cfg.ok());
    auto server = Endpoint::bind(*runtime, asio::ip::udp::endpoint(asio::ip::make_address(c.bind), 0), *cfg);
    if (!server.ok()) {
      std::cout << "skipped: this machine cannot bind " << c.bind << ": " << server.error().message << "\n";
      continue;
    }
    serve(*server, echo);
    const asio::ip::udp::endpoint target(asio::ip::make_address(c.reach), server->local_endpoint().port());
    std::optional<vemlo::test::UdpProxy> proxy;
    try {
      proxy.emplace(target, vemlo::test::UdpProxy::Options{.connected = true});
    } catch (const std::system_error& e) {
      std::cout << "skipped: this machine cannot reach " << c.reach << ": " << e.what() << "\n";
      server->close(0, "done");
      continue;
    }
    auto conn = connect_through(bind_client(), *proxy);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    expect_echoed_both_ways(*conn, "over the path it came by");
    conn->close(0, "done");
    server->close(0, "done");
  }
}

// A peer whose NAT gives it a new source port mid-connection keeps its
// connection: the server validates the new path and answers there.
TEST_F(QuicTest, APeerThatChangesItsSourcePortKeepsItsConnection) {
  Endpoint server = bind_server();
  serve(server, echo);
  vemlo::test::UdpProxy proxy(server.local_endpoint(), {});
  auto conn = connect_through(bind_client(), proxy);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  ASSERT_TRUE(datagram_round_trip(*conn, bytes("before")).ok());
  proxy.rebind();
  expect_echoed_both_ways(*conn, "after the move");
  conn->close(0, "done");
}

#ifndef _WIN32
// Endpoints that share one port, with and without the system's steering by
// connection id. Each connection lives on the endpoint its first
// destination id names; with steering every packet reaches it directly,
// without it the system hashes one client's packets to one socket, and the
// endpoint that is not the owner hands them on. Either way a peer whose
// source port changes (its packets now hash elsewhere) keeps talking.
TEST_F(QuicTest, EndpointsSharingAPortServeTheConnectionsTheirIdsName) {
  for (const bool steering : {true, false}) {
    SCOPED_TRACE(steering ? "steered by the system" : "handed on by the endpoints");
    auto rt = Runtime::create(2, 2);
    ASSERT_TRUE(rt.ok());
    runtime = std::move(*rt);
    auto cfg = vemlo::net::build_server_config(identity);
    ASSERT_TRUE(cfg.ok());
    auto group = Endpoint::bind_shared(*runtime, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                       *cfg, {.endpoints = 2, .steering = steering});
    ASSERT_TRUE(group.ok()) << group.error().message;
    ASSERT_EQ(group->size(), 2u);
    ASSERT_EQ((*group)[0].local_endpoint(), (*group)[1].local_endpoint());
    for (auto& server : *group) serve(server, echo);

    // One client socket for every connection: without steering all its
    // packets reach one server socket, whichever endpoint each connection
    // belongs to. With it, none is handed on, also because no segmented
    // send of the client mixes two connections (the system steers one by
    // its first packet).
    Endpoint client = bind_client();
    std::vector<Connection> conns;
    for (const std::uint8_t first : {0, 1, 2, 3}) {
      ClientConfig config = pinned();
      config.first_dcid_byte = first;
      auto conn = runtime->block_on(within(5s, client.connect((*group)[0].local_endpoint(), config)));
      ASSERT_TRUE(conn && conn->ok());
      conns.push_back(**conn);
      expect_echoed_both_ways(conns.back(), "to its owner " + std::to_string(first % 2));
    }
    for (auto& server : *group) EXPECT_EQ(runtime->block_on(server.connection_count()), 2u);
    const std::uint64_t handed =
        runtime->block_on((*group)[0].packets_handed_in()) + runtime->block_on((*group)[1].packets_handed_in());
    if (steering) {
      EXPECT_EQ(handed, 0u);
    } else {
      EXPECT_GT(handed, 0u);
    }

    vemlo::test::UdpProxy proxy((*group)[0].local_endpoint(), {});
    ClientConfig config = pinned();
    config.first_dcid_byte = 1;
    auto moving = runtime->block_on(within(5s, bind_client().connect(
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), proxy.port()), config)));
    ASSERT_TRUE(moving && moving->ok());
    // Confirms the handshake: a peer only moves after it.
    ASSERT_TRUE(datagram_round_trip(**moving, bytes("before")).ok());
    for (int move = 0; move < 3; ++move) {
      proxy.rebind();
      auto echoed = datagram_round_trip(**moving, bytes("after move " + std::to_string(move)));
      EXPECT_TRUE(echoed.ok()) << echoed.error().message;
    }
    for (auto& server : *group) server.close(0, "done");
  }
}

// Packets leave with the ECN codepoint ngtcp2 chose: its validation marks
// the first packets after the handshake ECT(0), and the peer's side sees
// the mark in the IP header. (Wine ignores the mark WSASendMsg is given.)
TEST_F(QuicTest, PacketsCarryTheirEcnCodepointToThePeer) {
  Endpoint server = bind_server();
  serve(server, echo);
  vemlo::test::UdpProxy proxy(server.local_endpoint(), {});
  auto conn = connect_through(bind_client(), proxy);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(datagram_round_trip(*conn, bytes("marked")).ok());
  EXPECT_GT(proxy.ecn_marked(), 0u) << "of " << proxy.forwarded() << " packets forwarded";
  conn->close(0, "done");
}
#endif

// Short-header packets for connections the server does not know draw
// stateless resets, but a flood of them draws no more than the rationed
// number: a burst, then a trickle.
TEST_F(QuicTest, AFloodOfUnknownPacketsDrawsABoundedNumberOfResets) {
  Endpoint server = bind_server();
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  sock.non_blocking(true);
  constexpr int FLOOD = 1000;
  const auto t0 = std::chrono::steady_clock::now();
  Bytes pkt(100, 0x5a);
  for (int i = 0; i < FLOOD; ++i) {
    pkt[0] = 0x40;  // short header, fixed bit
    std::memcpy(&pkt[1], &i, sizeof i);  // a destination id nobody was issued
    std::error_code ignored;
    sock.send_to(asio::buffer(pkt), server.local_endpoint(), 0, ignored);
    if (i % 64 == 63) std::this_thread::sleep_for(1ms);  // within the socket buffers
  }
  int resets = 0;
  Bytes reply(1500);
  const auto quiet_until = [] { return std::chrono::steady_clock::now() + 300ms; };
  for (auto until = quiet_until(); std::chrono::steady_clock::now() < until;) {
    std::error_code ec;
    const std::size_t n = sock.receive(asio::buffer(reply), 0, ec);
    if (ec) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    // A stateless reset: short-header form, smaller than what caused it.
    if (n > 0 && (reply[0] & 0xc0) == 0x40 && n < pkt.size()) ++resets;
    until = quiet_until();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  using vemlo::quic::detail::STATELESS_RESET_BURST;
  using vemlo::quic::detail::STATELESS_RESETS_PER_SECOND;
  EXPECT_GT(resets, 0);
  EXPECT_LE(resets, STATELESS_RESET_BURST + STATELESS_RESETS_PER_SECOND * seconds + 1)
      << FLOOD << " packets in " << seconds << " s";
}

// Handles may outlive the run time that served them (the panel keeps its
// relay's endpoint after the relay thread has ended). Used then, every
// operation completes at once with an error instead of waiting on a strand
// that is gone, and closing does nothing.
TEST_F(QuicTest, HandlesUsedAfterTheirRunTimeHasShutDownFailCleanly) {
  auto served_rt = Runtime::create(1);
  ASSERT_TRUE(served_rt.ok());
  auto cfg = vemlo::net::build_server_config(identity);
  ASSERT_TRUE(cfg.ok());
  auto server = Endpoint::bind(**served_rt, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), *cfg);
  ASSERT_TRUE(server.ok());
  auto accepted = std::make_shared<std::promise<Connection>>();
  asio::co_spawn((*served_rt)->executor(), [server = *server, accepted]() mutable -> asio::awaitable<void> {
    auto incoming = co_await server.accept();
    if (!incoming) co_return;
    auto conn = co_await incoming->handshake();
    if (conn) accepted->set_value(*conn);
  }, asio::detached);
  Endpoint client = bind_client();
  auto conn = runtime->block_on(within(5s, client.connect(server->local_endpoint(), pinned())));
  ASSERT_TRUE(conn && conn->ok());
  auto handshaken = accepted->get_future();
  ASSERT_EQ(handshaken.wait_for(vemlo::test::slack(5s)), std::future_status::ready);
  Connection orphan = handshaken.get();
  Endpoint orphan_endpoint = *server;

  for (bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "run time destroyed" : "run time shut down");
    if (destroyed) {
      served_rt->reset();
    } else {
      (*served_rt)->shutdown();
    }
    auto outcome = runtime->block_on(within(2s, [&]() -> asio::awaitable<std::string> {
      std::string seen;
      const Bytes payload = bytes("late");
      seen += (co_await orphan.send_datagram(payload)).ok() ? "sent " : "-";
      seen += (co_await orphan.open_bi()).ok() ? "opened " : "-";
      seen += (co_await orphan.accept_uni()).ok() ? "accepted " : "-";
      (void)co_await orphan.closed();
      seen += (co_await orphan_endpoint.accept()).has_value() ? "incoming " : "-";
      seen += (co_await orphan_endpoint.connect(client.local_endpoint(), pinned())).ok() ? "connected " : "-";
      co_return seen;
    }()));
    ASSERT_TRUE(outcome.has_value()) << "an operation waited on a run time that is gone";
    EXPECT_EQ(*outcome, "-----");
    EXPECT_FALSE(orphan.executor());
    orphan.close(0, "late");
    orphan_endpoint.close(0, "late");
  }
}

TEST_F(QuicTest, UnknownVersionIsAnsweredWithVersionNegotiation) {
  Endpoint server = bind_server();
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Long header, version 0x1a2a3a4a, DCID 8 bytes, SCID 4 bytes, padded to 1200.
  Bytes pkt{0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 9, 9, 9};
  pkt.resize(1200, 0);
  sock.send_to(asio::buffer(pkt), server.local_endpoint());
  Bytes reply(1500);
  sock.non_blocking(true);
  std::size_t n = 0;
  for (int i = 0; i < 100 && n == 0; ++i) {
    std::error_code ec;
    n = sock.receive(asio::buffer(reply), 0, ec);
    if (ec) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(n, 7u + 4 + 8 + 4);
  EXPECT_EQ(reply[0] & 0x80, 0x80);
  EXPECT_EQ((Bytes(reply.begin() + 1, reply.begin() + 5)), (Bytes{0, 0, 0, 0})) << "version field must be 0";
  // Our SCID comes back as the DCID and vice versa.
  EXPECT_EQ(reply[5], 4);
  EXPECT_EQ((Bytes(reply.begin() + 6, reply.begin() + 10)), (Bytes{9, 9, 9, 9}));
  EXPECT_EQ(reply[10], 8);
  // The supported versions follow; QUIC v1 is among them.
  bool v1 = false;
  for (std::size_t i = 19; i + 4 <= n; i += 4) v1 = v1 || (reply[i] == 0 && reply[i + 1] == 0 && reply[i + 2] == 0 && reply[i + 3] == 1);
  EXPECT_TRUE(v1);
}

TEST_F(QuicTest, WritersWaitForTheSendWindowAndEverythingArrives) {
  Endpoint server = bind_server();
  serve(server, echo);
  Endpoint client = bind_client();
  auto small = std::make_shared<TransportConfig>();
  small->send_window = 32 * 1024;
  auto conn = runtime->block_on(client.connect(server.local_endpoint(), pinned(small)));
  ASSERT_TRUE(conn.ok());
  Connection c = *conn;
  Bytes chunk(10'000);
  Bytes expected;
  auto echoed = runtime->block_on(within(20s, [&]() -> asio::awaitable<Result<Bytes>> {
    auto s = co_await c.open_bi();
    if (!s) co_return s.error();
    for (int i = 0; i < 40; ++i) {
      std::fill(chunk.begin(), chunk.end(), static_cast<std::uint8_t>(i));
      expected.insert(expected.end(), chunk.begin(), chunk.end());
      // The chunk is reused at once: write_all must have taken its bytes.
      if (auto w = co_await s->send.write_all(chunk); !w) co_return w.error();
    }
    (void)co_await s->send.finish();
    co_return co_await s->recv.read_to_end(1 << 20);
  }()));
  ASSERT_TRUE(echoed.has_value());
  ASSERT_TRUE(echoed->ok()) << echoed->error().message;
  EXPECT_EQ(**echoed, expected);
}

TEST_F(QuicTest, EmptyAndTinyUdpDatagramsAreIgnored) {
  Endpoint server = bind_server();
  serve(server, echo);
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (std::size_t n : {0, 1, 5, 6, 7}) sock.send_to(asio::buffer(Bytes(n, 0xc0)), server.local_endpoint());
  Endpoint client = bind_client();
  auto conn = runtime->block_on(within(5s, client.connect(server.local_endpoint(), pinned())));
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE(conn->ok());
}

TEST_F(QuicTest, StoppingTheReadSideKeepsWhatWasQueuedForSending) {
  // A server that answers and at once stops reading, before the client has
  // finished its side: the queued answer must still arrive in full.
  Endpoint server = bind_server();
  Bytes answer(400'000);
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>(i * 13);
  serve(server, [answer](Connection c) -> asio::awaitable<void> {
    auto s = co_await c.accept_bi();
    if (!s) co_return;
    Bytes first(1);
    (void)co_await s->recv.read_exact(first);
    (void)co_await s->send.write_all(answer);
    (void)co_await s->send.finish();
    s->recv.stop(0);
    co_await c.closed();
  });
  Endpoint client = bind_client();
  auto conn = runtime->block_on(client.connect(server.local_endpoint(), pinned()));
  ASSERT_TRUE(conn.ok());
  Connection c = *conn;
  auto got = runtime->block_on(within(20s, [&]() -> asio::awaitable<Result<Bytes>> {
    auto s = co_await c.open_bi();
    if (!s) co_return s.error();
    const Bytes one{1};
    (void)co_await s->send.write_all(one);  // no finish: the server stops us
    co_return co_await s->recv.read_to_end(1 << 20);
  }()));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().message;
  EXPECT_EQ(**got, answer);
}

// A server's handler that opens `count` unidirectional streams one after
// another, stream i carrying {i, 1, 2, 3} and its FIN, and counts them.
auto open_numbered_uni_streams(int count, std::shared_ptr<std::atomic<int>> opened) {
  return [count, opened](Connection c) -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      auto s = co_await c.open_uni();
      if (!s) co_return;
      const Bytes message{static_cast<std::uint8_t>(i), 1, 2, 3};
      (void)co_await s->write_all(message);
      (void)co_await s->finish();
      opened->fetch_add(1);
    }
    co_await c.closed();
  };
}

TEST_F(QuicTest, PeerStreamCreditComesBackAsStreamsEnd) {
  // More unidirectional streams than the initial credit, one after another,
  // each ended with FIN. The reader takes exactly the bytes of one and drops
  // it, as a host reads its announcements, and drops the next unread (which
  // stops it); either way the credit must come back.
  constexpr int streams = 350;
  Endpoint server = bind_server();
  auto opened = std::make_shared<std::atomic<int>>(0);
  serve(server, open_numbered_uni_streams(streams, opened));
  Endpoint client = bind_client();
  auto conn = runtime->block_on(client.connect(server.local_endpoint(), pinned()));
  ASSERT_TRUE(conn.ok());
  Connection c = *conn;
  auto read = runtime->block_on(within(20s, [&]() -> asio::awaitable<int> {
    int n = 0;
    for (; n < streams; ++n) {
      auto s = co_await c.accept_uni();
      if (!s) break;
      if (n % 2 == 1) continue;
      Bytes got(4);
      if (!co_await s->read_exact(got)) break;
    }
    co_return n;
  }()));
  ASSERT_TRUE(read.has_value()) << "stalled after " << opened->load() << " streams";
  EXPECT_EQ(*read, streams);
  // The opener counts a stream once its finish() returns, which may be just
  // after the reader already has it.
  EXPECT_TRUE(vemlo::test::eventually([&] { return opened->load() == streams; }, vemlo::test::patience(500ms)))
      << opened->load();
}

TEST_F(QuicTest, EndedStreamsWaitingToBeAcceptedKeepTheirBytesAndTheirCredit) {
  // The peer's streams end (FIN) before anyone accepts them: each must still
  // be handed out whole, and their credit must come back only as they are
  // accepted, so that unaccepted streams stay within the limit of 100.
  constexpr int streams = 150;
  Endpoint server = bind_server();
  auto opened = std::make_shared<std::atomic<int>>(0);
  serve(server, open_numbered_uni_streams(streams, opened));
  Endpoint client = bind_client();
  auto conn = runtime->block_on(client.connect(server.local_endpoint(), pinned()));
  ASSERT_TRUE(conn.ok());
  Connection c = *conn;
  ASSERT_TRUE(vemlo::test::eventually([&] { return opened->load() == 100; }, vemlo::test::patience(500ms)));
  // Time for the first hundred to be delivered and end; no more may open.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(opened->load(), 100);

  // Streams are accepted in the order their first bytes arrived, which need
  // not be the order they were opened in: each names itself.
  auto read = runtime->block_on(within(20s, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen(streams, 0);
    for (int n = 0; n < streams; ++n) {
      auto s = co_await c.accept_uni();
      if (!s) break;
      auto got = co_await s->read_to_end(64);
      if (!got) {
        ADD_FAILURE() << got.error().message;
        break;
      }
      if (got->size() != 4 || (*got)[0] >= streams || Bytes(got->begin() + 1, got->end()) != Bytes{1, 2, 3}) {
        ADD_FAILURE() << "stream " << n << " arrived damaged: " << got->size() << " bytes";
        break;
      }
      ++seen[(*got)[0]];
    }
    co_return seen;
  }()));
  ASSERT_TRUE(read.has_value()) << "stalled after " << opened->load() << " streams";
  EXPECT_EQ(*read, std::vector<int>(streams, 1)) << "each stream exactly once";
}

// Opens a bidirectional stream, sends `payload` with FIN and reads the
// answer: the error text when the server refused the stream.
asio::awaitable<Result<Bytes>> send_and_read(Connection c, Bytes payload) {
  auto s = co_await c.open_bi();
  if (!s) co_return s.error();
  (void)co_await s->send.write_all(payload);
  (void)co_await s->send.finish();
  co_return co_await s->recv.read_to_end(1 << 20);
}

TEST_F(QuicTest, RefusedStreamsAreStoppedAndTheirCreditComesBack) {
  // The server refuses every stream; far more streams of each kind than the
  // limit of 100 must still open one after another (each is stopped, closes
  // and returns its credit), and the connection itself keeps working.
  Endpoint server = bind_server();
  auto accept_result = std::make_shared<std::promise<std::string>>();
  serve(server, [accept_result](Connection c) -> asio::awaitable<void> {
    c.refuse_streams({.bidirectional = true, .unidirectional = true});
    auto s = co_await c.accept_bi();
    accept_result->set_value(s ? std::string("accepted") : s.error().message);
    for (;;) {
      auto d = co_await c.read_datagram();
      if (!d) co_return;
      Bytes copy(d->begin(), d->end());
      (void)co_await c.send_datagram(copy);
    }
  });
  Endpoint client = bind_client();
  auto conn = runtime->block_on(client.connect(server.local_endpoint(), pinned()));
  ASSERT_TRUE(conn.ok());
  Connection c = *conn;
  EXPECT_EQ(accept_result->get_future().get(), "streams refused");

  constexpr int streams_of_each_kind = 300;
  auto refused = runtime->block_on(within(60s, [&]() -> asio::awaitable<int> {
    int n = 0;
    for (int i = 0; i < streams_of_each_kind; ++i) {
      auto r = co_await send_and_read(c, Bytes(16 * 1024, 0x42));
      if (r.ok()) break;  // served: not refused
      if (r.error().message != "stream reset by peer") break;
      ++n;
    }
    co_return n;
  }()));
  ASSERT_TRUE(refused.has_value()) << "bidirectional stream credit did not come back";
  EXPECT_EQ(*refused, streams_of_each_kind);

  // On the connection's executor: the wait for credit is cancelled from there.
  auto uni_opened = runtime->block_on(within(60s, asio::co_spawn(c.executor(), [&]() -> asio::awaitable<int> {
    int n = 0;
    for (; n < streams_of_each_kind; ++n) {
      auto s = co_await within(5s, c.open_uni());
      if (!s || !s->ok()) break;
      (void)co_await (*s)->write_all(Bytes(1024, 0x43));
      (void)co_await (*s)->finish();
    }
    co_return n;
  }, asio::use_awaitable)));
  ASSERT_TRUE(uni_opened.has_value());
  EXPECT_EQ(*uni_opened, streams_of_each_kind) << "unidirectional stream credit did not come back";

  // Datagrams still flow both ways.
  auto echoed = runtime->block_on(within(10s, asio::co_spawn(c.executor(), [&]() -> asio::awaitable<bool> {
    const Bytes ping = bytes("ping");
    for (int attempt = 0; attempt < 10; ++attempt) {
      (void)co_await c.send_datagram(ping);
      auto d = co_await within(500ms, read_copy(c));
      if (d && d->ok() && **d == ping) co_return true;
    }
    co_return false;
  }, asio::use_awaitable)));
  ASSERT_TRUE(echoed.has_value());
  EXPECT_TRUE(*echoed);
}

TEST_F(QuicTest, StreamsNobodyAcceptsHoldNoMoreThanTheirBudget) {
  // Three streams of 48 KiB arrive while the server accepts nothing. The
  // first to arrive fits within the 64 KiB a connection keeps for unaccepted
  // streams and is delivered whole when accepted later; the other two go
  // beyond it and are refused, which their sender sees as a reset. (Which
  // one arrives first is the sender's choice.)
  Endpoint server = bind_server();
  auto may_accept = std::make_shared<std::promise<void>>();
  auto accepted = std::make_shared<std::promise<std::vector<std::string>>>();
  serve(server, [may_accept, accepted](Connection c) -> asio::awaitable<void> {
    auto go = may_accept->get_future().share();
    asio::steady_timer pause(c.executor());
    while (go.wait_for(0s) != std::future_status::ready) {
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    // The two refused streams left no trace: the first accept finds the kept one.
    std::vector<std::string> seen;
    {
      auto s = co_await c.accept_bi();
      if (s) {
        auto data = co_await s->recv.read_to_end(1 << 20);
        seen.push_back(data ? std::to_string(data->size()) + " bytes of " + std::to_string((*data)[0])
                            : data.error().message);
      }
    }  // dropping the stream ends our side of it: its sender sees the end
    accepted->set_value(seen);
    co_await c.closed();
  });
  Endpoint client = bind_client();
  auto conn = runtime->block_on(client.connect(server.local_endpoint(), pinned()));
  ASSERT_TRUE(conn.ok());
  Connection c = *conn;

  std::vector<std::future<std::string>> answers;
  for (std::uint8_t tag = 1; tag <= 3; ++tag) {
    auto stream = runtime->block_on(c.open_bi());
    ASSERT_TRUE(stream.ok());
    answers.push_back(asio::co_spawn(
        c.executor(),
        [s = std::move(*stream), tag]() mutable -> asio::awaitable<std::string> {
          (void)co_await s.send.write_all(Bytes(48 * 1024, tag));
          (void)co_await s.send.finish();
          auto r = co_await s.recv.read_to_end(1 << 20);
          co_return r ? std::string("answered") : r.error().message;
        },
        asio::use_future));
  }
  auto resets = [&] {
    int n = 0;
    for (auto& a : answers) n += a.wait_for(0s) == std::future_status::ready;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (resets() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(resets(), 2) << "the streams beyond the budget were not refused";
  int kept = 0;
  for (int i = 0; i < 3; ++i) {
    if (answers[static_cast<std::size_t>(i)].wait_for(0s) != std::future_status::ready) kept = i + 1;
  }

  may_accept->set_value();
  auto seen = accepted->get_future();
  ASSERT_EQ(seen.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(seen.get(), std::vector<std::string>{"49152 bytes of " + std::to_string(kept)});
  for (int i = 0; i < 3; ++i) {
    auto& a = answers[static_cast<std::size_t>(i)];
    ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(a.get(), i + 1 == kept ? "answered" : "stream reset by peer") << "stream " << i + 1;
  }
}

}  // namespace
