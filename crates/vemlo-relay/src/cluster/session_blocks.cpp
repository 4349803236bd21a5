#include "vemlo/relay/cluster/session_blocks.h"

#include <charconv>

namespace vemlo::relay::cluster {

bool SessionBlocks::wants_block() const {
  std::lock_guard lock(mutex_);
  return !spare_.has_value();
}

void SessionBlocks::add(SessionBlock block) {
  if (block.count == 0) return;
  std::lock_guard lock(mutex_);
  if (current_.count == 0) {
    current_ = block;
  } else {
    spare_ = block;
  }
}

std::optional<std::uint64_t> SessionBlocks::take() {
  std::lock_guard lock(mutex_);
  if (current_.count == 0 && spare_) {
    current_ = *spare_;
    spare_.reset();
  }
  if (current_.count == 0) return std::nullopt;
  --current_.count;
  return current_.first++;
}

std::optional<BlockDraw> next_block(const std::string& key, const std::optional<KeyValue>& counter, std::uint64_t count,
                     std::uint64_t first_id) {
  BlockDraw draw;
  std::uint64_t next = first_id;
  if (counter) {
    std::uint64_t stored = 0;
    const std::string& text = counter->value;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), stored);
    if (ec != std::errc() || end != text.data() + text.size() || stored < first_id) return std::nullopt;
    next = stored;
    draw.compares.push_back({key, Compare::Target::ModRevision, counter->mod_revision, {}});
  } else {
    draw.compares.push_back({key, Compare::Target::CreateRevision, 0, {}});
  }
  draw.block = SessionBlock{next, count};
  draw.success.push_back({TxnOp::Kind::Put, key, std::to_string(next + count), 0});
  return draw;
}

}  // namespace vemlo::relay::cluster
