// The etcd client against a real etcd: each request the cluster uses, the
// lease's life, the watch's stream and its end after a compaction, and what
// an unreachable etcd looks like.
#include "vemlo/relay/cluster/etcd_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "etcd_process.h"

namespace vemlo::relay::cluster {
namespace {

using namespace std::chrono_literals;
using test::EtcdProcess;

EtcdClient client_of(const EtcdProcess& etcd) { return EtcdClient({{etcd.url()}, 2000ms, 1000ms}); }

TEST(EtcdClient, PrefixEnd) {
  EXPECT_EQ(prefix_end("/a/"), "/a0");
  EXPECT_EQ(prefix_end(std::string("a\xff", 2)), "b");
  EXPECT_EQ(prefix_end(""), std::string(1, '\0'));
}

TEST(EtcdClient, PutRangeDeleteAndTransactions) {
  EtcdProcess etcd;
  VEMLO_START_ETCD(etcd);
  EtcdClient c = client_of(etcd);
  // Keys and values are bytes: nothing of JSON or base64 leaks through.
  const std::string odd_value("n\"o\\d\0e\xc3\xa7", 9);
  auto put = c.put("/t/a", odd_value);
  ASSERT_TRUE(put) << put.error().detail;
  ASSERT_TRUE(c.put("/t/b", "2"));
  ASSERT_TRUE(c.put("/u", "3"));

  auto all = c.range("/t/", prefix_end("/t/"));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->kvs.size(), 2u);
  EXPECT_EQ(all->kvs[0].key, "/t/a");
  EXPECT_EQ(all->kvs[0].value, odd_value);
  EXPECT_EQ(all->kvs[0].mod_revision, *put);
  EXPECT_GE(all->revision, *put);
  EXPECT_TRUE(c.range("/t/none")->kvs.empty());

  // Create-if-absent fails on a present key and answers its range instead.
  auto absent = c.txn({{"/t/a", Compare::Target::CreateRevision, 0, {}}}, {{TxnOp::Kind::Put, "/t/a", "x", 0}},
                      {{TxnOp::Kind::Range, "/t/a", {}, 0}});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->succeeded);
  ASSERT_EQ(absent->ranges.size(), 1u);
  EXPECT_EQ(absent->ranges[0].kvs.at(0).value, odd_value);
  auto created = c.txn({{"/t/c", Compare::Target::CreateRevision, 0, {}}}, {{TxnOp::Kind::Put, "/t/c", "1", 0}});
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->succeeded);
  // Compare-and-swap on the modification revision: the second writer loses.
  const std::int64_t seen = c.range("/t/c")->kvs.at(0).mod_revision;
  auto first = c.txn({{"/t/c", Compare::Target::ModRevision, seen, {}}}, {{TxnOp::Kind::Put, "/t/c", "2", 0}});
  auto second = c.txn({{"/t/c", Compare::Target::ModRevision, seen, {}}}, {{TxnOp::Kind::Put, "/t/c", "3", 0}});
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->succeeded);
  EXPECT_FALSE(second->succeeded);
  EXPECT_EQ(c.range("/t/c")->kvs.at(0).value, "2");
  // Delete only while the value is the expected one.
  auto keep = c.txn({{"/t/c", Compare::Target::Value, 0, "9"}}, {{TxnOp::Kind::Delete, "/t/c", {}, 0}});
  ASSERT_TRUE(keep);
  EXPECT_FALSE(keep->succeeded);
  auto gone = c.txn({{"/t/c", Compare::Target::Value, 0, "2"}}, {{TxnOp::Kind::Delete, "/t/c", {}, 0}});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->succeeded);
  EXPECT_TRUE(c.range("/t/c")->kvs.empty());

  ASSERT_TRUE(c.delete_range("/t/", prefix_end("/t/")));
  EXPECT_TRUE(c.range("/t/", prefix_end("/t/"))->kvs.empty());
  EXPECT_EQ(c.range("/u")->kvs.size(), 1u);
}

TEST(EtcdClient, LeaseKeepsItsKeysUntilItEnds) {
  EtcdProcess etcd;
  VEMLO_START_ETCD(etcd);
  EtcdClient c = client_of(etcd);
  auto kept = c.grant_lease(2);
  auto dropped = c.grant_lease(2);
  ASSERT_TRUE(kept && dropped);
  EXPECT_EQ(kept->ttl_seconds, 2);
  ASSERT_TRUE(c.put("/l/kept", "1", kept->id));
  ASSERT_TRUE(c.put("/l/dropped", "1", dropped->id));
  EXPECT_EQ(c.range("/l/kept")->kvs.at(0).lease, kept->id);

  // One lease refreshed, one left alone: only the refreshed one's key stays.
  ASSERT_TRUE(vemlo::test::eventually(
      [&] {
        auto ttl = c.keep_alive(kept->id);
        EXPECT_TRUE(ttl) << ttl.error().detail;
        return c.range("/l/dropped")->kvs.empty();
      },
      vemlo::test::patience(3s)));
  EXPECT_EQ(c.range("/l/kept")->kvs.size(), 1u);
  auto expired = c.keep_alive(dropped->id);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind, EtcdFailure::LeaseGone);

  // Revoking takes the keys at once.
  ASSERT_TRUE(c.revoke_lease(kept->id));
  EXPECT_TRUE(c.range("/l/kept")->kvs.empty());
  EXPECT_EQ(c.keep_alive(kept->id).error().kind, EtcdFailure::LeaseGone);
  EXPECT_EQ(c.put("/l/late", "1", kept->id).error().kind, EtcdFailure::LeaseGone);
}

TEST(EtcdClient, WatchStreamsChangesAndEndsOnCompaction) {
  EtcdProcess etcd;
  VEMLO_START_ETCD(etcd);
  EtcdClient c = client_of(etcd);
  const std::int64_t start = *c.put("/w/a", "1");

  std::mutex mutex;
  std::vector<WatchEvent> events;
  std::atomic<bool> stop{false};
  WatchEnd ended;
  std::thread watching([&] {
    EtcdClient w = client_of(etcd);
    ended = w.watch(
        "/w/", prefix_end("/w/"), start,
        [&](const WatchBatch& batch) {
          std::lock_guard lock(mutex);
          events.insert(events.end(), batch.events.begin(), batch.events.end());
        },
        [&] { return stop.load(); });
  });
  ASSERT_TRUE(c.put("/w/b", "2"));
  ASSERT_TRUE(c.delete_range("/w/a"));
  ASSERT_TRUE(c.put("/other", "x"));
  const auto count = [&] {
    std::lock_guard lock(mutex);
    return events.size();
  };
  EXPECT_TRUE(vemlo::test::eventually([&] { return count() >= 3; }, vemlo::test::patience(1s)));
  stop = true;
  watching.join();
  EXPECT_EQ(ended.kind, WatchEnd::Kind::Stopped);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kv.key, "/w/a");
  EXPECT_EQ(events[0].kind, WatchEvent::Kind::Put);
  EXPECT_EQ(events[0].kv.mod_revision, start);
  EXPECT_EQ(events[1].kv.value, "2");
  EXPECT_EQ(events[2].kind, WatchEvent::Kind::Delete);
  EXPECT_EQ(events[2].kv.key, "/w/a");

  // A watch from a revision the store no longer has ends at once, naming
  // the compaction, so the watcher ranges afresh.
  const std::int64_t now = *c.put("/w/c", "3");
  ASSERT_TRUE(c.compact(now));
  const WatchEnd late = c.watch("/w/", prefix_end("/w/"), start, [](const WatchBatch&) {}, [] { return false; });
  EXPECT_EQ(late.kind, WatchEnd::Kind::Compacted);
  EXPECT_EQ(late.compact_revision, now);
}

TEST(EtcdClient, UnreachableIsTypedAndTheNextUrlIsTried) {
  EtcdProcess etcd;
  VEMLO_START_ETCD(etcd);
  // Nothing listens on the first URL: the request fails as unreachable, and
  // the one after goes to the second.
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::free_tcp_port());
  EtcdClient c({{dead, etcd.url()}, 2000ms, 1000ms});
  auto first = c.put("/f", "1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, EtcdFailure::Unreachable);
  EXPECT_NE(first.error().detail.find(dead), std::string::npos);
  EXPECT_TRUE(c.put("/f", "1"));

  // A watch on a server that goes away ends as broken.
  std::atomic<bool> done{false};
  WatchEnd ended;
  std::thread watching([&] {
    EtcdClient w({{etcd.url()}, 2000ms, 1000ms});
    ended = w.watch("/f", {}, 0, [](const WatchBatch&) {}, [] { return false; });
    done = true;
  });
  std::this_thread::sleep_for(200ms);  // lets the watch be set up; either order ends the same
  etcd.kill();
  watching.join();
  EXPECT_EQ(ended.kind, WatchEnd::Kind::Broken);
  EXPECT_FALSE(c.range("/f").ok());
}

}  // namespace
}  // namespace vemlo::relay::cluster
