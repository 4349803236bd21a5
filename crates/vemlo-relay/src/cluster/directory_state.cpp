/*
 * Keeps one node's view of the cluster directory: which node serves each host, where each node is,
 * and which hosts this node holds itself. A full range loads the view through reset, and watch
 * batches then move it forward through apply. Both compare incoming entries with the node's own
 * holdings and return those another node has since taken over. No lock is taken here, so the
 * caller must keep calls from overlapping.
 */
#include "vemlo/relay/cluster/directory_state.h"

#include <charconv>

namespace vemlo::relay::cluster {

// The rest of the key must be a whole decimal number that fits 64 bits: after the prefix,
// "hosts/42" gives 42, while "hosts/", "hosts/42x" and "hosts/-1" give nothing.
std::optional<std::uint64_t> DirectoryKeys::host_of(std::string_view key) const {
  const std::string head = prefix + "hosts/";
  if (!key.starts_with(head)) return std::nullopt;
  const std::string_view digits = key.substr(head.size());
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

std::optional<std::string> DirectoryKeys::node_of(std::string_view key) const {
  const std::string head = prefix + "nodes/";
  if (!key.starts_with(head) || key.size() == head.size()) return std::nullopt;
  return std::string(key.substr(head.size()));
}

DirectoryState::DirectoryState(std::string self, DirectoryKeys keys) : self_(std::move(self)), keys_(std::move(keys)) {}

// A holding is stale when another node's entry has a later revision than our own put: published at
// 10, an entry at 12 ends it and one at 9 does not. It is erased before it is returned, so it is
// reported once.
std::optional<StaleHolding> DirectoryState::check(std::uint64_t host_id, const Entry& entry) {
  if (entry.node == self_) return std::nullopt;
  auto it = holdings_.find(host_id);
  // A put of ours still on its way lands after whatever is seen now.
  if (it == holdings_.end() || !it->second.published || entry.revision <= *it->second.published) return std::nullopt;
  StaleHolding stale{host_id, it->second.connection};
  holdings_.erase(it);
  return stale;
}

std::vector<StaleHolding> DirectoryState::reset(const RangeReply& range) {
  hosts_.clear();
  nodes_.clear();
  // Set without comparison, so a reload may also move the revision back. Holdings are untouched by
  // the clearing above, as they describe this node's connections.
  revision_ = range.revision;
  std::vector<StaleHolding> stale;
  for (const KeyValue& kv : range.kvs) {
    if (auto host = keys_.host_of(kv.key)) {
      Entry& entry = hosts_[*host] = Entry{kv.value, kv.mod_revision};
      if (auto s = check(*host, entry)) stale.push_back(*s);
    } else if (auto node = keys_.node_of(kv.key)) {
      nodes_[*node] = kv.value;
    }
  }
  return stale;
}

std::vector<StaleHolding> DirectoryState::apply(const WatchBatch& batch) {
  std::vector<StaleHolding> stale;
  for (const WatchEvent& event : batch.events) {
    // Skips what the view already contains. revision_ must stay fixed during the loop, because
    // events of one transaction share a revision: at 20, two events at 21 both pass, but raising
    // it after the first would drop the second.
    if (event.kv.mod_revision <= revision_) continue;
    const bool put = event.kind == WatchEvent::Kind::Put;
    if (auto host = keys_.host_of(event.kv.key)) {
      if (!put) {
        hosts_.erase(*host);
        continue;
      }
      Entry& entry = hosts_[*host] = Entry{event.kv.value, event.kv.mod_revision};
      if (auto s = check(*host, entry)) stale.push_back(*s);
    } else if (auto node = keys_.node_of(event.kv.key)) {
      if (put) {
        nodes_[*node] = event.kv.value;
      } else {
        nodes_.erase(*node);
      }
    }
  }
  // A batch without a header revision carries 0 and leaves the view's revision as it is.
  if (batch.revision > revision_) revision_ = batch.revision;
  return stale;
}

std::optional<std::string> DirectoryState::node_of(std::uint64_t host_id) const {
  auto it = hosts_.find(host_id);
  if (it == hosts_.end()) return std::nullopt;
  return it->second.node;
}

std::optional<std::string> DirectoryState::address_of(std::string_view node) const {
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

// Replaces any earlier holding of the host. Until published() records a revision, check cannot
// call it stale.
void DirectoryState::registered(std::uint64_t host_id, std::uint64_t connection) {
  holdings_[host_id] = Holding{connection, std::nullopt, false};
}

// The connection must match: if connection 8 has replaced 7, a late removal of 7 returns false and
// leaves the holding of 8 in place.
bool DirectoryState::removed(std::uint64_t host_id, std::uint64_t connection) {
  auto it = holdings_.find(host_id);
  if (it == holdings_.end() || it->second.connection != connection) return false;
  holdings_.erase(it);
  return true;
}

std::optional<StaleHolding> DirectoryState::published(std::uint64_t host_id, std::int64_t revision) {
  auto it = holdings_.find(host_id);
  if (it == holdings_.end()) return std::nullopt;
  it->second.published = revision;
  it->second.conditional = false;
  auto entry = hosts_.find(host_id);
  if (entry == hosts_.end()) return std::nullopt;
  // Another node's later put may have been seen before our own was confirmed: ours at 30 with an
  // entry at 31 already stored is stale at once.
  return check(host_id, entry->second);
}

std::optional<StaleHolding> DirectoryState::lost(std::uint64_t host_id) {
  auto it = holdings_.find(host_id);
  if (it == holdings_.end()) return std::nullopt;
  StaleHolding stale{host_id, it->second.connection};
  holdings_.erase(it);
  return stale;
}

// Returns the holdings to be put again and marks them conditional and unpublished until
// published() is called. A holding still waiting for its first put is left out; one already
// conditional is returned again, so a repeated call loses none.
std::vector<std::uint64_t> DirectoryState::republish() {
  std::vector<std::uint64_t> ids;
  ids.reserve(holdings_.size());
  for (auto& [id, holding] : holdings_) {
    if (!holding.published && !holding.conditional) continue;
    holding.published.reset();
    holding.conditional = true;
    ids.push_back(id);
  }
  return ids;
}

}  // namespace vemlo::relay::cluster
