// Our QUIC transport against an independent implementation (quic-go), both
// ways, so that our client and our server cannot agree on a mistake.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <sstream>

#include "go_peer.h"
#include "vemlo/net/identity.h"
#include "vemlo/net/server_config.h"
#include "vemlo/quic/endpoint.h"

using namespace std::chrono_literals;
using vemlo::Result;
using vemlo::quic::ClientConfig;
using vemlo::quic::Connection;
using vemlo::quic::Endpoint;
using vemlo::quic::Runtime;
using vemlo::test::GoPeer;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Splits on any run of whitespace, so an empty line gives an empty vector. The caller checks the
// count before it indexes.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The peer binds port 0, so its first line is the only source of the real port: three words,
// "listening", the address with its port, and the certificate pin in hex.
TEST(QuicInterop, OurClientTalksToQuicGoServer) {
  GoPeer server({"-mode", "server", "-addr", "127.0.0.1:0"});
  auto first = words(server.read_line(10s));
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(first[0], "listening");
  const auto colon = first[1].rfind(':');
  const asio::ip::udp::endpoint remote(asio::ip::make_address(first[1].substr(0, colon)),
                                       static_cast<std::uint16_t>(std::stoi(first[1].substr(colon + 1))));
  // Hex that does not parse becomes an empty vector and fails the size check below. That check
  // also bounds the copy into the pin, which writes as many bytes as were decoded.
  const Bytes pin_bytes = GoPeer::unhex(first[2]).value_or(Bytes{});
  ASSERT_EQ(pin_bytes.size(), 32u);

  auto rt = Runtime::create(1);
  ASSERT_TRUE(rt.ok());
  auto ep = Endpoint::bind(**rt, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), std::nullopt);
  ASSERT_TRUE(ep.ok());
  ClientConfig cfg;
  // The pin is optional: it must hold a value before the copy writes through it.
  cfg.pinned_sha256.emplace();
  std::copy(pin_bytes.begin(), pin_bytes.end(), cfg.pinned_sha256->begin());
  auto conn = (*rt)->block_on(ep->connect(remote, cfg));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  Connection c = *conn;

  Bytes data(100'000);
  // Byte 9 is 279 mod 256 = 23. The pattern repeats only every 256 bytes, so most misplaced pieces
  // would show in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  auto echoed = (*rt)->block_on([&]() -> asio::awaitable<Result<Bytes>> {
    auto s = co_await c.open_bi();
    if (!s) co_return s.error();
    if (auto w = co_await s->send.write_all(data); !w) co_return w.error();
    if (auto f = co_await s->send.finish(); !f) co_return f.error();
    // The limit of 1,048,576 bytes leaves ample room for the 100,000 expected.
    co_return co_await s->recv.read_to_end(1 << 20);
  }());
  ASSERT_TRUE(echoed.ok()) << echoed.error().message;
  EXPECT_EQ(*echoed, data);

  // Datagrams both ways, including an empty one.
  for (const Bytes& payload : {Bytes{1, 2, 3}, Bytes{}}) {
    // Runs on the connection's executor, where the received view can be copied before this
    // coroutine suspends again.
    auto got = (*rt)->block_on(asio::co_spawn(
        c.executor(),
        [&]() -> asio::awaitable<Result<Bytes>> {
          if (auto s = co_await c.send_datagram(payload); !s) co_return s.error();
          auto d = co_await c.read_datagram();
          if (!d) co_return d.error();
          co_return Bytes(d->begin(), d->end());
        },
        asio::use_awaitable));
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, payload);
  }

  // The server closes everyone: we see its application code and reason.
  EXPECT_EQ(server.command("close_all 0 durduruldu").rfind("ok", 0), 0u);
  auto reason = (*rt)->block_on(c.closed());
  // The kind tells a close by the peer's application from one made on our side.
  EXPECT_EQ(reason.kind, vemlo::quic::CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(reason.code, 0u);
  EXPECT_EQ(reason.reason, "durduruldu");
}

// Both refused clients use the right address and pin, and the last client succeeds against the
// same endpoint, so only the ALPN can account for the refusals.
TEST(QuicInterop, QuicGoClientWithoutOurAlpnIsRefused) {
  auto identity = vemlo::net::generate_identity();
  ASSERT_TRUE(identity.ok());
  auto cfg = vemlo::net::build_server_config(*identity);
  ASSERT_TRUE(cfg.ok());
  auto rt = Runtime::create(1);
  ASSERT_TRUE(rt.ok());
  auto ep = Endpoint::bind(**rt, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), *cfg);
  ASSERT_TRUE(ep.ok());
  const std::string addr = "127.0.0.1:" + std::to_string(ep->local_endpoint().port());
  const std::string pin = vemlo::net::fingerprint_hex(*identity);
  for (const std::string alpn : {"h3", ""}) {
    GoPeer client(GoPeer::client_args(addr, pin, {"-alpn", alpn}));
    // rfind with position 0 matches only at the start, which makes it a prefix test: text after
    // "error remote" is free to vary.
    EXPECT_EQ(client.read_line(10s).rfind("error remote", 0), 0u) << "alpn '" << alpn << "'";
  }
  GoPeer good(GoPeer::client_args(addr, pin));
  EXPECT_EQ(good.read_line(10s).rfind("connected " + pin + " 1", 0), 0u);
}

}  // namespace
