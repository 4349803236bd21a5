// Two nodes' directories on one real etcd: each sees the other's hosts, a
// node that stops refreshing its lease loses its hosts on the other, a host
// that registers again elsewhere moves, an etcd that dies leaves the last
// directory in place and gets it all back when it returns, and session ids
// drawn by both nodes never collide.
#include "vemlo/relay/cluster/host_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "etcd_process.h"
#include "vemlo/relay/registry.h"

namespace vemlo::relay::cluster {
namespace {

using namespace std::chrono_literals;
using test::EtcdProcess;
using vemlo::test::eventually;
using vemlo::test::patience;
using vemlo::test::slack;

// The shortest lease etcd grants with its default timing.
constexpr auto TTL = 2s;

std::shared_ptr<HostDirectory> node(const EtcdProcess& etcd, const std::string& name, std::uint64_t block_size = 65536) {
  HostDirectory::Options o;
  o.urls = {etcd.url()};
  o.node = name;
  o.advertise = "127.0.0.1:7" + std::to_string(name.size());
  o.lease_ttl = TTL;
  o.block_size = block_size;
  o.retry_interval = 100ms;
  return HostDirectory::start(std::move(o));
}

bool sees(const HostDirectory& d, std::uint64_t host, const std::optional<std::string>& node_name) {
  return d.holder_of(host) == node_name;
}

// Stale holdings a node was told of.
struct StaleLog {
  std::mutex mutex;
  std::vector<std::pair<StaleHolding, std::string>> seen;
  void attach(HostDirectory& d) {
    d.on_stale([this](const StaleHolding& s, const std::string& n) {
      std::lock_guard lock(mutex);
      seen.emplace_back(s, n);
    });
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

TEST(HostDirectory, EachNodeSeesTheOthersHosts) {
  EtcdProcess etcd;
  VEMLO_START_ETCD(etcd);
  auto a = node(etcd, "a");
  auto b = node(etcd, "bb");
  a->host_registered(7, 1);
  a->host_registered(8, 2);
  b->host_registered(9, 3);
  // Each copy holds every node's hosts, its own among them.
  ASSERT_TRUE(eventually(
      [&] {
        return sees(*b, 7, "a") && sees(*b, 8, "a") && sees(*a, 9, "bb") && sees(*a, 7, "a") && sees(*a, 8, "a") &&
               a->status().directory_nodes == 2;
      },
      patience(1s)));
  // node_of answers for other nodes only: a's own hosts are the registry's.
  EXPECT_EQ(b->node_of(7), "a");
  EXPECT_FALSE(a->node_of(7).has_value());
  EXPECT_EQ(a->node_of(9), "bb");
  EXPECT_FALSE(a->node_of(12345).has_value());
  const auto status = a->status();
  EXPECT_TRUE(status.reachable);
  EXPECT_TRUE(status.synced);
  EXPECT_EQ(status.directory_hosts, 3u);
  EXPECT_EQ(status.directory_nodes, 2u);
  EXPECT_EQ(status.held_hosts, 2u);

  // A host that leaves goes from the other node's copy.
  a->host_removed(8, 2);
  ASSERT_TRUE(eventually([&] { return sees(*b, 8, std::nullopt); }, patience(1s)));
  EXPECT_TRUE(sees(*b, 7, "a"));

  // A clean stop revokes the lease: everything of a goes at once.
  a->stop();
  EXPECT_TRUE(eventually([&] { return sees(*b, 7, std::nullopt) && b->status().directory_nodes == 1; }, patience(1s)));
}

TEST(HostDirectory, ANodeThatStopsRefreshingLosesItsHostsWithinTenSeconds) {
  EtcdProcess etcd;
  VEMLO_START_ETCD(etcd);
  auto a = node(etcd, "a");
  auto b = node(etcd, "b");
  a->host_registered(7, 1);
  ASSERT_TRUE(eventually([&] { return sees(*b, 7, "a"); }, patience(1s)));
  // As a killed process would: no revoke, no more keep-alives.
  a->abandon();
  const auto died = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return sees(*b, 7, std::nullopt); }, 10s + slack(2s)));
  // The figure itself is the property here: the lease's TTL plus etcd's expiry check.
  EXPECT_LT(std::chrono::steady_clock::now() - died, 10s + slack(2s));
  EXPECT_FALSE(b->node_of(7).has_value());
}

TEST(HostDirectory, ARegistrationElsewhereMovesTheHost) {
  EtcdProcess etcd;
  VEMLO_START_ETCD(etcd);
  auto a = node(etcd, "a");
  auto b = node(etcd, "b");
  StaleLog a_told;
  a_told.attach(*a);
  a->host_registered(7, 41);
  ASSERT_TRUE(eventually([&] { return sees(*b, 7, "a"); }, patience(1s)));
  b->host_registered(7, 52);
  ASSERT_TRUE(eventually([&] { return a_told.size() == 1; }, patience(1s)));
  EXPECT_EQ(a_told.seen[0].first, (StaleHolding{7, 41}));
  EXPECT_EQ(a_told.seen[0].second, "b");
  EXPECT_EQ(a->node_of(7), "b");
  EXPECT_EQ(a->status().held_hosts, 0u);
  // a's old connection closing later must not take b's entry with it.
  a->host_removed(7, 41);
  // And a host that comes back to a moves back.
  StaleLog b_told;
  b_told.attach(*b);
  a->host_registered(7, 43);
  ASSERT_TRUE(eventually([&] { return b_told.size() == 1; }, patience(1s)));
  EXPECT_EQ(b_told.seen[0].first, (StaleHolding{7, 52}));
  EXPECT_TRUE(sees(*b, 7, "a"));
  EXPECT_EQ(a_told.size(), 1u);
  EtcdClient c({{etcd.url()}, 2000ms, 1000ms});
  EXPECT_EQ(c.range(DirectoryKeys{}.host(7))->kvs.at(0).value, "a");
}

TEST(HostDirectory, KeepsTheLastDirectoryWhileEtcdIsGoneAndRepublishesOnReturn) {
  EtcdProcess etcd;
  VEMLO_START_ETCD(etcd);
  auto a = node(etcd, "a");
  auto b = node(etcd, "b");
  a->host_registered(7, 1);
  b->host_registered(8, 2);
  ASSERT_TRUE(eventually([&] { return sees(*a, 8, "b") && sees(*b, 7, "a"); }, patience(1s)));

  etcd.kill();
  ASSERT_TRUE(eventually([&] { return !a->status().reachable && !b->status().reachable; }, patience(2s)));
  EXPECT_EQ(a->status().outages, 1u);
  // Served from memory meanwhile.
  EXPECT_EQ(a->node_of(8), "b");
  EXPECT_EQ(b->node_of(7), "a");
  // Registrations and removals made during the outage reach etcd after it.
  a->host_registered(9, 3);
  b->host_removed(8, 2);

  ASSERT_TRUE(etcd.start()) << etcd.log();
  ASSERT_TRUE(eventually([&] { return a->status().reachable && b->status().reachable; }, patience(2s)));
  // Once b sees 9 (put after a re-published), a's re-published 7 stands
  // under a's new lease; the old one is revoked by then.
  ASSERT_TRUE(eventually([&] { return sees(*b, 9, "a") && sees(*a, 8, std::nullopt); }, patience(2s)));
  EXPECT_TRUE(sees(*b, 7, "a"));
  // And it stays: the old lease's expiry takes nothing that a holds.
  std::this_thread::sleep_for(TTL + 1s);
  EXPECT_TRUE(sees(*b, 7, "a"));
  EXPECT_TRUE(sees(*b, 9, "a"));
  EXPECT_EQ(a->status().outages, 1u);
}

TEST(HostDirectory, AWatchThatStartsInCompactedHistoryIsReplacedByAFreshRange) {
  EtcdProcess etcd;
  VEMLO_START_ETCD(etcd);
  // Between the node's first range and its watch, two hosts register
  // elsewhere and the store compacts past the first of them: the watch
  // cannot start where the range ended.
  EtcdClient c({{etcd.url()}, 2000ms, 1000ms});
  const DirectoryKeys keys;
  std::atomic<int> gaps{0};
  HostDirectory::Options o;
  o.urls = {etcd.url()};
  o.node = "a";
  o.advertise = "127.0.0.1:7879";
  o.lease_ttl = TTL;
  o.retry_interval = 100ms;
  o.before_watch = [&] {
    if (gaps++ != 0) return;
    ASSERT_TRUE(c.put(keys.host(21), "z"));
    auto last = c.put(keys.host(22), "z");
    ASSERT_TRUE(last);
    ASSERT_TRUE(c.compact(*last));
  };
  auto a = HostDirectory::start(std::move(o));
  ASSERT_TRUE(eventually([&] { return sees(*a, 21, "z") && sees(*a, 22, "z"); }, patience(1s)));
  // One range at the start, one after the compacted watch.
  EXPECT_EQ(a->status().loads, 2u);
  EXPECT_EQ(gaps.load(), 2);
  // And the watch that followed the second range carries on.
  ASSERT_TRUE(c.delete_range(keys.host(21)));
  EXPECT_TRUE(eventually([&] { return sees(*a, 21, std::nullopt); }, patience(1s)));
}

TEST(HostDirectory, SessionIdsAreUniqueAcrossNodes) {
  EtcdProcess etcd;
  VEMLO_START_ETCD(etcd);
  // Small blocks, so both nodes draw many times while taking.
  auto a = node(etcd, "a", 8);
  auto b = node(etcd, "b", 8);
  std::set<std::uint64_t> ids;
  std::size_t taken = 0;
  for (int i = 0; i < 100; ++i) {
    for (HostDirectory* d : {a.get(), b.get()}) {
      std::optional<std::uint64_t> id;
      ASSERT_TRUE(eventually([&] { return (id = d->take_session_id()).has_value(); }, patience(1s)));
      ids.insert(*id);
      ++taken;
    }
  }
  EXPECT_EQ(ids.size(), taken);
  // The cluster's first id is the one a relay of its own starts at.
  EXPECT_EQ(*ids.begin(), FIRST_SESSION_ID);
}

}  // namespace
}  // namespace vemlo::relay::cluster
