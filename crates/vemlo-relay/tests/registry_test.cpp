#include "vemlo/relay/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vemlo/test/timing.h"

namespace vemlo::relay {
namespace {

// The connection a fake handle refers to; runs `on_last_release` when the
// last handle copy goes away, as a real connection's teardown would.
struct FakeConnection {
  std::uint64_t id = 0;
  std::function<void()> on_last_release;
  ~FakeConnection() {
    // Runs on whichever thread drops the last handle, inside the call that dropped it. The check
    // matters because calling an empty std::function throws, and an exception leaving a destructor
    // ends the program.
    if (on_last_release) on_last_release();
  }
};

// Copyable handle with identity comparison, like the transport's handle.
class FakeHandle {
 public:
  explicit FakeHandle(std::uint64_t id, std::function<void()> on_last_release = {})
      : conn_(std::make_shared<FakeConnection>()) {
    conn_->id = id;
    conn_->on_last_release = std::move(on_last_release);
  }
  std::uint64_t stable_id() const { return conn_->id; }
  // Compares the shared connection and not its id: copies of one handle are equal, while two
  // handles built separately with the same id are not.
  friend bool operator==(const FakeHandle& a, const FakeHandle& b) { return a.conn_ == b.conn_; }

 private:
  // Its reference count decides when on_last_release runs, so a forgotten copy in a test delays
  // the callback.
  std::shared_ptr<FakeConnection> conn_;
};

using Registry = BasicRelayRegistry<FakeHandle>;

TEST(Registry, NewRegistryIsEmpty) {
  Registry reg;
  const FakeHandle a(1);
  EXPECT_EQ(reg.host_count(), 0U);
  EXPECT_EQ(reg.session_count(), 0U);
  EXPECT_FALSE(reg.find_host(0).has_value());
  EXPECT_FALSE(reg.session_peer(FIRST_SESSION_ID, a).has_value());
}

// Refusals are kept for the watcher up to a bound; beyond it the oldest go
// and only the count remembers them. Taking empties the queue, not the count.
TEST(Registry, RefusalsAreQueuedBoundedAndCountedApart) {
  Registry r;
  EXPECT_EQ(r.refusals().count(), 0u);
  EXPECT_TRUE(r.refusals().take().empty());
  r.refusals().note({RefusedRequest::Register, 7});
  r.refusals().note({RefusedRequest::Connect, 9});
  EXPECT_EQ(r.refusals().take(), (std::vector<Refusal>{{RefusedRequest::Register, 7}, {RefusedRequest::Connect, 9}}));
  EXPECT_TRUE(r.refusals().take().empty());
  EXPECT_EQ(r.refusals().count(), 2u);

  for (std::uint64_t id = 0; id < RefusalLog::KEPT + 5; ++id) r.refusals().note({RefusedRequest::Register, id});
  const std::vector<Refusal> kept = r.refusals().take();
  ASSERT_EQ(kept.size(), RefusalLog::KEPT);
  EXPECT_EQ(kept.front().host_id, 5u);
  EXPECT_EQ(kept.back().host_id, RefusalLog::KEPT + 4);
  EXPECT_EQ(r.refusals().count(), 2u + RefusalLog::KEPT + 5);
  // The maps know nothing of refusals.
  EXPECT_EQ(r.host_count(), 0u);
  EXPECT_EQ(r.session_count(), 0u);
}

TEST(Registry, SessionIdsStartAtFirstAndNeverRepeat) {
  Registry reg;
  const FakeHandle host(1), c1(2), c2(3);
  EXPECT_EQ(FIRST_SESSION_ID, 0x10000000U);
  EXPECT_EQ(reg.create_session(host, c1), 268435456U);
  EXPECT_EQ(reg.create_session(host, c2), 268435457U);
  reg.remove_connection(host);
  EXPECT_EQ(reg.session_count(), 0U);
  // The numbering goes on although the registry has no sessions left, so an id from a removed
  // session cannot come to name a newer one.
  EXPECT_EQ(reg.create_session(host, c1), 268435458U);
}

TEST(Registry, SessionPeerAnswersTheOtherMemberOnly) {
  Registry reg;
  const FakeHandle host(1), client(2), stranger(3);
  // A handle equal by identity, not by being the same object.
  const FakeHandle host_copy = host;
  const std::uint64_t s = reg.create_session(host, client);
  // Makes the stranger a member of a real session, so its refusal for s shows that membership is
  // checked per session and not just for being known. No host is registered here; create_session
  // works without it.
  const std::uint64_t other = reg.create_session(stranger, FakeHandle(4));

  struct Case {
    const char* name;
    std::uint64_t session;
    const FakeHandle* asking;
    const FakeHandle* expected;  // nullptr: no peer
  };
  const Case cases[] = {
      {"HostAsks", s, &host_copy, &client},
      {"ClientAsks", s, &client, &host},
      {"NonMemberOfKnownSession", s, &stranger, nullptr},
      {"MemberOfAnotherSession", other, &host, nullptr},
      {"UnknownSession", s + 100, &host, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<FakeHandle> peer = reg.session_peer(c.session, *c.asking);
    // Has to stop the test on a mismatch, since the peer is dereferenced below.
    ASSERT_EQ(peer.has_value(), c.expected != nullptr);
    if (c.expected) {
      EXPECT_TRUE(*peer == *c.expected);
    }
  }
}

TEST(Registry, ReRegisteringReplacesHostButKeepsOldSessions) {
  Registry reg;
  const FakeHandle a(1), b(2), client(3);
  reg.register_host(7, a);
  const std::uint64_t old_session = reg.create_session(a, client);

  reg.register_host(7, b);
  EXPECT_EQ(reg.host_count(), 1U);
  ASSERT_TRUE(reg.find_host(7).has_value());
  EXPECT_TRUE(*reg.find_host(7) == b);
  EXPECT_EQ(reg.session_count(), 1U);  // the maps are independent

  // Id 7 now belongs to b, so removing a must leave it alone although a once registered it. The
  // session is tied to a itself and goes away.
  reg.remove_connection(a);
  ASSERT_TRUE(reg.find_host(7).has_value());
  EXPECT_TRUE(*reg.find_host(7) == b);
  EXPECT_FALSE(reg.session_peer(old_session, client).has_value());
  EXPECT_EQ(reg.session_count(), 0U);
}

TEST(Registry, HostIdPassedBackAndForthBelongsToItsLastHolder) {
  Registry reg;
  const FakeHandle a(1), b(2), client(3);
  reg.register_host(7, a);
  reg.register_host(7, b);
  reg.register_host(7, a);
  // The session gives b something to lose, so its removal does real work while id 7, which b held
  // for a time, stays with a.
  const std::uint64_t s = reg.create_session(b, client);

  reg.remove_connection(b);
  ASSERT_TRUE(reg.find_host(7).has_value());
  EXPECT_TRUE(*reg.find_host(7) == a);
  EXPECT_FALSE(reg.session_peer(s, client).has_value());
  reg.remove_connection(client);  // its session went with b; nothing left to find
  reg.remove_connection(a);
  EXPECT_EQ(reg.host_count(), 0U);
  EXPECT_EQ(reg.session_count(), 0U);
}

TEST(Registry, RemovingHostDropsItsEntriesAndAllItsSessions) {
  Registry reg;
  const FakeHandle host(1), other_host(2), c1(3), c2(4), c3(5);
  reg.register_host(10, host);
  reg.register_host(11, host);  // one connection under two ids is still cleaned up fully
  reg.register_host(20, other_host);
  reg.create_session(host, c1);
  reg.create_session(host, c2);
  const std::uint64_t kept = reg.create_session(other_host, c3);

  // Of three host entries and three sessions, this takes ids 10 and 11 and the sessions of c1 and
  // c2. Id 20 and the session of c3 remain.
  reg.remove_connection(host);
  EXPECT_EQ(reg.host_count(), 1U);
  EXPECT_FALSE(reg.find_host(10).has_value());
  EXPECT_FALSE(reg.find_host(11).has_value());
  EXPECT_EQ(reg.session_count(), 1U);
  EXPECT_TRUE(reg.session_peer(kept, c3).has_value());
}

TEST(Registry, RemovingClientDropsOnlyItsSessions) {
  Registry reg;
  const FakeHandle host(1), c1(2), c2(3);
  reg.register_host(42, host);
  const std::uint64_t s1 = reg.create_session(host, c1);
  const std::uint64_t s2 = reg.create_session(host, c2);

  reg.remove_connection(c1);
  EXPECT_EQ(reg.host_count(), 1U);
  EXPECT_EQ(reg.session_count(), 1U);
  // Asked by the host, which is still registered and a member of s2, so an empty answer means that
  // session s1 itself is gone.
  EXPECT_FALSE(reg.session_peer(s1, host).has_value());
  EXPECT_TRUE(reg.session_peer(s2, host).has_value());
}

// A host's sessions as its clients come and go in every order: the first
// one it had, a later one, all of them, and new ones after that. Whatever
// remains ends with the host.
TEST(Registry, AHostKeepsTrackOfSessionsAsClientsComeAndGo) {
  Registry reg;
  const FakeHandle host(1), c1(2), c2(3), c3(4), c4(5), c5(6);
  reg.register_host(42, host);
  const std::uint64_t s1 = reg.create_session(host, c1);
  const std::uint64_t s2 = reg.create_session(host, c2);
  const std::uint64_t s3 = reg.create_session(host, c3);

  reg.remove_connection(c1);  // the host's first session
  reg.remove_connection(c3);
  EXPECT_EQ(reg.session_count(), 1U);
  EXPECT_TRUE(reg.session_peer(s2, host).has_value());
  reg.remove_connection(c2);  // none left
  EXPECT_EQ(reg.session_count(), 0U);

  const std::uint64_t s4 = reg.create_session(host, c4);
  const std::uint64_t s5 = reg.create_session(host, c5);
  EXPECT_TRUE(reg.session_peer(s4, host).has_value());
  reg.remove_connection(host);
  EXPECT_EQ(reg.host_count(), 0U);
  EXPECT_EQ(reg.session_count(), 0U);
  for (const std::uint64_t s : {s1, s2, s3, s4, s5}) EXPECT_FALSE(reg.has_session(s));
  reg.remove_connection(c4);  // its session went with the host
  EXPECT_EQ(reg.session_count(), 0U);
}

TEST(Registry, RemovingUnknownConnectionChangesNothing) {
  Registry reg;
  const FakeHandle host(1), client(2), unknown(3);
  reg.register_host(5, host);
  const std::uint64_t s = reg.create_session(host, client);

  reg.remove_connection(unknown);
  EXPECT_EQ(reg.host_count(), 1U);
  EXPECT_EQ(reg.session_count(), 1U);
  EXPECT_TRUE(reg.session_peer(s, client).has_value());
}

// Whether another thread can take both registry locks; it has far longer
// than it needs. The probe thread owns a reference, so it may safely finish
// after the test.
bool locks_are_free(const std::shared_ptr<Registry>& reg) {
  // Shared with the probe thread, because after a timeout this function returns while the probe
  // may still be waiting to set the value.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // A thread of its own, since the caller may be the one holding a lock and could not find that
  // out by locking again. It is detached because a join would hang in exactly the case this
  // function has to report as false.
  std::thread([reg, done] {
    (void)reg->host_count();
    (void)reg->session_count();
    done->set_value();
  }).detach();
  return finished.wait_for(vemlo::test::patience(std::chrono::milliseconds(100))) == std::future_status::ready;
}

TEST(Registry, DroppedHandlesAreReleasedOutsideTheLocks) {
  struct Case {
    const char* name;
    // Leaves the registry holding the only copy of `doomed`, then makes it drop it.
    std::function<void(Registry&, FakeHandle doomed)> drop;
  };
  const Case cases[] = {
      {"ReplacedHost",
       [](Registry& reg, FakeHandle doomed) {
         reg.register_host(7, doomed);
         // Gives up the test's own copy, so the registry's is the last one and the release happens
         // inside the next call on the registry.
         doomed = FakeHandle(99);
         reg.register_host(7, FakeHandle(2));
       }},
      {"SessionPeerOfRemovedClient",
       [](Registry& reg, FakeHandle doomed) {
         const FakeHandle client(2);
         // The handle to watch is the other member here: removing the client drops the session,
         // and with it the last copy of the host's handle.
         reg.create_session(doomed, client);
         doomed = FakeHandle(99);
         reg.remove_connection(client);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = std::make_shared<Registry>();
    // Yields a registry only while one is alive, so a release during the registry's destruction
    // would leave free_at_release false.
    std::weak_ptr<Registry> weak = reg;
    bool released = false;
    bool free_at_release = false;
    c.drop(*reg, FakeHandle(1, [&] {
             released = true;
             if (auto r = weak.lock()) free_at_release = locks_are_free(r);
           }));
    // Checked separately to tell a handle that was never dropped from one dropped while a lock was
    // held.
    EXPECT_TRUE(released);
    EXPECT_TRUE(free_at_release);
  }
}

TEST(Registry, ConcurrentSessionsGetDistinctConsecutiveIds) {
  Registry reg;
  const FakeHandle host(1);
  reg.register_host(1, host);
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 500;
  // Sized before the threads start, and each thread appends to its own element, so the vectors
  // need no lock.
  std::vector<std::vector<std::uint64_t>> ids(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      const FakeHandle client(100 + static_cast<std::uint64_t>(t));
      for (int i = 0; i < PER_THREAD; ++i) {
        ids[static_cast<std::size_t>(t)].push_back(reg.create_session(host, client));
        (void)reg.session_count();
        (void)reg.find_host(1);
      }
      // Happens while other threads may still be creating sessions. Each client removes just its
      // own, which brings the final count to 0 and leaves the host registered.
      reg.remove_connection(client);
    });
  }
  // The ids may be read only after the joins, which make the threads' writes visible here.
  for (std::thread& th : threads) th.join();

  std::vector<std::uint64_t> all;
  for (const auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  // Once sorted, a repeated id or a gap would shift some element away from its index. The 2000 ids
  // run from 268435456 to 268437455.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], FIRST_SESSION_ID + i);
  EXPECT_EQ(reg.session_count(), 0U);
  EXPECT_EQ(reg.host_count(), 1U);
}

// A cluster that records what the registry tells it and hands out the ids
// it is given.
class RecordingCluster final : public RegistryCluster {
 public:
  std::vector<std::string> calls;
  std::vector<std::uint64_t> ids;

  void host_registered(std::uint64_t host_id, std::uint64_t connection_id) override {
    calls.push_back("registered " + std::to_string(host_id) + " " + std::to_string(connection_id));
  }
  void host_removed(std::uint64_t host_id, std::uint64_t connection_id) override {
    calls.push_back("removed " + std::to_string(host_id) + " " + std::to_string(connection_id));
  }
  std::optional<std::uint64_t> take_session_id() override {
    if (ids.empty()) return std::nullopt;
    const std::uint64_t id = ids.front();
    ids.erase(ids.begin());
    return id;
  }
  std::optional<std::string> node_of(std::uint64_t) const override { return std::nullopt; }
};

TEST(Registry, TellsItsClusterOfEveryHostThatComesAndGoes) {
  Registry reg;
  auto cluster = std::make_shared<RecordingCluster>();
  reg.join_cluster(cluster);
  EXPECT_EQ(reg.cluster(), cluster.get());
  const FakeHandle a(1), b(2), client(3);
  reg.register_host(7, a);
  reg.register_host(8, a);
  reg.register_host(7, b);  // replaces a's entry for 7
  reg.remove_connection(a);  // only 8 was still a's
  reg.remove_connection(client);
  reg.remove_connection(b);
  EXPECT_EQ(cluster->calls, (std::vector<std::string>{"registered 7 1", "registered 8 1", "registered 7 2",
                                                       "removed 8 1", "removed 7 2"}));
}

TEST(Registry, DropsAHostOnlyWhileTheSameConnectionHoldsIt) {
  Registry reg;
  auto cluster = std::make_shared<RecordingCluster>();
  reg.join_cluster(cluster);
  const FakeHandle a(1), b(2);
  reg.register_host(7, a);
  reg.register_host(7, b);
  // A move seen for a's old registration leaves b's in place.
  EXPECT_FALSE(reg.drop_host(7, 1).has_value());
  EXPECT_TRUE(reg.find_host(7) == b);
  auto dropped = reg.drop_host(7, 2);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(*dropped == b);
  EXPECT_FALSE(reg.find_host(7).has_value());
  EXPECT_EQ(reg.host_count(), 0U);
  // The cluster decided the drop; it is not told again when b closes.
  reg.remove_connection(b);
  EXPECT_EQ(cluster->calls.size(), 2U);
}

TEST(Registry, TakesSessionIdsFromItsCluster) {
  Registry reg;
  auto cluster = std::make_shared<RecordingCluster>();
  cluster->ids = {FIRST_SESSION_ID + 500, FIRST_SESSION_ID + 9};
  reg.join_cluster(cluster);
  const FakeHandle host(1), client(2);
  EXPECT_EQ(reg.try_create_session(host, client), FIRST_SESSION_ID + 500);
  EXPECT_EQ(reg.try_create_session(host, client), FIRST_SESSION_ID + 9);
  // None left: nothing is stored.
  EXPECT_FALSE(reg.try_create_session(host, client).has_value());
  EXPECT_EQ(reg.session_count(), 2U);
  EXPECT_TRUE(reg.session_peer(FIRST_SESSION_ID + 9, client) == host);
  // Without a cluster try_create_session is create_session.
  Registry alone;
  EXPECT_EQ(alone.try_create_session(host, client), FIRST_SESSION_ID);
}

}  // namespace
}  // namespace vemlo::relay

namespace vemlo::relay {
namespace {

// A link that notes what it was told.
class NotedLink final : public SessionLink {
 public:
  void session_ended(std::uint64_t session_id) override { ended.push_back(session_id); }
  std::vector<std::uint64_t> ended;
};

// A session across nodes: the link's connection is the member on the far
// side. The other node is told when the member here goes, never when the
// link itself goes (the other node sees that for itself) nor when it said
// so first.
TEST(Registry, ASessionAcrossNodesTellsItsLinkOnlyWhenTheMemberHereGoes) {
  struct Case {
    const char* name;
    bool host_side;  // this node holds the host (the link is the client)
    bool member_goes;
  };
  for (const Case c : {Case{"client's node, client goes", false, true}, Case{"client's node, link goes", false, false},
                       Case{"host's node, host goes", true, true}, Case{"host's node, link goes", true, false}}) {
    SCOPED_TRACE(c.name);
    Registry reg;
    const FakeHandle member(1);
    const FakeHandle link_connection(2);
    auto link = std::make_shared<NotedLink>();
    std::uint64_t id = 0;
    if (c.host_side) {
      auto issued = reg.try_create_linked_session(member, link_connection, link);
      ASSERT_TRUE(issued.has_value());
      id = *issued;
      EXPECT_EQ(id, FIRST_SESSION_ID);
    } else {
      id = 0x20000005;
      ASSERT_TRUE(reg.store_linked_session(id, link_connection, member, link));
      // An id in use here is never stored twice.
      EXPECT_FALSE(reg.store_linked_session(id, link_connection, FakeHandle(3), link));
    }
    auto record = reg.find_session(id);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->is_link(record->peer_of(member)));
    EXPECT_FALSE(record->is_link(record->peer_of(link_connection)));
    reg.remove_connection(c.member_goes ? member : link_connection);
    EXPECT_EQ(reg.session_count(), 0u);
    EXPECT_FALSE(record->open.load());
    EXPECT_EQ(link->ended, c.member_goes ? std::vector<std::uint64_t>{id} : std::vector<std::uint64_t>{});
  }
}

TEST(Registry, EndingASessionTheOtherNodeEndedTellsNobodyAndLeavesTheRest) {
  Registry reg;
  const FakeHandle client(1);
  const FakeHandle other_client(3);
  const FakeHandle link_connection(2);
  auto link = std::make_shared<NotedLink>();
  ASSERT_TRUE(reg.store_linked_session(0x20000001, link_connection, client, link));
  ASSERT_TRUE(reg.store_linked_session(0x20000002, link_connection, other_client, link));
  auto first = reg.find_session(0x20000001);
  EXPECT_TRUE(reg.end_session(0x20000001));
  EXPECT_FALSE(reg.end_session(0x20000001));
  EXPECT_FALSE(first->open.load());
  EXPECT_EQ(reg.session_count(), 1u);
  // Its index entries went too: the client going now ends nothing more.
  reg.remove_connection(client);
  EXPECT_EQ(reg.session_count(), 1u);
  EXPECT_TRUE(link->ended.empty());
  reg.remove_connection(link_connection);
  EXPECT_EQ(reg.session_count(), 0u);
  EXPECT_TRUE(link->ended.empty());
}

}  // namespace
}  // namespace vemlo::relay
