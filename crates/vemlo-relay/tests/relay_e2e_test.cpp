// The relay end to end over loopback: the real runner on its own thread,
// peers on our own QUIC client and on the independent quic-go peer.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <sqlite3.h>

#include <fstream>
#include <future>

#include <chrono>
#include <filesystem>
#include <thread>

#include "go_peer.h"
#include "relay_test_support.h"
#include "vemlo/test/udp_proxy.h"
#include "vemlo/relay/log.h"
#include "vemlo/relay/protocol.h"
#include "vemlo/relay/runner.h"

using namespace std::chrono_literals;
using namespace vemlo::relay;
using vemlo::Result;
using vemlo::quic::ClientConfig;
using vemlo::quic::Connection;
using vemlo::quic::Endpoint;
using vemlo::quic::Runtime;

namespace {

using vemlo::relay::test::Bytes;
using vemlo::relay::test::eventually;
using vemlo::relay::test::with_prefix;

// A relay started by the real runner in a fresh directory, on two endpoints
// that share its port. connect() places its peers on them in turn, so that a
// host and the client that comes next live on different endpoints: every
// session of the suite crosses between the two packet threads unless a test
// places its peers itself.
class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("vemlo-relay-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    relay_log().sinks().push_back(sink);
    relay_log().set_level(spdlog::level::info);

    RunOptions options = run_options();
    options.identity_path = dir / "vemlo-relay-identity.key";
    if (options.io_threads == 0) options.io_threads = ENDPOINTS;
    auto report = start(options, asio::ip::udp::endpoint(asio::ip::make_address(bind_address()), 0));
    if (std::holds_alternative<Failed>(report) && !std::string_view(bind_address()).starts_with("127.")) {
      GTEST_SKIP() << "this machine cannot bind " << bind_address() << ": " << std::get<Failed>(report).message;
    }
    ASSERT_TRUE(std::holds_alternative<Ready>(report)) << std::get<Failed>(report).message;
    handle = std::get<Ready>(report).handle;
    address = handle->local_endpoint();
    ASSERT_EQ(handle->endpoints.size(), ENDPOINTS) << "this system shares no port";
    auto identity = vemlo::net::load_or_create_identity(options.identity_path);
    ASSERT_TRUE(identity.ok());
    pin = identity->fingerprint;

    auto rt = Runtime::create(1);
    ASSERT_TRUE(rt.ok());
    clients = std::move(*rt);
    auto ep = Endpoint::bind(*clients, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), std::nullopt);
    ASSERT_TRUE(ep.ok());
    client_endpoint = *ep;
  }

  // Hooks for derived fixtures. They work as virtual calls because SetUp, not the constructor,
  // calls them.
  virtual RunOptions run_options() { return {}; }
  virtual const char* bind_address() { return "127.0.0.1"; }

  // Runs the relay thread and returns its one report.
  StartReport start(const RunOptions& options, const asio::ip::udp::endpoint& bind) {
    // The sending half moves into the relay thread and receive() blocks here until the report
    // comes. An empty result becomes a Failed value, so SetUp has one kind of failure to handle.
    // The thread is stored in the member before the wait, which lets TearDown join it even when
    // the start failed.
    auto [tx, rx] = make_report_channel();
    relay_thread = std::thread(run_relay, std::move(tx), bind, options);
    auto report = rx.receive();
    if (!report) return Failed{"no report"};
    return std::move(*report);
  }

  // Stop comes before join, or the join would wait on a relay that is still serving. The handle is
  // empty after a failed start, or when a test has already stopped the relay and reset it. The
  // sink is taken out only after the join, so the list does not change while the relay thread may
  // be logging.
  void TearDown() override {
    if (handle) handle->stop();
    handle.reset();
    if (relay_thread.joinable()) relay_thread.join();
    clients.reset();
    auto& sinks = relay_log().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    std::filesystem::remove_all(dir);
  }

  Connection connect(std::shared_ptr<vemlo::quic::TransportConfig> transport = nullptr) {
    return connect_via(address, std::move(transport));
  }

  // A peer on the relay's endpoint `on`.
  Connection connect_on(std::uint8_t on) {
    next_endpoint = on;
    return connect();
  }

  Connection connect_via(const asio::ip::udp::endpoint& to,
                         std::shared_ptr<vemlo::quic::TransportConfig> transport = nullptr) {
    ClientConfig cfg;
    cfg.pinned_sha256 = pin;
    cfg.first_dcid_byte = static_cast<std::uint8_t>(next_endpoint++ % ENDPOINTS);
    if (transport) cfg.transport = std::move(transport);
    auto conn = clients->block_on(client_endpoint.connect(to, cfg));
    EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().message);
    return conn.ok() ? *conn : Connection();
  }

  // Sends one request on a new bidirectional stream and reads the reply.
  Result<RelayMessage> request(Connection& c, const RelayMessage& m) {
    // The lambda captures by reference and is called at once. That holds because the lambda object
    // and the arguments outlive the block_on call, which returns only when the coroutine is done.
    // Handing the same awaitable to a detached spawn would leave the captures dangling.
    return clients->block_on([&]() -> asio::awaitable<Result<RelayMessage>> {
      auto s = co_await c.open_bi();
      if (!s) co_return s.error();
      if (auto w = co_await write_message(s->send, m); !w) co_return w.error();
      (void)co_await s->send.finish();
      co_return co_await read_message(s->recv);
    }());
  }

  // Reads one message from the next unidirectional stream the relay opens towards this peer. Each
  // call takes one stream, and it has no time limit: if the relay announces nothing while the
  // connection stays up, the call keeps waiting.
  Result<RelayMessage> announcement(Connection& c) {
    return clients->block_on([&]() -> asio::awaitable<Result<RelayMessage>> {
      auto s = co_await c.accept_uni();
      if (!s) co_return s.error();
      co_return co_await read_message(*s);
    }());
  }

  // Sends `datagram` from `from` until `to` receives something (loss is
  // possible even on loopback), and returns what arrived.
  std::optional<Bytes> relay_datagram(Connection& from, Connection& to, const Bytes& datagram) {
    // Shared, because the reader coroutine can outlive this function: when nothing arrives, the
    // function returns while the reader is still waiting on the connection. For the same reason
    // the coroutine holds its own copy of `to`.
    auto got = std::make_shared<std::promise<Bytes>>();
    auto fut = got->get_future();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The reader starts before the first send. If the read fails, the promise stays unset and the
    // caller sees nullopt after the deadline, the same as for a datagram that did not arrive.
    asio::co_spawn(to.executor(), [to, got, done]() mutable -> asio::awaitable<void> {
      auto d = co_await to.read_datagram();
      if (d) got->set_value(Bytes(d->begin(), d->end()));
      *done = true;
    }, asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + vemlo::test::patience(200ms);
    // Sends, then waits up to 100 ms for an arrival, and repeats until the deadline. The future is
    // checked before each send, so a datagram that arrives promptly is sent once.
    while (fut.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      (void)clients->block_on(from.send_datagram(datagram));
      fut.wait_for(100ms);
    }
    // Checked once more after the loop, since the datagram may have come during the last wait,
    // just as the deadline passed.
    if (fut.wait_for(0ms) != std::future_status::ready) return std::nullopt;
    return fut.get();
  }

  // A substring search over the formatted lines still in the ring. A search for "host kaydoldu: 4"
  // would also match host 42, so a test that expects a line to be absent must choose its host ids
  // with that in mind.
  bool logged(const std::string& line) {
    for (const auto& l : sink->last_formatted()) {
      if (l.find(line) != std::string::npos) return true;
    }
    return false;
  }

  static constexpr std::size_t ENDPOINTS = 2;
  static inline int counter = 0;
  std::size_t next_endpoint = 0;
  std::filesystem::path dir;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  std::thread relay_thread;
  // Empty until the relay has reported Ready. TearDown takes an empty handle to mean there is
  // nothing to stop.
  std::optional<RelayHandle> handle;
  asio::ip::udp::endpoint address;
  vemlo::net::Fingerprint pin{};
  std::unique_ptr<Runtime> clients;
  Endpoint client_endpoint;
};

TEST_F(RelayFixture, HostRegistersClientGetsSessionDatagramsFlowBothWaysAndCloseCleansUp) {
  Connection host = connect();
  // This relay runs without a token database, so the key text has no bearing on the answer.
  auto reg = request(host, Register{42, "any key"});
  ASSERT_TRUE(reg.ok()) << reg.error().message;
  EXPECT_TRUE(std::holds_alternative<Registered>(*reg));
  EXPECT_EQ(handle->registry->host_count(), 1u);
  // Polled with eventually() because the relay writes its log on another thread, and the reply may
  // reach the test before the line does.
  EXPECT_TRUE(eventually([&] { return logged("host kaydoldu: 42"); }));

  Connection client = connect();
  auto sess = request(client, Connect{42, ""});
  ASSERT_TRUE(sess.ok());
  ASSERT_TRUE(std::holds_alternative<Session>(*sess));
  const std::uint64_t id = std::get<Session>(*sess).session_id;
  // Each test starts its own relay, so the first session gets the first id: 268435456, or
  // 0x10000000, as the log line below spells out.
  EXPECT_EQ(id, FIRST_SESSION_ID);
  auto ann = announcement(host);
  ASSERT_TRUE(ann.ok()) << ann.error().message;
  EXPECT_EQ(std::get<Session>(*ann).session_id, id);
  EXPECT_EQ(handle->registry->session_count(), 1u);
  EXPECT_TRUE(eventually([&] { return logged("oturum kuruldu: session=268435456 host=42"); }));

  Bytes payload{0xAB, 0xCD};
  // The prefix is the 8-byte session id. The client sends 8 + 2 = 10 bytes and the host must
  // receive just the 2 payload bytes, so the relay strips the id before forwarding.
  EXPECT_EQ(relay_datagram(client, host, with_prefix(id, payload)), payload);
  EXPECT_EQ(relay_datagram(host, client, with_prefix(id, Bytes(1000, 7))), Bytes(1000, 7));
  // Exactly the prefix arrives as an empty datagram.
  EXPECT_EQ(relay_datagram(client, host, with_prefix(id, {})), Bytes{});

  client.close(0, "bye");
  // The relay learns of the close asynchronously, hence the polling. Only the session goes; the
  // host's registration belongs to the host's own connection and must survive.
  EXPECT_TRUE(eventually([&] { return handle->registry->session_count() == 0; }));
  EXPECT_EQ(handle->registry->host_count(), 1u);
  EXPECT_TRUE(eventually([&] { return logged("bağlantı kapandı, oturumlar temizlendi (stable_id="); }));
}

// A relay on a wildcard address, reached at a second address of the machine
// by peers that accept packets from there alone (connected sockets, as
// behind a strict NAT), serves them whole; and a peer whose NAT moves it to
// a new source port mid-session, host or client, keeps its session.
class WildcardRelay : public RelayFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  const char* bind_address() override { return GetParam(); }

  std::unique_ptr<vemlo::test::UdpProxy> strict_path() {
    const asio::ip::udp::endpoint second(asio::ip::make_address("127.0.0.2"), address.port());
    return std::make_unique<vemlo::test::UdpProxy>(second, vemlo::test::UdpProxy::Options{.connected = true});
  }
  static asio::ip::udp::endpoint front(const vemlo::test::UdpProxy& proxy) {
    return {asio::ip::make_address("127.0.0.1"), proxy.port()};
  }
};

TEST_P(WildcardRelay, ServesPeersAtTheAddressTheyReachedAcrossSourcePortChanges) {
  // One proxy for each peer, so that each can change its source port while the other stays put.
  auto host_path = strict_path();
  auto client_path = strict_path();
  Connection host = connect_via(front(*host_path));
  ASSERT_TRUE(host);
  auto reg = request(host, Register{42, ""});
  ASSERT_TRUE(reg.ok()) << reg.error().message;
  ASSERT_TRUE(std::holds_alternative<Registered>(*reg));
  Connection client = connect_via(front(*client_path));
  ASSERT_TRUE(client);
  auto sess = request(client, Connect{42, ""});
  ASSERT_TRUE(sess.ok()) << sess.error().message;
  ASSERT_TRUE(std::holds_alternative<Session>(*sess));
  const std::uint64_t id = std::get<Session>(*sess).session_id;
  auto ann = announcement(host);
  ASSERT_TRUE(ann.ok()) << ann.error().message;

  const Bytes there{1, 2, 3}, back{4, 5};
  EXPECT_EQ(relay_datagram(client, host, with_prefix(id, there)), there);
  EXPECT_EQ(relay_datagram(host, client, with_prefix(id, back)), back);
  // The relay learns a peer's new port from the peer's next packet: the
  // peer that moved speaks first, then hears back.
  host_path->rebind();
  EXPECT_EQ(relay_datagram(host, client, with_prefix(id, back)), back);
  EXPECT_EQ(relay_datagram(client, host, with_prefix(id, there)), there);
  // The same move for the client, which now has to speak first. The payload checks on both sides
  // show that the relay follows the new port in each direction.
  client_path->rebind();
  EXPECT_EQ(relay_datagram(client, host, with_prefix(id, there)), there);
  EXPECT_EQ(relay_datagram(host, client, with_prefix(id, back)), back);
  // Still the one session from the start: neither move ended it or created another.
  EXPECT_EQ(handle->registry->session_count(), 1u);
}

// gtest accepts only letters, digits and underscores in test names, so the addresses cannot serve
// as names. The std::string in the comparison makes it compare text rather than two char pointers.
INSTANTIATE_TEST_SUITE_P(Binds, WildcardRelay, ::testing::Values("0.0.0.0", "::"),
                         [](const auto& p) { return std::string(p.param == std::string("::") ? "DualStack" : "Ipv4"); });

// Within one endpoint a datagram goes straight to the other member; across
// two it goes through the transport's hand-off. Both deliver it unchanged,
// and the metrics count only the second as crossing.
class MeteredRelay : public RelayFixture {
 protected:
  RunOptions run_options() override {
    RunOptions o;
    o.metrics = metrics;
    return o;
  }
  std::shared_ptr<RelayMetrics> metrics = std::make_shared<RelayMetrics>();
};

TEST_F(MeteredRelay, SessionsWithinOneEndpointAndAcrossTwoForwardAlike) {
  EXPECT_EQ(metrics->snapshot().endpoints, ENDPOINTS);
  std::uint64_t host_id = 70;
  for (const bool across : {false, true}) {
    SCOPED_TRACE(across ? "across two endpoints" : "within one endpoint");
    Connection host = connect_on(1);
    ASSERT_TRUE(request(host, Register{++host_id, ""}).ok());
    Connection client = connect_on(across ? 0 : 1);
    auto sess = request(client, Connect{host_id, ""});
    ASSERT_TRUE(sess.ok());
    ASSERT_TRUE(std::holds_alternative<Session>(*sess));
    const std::uint64_t id = std::get<Session>(*sess).session_id;
    ASSERT_TRUE(announcement(host).ok());

    const auto before = metrics->snapshot();
    const Bytes up(900, 0x5A), down{1, 2, 3};
    EXPECT_EQ(relay_datagram(client, host, with_prefix(id, up)), up);
    EXPECT_EQ(relay_datagram(host, client, with_prefix(id, down)), down);
    const auto after = metrics->snapshot();
    const std::uint64_t forwarded = after.datagrams_forwarded - before.datagrams_forwarded;
    EXPECT_GE(forwarded, 2u);
    EXPECT_EQ(after.datagrams_crossed - before.datagrams_crossed, across ? forwarded : 0u);
    client.close(0, "bye");
    host.close(0, "bye");
  }
}

TEST_F(RelayFixture, UnknownHostGetsHostNotFoundAndStaysConnected) {
  Connection client = connect();
  auto r = request(client, Connect{7, "k"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::holds_alternative<HostNotFound>(*r));
  EXPECT_TRUE(eventually([&] { return logged("host bulunamadı: 7"); }));
  // Absence cannot be polled for, so the relay gets 200 ms in which a wrongful close would show up
  // in the log. `client` is still in scope, so the test itself does not close the connection.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(logged("bağlantı kapandı"));
}

TEST_F(RelayFixture, TwoClientsGetTwoSessionsAndHostClosingEndsBoth) {
  Connection host = connect();
  ASSERT_TRUE(request(host, Register{5, ""}).ok());
  Connection c1 = connect();
  Connection c2 = connect();
  auto s1 = request(c1, Connect{5, ""});
  auto s2 = request(c2, Connect{5, ""});
  ASSERT_TRUE(s1.ok() && s2.ok());
  auto id1 = std::get<Session>(*s1).session_id, id2 = std::get<Session>(*s2).session_id;
  EXPECT_NE(id1, id2);
  // Two sessions mean two announcements, each on its own stream. Their order is not checked, only
  // that both arrive.
  auto a1 = announcement(host), a2 = announcement(host);
  ASSERT_TRUE(a1.ok() && a2.ok());
  EXPECT_EQ(handle->registry->session_count(), 2u);
  // A datagram for c2's session from c1 (not a member) goes nowhere.
  EXPECT_EQ(relay_datagram(c1, host, with_prefix(id2, Bytes{1})), std::nullopt);

  host.close(0, "gone");
  // Closing the host must clear its registration as well as both sessions, though neither client
  // has closed.
  EXPECT_TRUE(eventually([&] { return handle->registry->session_count() == 0 && handle->registry->host_count() == 0; }));
}

TEST_F(RelayFixture, ClientLeavingWhileItsHostGrantsNoStreamCreditIsStillCleanedUp) {
  // A host that allows no unidirectional stream at all: the relay waits for
  // credit to announce the session, but not past the client's departure.
  auto stingy = std::make_shared<vemlo::quic::TransportConfig>();
  // With a limit of zero, the relay's attempt to open the announcement stream has to wait for
  // credit that does not come.
  stingy->max_concurrent_uni_streams = 0;
  Connection host = connect(stingy);
  ASSERT_TRUE(host);
  auto reg = request(host, Register{5, ""});
  ASSERT_TRUE(reg.ok());
  ASSERT_TRUE(std::holds_alternative<Registered>(*reg));

  Connection client = connect();
  // The client gets its Session reply although the announcement is stuck, so the reply must not
  // depend on the host having been told.
  auto sess = request(client, Connect{5, ""});
  ASSERT_TRUE(sess.ok());
  ASSERT_TRUE(std::holds_alternative<Session>(*sess));
  EXPECT_EQ(handle->registry->session_count(), 1u);
  client.close(0, "bye");
  // This count reaches zero only if the client's departure is handled while the announcement is
  // still waiting. The host connection stays open throughout, so nothing else frees that wait.
  EXPECT_TRUE(eventually([&] { return handle->registry->session_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return logged("bağlantı kapandı, oturumlar temizlendi (stable_id="); }));
  EXPECT_EQ(handle->registry->host_count(), 1u);
}

TEST_F(RelayFixture, OversizedFrameAndUnexpectedVariantGetNoReply) {
  Connection a = connect();
  auto r = clients->block_on([&]() -> asio::awaitable<Result<Bytes>> {
    auto s = co_await a.open_bi();
    if (!s) co_return s.error();
    // The length header is four bytes, most significant first: 0x00011170 = 65536 + 4464 = 70000.
    // No body follows, so the relay has to refuse on the header alone.
    const Bytes header{0x00, 0x01, 0x11, 0x70};  // 70000
    (void)co_await s->send.write_all(header);
    (void)co_await s->send.finish();
    co_return co_await s->recv.read_to_end(1024);
  }());
  // The relay stops reading and drops its side: the reply stream ends empty
  // or is reset; never a frame.
  if (r.ok()) {
    EXPECT_TRUE(r->empty());
  }
  Connection b = connect();
  auto v = clients->block_on([&]() -> asio::awaitable<Result<Bytes>> {
    auto s = co_await b.open_bi();
    if (!s) co_return s.error();
    // A well-formed message, but one the relay sends rather than accepts as a request. It gets
    // past the decoder and tests the choice made on the message type.
    const RelayMessage unexpected = Session{1};
    (void)co_await write_message(s->send, unexpected);
    (void)co_await s->send.finish();
    co_return co_await s->recv.read_to_end(1024);
  }());
  if (v.ok()) {
    EXPECT_TRUE(v->empty());
  }
  // Gives the relay time to act on either stream before the check that neither one registered a
  // host.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handle->registry->host_count(), 0u);
}

TEST_F(RelayFixture, StopClosesPeersWithCodeZeroAndDurduruldu) {
  // One peer on each endpoint.
  Connection host = connect();
  Connection client = connect();
  ASSERT_TRUE(request(host, Register{1, ""}).ok());
  ASSERT_TRUE(request(client, Connect{1, ""}).ok());
  handle->stop();
  for (Connection& peer : {std::ref(host), std::ref(client)}) {
    auto reason = clients->block_on(peer.closed());
    EXPECT_EQ(reason.kind, vemlo::quic::CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(reason.code, 0u);
    EXPECT_EQ(reason.reason, "durduruldu");
  }
  handle.reset();
  relay_thread.join();  // the relay thread ends by itself
}

TEST_F(RelayFixture, IndependentQuicGoPeersCompleteAnExchange) {
  using vemlo::test::GoPeer;
  const std::string addr = "127.0.0.1:" + std::to_string(address.port());
  const std::string pin_hex = vemlo::net::fingerprint_hex(pin);
  GoPeer host(GoPeer::client_args(addr, pin_hex));
  // rfind with position 0 tests for a prefix: it returns 0 only when the line begins with the
  // text. The peer prints the fingerprint it saw, which must equal the one read from the identity
  // file.
  ASSERT_EQ(host.read_line(10s).rfind("connected " + pin_hex + " 1", 0), 0u);
  GoPeer client(GoPeer::client_args(addr, pin_hex));
  ASSERT_EQ(client.read_line(10s).rfind("connected", 0), 0u);

  EXPECT_EQ(host.command("register 99 -"), "reply 01000000");
  // The reply body in hex, little-endian: 03000000 is the message type and 0000001000000000 is the
  // session id 0x10000000. These literals pin the byte layout for a peer that does not share our
  // encoder.
  EXPECT_EQ(client.command("connect 99 -"), "reply 030000000000001000000000");
  // The same 12-byte body, here shown with its length header 0000000c. The header is big-endian
  // while the fields in the body are little-endian.
  EXPECT_EQ(host.command("accept_uni 5s"), "uni 0000000c030000000000001000000000");
  std::string got;
  // Datagrams may be lost, so the send is repeated up to ten times, with a 300 ms wait for each,
  // and stops at the first arrival.
  for (int i = 0; i < 10 && got.rfind("dgram", 0) != 0; ++i) {
    // Here the session id is big-endian, 0000000010000000, followed by the payload abcd. That is
    // the reverse of the byte order inside a message body.
    EXPECT_EQ(client.command("send 0000000010000000abcd"), "ok");
    got = host.command("recv 300ms");
  }
  EXPECT_EQ(got, "dgram abcd");
}

}  // namespace

namespace {

TEST_F(RelayFixture, ReRegistrationReplacesTheHostForNewSessionsOnly) {
  Connection first = connect();
  ASSERT_TRUE(request(first, Register{7, ""}).ok());
  Connection old_client = connect();
  auto old_session = request(old_client, Connect{7, ""});
  ASSERT_TRUE(old_session.ok());
  const auto old_id = std::get<Session>(*old_session).session_id;
  ASSERT_TRUE(announcement(first).ok());

  Connection second = connect();
  ASSERT_TRUE(request(second, Register{7, ""}).ok());
  // Registering id 7 again replaces the entry rather than adding one, so the count stays at 1
  // although two hosts are connected.
  EXPECT_EQ(handle->registry->host_count(), 1u);
  Connection new_client = connect();
  auto new_session = request(new_client, Connect{7, ""});
  ASSERT_TRUE(new_session.ok());
  auto ann = announcement(second);
  ASSERT_TRUE(ann.ok());
  EXPECT_EQ(std::get<Session>(*ann).session_id, std::get<Session>(*new_session).session_id);

  // The earlier host's session still forwards.
  EXPECT_EQ(relay_datagram(old_client, first, with_prefix(old_id, Bytes{9})), Bytes{9});
  // Removing the replaced host leaves the newer entry in place.
  first.close(0, "");
  // Two sessions drop to one: the first host's session ends with it, while the one made with the
  // second host stays.
  EXPECT_TRUE(eventually([&] { return handle->registry->session_count() == 1; }));
  // Cleanup must remove a host entry only if it still belongs to the closing connection. Erasing
  // by id alone would unregister the second host here.
  EXPECT_EQ(handle->registry->host_count(), 1u);
}

TEST_F(RelayFixture, ShortDatagramIsDroppedAndASecondControlStreamIsNotServed) {
  Connection host = connect();
  ASSERT_TRUE(request(host, Register{3, ""}).ok());
  Connection client = connect();
  auto s = request(client, Connect{3, ""});
  ASSERT_TRUE(s.ok());
  const auto id = std::get<Session>(*s).session_id;
  ASSERT_TRUE(announcement(host).ok());

  // Seven bytes carry no session id: dropped. The first datagram the host
  // sees is therefore the valid one sent after it.
  Bytes seven = with_prefix(id, {});
  // The prefix with an empty payload is exactly 8 bytes, so cutting it to 7 gives the longest
  // datagram that is still too short to hold an id.
  seven.resize(7);
  (void)clients->block_on(client.send_datagram(seven));
  EXPECT_EQ(relay_datagram(client, host, with_prefix(id, Bytes{1, 2})), (Bytes{1, 2}));

  // A second request on a new stream of the same connection is refused: the
  // stream is reset at once and nothing is registered.
  auto reply = std::make_shared<std::promise<bool>>();
  auto fut = reply->get_future();
  // The lambda is passed uncalled, so co_spawn keeps it, and with it the captured connection and
  // promise, alive until the coroutine ends.
  asio::co_spawn(clients->executor(), [c = host, reply]() mutable -> asio::awaitable<void> {
    auto st = co_await c.open_bi();
    if (!st) co_return reply->set_value(false);
    const RelayMessage second = Register{4, ""};
    (void)co_await write_message(st->send, second);
    (void)co_await st->send.finish();
    auto r = co_await read_message(st->recv);
    reply->set_value(r.ok());
  }, asio::detached);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  // Only host 3 counts. The refused request named host 4, whose log line must be missing as well.
  EXPECT_EQ(handle->registry->host_count(), 1u);
  EXPECT_FALSE(logged("host kaydoldu: 4"));
}

TEST_F(RelayFixture, FailedHandshakeIsLoggedAsAWarning) {
  ClientConfig cfg;
  cfg.pinned_sha256 = pin;
  // The fingerprint is right, so the application protocol is the only mismatch and must be what
  // makes the handshake fail.
  cfg.alpn = {"h3"};
  auto conn = clients->block_on(client_endpoint.connect(address, cfg));
  EXPECT_FALSE(conn.ok());
  // The level is part of the formatted line, so this search checks the severity along with the
  // text.
  EXPECT_TRUE(eventually([&] { return logged("[warning] relay handshake hatası: "); }));
}

// A relay that checks keys against a token database.
class TokenRelayFixture : public RelayFixture {
 protected:
  RunOptions run_options() override {
    RunOptions o;
    o.token_db = token_db_path();
    return o;
  }
  // Static because the suite set-up needs the path before any fixture object exists. The process
  // id keeps parallel runs apart.
  static std::filesystem::path token_db_path() {
    return std::filesystem::temp_directory_path() / ("vemlo-e2e-tokens-" + std::to_string(::getpid()) + ".db");
  }
  static void SetUpTestSuite() {
    const auto path = token_db_path();
    // Removes a file left by an earlier process with the same id; otherwise CREATE TABLE would
    // fail on the existing tables.
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // relay_keys stays empty, so an accepted "device-secret" shows that a match in device_tokens
    // is enough by itself.
    sqlite3_exec(db,
                 "CREATE TABLE relay_keys(key TEXT, expires_at INTEGER);"
                 "CREATE TABLE device_tokens(token TEXT);"
                 "INSERT INTO device_tokens VALUES('device-secret');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // Every relay of the suite has stopped by now.
  static void TearDownTestSuite() { std::filesystem::remove(token_db_path()); }
};

TEST_F(TokenRelayFixture, KeysAreCheckedAndRefusalsAnsweredWithTheReason) {
  Connection good = connect();
  auto ok = request(good, Register{11, "device-secret"});
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(std::holds_alternative<Registered>(*ok));

  Connection bad = connect();
  auto refused = request(bad, Register{12, "wrong"});
  ASSERT_TRUE(refused.ok());
  ASSERT_TRUE(std::holds_alternative<Rejected>(*refused));
  EXPECT_EQ(std::get<Rejected>(*refused).reason, "geçersiz veya süresi dolmuş anahtar");
  EXPECT_TRUE(eventually([&] { return logged("kayıt reddedildi (anahtar): host=12"); }));

  Connection client = connect();
  auto refused_connect = request(client, Connect{11, "Device-Secret"});
  ASSERT_TRUE(refused_connect.ok());
  EXPECT_TRUE(std::holds_alternative<Rejected>(*refused_connect));
  EXPECT_TRUE(eventually([&] { return logged("bağlantı reddedildi (anahtar): host=11"); }));
  EXPECT_EQ(handle->registry->host_count(), 1u);
  // The refusals wait for a watcher, in order, with the host id each named.
  EXPECT_EQ(handle->registry->refusals().count(), 2u);
  EXPECT_EQ(handle->registry->refusals().take(),
            (std::vector<Refusal>{{RefusedRequest::Register, 12}, {RefusedRequest::Connect, 11}}));
  // Keys are secrets: never in the log.
  for (const auto& line : sink->last_formatted()) {
    EXPECT_EQ(line.find("device-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
  }
}

// Start failures, without peers.
class RelayStartTest : public ::testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("vemlo-relay-start-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Runs the relay once and turns its report into text: the failure message, "ready", or "no
  // report". An unexpected success is stopped first, since the join below would otherwise not
  // return.
  std::string start_failure(const RunOptions& options, const asio::ip::udp::endpoint& bind) {
    auto [tx, rx] = make_report_channel();
    std::thread t(run_relay, std::move(tx), bind, options);
    auto report = rx.receive();
    std::string result = "no report";
    if (report && std::holds_alternative<Ready>(*report)) {
      std::get<Ready>(*report).handle.stop();
      result = "ready";
    } else if (report) {
      result = std::get<Failed>(*report).message;
    }
    t.join();  // the thread ends by itself after a failed start
    return result;
  }
};

TEST_F(RelayStartTest, TakenPortFailsWithRelayEndpoint) {
  asio::io_context io;
  // Holds the port for the whole test, so the relay's bind to the same address must fail.
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  RunOptions o;
  o.identity_path = dir / "id.key";
  EXPECT_EQ(start_failure(o, taken.local_endpoint()), "relay endpoint");
}

TEST_F(RelayStartTest, DamagedIdentityFailsWithItsMessageAndIsLeftAlone) {
  RunOptions o;
  o.identity_path = dir / "id.key";
  // The explicit length of 6 is needed because the data begins with zero bytes, which would end a
  // C string at once. The temporary stream is destroyed at the end of the statement, so the bytes
  // are on disk before the relay starts.
  std::ofstream(o.identity_path, std::ios::binary).write("\x00\x00\x00\x09xx", 6);
  EXPECT_EQ(start_failure(o, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
            "kimlik dosyası bozuk (gövde)");
  // The size is unchanged, so the failed start did not replace the damaged file with a new
  // identity.
  EXPECT_EQ(std::filesystem::file_size(o.identity_path), 6u);
}

TEST_F(RelayStartTest, RestartServesTheSameCertificateWithFreshCounts) {
  RunOptions o;
  o.identity_path = dir / "id.key";
  for (int run = 0; run < 2; ++run) {
    auto [tx, rx] = make_report_channel();
    std::thread t(run_relay, std::move(tx), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), o);
    auto report = rx.receive();
    ASSERT_TRUE(report && std::holds_alternative<Ready>(*report));
    auto h = std::get<Ready>(*report).handle;
    // The registry belongs to a single run, so nothing is carried over from the one before. Stop
    // and join at the end of each pass keep the two runs from overlapping.
    EXPECT_EQ(h.registry->host_count(), 0u);
    h.stop();
    t.join();
  }
  EXPECT_TRUE(vemlo::net::load_or_create_identity(o.identity_path).ok());
}

// A stop releases the port before it returns: a relay started right after
// it, with no pause, binds the same port and serves. The stopped run's
// thread ends by itself.
TEST_F(RelayStartTest, StopThenStartAtOnceBindsTheSamePortAndServes) {
  RunOptions o;
  o.identity_path = dir / "id.key";
  asio::ip::udp::endpoint bind(asio::ip::make_address("127.0.0.1"), 0);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto [tx, rx] = make_report_channel();
    std::thread(run_relay, std::move(tx), bind, o).detach();
    auto report = rx.receive();
    ASSERT_TRUE(report.has_value());
    ASSERT_TRUE(std::holds_alternative<Ready>(*report)) << std::get<Failed>(*report).message;
    auto h = std::get<Ready>(*report).handle;
    bind = h.local_endpoint();
    auto rt = Runtime::create(1);
    ASSERT_TRUE(rt.ok());
    auto ep = Endpoint::bind(**rt, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), std::nullopt);
    ASSERT_TRUE(ep.ok());
    ClientConfig cfg;
    cfg.pinned_sha256 = vemlo::net::load_or_create_identity(o.identity_path)->fingerprint;
    auto conn = (*rt)->block_on(ep->connect(bind, cfg));
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    h.stop();
  }
}

}  // namespace
