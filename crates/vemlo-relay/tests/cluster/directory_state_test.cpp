// The directory's decisions without etcd: the local copy under watch events
// and fresh ranges, which holdings a move makes stale (in whichever order the
// answers and the watch arrive), what is re-published after an outage, and
// the session-id blocks.
#include "vemlo/relay/cluster/directory_state.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "vemlo/relay/cluster/session_blocks.h"
#include "vemlo/relay/registry.h"

namespace vemlo::relay::cluster {
namespace {

const DirectoryKeys KEYS{"/p/"};

KeyValue host_kv(std::uint64_t id, std::string node, std::int64_t revision) {
  return KeyValue{KEYS.host(id), std::move(node), revision, revision, 0};
}

WatchBatch put(std::uint64_t id, std::string node, std::int64_t revision) {
  return WatchBatch{revision, {{WatchEvent::Kind::Put, host_kv(id, std::move(node), revision)}}};
}

WatchBatch del(std::uint64_t id, std::int64_t revision) {
  return WatchBatch{revision, {{WatchEvent::Kind::Delete, KeyValue{KEYS.host(id), {}, 0, revision, 0}}}};
}

TEST(DirectoryKeys, HostAndNodeKeys) {
  EXPECT_EQ(KEYS.host(7), "/p/hosts/7");
  EXPECT_EQ(KEYS.host_of("/p/hosts/18446744073709551615"), 18446744073709551615ULL);
  EXPECT_EQ(KEYS.node_of(KEYS.node("a")), "a");
  for (const char* key : {"/p/hosts/", "/p/hosts/7x", "/p/hosts/-1", "/q/hosts/7", "/p/session-ids"}) {
    EXPECT_FALSE(KEYS.host_of(key).has_value()) << key;
  }
  EXPECT_FALSE(KEYS.node_of("/p/nodes/").has_value());
}

TEST(DirectoryState, CopyFollowsRangeAndWatch) {
  DirectoryState s("a", KEYS);
  RangeReply range{10, {host_kv(1, "a", 4), host_kv(2, "b", 5), {KEYS.node("b"), "198.18.0.2:7879", 3, 3, 0},
                        {"/p/unrelated", "x", 2, 2, 0}}};
  EXPECT_TRUE(s.reset(range).empty());
  EXPECT_EQ(s.node_of(1), "a");
  EXPECT_EQ(s.node_of(2), "b");
  EXPECT_EQ(s.address_of("b"), "198.18.0.2:7879");
  EXPECT_EQ(s.host_count(), 2u);
  EXPECT_EQ(s.revision(), 10);

  s.apply(put(3, "c", 11));
  s.apply(del(2, 12));
  // Already seen: a resync's watch overlaps what the range showed.
  s.apply(put(2, "z", 9));
  EXPECT_EQ(s.node_of(3), "c");
  EXPECT_FALSE(s.node_of(2).has_value());
  s.apply(WatchBatch{13, {{WatchEvent::Kind::Delete, KeyValue{KEYS.node("b"), {}, 0, 13, 0}}}});
  EXPECT_FALSE(s.address_of("b").has_value());
  EXPECT_EQ(s.revision(), 13);

  // A fresh range replaces everything, also at a lower revision (a new etcd).
  s.reset(RangeReply{2, {host_kv(9, "b", 2)}});
  EXPECT_EQ(s.host_count(), 1u);
  EXPECT_EQ(s.node_of(9), "b");
  s.apply(put(8, "b", 3));
  EXPECT_EQ(s.node_of(8), "b");
}

TEST(DirectoryState, ALaterRegistrationElsewhereMakesTheHoldingStale) {
  // Each case: our put's answer and the other node's entry, in either order.
  struct Case {
    const char* name;
    std::int64_t ours;    // revision etcd gave our entry
    std::int64_t theirs;  // revision of the other node's entry
    bool answer_first;    // our answer arrives before the watch shows theirs
    bool stale;
  };
  const Case cases[] = {
      {"theirs later, seen after our answer", 5, 6, true, true},
      {"theirs later, seen before our answer", 5, 6, false, true},
      {"theirs earlier, seen after our answer", 6, 5, true, false},
      {"theirs earlier, seen before our answer", 6, 5, false, false},
  };
  for (const Case& c : cases) {
    DirectoryState s("a", KEYS);
    s.reset(RangeReply{1, {}});
    s.registered(7, 100);
    std::vector<StaleHolding> stale;
    if (c.answer_first) {
      EXPECT_FALSE(s.published(7, c.ours).has_value()) << c.name;
      stale = s.apply(put(7, "b", c.theirs));
    } else {
      // While our put is on its way nothing is stale: it lands after.
      EXPECT_TRUE(s.apply(put(7, "b", c.theirs)).empty()) << c.name;
      if (auto st = s.published(7, c.ours)) stale.push_back(*st);
    }
    if (c.stale) {
      EXPECT_EQ(stale, (std::vector<StaleHolding>{{7, 100}})) << c.name;
      EXPECT_FALSE(s.holds(7)) << c.name;
    } else {
      EXPECT_TRUE(stale.empty()) << c.name;
      EXPECT_TRUE(s.holds(7)) << c.name;
    }
  }
}

TEST(DirectoryState, OwnEntriesAndRemovalsAreNeverStale) {
  DirectoryState s("a", KEYS);
  s.registered(7, 100);
  ASSERT_FALSE(s.published(7, 5));
  EXPECT_TRUE(s.apply(put(7, "a", 5)).empty());
  EXPECT_TRUE(s.apply(put(7, "a", 8)).empty());
  // A removal by another connection than the holder's changes nothing.
  EXPECT_FALSE(s.removed(7, 101));
  EXPECT_TRUE(s.holds(7));
  // Registered again on this node: the new connection holds it.
  s.registered(7, 102);
  EXPECT_FALSE(s.removed(7, 100));
  EXPECT_TRUE(s.removed(7, 102));
  EXPECT_FALSE(s.holds(7));
  EXPECT_TRUE(s.apply(put(7, "b", 20)).empty());
  // A range at reconnect showing our holding taken elsewhere drops it too.
  s.registered(8, 103);
  ASSERT_FALSE(s.published(8, 21));
  EXPECT_EQ(s.reset(RangeReply{30, {host_kv(8, "b", 25)}}), (std::vector<StaleHolding>{{8, 103}}));
}

TEST(DirectoryState, RepublishesWhatWasPublishedAndLeavesFreshPutsToThemselves) {
  DirectoryState s("a", KEYS);
  s.registered(1, 10);
  s.registered(2, 11);
  s.registered(3, 12);
  ASSERT_FALSE(s.published(1, 4));
  ASSERT_FALSE(s.published(2, 5));
  // 3's put has not been answered: it goes out on its own after the outage.
  EXPECT_EQ(s.republish(), (std::vector<std::uint64_t>{1, 2}));
  // Interrupted halfway: 2 is still to be re-published next time.
  ASSERT_FALSE(s.published(1, 40));
  EXPECT_EQ(s.republish(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(s.lost(2), (StaleHolding{2, 11}));
  EXPECT_FALSE(s.holds(2));
  ASSERT_FALSE(s.published(3, 41));
  EXPECT_EQ(s.republish(), (std::vector<std::uint64_t>{1, 3}));
}

TEST(SessionBlocks, HandsOutBlocksInOrderAndAsksAhead) {
  SessionBlocks blocks;
  EXPECT_TRUE(blocks.wants_block());
  EXPECT_FALSE(blocks.take().has_value());
  blocks.add({100, 2});
  EXPECT_TRUE(blocks.wants_block());  // no spare yet
  blocks.add({200, 2});
  EXPECT_FALSE(blocks.wants_block());
  EXPECT_EQ(blocks.take(), 100u);
  EXPECT_EQ(blocks.take(), 101u);
  EXPECT_EQ(blocks.take(), 200u);
  EXPECT_TRUE(blocks.wants_block());
  EXPECT_EQ(blocks.take(), 201u);
  EXPECT_FALSE(blocks.take().has_value());
}

TEST(SessionBlocks, ConcurrentTakesNeverRepeat) {
  SessionBlocks blocks;
  blocks.add({FIRST_SESSION_ID, 20000});
  blocks.add({FIRST_SESSION_ID + 50000, 20000});
  std::vector<std::vector<std::uint64_t>> got(4);
  std::vector<std::thread> threads;
  for (auto& ids : got) {
    threads.emplace_back([&] {
      while (auto id = blocks.take()) ids.push_back(*id);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 40000u);
  EXPECT_EQ(*all.begin(), FIRST_SESSION_ID);
}

TEST(SessionBlocks, DrawFromTheCounter) {
  const std::string key = KEYS.session_ids();
  auto fresh = next_block(key, std::nullopt, 100, FIRST_SESSION_ID);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->block.first, FIRST_SESSION_ID);
  EXPECT_EQ(fresh->block.count, 100u);
  ASSERT_EQ(fresh->compares.size(), 1u);
  EXPECT_EQ(fresh->compares[0].target, Compare::Target::CreateRevision);
  EXPECT_EQ(fresh->compares[0].revision, 0);
  EXPECT_EQ(fresh->success.at(0).value, std::to_string(FIRST_SESSION_ID + 100));

  auto next = next_block(key, KeyValue{key, std::to_string(FIRST_SESSION_ID + 100), 3, 7, 0}, 100, FIRST_SESSION_ID);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->block.first, FIRST_SESSION_ID + 100);
  EXPECT_EQ(next->compares.at(0).target, Compare::Target::ModRevision);
  EXPECT_EQ(next->compares.at(0).revision, 7);
  EXPECT_EQ(next->success.at(0).value, std::to_string(FIRST_SESSION_ID + 200));

  for (const char* broken : {"", "12x", "-5", "5"}) {
    EXPECT_FALSE(next_block(key, KeyValue{key, broken, 3, 7, 0}, 100, FIRST_SESSION_ID).has_value()) << broken;
  }
}

}  // namespace
}  // namespace vemlo::relay::cluster
