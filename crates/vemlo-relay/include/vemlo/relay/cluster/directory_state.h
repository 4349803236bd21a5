// What a relay node knows of the cluster's host directory, and the decisions
// made from it, apart from any I/O so that tests can call them directly.
//
// The directory in etcd, under one prefix:
//   <prefix>nodes/<node>     this node's advertise address, under its lease
//   <prefix>hosts/<host id>  the name of the node the host is registered on,
//                            under that node's lease (decimal host id)
//   <prefix>session-ids      the next session id not yet handed out in a block
// A node that stops refreshing its lease takes its node entry and its hosts
// with it.
//
// DirectoryState holds two things: the local copy of the whole directory
// (host -> node, node -> address), fed by a fresh range and then by the
// watch; and this node's holdings, the host ids registered here with what
// etcd has acknowledged of them. From both it decides which holdings are
// stale: a host that registered on another node after it registered here has
// moved, and this node drops it.
//
// Ownership: a plain value. Threads: none of its own; the directory guards
// it with one mutex. Errors: none; keys outside the layout are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vemlo/relay/cluster/etcd_client.h"

namespace vemlo::relay::cluster {

inline constexpr std::string_view DEFAULT_PREFIX = "/vemlo-relay/";

struct DirectoryKeys {
  std::string prefix{DEFAULT_PREFIX};

  std::string all() const { return prefix; }
  std::string node(std::string_view name) const { return prefix + "nodes/" + std::string(name); }
  std::string host(std::uint64_t host_id) const { return prefix + "hosts/" + std::to_string(host_id); }
  std::string session_ids() const { return prefix + "session-ids"; }
  // The host id a key names, if it is a host key.
  std::optional<std::uint64_t> host_of(std::string_view key) const;
  // The node name a key names, if it is a node key.
  std::optional<std::string> node_of(std::string_view key) const;
};

// A host registered on this node whose registration is now stale: the
// connection (by stable id) that held it here.
struct StaleHolding {
  std::uint64_t host_id = 0;
  std::uint64_t connection = 0;
  friend bool operator==(const StaleHolding&, const StaleHolding&) = default;
};

class DirectoryState {
 public:
  DirectoryState(std::string self, DirectoryKeys keys);

  const std::string& self() const { return self_; }
  const DirectoryKeys& keys() const { return keys_; }

  // --- the local copy ---
  // Replaces the copy with a fresh range of the whole prefix. Returns the
  // holdings the range shows to be stale.
  std::vector<StaleHolding> reset(const RangeReply& range);
  // Applies one watch batch; events at or below the copy's revision were
  // already seen (a resync overlaps the watch it replaces) and are skipped.
  std::vector<StaleHolding> apply(const WatchBatch& batch);
  // The node a host is registered on, from memory; nothing when unknown.
  std::optional<std::string> node_of(std::uint64_t host_id) const;
  // A node's advertise address; nothing when it has no entry.
  std::optional<std::string> address_of(std::string_view node) const;
  std::size_t host_count() const { return hosts_.size(); }
  std::size_t node_count() const { return nodes_.size(); }
  std::int64_t revision() const { return revision_; }

  // --- this node's holdings ---
  // A host registered here on connection `connection`: to be published.
  void registered(std::uint64_t host_id, std::uint64_t connection);
  // The registration ended here; whether it was held (then unpublish it).
  bool removed(std::uint64_t host_id, std::uint64_t connection);
  // etcd acknowledged our entry for `host_id` at `revision`. Nothing when it
  // still stands; the stale holding when the copy already shows a later
  // registration elsewhere (a watch event that overtook our answer).
  std::optional<StaleHolding> published(std::uint64_t host_id, std::int64_t revision);
  // Re-publishing found the host registered elsewhere: drop the holding.
  std::optional<StaleHolding> lost(std::uint64_t host_id);
  // The holdings that were published (or were being re-published), marked
  // unpublished again: what to re-publish under a new lease after etcd came
  // back, each only if no other node took the host meanwhile. Ordered by
  // host id. A fresh registration whose put has not gone out yet is not
  // among them: its own put follows, and wins.
  std::vector<std::uint64_t> republish();
  bool holds(std::uint64_t host_id) const { return holdings_.count(host_id) != 0; }
  std::size_t holding_count() const { return holdings_.size(); }

 private:
  struct Entry {
    std::string node;
    std::int64_t revision = 0;  // mod_revision of the entry
  };
  struct Holding {
    std::uint64_t connection = 0;
    std::optional<std::int64_t> published;  // the revision etcd gave our entry; none while a put is on its way
    // Published once, to be published again only where no other node took
    // the host meanwhile (after an outage); a fresh registration is not.
    bool conditional = false;
  };

  // Whether `entry`, seen in the directory, makes our holding of `host_id` stale.
  std::optional<StaleHolding> check(std::uint64_t host_id, const Entry& entry);

  std::string self_;
  DirectoryKeys keys_;
  std::unordered_map<std::uint64_t, Entry> hosts_;
  std::map<std::string, std::string, std::less<>> nodes_;
  std::int64_t revision_ = 0;
  std::map<std::uint64_t, Holding> holdings_;
};

}  // namespace vemlo::relay::cluster
