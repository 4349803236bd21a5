// Session ids unique across a cluster: each node draws blocks of ids from
// one counter in etcd and hands ids out of them from memory.
//
// SessionBlocks is the node's supply: the block in use and one spare drawn
// ahead, so a Connect never waits for etcd; take() asks for a refill once
// the spare is gone. next_block is the pure step of the draw: from what the
// counter holds now to the transaction that claims the following block.
//
// Ownership: plain objects. Threads: SessionBlocks is safe from any thread
// (one mutex, held only to move two counters); next_block is a function.
// Errors: take() answers nothing when no block is left (etcd unreachable for
// so long that both blocks ran out, or before the first draw).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vemlo/relay/cluster/etcd_client.h"

namespace vemlo::relay::cluster {

struct SessionBlock {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

class SessionBlocks {
 public:
  // Whether a block should be drawn now: there is no spare.
  bool wants_block() const;
  // Adds a drawn block: it becomes the block in use if that is spent, else the spare.
  void add(SessionBlock block);
  // The next id, or nothing when every block is spent.
  std::optional<std::uint64_t> take();

 private:
  mutable std::mutex mutex_;
  SessionBlock current_;  // first: the next id to hand out; count: how many are left
  std::optional<SessionBlock> spare_;
};

// The draw of one block of `count` ids from the counter at `key`, whose
// current state is `counter` (none: the key is absent). A fresh counter
// starts at `first_id`. The transaction succeeds only if nobody drew in
// between; then `block` is this node's. Nothing when the counter holds
// something that is not a number at or above `first_id`: drawing from it
// could hand out ids twice, so nothing is drawn until an operator mends it.
struct BlockDraw {
  std::vector<Compare> compares;
  std::vector<TxnOp> success;
  SessionBlock block;
};
std::optional<BlockDraw> next_block(const std::string& key, const std::optional<KeyValue>& counter, std::uint64_t count,
                     std::uint64_t first_id);

}  // namespace vemlo::relay::cluster
