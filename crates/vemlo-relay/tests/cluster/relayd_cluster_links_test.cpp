// Sessions across the nodes of a cluster: real vemlo-relayd nodes on a real
// etcd, hosts and clients on the quic-go peer and on our own QUIC client.
// A client on one node reaches a host on another, datagrams go both ways
// unchanged and a datagram too big for the link is dropped and counted;
// closing either end cleans both nodes; a link that drops ends its sessions
// on both (fifty of them) and is dialled again; a node killed ends the
// sessions through it on the survivors; without etcd the sessions go on;
// and a peer that cannot prove it holds the identity key is refused, as
// dialler and as acceptor.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relayd_node.h"
#include "vemlo/net/identity.h"
#include "vemlo/quic/endpoint.h"
#include "vemlo/quic/runtime.h"
#include "vemlo/quic/tls.h"
#include "vemlo/relay/cluster/directory_state.h"
#include "vemlo/relay/cluster/etcd_client.h"
#include "vemlo/relay/cluster/link_proof.h"
#include "vemlo/relay/cluster/link_protocol.h"
#include "vemlo/relay/cluster_links.h"
#include "vemlo/relay/protocol.h"
#include "vemlo/test/udp_proxy.h"

namespace {

using namespace std::chrono_literals;
using namespace vemlo::relay::cluster;
using vemlo::Result;
using vemlo::quic::Connection;
using vemlo::relay::RelayMessage;
using vemlo::relay::test::EtcdProcess;
using vemlo::relay::test::Node;
using vemlo::relay::test::peer_on;
using vemlo::test::eventually;
using vemlo::test::GoPeer;
using vemlo::test::patience;
using vemlo::test::slack;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string NOT_FOUND = "reply 04000000";
const std::string REGISTERED = "reply 01000000";

// The session id of a `Session` reply ("reply 03000000" then the id, little-endian).
std::optional<std::uint64_t> session_of(const std::string& reply) {
  const std::string head = "reply 03000000";
  if (reply.rfind(head, 0) != 0 || reply.size() != head.size() + 16) return std::nullopt;
  auto bytes = GoPeer::unhex(reply.substr(head.size()));
  if (!bytes) return std::nullopt;
  std::uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | (*bytes)[static_cast<std::size_t>(i)];
  return id;
}

// The announcement a host reads: the framed `Session` with that id.
std::string announcement_of(std::uint64_t id) {
  Bytes frame = {0, 0, 0, 12, 3, 0, 0, 0};
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  return "uni " + GoPeer::hex(frame);
}

std::string prefix_hex(std::uint64_t id) {
  Bytes prefix;
  for (int i = 7; i >= 0; --i) prefix.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  return GoPeer::hex(prefix);
}

// Sends `payload` in session `id` from `from` until `to` receives a
// datagram (loss is possible even on loopback); what `to` got.
std::string carried(GoPeer& from, GoPeer& to, std::uint64_t id, const std::string& payload) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (from.command("send " + prefix_hex(id) + payload) != "ok") return "send failed";
    const std::string got = to.command("recv 300ms");
    if (got.rfind("dgram ", 0) == 0) return got.substr(6);
  }
  return "nothing";
}

// Hosts and clients on our own QUIC client, for many sessions at once.
class OwnPeers {
 public:
  OwnPeers() {
    auto rt = vemlo::quic::Runtime::create(1);
    EXPECT_TRUE(rt.ok());
    runtime_ = std::move(*rt);
    auto ep = vemlo::quic::Endpoint::bind(*runtime_, {asio::ip::address_v4::loopback(), 0}, std::nullopt);
    EXPECT_TRUE(ep.ok());
    endpoint_ = *ep;
  }
  ~OwnPeers() { endpoint_.close(0, "done"); }

  vemlo::quic::Runtime& runtime() { return *runtime_; }
  vemlo::quic::Endpoint& endpoint() { return endpoint_; }

  Connection connect(const Node& node, vemlo::quic::ClientConfig config = {}) {
    if (config.alpn == std::vector<std::string>{"vemlo/1"}) {
      auto pin = GoPeer::unhex(node.pin);
      std::array<std::uint8_t, 32> p{};
      std::copy(pin->begin(), pin->end(), p.begin());
      config.pinned_sha256 = p;
    }
    const asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(node.port));
    auto conn = runtime_->block_on(endpoint_.connect(to, config));
    EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().message);
    return conn.ok() ? *conn : Connection();
  }

  Result<RelayMessage> ask(Connection& c, const RelayMessage& m) {
    return runtime_->block_on([&]() -> asio::awaitable<Result<RelayMessage>> {
      auto s = co_await c.open_bi();
      if (!s) co_return s.error();
      if (auto w = co_await vemlo::relay::write_message(s->send, m); !w) co_return w.error();
      (void)co_await s->send.finish();
      co_return co_await vemlo::relay::read_message(s->recv);
    }());
  }

 private:
  std::unique_ptr<vemlo::quic::Runtime> runtime_;
  vemlo::quic::Endpoint endpoint_;
};

class RelaydClusterLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EtcdProcess::available()) GTEST_SKIP() << "no /usr/bin/etcd (etcd-server)";
    ASSERT_TRUE(etcd.start()) << etcd.log();
  }

  // A node of the cluster; the first makes the identity, the others get a copy.
  Node& start_node(const std::string& name, const std::string& advertise = {}, std::vector<std::string> extra = {}) {
    auto& node = *nodes.emplace_back(std::make_unique<Node>());
    if (nodes.size() > 1) {
      fs::copy_file(nodes.front()->dir.path / "vemlo-relay-identity.key", node.dir.path / "vemlo-relay-identity.key");
    }
    extra.insert(extra.end(), {"--threads", "2"});
    EXPECT_TRUE(node.start(etcd, name, advertise, extra)) << node.log();
    return node;
  }

  // Every node's metric `name` reads `value`.
  void every_node_shows(const char* name, double value) {
    ASSERT_TRUE(eventually(
        [&] {
          for (auto& node : nodes) {
            if (node->metric(name) != value) return false;
          }
          return true;
        },
        patience(1s)))
        << name << " != " << value;
  }
  // Every node sees every other in the directory.
  void all_joined() { every_node_shows("vemlo_relay_cluster_nodes", static_cast<double>(nodes.size())); }
  void host_seen_everywhere(double hosts) { every_node_shows("vemlo_relay_cluster_directory_hosts", hosts); }

  vemlo::net::RelayIdentity identity() {
    auto id = vemlo::net::load_or_create_identity(nodes.front()->dir.path / "vemlo-relay-identity.key");
    EXPECT_TRUE(id.ok());
    return id.ok() ? std::move(*id) : vemlo::net::RelayIdentity{};
  }

  EtcdProcess etcd;
  std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(RelaydClusterLinks, ClientsOnTwoNodesReachAHostOnAThirdAndClosingEitherEndCleansBoth) {
  // a's links carry nothing above 600 bytes, to play a narrow path.
  Node& a = start_node("a", {}, {"--cluster-link-datagram-limit", "600"});
  Node& b = start_node("b");
  Node& c = start_node("c");
  all_joined();
  ASSERT_EQ(a.pin, c.pin);

  auto host = peer_on(b);
  ASSERT_EQ(host->command("register 7 -"), REGISTERED);
  host_seen_everywhere(1);

  auto on_a = peer_on(a);
  const auto first = session_of(on_a->command("connect 7 -"));
  ASSERT_TRUE(first) << a.log() << b.log();
  // Announced to the host as a session of its own node is.
  EXPECT_EQ(host->command("accept_uni"), announcement_of(*first));
  auto on_c = peer_on(c);
  const auto second = session_of(on_c->command("connect 7 -"));
  ASSERT_TRUE(second) << c.log();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(host->command("accept_uni"), announcement_of(*second));
  EXPECT_TRUE(a.logged("oturum kuruldu: session=" + std::to_string(*first) + " host=7 düğüm=b")) << a.log();
  EXPECT_TRUE(b.logged("oturum kuruldu: session=" + std::to_string(*first) + " host=7 düğüm=a")) << b.log();

  // Both ways, the payload exactly as sent, without the prefix.
  EXPECT_EQ(carried(*on_a, *host, *first, "c1a0"), "c1a0");
  EXPECT_EQ(carried(*host, *on_a, *first, "0b01"), "0b01");
  EXPECT_EQ(carried(*on_c, *host, *second, "c2"), "c2");
  EXPECT_EQ(carried(*host, *on_c, *second, ""), "-");  // an empty payload
  // Too big for a's link: dropped and counted, never cut; the next one passes.
  const std::string big(2 * 700, 'e');
  EXPECT_EQ(on_a->command("send " + prefix_hex(*first) + big), "ok");
  ASSERT_TRUE(eventually([&] { return a.metric("vemlo_relay_cluster_datagrams_too_big_total") == 1; }, patience(500ms)));
  EXPECT_EQ(carried(*on_a, *host, *first, "ab"), "ab");

  EXPECT_EQ(a.metric("vemlo_relay_cluster_links"), 1);
  EXPECT_EQ(b.metric("vemlo_relay_cluster_links"), 2);
  EXPECT_EQ(a.metric("vemlo_relay_cluster_link_dials_total{result=\"ok\"}"), 1);
  EXPECT_EQ(b.metric("vemlo_relay_cluster_link_dials_total{result=\"ok\"}"), 0);
  EXPECT_GE(a.metric("vemlo_relay_cluster_datagrams_linked_total").value_or(0), 3);
  EXPECT_GE(b.metric("vemlo_relay_cluster_datagrams_linked_total").value_or(0), 5);
  EXPECT_EQ(b.metric("vemlo_relay_active_sessions"), 2);

  // The client on a leaves: its session ends on a and on b.
  EXPECT_EQ(on_a->command("close 0 done"), "ok");
  ASSERT_TRUE(eventually([&] { return b.metric("vemlo_relay_active_sessions") == 1; }, patience(1s))) << b.log();
  EXPECT_EQ(a.metric("vemlo_relay_active_sessions"), 0);
  // The host leaves: c's session ends too, and c's client stays connected.
  EXPECT_EQ(host->command("close 0 done"), "ok");
  ASSERT_TRUE(eventually([&] { return c.metric("vemlo_relay_active_sessions") == 0; }, patience(1s))) << c.log();
  EXPECT_EQ(b.metric("vemlo_relay_active_sessions"), 0);
  EXPECT_EQ(on_c->command("info").rfind("ok ", 0), 0u);
  // Links stay open for the next session.
  EXPECT_EQ(a.metric("vemlo_relay_cluster_links"), 1);
}

TEST_F(RelaydClusterLinks, ALinkThatDropsEndsItsFiftySessionsOnBothNodesAndIsDialledAgain) {
  // a reaches b only through a proxy the test cuts: b advertises it.
  Node& b = *nodes.emplace_back(std::make_unique<Node>());
  const asio::ip::udp::endpoint b_port(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(b.port));
  vemlo::test::UdpProxy path(b_port, {});
  ASSERT_TRUE(b.start(etcd, "b", "127.0.0.1:" + std::to_string(path.port()), {"--threads", "2"})) << b.log();
  Node& a = start_node("a");
  all_joined();

  OwnPeers peers;
  Connection host = peers.connect(b);
  const RelayMessage reg = vemlo::relay::Register{9, ""};
  ASSERT_TRUE(std::holds_alternative<vemlo::relay::Registered>(*peers.ask(host, reg)));
  host_seen_everywhere(1);

  constexpr int SESSIONS = 50;
  std::vector<Connection> clients;
  const RelayMessage connect = vemlo::relay::Connect{9, ""};
  for (int i = 0; i < SESSIONS; ++i) {
    clients.push_back(peers.connect(a));
    auto reply = peers.ask(clients.back(), connect);
    ASSERT_TRUE(reply.ok() && std::holds_alternative<vemlo::relay::Session>(*reply)) << i << a.log();
  }
  EXPECT_EQ(a.metric("vemlo_relay_active_sessions"), SESSIONS);
  EXPECT_EQ(b.metric("vemlo_relay_active_sessions"), SESSIONS);
  EXPECT_EQ(a.metric("vemlo_relay_cluster_link_dials_total{result=\"ok\"}"), 1);

  // The path fails: within the links' idle timeout both nodes end every
  // session through the link and hold no link.
  path.cut(true);
  ASSERT_TRUE(eventually(
      [&] {
        return a.metric("vemlo_relay_active_sessions") == 0 && b.metric("vemlo_relay_active_sessions") == 0 &&
               a.metric("vemlo_relay_cluster_links") == 0 && b.metric("vemlo_relay_cluster_links") == 0;
      },
      5s + slack(3s)))
      << a.log() << b.log();
  EXPECT_TRUE(a.logged("küme bağlantısı kapandı: düğüm=b")) << a.log();
  // The clients and the host stay, as when a local member leaves.
  EXPECT_EQ(a.metric("vemlo_relay_open_connections"), SESSIONS);
  EXPECT_EQ(b.metric("vemlo_relay_registered_hosts"), 1);

  // While it is cut, a Connect is answered in time, with HostNotFound.
  Connection meanwhile = peers.connect(a);
  const auto asked = std::chrono::steady_clock::now();
  auto refused = peers.ask(meanwhile, connect);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s + slack(1s));
  ASSERT_TRUE(refused.ok());
  EXPECT_TRUE(std::holds_alternative<vemlo::relay::HostNotFound>(*refused));
  EXPECT_GE(a.metric("vemlo_relay_cluster_link_dials_total{result=\"failed\"}").value_or(0), 1);

  // Mended: the next Connect dials again and is served.
  path.cut(false);
  Connection late = peers.connect(a);
  auto again = peers.ask(late, connect);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(std::holds_alternative<vemlo::relay::Session>(*again)) << a.log();
  EXPECT_EQ(a.metric("vemlo_relay_cluster_link_dials_total{result=\"ok\"}"), 2);
}

TEST_F(RelaydClusterLinks, AKilledNodeEndsItsSessionsOnTheSurvivorAndWithoutEtcdSessionsGoOn) {
  Node& a = start_node("a");
  Node& b = start_node("b");
  Node& c = start_node("c");
  all_joined();
  auto host_b = peer_on(b);
  ASSERT_EQ(host_b->command("register 5 -"), REGISTERED);
  auto host_c = peer_on(c);
  ASSERT_EQ(host_c->command("register 6 -"), REGISTERED);
  host_seen_everywhere(2);
  auto to_b = peer_on(a);
  const auto through_b = session_of(to_b->command("connect 5 -"));
  auto to_c = peer_on(a);
  const auto through_c = session_of(to_c->command("connect 6 -"));
  ASSERT_TRUE(through_b && through_c) << a.log();

  // etcd dies: the sessions across nodes go on both ways.
  etcd.kill();
  ASSERT_TRUE(eventually([&] { return a.health("vemlo_relay_cluster_directory_reachable") == 0; }, patience(2s)));
  EXPECT_EQ(carried(*to_c, *host_c, *through_c, "aa01"), "aa01");
  EXPECT_EQ(carried(*host_c, *to_c, *through_c, "cc01"), "cc01");

  // b is killed: a ends the session through it; the one through c stays.
  b.kill_now();
  ASSERT_TRUE(eventually([&] { return a.metric("vemlo_relay_active_sessions") == 1; }, 5s + slack(3s))) << a.log();
  EXPECT_EQ(a.metric("vemlo_relay_cluster_links"), 1);
  EXPECT_EQ(carried(*to_c, *host_c, *through_c, "aa02"), "aa02");
  // A Connect for b's host, from the last directory: answered within 2 s.
  auto late = peer_on(a);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(late->command("connect 5 -"), NOT_FOUND);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s + slack(1s));
}

// A node that dials another that cannot prove it holds the identity key,
// and one dialled by such a stranger: each is refused.
TEST_F(RelaydClusterLinks, APeerWithoutTheIdentityKeyIsRefusedAsAcceptorAndAsDialler) {
  Node& a = start_node("a");
  all_joined();
  auto stranger_identity = vemlo::net::generate_identity();
  ASSERT_TRUE(stranger_identity.ok());
  auto ours = LinkProver::create(identity());
  auto theirs = LinkProver::create(*stranger_identity);
  ASSERT_TRUE(ours.ok() && theirs.ok());
  OwnPeers peers;

  // As acceptor: a welcomes a dialler that proves the key and refuses one
  // that signs with another.
  struct Dialler {
    const char* name;
    const LinkProver* prover;
    bool welcomed;
  };
  for (const Dialler& d : {Dialler{"the identity key", ours->get(), true}, Dialler{"another key", theirs->get(), false}}) {
    SCOPED_TRACE(d.name);
    vemlo::quic::ClientConfig config;
    config.alpn = {std::string(vemlo::relay::LINK_ALPN)};
    Connection link = peers.connect(a, config);
    ASSERT_TRUE(link);
    auto answer = peers.runtime().block_on([&]() -> asio::awaitable<std::optional<LinkMessage>> {
      auto exporter = co_await link.export_keying_material(std::string(LINK_EXPORTER_LABEL), LINK_EXPORTER_LENGTH);
      if (!exporter) co_return std::nullopt;
      auto proof = d.prover->sign(LinkRole::Dialler, *exporter);
      auto s = co_await link.open_bi();
      if (!s || !proof) co_return std::nullopt;
      const Bytes hello = encode_link_message(LinkHello{"x", *proof});
      (void)co_await s->send.write_all(hello);
      (void)co_await s->send.finish();
      auto reply = co_await s->recv.read_to_end(MAX_LINK_MESSAGE);
      if (!reply) co_return std::nullopt;
      auto message = decode_link_message(*reply);
      // The acceptor's own proof checks against the shared certificate.
      if (auto* w = message ? std::get_if<LinkWelcome>(&*message) : nullptr;
          !w || !(*ours)->check(LinkRole::Acceptor, *exporter, w->proof)) {
        co_return std::nullopt;
      }
      co_return message;
    }());
    EXPECT_EQ(answer.has_value(), d.welcomed);
    if (!d.welcomed) {
      const auto why = peers.runtime().block_on(link.closed());
      EXPECT_EQ(why.kind, vemlo::quic::CloseReason::Kind::ApplicationClosed);
      EXPECT_EQ(why.code, LINK_REFUSED_CODE);
    }
    link.close(0, "done");
  }
  EXPECT_TRUE(a.logged("küme bağlantısı reddedildi: karşı taraf kimlik anahtarını kanıtlamadı (düğüm=x)")) << a.log();
  ASSERT_TRUE(eventually([&] { return a.metric("vemlo_relay_cluster_links") == 0; }, patience(500ms)));

  // As dialler: fake nodes in the directory, each holding a host. One
  // presents the shared certificate (it has the identity file) but signs
  // with another key; the other presents another certificate.
  struct Acceptor {
    const char* node;
    std::uint64_t host;
    vemlo::net::RelayIdentity tls;
  };
  std::vector<Acceptor> fakes;
  fakes.push_back({"x", 77, identity()});
  fakes.push_back({"y", 78, *stranger_identity});
  EtcdClient directory({{etcd.url()}});
  std::vector<vemlo::quic::Endpoint> servers;
  for (Acceptor& f : fakes) {
    auto tls = vemlo::quic::TlsServerContext::create(f.tls.cert_der, f.tls.key_der.bytes(),
                                                      {{std::string(vemlo::relay::LINK_ALPN), true}});
    ASSERT_TRUE(tls.ok());
    vemlo::quic::ServerConfig config;
    config.tls = *tls;
    auto server = vemlo::quic::Endpoint::bind(peers.runtime(), {asio::ip::address_v4::loopback(), 0}, config);
    ASSERT_TRUE(server.ok());
    servers.push_back(*server);
    // Answers every Hello with a Welcome signed by the stranger's key.
    auto serve = [](vemlo::quic::Endpoint ep, const LinkProver* prover) -> asio::awaitable<void> {
      for (;;) {
        auto incoming = co_await ep.accept();
        if (!incoming) co_return;
        auto conn = co_await incoming->handshake();
        if (!conn) continue;
        auto s = co_await conn->accept_bi();
        if (!s) continue;
        (void)co_await s->recv.read_to_end(MAX_LINK_MESSAGE);
        auto exporter = co_await conn->export_keying_material(std::string(LINK_EXPORTER_LABEL), LINK_EXPORTER_LENGTH);
        if (!exporter) continue;
        const Bytes welcome = encode_link_message(LinkWelcome{"fake", *prover->sign(LinkRole::Acceptor, *exporter)});
        (void)co_await s->send.write_all(welcome);
        (void)co_await s->send.finish();
      }
    };
    asio::co_spawn(server->executor(), serve(*server, theirs->get()), asio::detached);
    const DirectoryKeys keys;
    ASSERT_TRUE(directory.put(keys.node(f.node), "127.0.0.1:" + std::to_string(server->local_endpoint().port())).ok());
    ASSERT_TRUE(directory.put(keys.host(f.host), f.node).ok());
  }
  host_seen_everywhere(2);
  for (const Acceptor& f : fakes) {
    SCOPED_TRACE(f.node);
    auto client = peer_on(a);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(client->command("connect " + std::to_string(f.host) + " -"), NOT_FOUND);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s + slack(1s));
  }
  EXPECT_EQ(a.metric("vemlo_relay_cluster_link_dials_total{result=\"refused\"}"), 2) << a.log();
  EXPECT_EQ(a.metric("vemlo_relay_cluster_link_dials_total{result=\"ok\"}"), 0);
  EXPECT_EQ(a.metric("vemlo_relay_cluster_links"), 0);
  EXPECT_EQ(a.metric("vemlo_relay_active_sessions"), 0);
  for (auto& s : servers) s.close(0, "done");
}

}  // namespace
