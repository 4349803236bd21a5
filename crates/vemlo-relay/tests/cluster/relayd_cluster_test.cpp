// Two vemlo-relayd nodes of one cluster on a real etcd, with quic-go peers:
// one identity and PIN on both, a Connect on one node for a host on the
// other served over the link to that node, a host that registers again
// on the other node moving there, a node killed with SIGKILL losing its
// hosts on the survivor within 10 s, and an etcd that dies and comes back
// while the node keeps serving its own hosts, all read from the nodes' logs
// and their /metrics and /healthz.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "relayd_node.h"

namespace {

using namespace std::chrono_literals;
using vemlo::relay::test::EtcdProcess;
using vemlo::relay::test::Node;
using vemlo::relay::test::peer_on;
using vemlo::relay::test::http_get;
using vemlo::relay::test::read_text;
using vemlo::relay::test::TempDir;
using vemlo::test::eventually;
using vemlo::test::GoPeer;
using vemlo::test::patience;
using vemlo::test::slack;
namespace fs = std::filesystem;

const std::string REGISTERED = "reply 01000000";

class RelaydCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EtcdProcess::available()) GTEST_SKIP() << "no /usr/bin/etcd (etcd-server)";
    ASSERT_TRUE(etcd.start()) << etcd.log();
    ASSERT_TRUE(a.start(etcd, "a")) << a.log();
    // The operator copies the identity: every node presents the same certificate.
    fs::copy_file(a.dir.path / "vemlo-relay-identity.key", b.dir.path / "vemlo-relay-identity.key");
    ASSERT_TRUE(b.start(etcd, "b")) << b.log();
    ASSERT_EQ(a.pin, b.pin);
    ASSERT_TRUE(eventually([&] { return a.metric("vemlo_relay_cluster_nodes") == 2 && b.metric("vemlo_relay_cluster_nodes") == 2; },
                           patience(1s)))
        << a.log() << b.log();
  }

  EtcdProcess etcd;
  Node a;
  Node b;
};

TEST_F(RelaydCluster, AHostOnAnotherNodeIsReachedAndMovesWhenItRegistersAgain) {
  auto host = peer_on(a);
  EXPECT_EQ(host->command("register 7 -"), REGISTERED);
  ASSERT_TRUE(eventually([&] { return b.metric("vemlo_relay_cluster_directory_hosts") == 1; }, patience(1s)));

  // Asked on b: served across the link, and b's log says which node holds it.
  auto client = peer_on(b);
  EXPECT_EQ(client->command("connect 7 -").rfind("reply 03", 0), 0u);
  EXPECT_TRUE(eventually([&] { return b.logged(" host=7 düğüm=a"); }, patience(500ms))) << b.log();
  // On a it is served as always, with an id from the cluster's blocks.
  auto local = peer_on(a);
  EXPECT_EQ(local->command("connect 7 -").rfind("reply 03", 0), 0u);

  // The host registers again on b: b serves it, a drops its stale entry.
  auto moved = peer_on(b);
  EXPECT_EQ(moved->command("register 7 -"), REGISTERED);
  ASSERT_TRUE(eventually([&] { return a.logged("host başka düğüme geçti: 7 düğüm=b"); }, patience(1s))) << a.log();
  EXPECT_EQ(a.metric("vemlo_relay_registered_hosts"), 0);
  auto late = peer_on(a);
  EXPECT_EQ(late->command("connect 7 -").rfind("reply 03", 0), 0u);
  EXPECT_TRUE(eventually([&] { return a.logged(" host=7 düğüm=b"); }, patience(500ms))) << a.log();
  auto there = peer_on(b);
  EXPECT_EQ(there->command("connect 7 -").rfind("reply 03", 0), 0u);
  // The first, superseded host leaving takes nothing from b.
  EXPECT_EQ(host->command("close 0 done"), "ok");
  EXPECT_EQ(b.metric("vemlo_relay_cluster_directory_hosts"), 1);
  EXPECT_EQ(a.health("vemlo_relay_serving"), 1);
  EXPECT_EQ(a.health("vemlo_relay_cluster_directory_reachable"), 1);
}

TEST_F(RelaydCluster, AKilledNodeLosesItsHostsOnTheSurvivorWithinTenSeconds) {
  auto host = peer_on(a);
  EXPECT_EQ(host->command("register 7 -"), REGISTERED);
  ASSERT_TRUE(eventually([&] { return b.metric("vemlo_relay_cluster_directory_hosts") == 1; }, patience(1s)));
  a.kill_now();
  const auto died = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return b.metric("vemlo_relay_cluster_directory_hosts") == 0; }, 10s + slack(2s)));
  EXPECT_LT(std::chrono::steady_clock::now() - died, 10s + slack(2s));
  EXPECT_EQ(b.metric("vemlo_relay_cluster_nodes"), 1);
  // The host registers on the survivor at once and is served there.
  auto again = peer_on(b);
  EXPECT_EQ(again->command("register 7 -"), REGISTERED);
  auto client = peer_on(b);
  EXPECT_EQ(client->command("connect 7 -").rfind("reply 03", 0), 0u);
}

TEST_F(RelaydCluster, WithoutEtcdANodeServesItsOwnHostsAndRepublishesOnReturn) {
  auto host = peer_on(b);
  EXPECT_EQ(host->command("register 8 -"), REGISTERED);
  ASSERT_TRUE(eventually([&] { return a.metric("vemlo_relay_cluster_directory_hosts") == 1; }, patience(1s)));

  etcd.kill();
  ASSERT_TRUE(eventually([&] { return b.health("vemlo_relay_cluster_directory_reachable") == 0; }, patience(2s)));
  EXPECT_TRUE(eventually([&] { return b.logged("küme dizinine (etcd) ulaşılamıyor"); }, patience(500ms))) << b.log();
  EXPECT_GE(b.metric("vemlo_relay_cluster_directory_outages_total").value_or(0), 1);
  EXPECT_EQ(b.health("vemlo_relay_serving"), 1);
  // b's own host is served; a answers from its last directory.
  auto client = peer_on(b);
  EXPECT_EQ(client->command("connect 8 -").rfind("reply 03", 0), 0u);
  // a answers from its last directory, over the link to b.
  auto elsewhere = peer_on(a);
  EXPECT_EQ(elsewhere->command("connect 8 -").rfind("reply 03", 0), 0u);
  EXPECT_TRUE(eventually([&] { return a.logged(" host=8 düğüm=b"); }, patience(500ms))) << a.log();

  ASSERT_TRUE(etcd.start()) << etcd.log();
  ASSERT_TRUE(eventually([&] { return b.health("vemlo_relay_cluster_directory_reachable") == 1; }, patience(2s)));
  EXPECT_TRUE(eventually([&] { return b.logged("küme dizinine (etcd) yeniden ulaşıldı; 1 host yeniden yayımlandı"); },
                         patience(500ms)))
      << b.log();
  // Re-published under b's new lease: it outlives the old one.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(a.metric("vemlo_relay_cluster_directory_hosts"), 1);
  // And a new session across the nodes is made from the fresh directory.
  auto after = peer_on(a);
  EXPECT_EQ(after->command("connect 8 -").rfind("reply 03", 0), 0u) << a.log();
}

}  // namespace
