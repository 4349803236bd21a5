// The deadlines of an endpoint's connections: which are due, and when the
// next one is.
//
// Two structures, because an endpoint's deadlines come in two kinds:
// - Far ones (keep-alive, idle timeout, a handshake's first timeout) are
//   rounded up by the endpoint to a coarse grid shared by every connection.
//   There is one per idle connection, and most move before they come due. They
//   sit in a wheel with a slot per grid step, where setting, moving and taking
//   one touches only its slot.
// - Near ones (loss recovery, ACK delay, pacing) keep their exact time in a
//   binary min-heap, which then holds only the connections with packets in
//   flight.
// One heap for both spent most of an idle endpoint's own CPU sifting: with
// 10,000 idle connections, each keep-alive moved an entry through all
// fourteen levels three times, writing its new place into a connection (a
// cache miss) at every level.
//
// A key goes into the wheel when it lies on the grid and within the wheel's
// span ahead of the last step taken; every other key, due or beyond the span,
// goes into the heap, so any key is accepted.
//
// Ownership and threads: items are not owned; an item must be cancelled
// before it is destroyed. Not thread-safe: the endpoint's strand owns it.
// Setting may allocate while a slot or the heap grows; nothing else does.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vemlo::quic::detail {

// An item's place in a TimerQueue; a member of the item.
struct TimerHook {
  static constexpr std::uint64_t NONE = UINT64_MAX;
  std::uint64_t key = NONE;  // the deadline it is queued at; NONE when not queued
  std::uint32_t index = 0;   // its position in the heap or in its wheel slot
  bool in_wheel = false;
};

template <class T, TimerHook T::*Hook, std::uint64_t Grid, std::size_t Slots>
class TimerQueue {
  static_assert(std::has_single_bit(Grid) && Slots % 64 == 0);

 public:
  static constexpr std::uint64_t NONE = TimerHook::NONE;

  // Queues `item` at `key`, in place of any key it had; NONE cancels. `now`
  // is the current time, on the clock the keys are on.
  void set(T* item, std::uint64_t key, std::uint64_t now) {
    TimerHook& h = item->*Hook;
    if (h.key == key) return;
    cancel(item);
    if (key == NONE) return;
    if (wheel_count_ == 0) base_ = now / Grid;
    const std::uint64_t step = key / Grid;
    if (key % Grid == 0 && step > base_ && step - base_ <= Slots) {
      auto& slot = slots_[step % Slots];
      h = {key, static_cast<std::uint32_t>(slot.size()), true};
      slot.push_back(item);
      occupied_[step % Slots / 64] |= std::uint64_t{1} << (step % 64);
      ++wheel_count_;
    } else {
      h = {key, static_cast<std::uint32_t>(heap_.size()), false};
      heap_.push_back({key, item});
      sift_up(h.index);
    }
  }

  void cancel(T* item) {
    TimerHook& h = item->*Hook;
    if (h.key == NONE) return;
    if (h.in_wheel) {
      take_from_slot(h);
    } else {
      take_from_heap(h.index);
    }
    h = {};
  }

  // The earliest key queued; NONE when nothing is.
  std::uint64_t next() const {
    std::uint64_t first = heap_.empty() ? NONE : heap_.front().key;
    if (wheel_count_ > 0) first = std::min(first, first_wheel_step() * Grid);
    return first;
  }

  // Takes out one item whose key is at most `now`; nullptr when none is.
  T* pop_due(std::uint64_t now) {
    if (!heap_.empty() && heap_.front().key <= now) {
      T* item = heap_.front().item;
      cancel(item);
      return item;
    }
    const std::uint64_t last_due = now / Grid;
    if (wheel_count_ == 0 || base_ >= last_due) return nullptr;
    const std::uint64_t step = first_wheel_step();
    if (step > last_due) {
      base_ = last_due;
      return nullptr;
    }
    // Every item of a slot is at the same step; the slot empties back to
    // front, so no other item moves.
    base_ = step - 1;
    T* item = slots_[step % Slots].back();
    cancel(item);
    return item;
  }

  std::size_t size() const { return heap_.size() + wheel_count_; }

  // Forgets every item without touching them (they may be gone already).
  void clear() {
    heap_.clear();
    for (auto& slot : slots_) slot.clear();
    occupied_ = {};
    wheel_count_ = 0;
  }

 private:
  // The step of the first occupied slot after base_; the wheel is not empty.
  std::uint64_t first_wheel_step() const {
    const std::size_t start = (base_ + 1) % Slots;
    std::size_t word = start / 64;
    std::uint64_t bits = occupied_[word] & (~std::uint64_t{0} << (start % 64));
    while (bits == 0) {
      word = (word + 1) % occupied_.size();
      bits = occupied_[word];
    }
    const std::size_t slot = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
    // Slots before `start` in the first word were only reached by wrapping.
    const std::size_t distance = (slot + Slots - start) % Slots;
    return base_ + 1 + distance;
  }

  void take_from_slot(const TimerHook& h) {
    const std::uint64_t step = h.key / Grid;
    auto& slot = slots_[step % Slots];
    T* last = slot.back();
    slot[h.index] = last;
    (last->*Hook).index = h.index;
    slot.pop_back();
    if (slot.empty()) occupied_[step % Slots / 64] &= ~(std::uint64_t{1} << (step % 64));
    --wheel_count_;
  }

  // The keys sit in the heap's own array, so sifting compares without
  // visiting the items; only the entries that move are told their new place.
  struct HeapEntry {
    std::uint64_t key;
    T* item;
  };

  void take_from_heap(std::size_t i) {
    const HeapEntry last = heap_.back();
    heap_.pop_back();
    if (i == heap_.size()) return;
    place(i, last);
    sift_up(i);
    sift_down((last.item->*Hook).index);
  }

  void sift_up(std::size_t i) {
    const HeapEntry entry = heap_[i];
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (heap_[parent].key <= entry.key) break;
      place(i, heap_[parent]);
      i = parent;
    }
    place(i, entry);
  }

  void sift_down(std::size_t i) {
    const HeapEntry entry = heap_[i];
    const std::size_t n = heap_.size();
    for (;;) {
      const std::size_t l = 2 * i + 1, r = l + 1;
      if (l >= n) break;
      const std::size_t m = r < n && heap_[r].key < heap_[l].key ? r : l;
      if (entry.key <= heap_[m].key) break;
      place(i, heap_[m]);
      i = m;
    }
    place(i, entry);
  }

  void place(std::size_t i, const HeapEntry& entry) {
    heap_[i] = entry;
    (entry.item->*Hook).index = static_cast<std::uint32_t>(i);
  }

  std::vector<HeapEntry> heap_;
  std::array<std::vector<T*>, Slots> slots_;
  std::array<std::uint64_t, Slots / 64> occupied_{};
  std::size_t wheel_count_ = 0;
  // The last grid step the wheel has been emptied up to: its items lie in
  // the steps after it, at most Slots of them.
  std::uint64_t base_ = 0;
};

}  // namespace vemlo::quic::detail
