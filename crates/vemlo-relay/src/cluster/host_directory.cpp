/*
 * Keeps an in-memory picture of which cluster node holds which host, and mirrors this node's own
 * hosts into etcd. Callers change state_ and queue an op under mutex_, then return without waiting
 * for etcd. The publisher thread carries the ops out under a lease and draws blocks of session
 * ids, while the watcher thread loads the directory's key range and follows changes from the next
 * revision on. Both feed what they learn into state_, and holdings that turn out to have moved go
 * to the stale callback with mutex_ released. halt() wakes both threads and joins them.
 */
#include "vemlo/relay/cluster/host_directory.h"

#include <algorithm>
#include <utility>

#include "vemlo/relay/log.h"
#include "vemlo/relay/registry.h"

namespace vemlo::relay::cluster {
namespace {

EtcdClient::Options client_options(const HostDirectory::Options& o) {
  // The last value is capped at one second: a request timeout of 5000 ms gives 1000 ms, one of 300
  // ms stays 300 ms.
  return EtcdClient::Options{o.urls, o.request_timeout, std::min(o.request_timeout, std::chrono::milliseconds(1000))};
}

// What re-publishing one holding found.
struct Republished {
  std::optional<std::int64_t> revision;  // ours again, at this revision
  std::string taken_by;                  // else the node that holds it now
};

// Ours again if the host's key is absent or still names this node (under an
// old lease); another node's registration made meanwhile stands.
EtcdResult<Republished> republish_one(EtcdClient& etcd, const std::string& key, const std::string& self,
                                      std::int64_t lease) {
  // The put is needed even where the value is already right, because it moves the key to the new
  // lease; left under the old one, it would go when that lease ends.
  const std::vector<TxnOp> put{{TxnOp::Kind::Put, key, self, lease}};
  const std::vector<TxnOp> look{{TxnOp::Kind::Range, key, {}, 0}};
  // A create revision of 0 is how etcd says that a key does not exist. Check and put are one
  // transaction, so no other node can register in between.
  auto absent = etcd.txn({{key, Compare::Target::CreateRevision, 0, {}}}, put, look);
  if (!absent) return absent.error();
  if (absent->succeeded) return Republished{absent->revision, {}};
  auto mine = etcd.txn({{key, Compare::Target::Value, 0, self}}, put, look);
  if (!mine) return mine.error();
  if (mine->succeeded) return Republished{mine->revision, {}};
  std::string holder;
  // The failed compare ran the range, so the holder comes from the same transaction. It stays
  // empty if the key went away after the first transaction.
  if (!mine->ranges.empty() && !mine->ranges.front().kvs.empty()) holder = mine->ranges.front().kvs.front().value;
  return Republished{std::nullopt, std::move(holder)};
}

}  // namespace

std::shared_ptr<HostDirectory> HostDirectory::start(Options options) {
  std::shared_ptr<HostDirectory> directory(new HostDirectory(std::move(options)));
  // The threads get a plain pointer: a shared_ptr held by them would keep the destructor, which
  // stops them, from running. They start after construction because they use the finished object.
  directory->publisher_ = std::thread([d = directory.get()] { d->publisher(); });
  directory->watcher_ = std::thread([d = directory.get()] { d->watcher(); });
  return directory;
}

HostDirectory::HostDirectory(Options options)
    : options_(std::move(options)), state_(options_.node, options_.keys) {}

HostDirectory::~HostDirectory() { halt(true); }

void HostDirectory::stop() { halt(true); }
void HostDirectory::abandon() { halt(false); }

// Runs on the caller's thread and returns once both loops have ended. The stale callback runs on
// those two threads, so it must not call stop() or abandon(), which would make a thread join
// itself.
void HostDirectory::halt(bool revoke) {
  {
    std::lock_guard lock(mutex_);
    // The first call decides. After abandon(), the destructor's halt(true) finds stopping_ set and
    // leaves the lease unrevoked.
    if (!stopping_) revoke_on_stop_ = revoke;
    stopping_ = true;
  }
  wake_.notify_all();
  if (publisher_.joinable()) publisher_.join();
  if (watcher_.joinable()) watcher_.join();
}

// A report that has already copied the previous callback may still call it after this returns.
void HostDirectory::on_stale(StaleCallback callback) {
  std::lock_guard lock(mutex_);
  on_stale_ = std::move(callback);
}

HostDirectory::Status HostDirectory::status() const {
  std::lock_guard lock(mutex_);
  return Status{reachable_, outages_, state_.host_count(), state_.node_count(), state_.holding_count(), synced_, loads_};
}

// Names this node too when it is the holder, unlike node_of(), which answers only for hosts held
// elsewhere.
std::optional<std::string> HostDirectory::holder_of(std::uint64_t host_id) const {
  std::lock_guard lock(mutex_);
  return state_.node_of(host_id);
}

std::optional<std::string> HostDirectory::address_of(const std::string& node) const {
  std::lock_guard lock(mutex_);
  return state_.address_of(node);
}

void HostDirectory::host_registered(std::uint64_t host_id, std::uint64_t connection_id) {
  {
    std::lock_guard lock(mutex_);
    state_.registered(host_id, connection_id);
    // State and queue change under one lock, so the order of ops follows the order of
    // registrations and removals.
    ops_.push_back({Op::Kind::Publish, host_id});
  }
  wake_.notify_all();
}

void HostDirectory::host_removed(std::uint64_t host_id, std::uint64_t connection_id) {
  {
    std::lock_guard lock(mutex_);
    // When state_ turns down the removal for this connection id, nothing is queued and the entry
    // in etcd stays.
    if (!state_.removed(host_id, connection_id)) return;
    ops_.push_back({Op::Kind::Unpublish, host_id});
  }
  wake_.notify_all();
}

std::optional<std::uint64_t> HostDirectory::take_session_id() {
  auto id = blocks_.take();
  // The spare went into use: the publisher draws the next one.
  if (blocks_.wants_block()) wake_.notify_all();
  return id;
}

std::optional<std::string> HostDirectory::node_of(std::uint64_t host_id) const {
  std::lock_guard lock(mutex_);
  auto node = state_.node_of(host_id);
  if (!node || *node == options_.node) return std::nullopt;
  return node;
}

// Waits for up to the period and returns false once stopping. Eager waits also end for queued ops
// or a wanted block; waits after a failure are not eager, since the op that failed is still queued
// and would end them at once. A broken counter is left out because its want is not met and the
// loop would spin.
bool HostDirectory::pause(std::chrono::milliseconds period, bool eager) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, period, [&] {
    return stopping_ || (eager && (!ops_.empty() || (!counter_broken_ && blocks_.wants_block())));
  });
  return !stopping_;
}

void HostDirectory::report_stale(const std::vector<StaleHolding>& stale) {
  if (stale.empty()) return;
  StaleCallback callback;
  std::vector<std::string> nodes;
  {
    std::lock_guard lock(mutex_);
    // Callback and node names are copied under the lock and used after it, so the callback may
    // query the directory without deadlocking on mutex_. A host with no known holder is reported
    // with an empty name.
    callback = on_stale_;
    for (const StaleHolding& s : stale) nodes.push_back(state_.node_of(s.host_id).value_or(std::string()));
  }
  for (std::size_t i = 0; i < stale.size(); ++i) {
    relay_log().info("host başka düğüme geçti: {} düğüm={}", stale[i].host_id, nodes[i]);
    if (callback) callback(stale[i], nodes[i]);
  }
}

void HostDirectory::went_unreachable(const std::string& detail) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // Counts and logs an outage once. With outages_ at 0 the first failure counts even if etcd was
    // not reached before; the next finds reachable_ false and outages_ at 1 and stays silent until
    // a connect succeeds.
    if (reachable_ || outages_ == 0) {
      first = true;
      ++outages_;
    }
    reachable_ = false;
  }
  if (first) relay_log().warn("küme dizinine (etcd) ulaşılamıyor, son bilinen dizinle sürüyor: {}", detail);
}

void HostDirectory::became_reachable(std::size_t republished) {
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    again = ever_reachable_;
    reachable_ = true;
    ever_reachable_ = true;
    // The watch may have missed changes while etcd was away: start it afresh.
    if (again) resync_ = true;
  }
  wake_.notify_all();
  if (again) {
    relay_log().info("küme dizinine (etcd) yeniden ulaşıldı; {} host yeniden yayımlandı", republished);
  } else {
    relay_log().info("küme dizinine katıldı: düğüm={} adres={}", options_.node, options_.advertise);
  }
}

// Lease, keep-alive time and etcd client are locals of this thread and need no lock; what it
// shares with callers is read and written under mutex_, which is released before requests to etcd.
// A lease of 0 means that there is none and that connect() has to run.
void HostDirectory::publisher() {
  EtcdClient etcd(client_options(options_));
  const DirectoryKeys& keys = options_.keys;
  const std::string& self = options_.node;
  // A third of the lease's life leaves room for a late or failed refresh: 10 s gives a refresh
  // about every 3333 ms.
  const auto keep_alive_period =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.lease_ttl) / 3;
  std::int64_t lease = 0;
  std::int64_t old_lease = 0;  // the lease before an outage, revoked once its entries are ours again
  auto next_keep_alive = std::chrono::steady_clock::now();
  bool counter_warned = false;

  // Every failure ends the lease's use: the node takes a new one and
  // re-publishes, which is right whatever etcd lost or kept meanwhile.
  auto failed = [&](const EtcdError& error) {
    went_unreachable(error.detail);
    // If lease 7 fails, old_lease becomes 7 and lease 0. A grant that fails next finds lease at 0
    // and so keeps the 7.
    if (lease != 0) old_lease = lease;
    lease = 0;
  };

  // Takes a lease, publishes the node's address, then its hosts, then drops the old lease, and
  // only then reports etcd as reachable. The address goes first so that a node finding a host
  // entry can also look up where its holder is. False means that a request failed or that the
  // directory is stopping.
  auto connect = [&]() -> bool {
    auto granted = etcd.grant_lease(options_.lease_ttl.count());
    if (!granted) {
      failed(granted.error());
      return false;
    }
    lease = granted->id;
    next_keep_alive = std::chrono::steady_clock::now() + keep_alive_period;
    if (auto put = etcd.put(keys.node(self), options_.advertise, lease); !put) {
      failed(put.error());
      return false;
    }
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard lock(mutex_);
      // Hosts registered after this copy are not missed: they have queued a Publish op of their
      // own.
      ids = state_.republish();
    }
    for (const std::uint64_t id : ids) {
      {
        std::lock_guard lock(mutex_);
        // Checked per host so that stopping does not wait for a long list. The caller's pause()
        // then sees stopping_ and ends the loop.
        if (stopping_) return false;
      }
      // Many hosts take many requests: the new lease is kept alive meanwhile.
      if (std::chrono::steady_clock::now() >= next_keep_alive) {
        if (auto refreshed = etcd.keep_alive(lease); !refreshed) {
          failed(refreshed.error());
          return false;
        }
        next_keep_alive = std::chrono::steady_clock::now() + keep_alive_period;
      }
      auto again = republish_one(etcd, keys.host(id), self, lease);
      if (!again) {
        failed(again.error());
        return false;
      }
      if (again->revision) {
        std::optional<StaleHolding> stale;
        {
          std::lock_guard lock(mutex_);
          stale = state_.published(id, *again->revision);
        }
        if (stale) report_stale({*stale});
        continue;
      }
      std::optional<StaleHolding> lost;
      StaleCallback callback;
      {
        std::lock_guard lock(mutex_);
        // The new holder's name is taken from etcd's answer, not from state_, since the watcher
        // may not have seen that change yet. If state_ has no holding to give up, there is nothing
        // to report.
        lost = state_.lost(id);
        callback = on_stale_;
      }
      if (!lost) continue;
      relay_log().info("host başka düğüme geçti: {} düğüm={}", lost->host_id, again->taken_by);
      if (callback) callback(*lost, again->taken_by);
    }
    // Has to follow the loop: revoking a lease deletes the keys still attached to it, and until
    // the puts above, this node's live entries were among them.
    if (old_lease != 0) {
      // What it still holds are entries this node no longer has.
      (void)etcd.revoke_lease(old_lease);
      old_lease = 0;
    }
    became_reachable(ids.size());
    return true;
  };

  // Returns true when the op is done or no longer matters, and false only after failed() has
  // dropped the lease, so the caller can keep the op and reconnect.
  auto run_op = [&](const Op& op) -> bool {
    const std::string key = keys.host(op.host_id);
    if (op.kind == Op::Kind::Publish) {
      {
        std::lock_guard lock(mutex_);
        if (!state_.holds(op.host_id)) return true;  // removed meanwhile
      }
      // Unconditional, unlike republish_one(): a fresh registration takes the host over from
      // whichever node held it. If the host is removed just after the check above, its Unpublish
      // op is queued behind this one and deletes the entry.
      auto put = etcd.put(key, self, lease);
      if (!put) {
        failed(put.error());
        return false;
      }
      std::optional<StaleHolding> stale;
      {
        std::lock_guard lock(mutex_);
        stale = state_.published(op.host_id, *put);
      }
      if (stale) report_stale({*stale});
      return true;
    }
    // Only our own entry: the host may have registered elsewhere since.
    auto del = etcd.txn({{key, Compare::Target::Value, 0, self}}, {{TxnOp::Kind::Delete, key, {}, 0}});
    if (!del) {
      failed(del.error());
      return false;
    }
    return true;
  };

  // Reads the shared counter and claims the next block with a transaction that applies only if its
  // compares still hold. True also covers a broken counter and eight lost races; in the latter
  // case the main loop comes straight back, with a keep-alive check in between.
  auto draw_block = [&]() -> bool {
    const std::string key = keys.session_ids();
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto counter = etcd.range(key);
      if (!counter) {
        failed(counter.error());
        return false;
      }
      std::optional<KeyValue> current;
      if (!counter->kvs.empty()) current = counter->kvs.front();
      auto draw = next_block(key, current, options_.block_size, FIRST_SESSION_ID);
      if (!draw) {
        if (!counter_warned) {
          relay_log().error("oturum kimliği sayacı bozuk ({}): yeni oturum kimliği alınamıyor", key);
          counter_warned = true;
        }
        std::lock_guard lock(mutex_);
        // Nothing in this code clears the flag, so no more blocks are drawn; ids already in
        // blocks_ can still be taken.
        counter_broken_ = true;
        return true;
      }
      auto claimed = etcd.txn(draw->compares, draw->success);
      if (!claimed) {
        failed(claimed.error());
        return false;
      }
      if (claimed->succeeded) {
        // Added only after the claim succeeded; before that, another node could be claiming the
        // same ids.
        blocks_.add(draw->block);
        return true;
      }
      // Another node drew in between: read the counter again.
    }
    return true;
  };

  // A pass handles at most one op, so that a long queue cannot hold up the keep-alive. Failed
  // steps leave lease at 0, and the next pass reconnects.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    if (lease == 0) {
      if (!connect() && !pause(options_.retry_interval, false)) break;
      continue;
    }
    std::optional<Op> op;
    {
      std::lock_guard lock(mutex_);
      if (!ops_.empty()) op = ops_.front();
    }
    if (op) {
      // Taken off the queue only once done: after an outage it is carried out then.
      if (!run_op(*op)) {
        if (!pause(options_.retry_interval, false)) break;
        continue;
      }
      std::lock_guard lock(mutex_);
      // Callers only append and this thread alone removes, so the front is still the op that was
      // just run.
      ops_.pop_front();
    }
    if (std::chrono::steady_clock::now() >= next_keep_alive) {
      auto refreshed = etcd.keep_alive(lease);
      if (!refreshed) {
        if (refreshed.error().kind == EtcdFailure::LeaseGone) {
          // etcd is there but let the lease run out (a long pause here):
          // a new lease, and everything published again.
          relay_log().warn("küme kirası süresi doldu; yeniden yayımlanıyor");
          // The expired lease is not kept as old_lease, since etcd has already deleted its keys.
          // There is no pause either, because etcd is answering.
          lease = 0;
          continue;
        }
        failed(refreshed.error());
        if (!pause(options_.retry_interval, false)) break;
        continue;
      }
      next_keep_alive = std::chrono::steady_clock::now() + keep_alive_period;
    }
    bool want_block = false;
    {
      std::lock_guard lock(mutex_);
      want_block = !counter_broken_ && blocks_.wants_block();
    }
    if (want_block && !draw_block()) {
      if (!pause(options_.retry_interval, false)) break;
      continue;
    }
    const auto until_keep_alive = std::chrono::duration_cast<std::chrono::milliseconds>(
        next_keep_alive - std::chrono::steady_clock::now());
    // The refresh may have fallen due during the work above, which makes the difference negative;
    // it is then taken as 0 and the next pass refreshes.
    if (!pause(std::max(until_keep_alive, std::chrono::milliseconds(0)), true)) break;
  }

  bool revoke = false;
  {
    std::lock_guard lock(mutex_);
    revoke = revoke_on_stop_;
  }
  // After abandon() the entries stay in etcd until the lease runs out. Errors are ignored for the
  // same reason: expiry removes whatever a failed revoke leaves.
  if (revoke) {
    if (lease != 0) (void)etcd.revoke_lease(lease);
    if (old_lease != 0) (void)etcd.revoke_lease(old_lease);
  }
}

// Each round replaces the whole picture with a fresh read and then applies changes to it until the
// watch ends. It has its own client, so a long watch does not hold up the publisher.
void HostDirectory::watcher() {
  EtcdClient etcd(client_options(options_));
  const std::string prefix = options_.keys.all();
  const std::string end = prefix_end(prefix);
  auto stopped = [&] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  auto rest = [&] {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, options_.retry_interval, [&] { return stopping_; });
  };
  while (!stopped()) {
    auto range = etcd.range(prefix, end);
    if (!range) {
      rest();
      continue;
    }
    std::vector<StaleHolding> stale;
    {
      std::lock_guard lock(mutex_);
      stale = state_.reset(*range);
      synced_ = true;
      // Were it left set, the stop check of the watch below would end that watch at once.
      resync_ = false;
      ++loads_;
    }
    report_stale(stale);
    if (options_.before_watch) options_.before_watch();
    // Starting one past the read's revision leaves no gap and repeats nothing: after a read at
    // revision 40, a change at 41 made before the watch opens is still delivered.
    const WatchEnd ended = etcd.watch(
        prefix, end, range->revision + 1,
        [&](const WatchBatch& batch) {
          std::vector<StaleHolding> moved;
          {
            std::lock_guard lock(mutex_);
            moved = state_.apply(batch);
          }
          report_stale(moved);
        },
        [&] {
          std::lock_guard lock(mutex_);
          return stopping_ || resync_;
        });
    switch (ended.kind) {
      case WatchEnd::Kind::Stopped:
        // Either the directory is stopping or a resync was asked for; the loop condition tells
        // them apart, and a resync reads again without a wait.
        break;
      case WatchEnd::Kind::Compacted:
        relay_log().info("küme dizini izlemesi sıkıştırılmış geçmişe düştü (revizyon {}); dizin yeniden okunuyor",
                         ended.compact_revision);
        break;
      case WatchEnd::Kind::Broken:
        // The wait keeps a failing connection from being retried in a tight loop. Compaction needs
        // none, as the new read yields a revision that can be watched.
        rest();
        break;
    }
  }
}

}  // namespace vemlo::relay::cluster
