// In-memory registry of the relay's hosts and sessions: which connection is the
// host for each host id, which pair of connections forms each session, the
// issuing of session ids, and the requests refused for their key (refusals.h).
//
// Handle is the transport's connection handle: cheap to copy, all copies refer
// to the same connection, operator== compares identity, and stable_id() gives
// the connection's numeric id.
//
// Ownership: the registry stores copies of handles and never closes a
// connection. It is shared (std::shared_ptr) by the runner, every connection
// handler and the control panel; it is neither copyable nor movable.
// Threads: every member function may be called from any thread at any time.
// The hosts map and the sessions map each have their own mutex; an operation
// holds at most one of them, only around the map operation itself, so there is
// no lock order and no deadlock between them. The session-id counter is atomic
// and is advanced outside any lock. While a lock is held, handles are only
// copied, moved and compared; handle copies that the registry drops are
// released after the lock is gone, so a connection's teardown never runs under
// a registry lock.
// Errors: none; lookups answer std::nullopt when there is nothing to find.
// Only allocation failure can throw.
// Cluster: a registry that joined a cluster (registry_cluster.h) tells it of
// every host registered and removed here, after its lock is released, and
// takes its session ids from it instead of its own counter.
// Cost: each map has a reverse index from a connection's stable_id to the
// host ids and session ids it holds, kept under the same mutex, so removing a
// connection costs the number of its own entries, not the registry's size.
// Nearly every connection holds one id in each index it is in, which its
// entry keeps in place; only a connection with more makes a set for them.
// The index relies on stable_id() being unique among the connections the
// registry holds, as the transport guarantees for the connections of one
// endpoint or of endpoints that share a port.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vemlo/relay/refusals.h"
#include "vemlo/relay/registry_cluster.h"

namespace vemlo::relay {

// The first session id a fresh registry issues; ids then count up by one.
inline constexpr std::uint64_t FIRST_SESSION_ID = 268435456;  // 0x10000000

template <class Handle>
class BasicRelayRegistry {
 public:
  // One session's members. A forwarder may keep the record to find the
  // other member without the registry's lock; `open` says whether the
  // session still exists (it turns false, for good, when it ends).
  struct SessionRecord {
    SessionRecord(Handle h, Handle c) : host(std::move(h)), client(std::move(c)) {}
    SessionRecord(Handle h, Handle c, std::shared_ptr<SessionLink> l, bool host_linked)
        : host(std::move(h)), client(std::move(c)), link(std::move(l)), host_is_link(host_linked) {}
    const Handle host;
    const Handle client;
    std::atomic<bool> open{true};
    // A session across nodes: the link it crosses by, whose connection is
    // the member on this side (the host on the client's node, the client on
    // the host's). A datagram for that member goes whole, prefix and all.
    const std::shared_ptr<SessionLink> link;
    const bool host_is_link = false;

    // Whether the session still exists; readers without the registry's lock
    // see its end through this (acquire, against the release that ends it).
    bool is_open() const { return open.load(std::memory_order_acquire); }

    // Whether `member` (one of the two) is the link.
    bool is_link(const Handle* member) const { return link && member == (host_is_link ? &host : &client); }

    // The other member, seen from `asking`; nothing if it is neither.
    const Handle* peer_of(const Handle& asking) const {
      if (host == asking) return &client;
      if (client == asking) return &host;
      return nullptr;
    }
  };

  BasicRelayRegistry() = default;
  BasicRelayRegistry(const BasicRelayRegistry&) = delete;
  BasicRelayRegistry& operator=(const BasicRelayRegistry&) = delete;
  BasicRelayRegistry(BasicRelayRegistry&&) = delete;
  BasicRelayRegistry& operator=(BasicRelayRegistry&&) = delete;
  ~BasicRelayRegistry() = default;

  // Makes this registry one node's part of a cluster. Called once, before
  // the registry is shared with any other thread.
  void join_cluster(std::shared_ptr<RegistryCluster> cluster) { cluster_ = std::move(cluster); }
  RegistryCluster* cluster() const { return cluster_.get(); }

  // Makes `connection` the host for `host_id`. An earlier entry under that id
  // is replaced; the earlier connection is neither told nor closed.
  void register_host(std::uint64_t host_id, const Handle& connection) {
    std::optional<Handle> replaced;  // destroyed after the lock is released
    Handle copy = connection;
    {
      std::lock_guard lock(hosts_mutex_);
      auto [it, inserted] = hosts_.try_emplace(host_id, std::move(copy));
      if (!inserted) {
        if (!(it->second == connection)) unindex(host_ids_of_, it->second.stable_id(), host_id);
        replaced.emplace(std::move(it->second));
        it->second = std::move(copy);
      }
      host_ids_of_[connection.stable_id()].insert(host_id);
    }
    if (cluster_) cluster_->host_registered(host_id, connection.stable_id());
  }

  // Drops the entry for `host_id` if the connection with `stable_id` still
  // holds it (the cluster saw the host register on another node since), and
  // returns that connection; the cluster is not told, it decided this.
  std::optional<Handle> drop_host(std::uint64_t host_id, std::uint64_t stable_id) {
    std::optional<Handle> dropped;
    {
      std::lock_guard lock(hosts_mutex_);
      auto it = hosts_.find(host_id);
      if (it == hosts_.end() || it->second.stable_id() != stable_id) return std::nullopt;
      unindex(host_ids_of_, stable_id, host_id);
      dropped.emplace(std::move(it->second));
      hosts_.erase(it);
    }
    return dropped;
  }

  // The connection registered for `host_id`, if any.
  std::optional<Handle> find_host(std::uint64_t host_id) const {
    std::lock_guard lock(hosts_mutex_);
    auto it = hosts_.find(host_id);
    if (it == hosts_.end()) return std::nullopt;
    return it->second;
  }

  // Issues the next session id and records (host, client) under it. The id is
  // taken before the session is stored, so ids are unique and consecutive in
  // order of issue even when sessions are created concurrently.
  // For a registry of its own; a cluster's registry uses try_create_session.
  std::uint64_t create_session(const Handle& host, const Handle& client) {
    assert(!cluster_);
    const std::uint64_t id = next_session_id_.fetch_add(1, std::memory_order_relaxed);
    store_session(id, host, client);
    return id;
  }

  // As create_session, with the id from the cluster when there is one;
  // nothing when the cluster has no id at hand (nothing is stored then).
  std::optional<std::uint64_t> try_create_session(const Handle& host, const Handle& client) {
    if (!cluster_) return create_session(host, client);
    const std::optional<std::uint64_t> id = cluster_->take_session_id();
    if (id) store_session(*id, host, client);
    return id;
  }

  // A session across nodes whose id another node issued (the host's node):
  // `link` is the host's side here. False, storing nothing, when the id is
  // already in use here.
  bool store_linked_session(std::uint64_t id, const Handle& link_connection, const Handle& client,
                            std::shared_ptr<SessionLink> link) {
    auto record = std::make_shared<SessionRecord>(link_connection, client, std::move(link), true);
    return store_record(id, std::move(record));
  }

  // A session across nodes for a host of this node, with an id from the
  // cluster: `link` is the client's side here. Nothing when no id is at hand.
  std::optional<std::uint64_t> try_create_linked_session(const Handle& host, const Handle& link_connection,
                                                         std::shared_ptr<SessionLink> link) {
    std::optional<std::uint64_t> id;
    if (cluster_) {
      id = cluster_->take_session_id();
    } else {
      id = next_session_id_.fetch_add(1, std::memory_order_relaxed);
    }
    if (!id) return std::nullopt;
    auto record = std::make_shared<SessionRecord>(host, link_connection, std::move(link), false);
    if (!store_record(*id, std::move(record))) return std::nullopt;
    return id;
  }

  // Ends session `session_id` because the other node said so; its link is
  // not told back. Whether it existed.
  bool end_session(std::uint64_t session_id) {
    std::shared_ptr<SessionRecord> ended;  // released after the lock
    {
      std::lock_guard lock(sessions_mutex_);
      auto it = sessions_.find(session_id);
      if (it == sessions_.end()) return false;
      ended = std::move(it->second);
      sessions_.erase(it);
      unindex(session_ids_of_, ended->host.stable_id(), session_id);
      unindex(session_ids_of_, ended->client.stable_id(), session_id);
      ended->open.store(false, std::memory_order_release);
    }
    return true;
  }

  // The other member of session `session_id`, seen from `asking`; nothing if
  // the session is unknown or `asking` is not one of its two members.
  std::optional<Handle> session_peer(std::uint64_t session_id, const Handle& asking) const {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return std::nullopt;
    if (const Handle* peer = it->second->peer_of(asking)) return *peer;
    return std::nullopt;
  }

  // The record of session `session_id`, to keep; null if it is unknown.
  std::shared_ptr<const SessionRecord> find_session(std::uint64_t session_id) const {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return nullptr;
    return it->second;
  }

  // Whether session `session_id` exists (whoever asks).
  bool has_session(std::uint64_t session_id) const {
    std::lock_guard lock(sessions_mutex_);
    return sessions_.count(session_id) != 0;
  }

  // Removes every host entry held by `connection`, then every session it is a
  // member of. The two maps are locked one after the other, never together.
  void remove_connection(const Handle& connection) {
    const std::uint64_t key = connection.stable_id();
    std::vector<Handle> dropped;  // released after the locks, see the header comment
    std::vector<std::shared_ptr<SessionRecord>> ended;
    std::vector<std::uint64_t> removed_hosts;  // for the cluster, told after the locks
    // Sessions across nodes whose member here went: their links tell the
    // other node, after the locks.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<SessionLink>>> crossed;
    {
      std::lock_guard lock(hosts_mutex_);
      if (auto owned = host_ids_of_.find(key); owned != host_ids_of_.end()) {
        owned->second.for_each([&](const std::uint64_t host_id) {
          auto it = hosts_.find(host_id);
          if (it == hosts_.end() || !(it->second == connection)) return;
          dropped.push_back(std::move(it->second));
          hosts_.erase(it);
          if (cluster_) removed_hosts.push_back(host_id);
        });
        host_ids_of_.erase(owned);
      }
    }
    {
      std::lock_guard lock(sessions_mutex_);
      if (auto owned = session_ids_of_.find(key); owned != session_ids_of_.end()) {
        owned->second.for_each([&](const std::uint64_t session_id) {
          auto it = sessions_.find(session_id);
          if (it == sessions_.end()) return;
          const Handle* other = it->second->peer_of(connection);
          if (!other) return;
          // The other member keeps its index entry only for sessions that
          // still exist.
          if (other->stable_id() != key) unindex(session_ids_of_, other->stable_id(), session_id);
          it->second->open.store(false, std::memory_order_release);
          if (it->second->link && it->second->is_link(other)) crossed.emplace_back(session_id, it->second->link);
          ended.push_back(std::move(it->second));
          sessions_.erase(it);
        });
        session_ids_of_.erase(owned);
      }
    }
    for (const std::uint64_t host_id : removed_hosts) cluster_->host_removed(host_id, key);
    for (const auto& [session_id, link] : crossed) link->session_ended(session_id);
  }

  // Number of registered host ids.
  std::uint64_t host_count() const {
    std::lock_guard lock(hosts_mutex_);
    return hosts_.size();
  }

  // Number of live sessions.
  std::uint64_t session_count() const {
    std::lock_guard lock(sessions_mutex_);
    return sessions_.size();
  }

  // The requests refused for their key, for whoever watches the relay; the
  // host and session maps are not involved.
  RefusalLog& refusals() noexcept { return refusals_; }
  const RefusalLog& refusals() const noexcept { return refusals_; }

 private:
  // The ids one connection holds in one of the maps: the first in place, any
  // more (a host serving several clients at once) in a set made when the
  // second comes and let go when they are gone. A set for every connection
  // took three blocks of the heap: about 1.4 MB over 10,000 idle connections.
  class IdSet {
   public:
    bool empty() const { return !has_first_; }
    void insert(std::uint64_t id) {
      if (!has_first_) {
        first_ = id;
        has_first_ = true;
      } else if (id != first_) {
        if (!more_) more_ = std::make_unique<std::unordered_set<std::uint64_t>>();
        more_->insert(id);
      }
    }
    void erase(std::uint64_t id) {
      if (has_first_ && id == first_) {
        if (more_) {
          first_ = *more_->begin();
          more_->erase(more_->begin());
        } else {
          has_first_ = false;
        }
      } else if (more_) {
        more_->erase(id);
      }
      if (more_ && more_->empty()) more_.reset();
    }
    template <class F>
    void for_each(F&& f) const {
      if (!has_first_) return;
      f(first_);
      if (more_) {
        for (const std::uint64_t id : *more_) f(id);
      }
    }

   private:
    std::uint64_t first_ = 0;
    bool has_first_ = false;
    std::unique_ptr<std::unordered_set<std::uint64_t>> more_;  // never empty while it exists
  };
  // connection's stable_id -> ids it holds in one of the maps
  using Index = std::unordered_map<std::uint64_t, IdSet>;

  void store_session(std::uint64_t id, const Handle& host, const Handle& client) {
    (void)store_record(id, std::make_shared<SessionRecord>(host, client));
  }

  bool store_record(std::uint64_t id, std::shared_ptr<SessionRecord> record) {
    const std::uint64_t host_key = record->host.stable_id();
    const std::uint64_t client_key = record->client.stable_id();
    std::lock_guard lock(sessions_mutex_);
    if (!sessions_.try_emplace(id, std::move(record)).second) return false;
    session_ids_of_[host_key].insert(id);
    session_ids_of_[client_key].insert(id);
    return true;
  }

  static void unindex(Index& index, std::uint64_t connection_key, std::uint64_t id) {
    auto it = index.find(connection_key);
    if (it == index.end()) return;
    it->second.erase(id);
    if (it->second.empty()) index.erase(it);
  }

  mutable std::mutex hosts_mutex_;
  std::unordered_map<std::uint64_t, Handle> hosts_;  // guarded by hosts_mutex_
  Index host_ids_of_;                                 // guarded by hosts_mutex_

  mutable std::mutex sessions_mutex_;
  // session id -> its members; guarded by sessions_mutex_
  std::unordered_map<std::uint64_t, std::shared_ptr<SessionRecord>> sessions_;
  Index session_ids_of_;  // guarded by sessions_mutex_

  std::atomic<std::uint64_t> next_session_id_{FIRST_SESSION_ID};
  RefusalLog refusals_;
  std::shared_ptr<RegistryCluster> cluster_;  // set before sharing, then only read
};

}  // namespace vemlo::relay
