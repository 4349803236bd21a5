// A first-in first-out queue that allocates nothing until its first item.
//
// Most connections never queue an incoming stream or a datagram, yet a
// std::deque takes a map and a 512-byte block the moment it exists: four of
// them were over 2 KiB of every idle connection. The items live in one vector
// from `head_` on; the consumed front is reclaimed when the queue empties, or
// moved out once it is half the storage, so each item moves O(1) times.
//
// Not thread-safe (a connection's strand owns it). push_back may move the
// items: references to them do not survive it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace vemlo::quic::detail {

template <class T>
class Fifo {
 public:
  bool empty() const noexcept { return head_ == items_.size(); }
  std::size_t size() const noexcept { return items_.size() - head_; }
  T& front() { return items_[head_]; }

  template <class... Args>
  void emplace_back(Args&&... args) {
    items_.emplace_back(std::forward<Args>(args)...);
  }
  void push_back(T value) { items_.push_back(std::move(value)); }

  void pop_front() {
    items_[head_] = T();  // what the consumed item still holds goes now
    ++head_;
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= COMPACT_AFTER && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() { return items_.end(); }

  // Removes every item equal to `value`; the others keep their order.
  void erase(const T& value) {
    items_.erase(std::remove(begin(), end(), value), end());
    if (empty()) {
      items_.clear();
      head_ = 0;
    }
  }

 private:
  static constexpr std::size_t COMPACT_AFTER = 32;
  std::vector<T> items_;
  std::size_t head_ = 0;
};

}  // namespace vemlo::quic::detail
