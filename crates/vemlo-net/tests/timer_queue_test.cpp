#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "quic/timer_queue.h"

namespace {

using vemlo::quic::detail::TimerHook;

struct Item {
  int id = 0;
  TimerHook timer;
};

// A small wheel, so that a test crosses its span and wraps around it often.
constexpr std::uint64_t GRID = 16;
constexpr std::size_t SLOTS = 64;
using Queue = vemlo::quic::detail::TimerQueue<Item, &Item::timer, GRID, SLOTS>;
constexpr std::uint64_t NONE = Queue::NONE;

std::vector<int> pop_all_due(Queue& q, std::uint64_t now) {
  std::vector<int> ids;
  while (Item* item = q.pop_due(now)) ids.push_back(item->id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(TimerQueueTest, ServesGridAndExactDeadlinesInTime) {
  std::vector<Item> items(4);
  for (int i = 0; i < 4; ++i) items[i].id = i;
  Queue q;
  const std::uint64_t now = 1000;
  q.set(&items[0], 1000 + 5 * GRID - 1000 % GRID, now);  // on the grid: the wheel
  q.set(&items[1], 1003, now);                             // exact: the heap
  q.set(&items[2], (now / GRID + 10 * SLOTS) * GRID, now); // on the grid, beyond the wheel's span
  q.set(&items[3], 999, now);                              // already due
  EXPECT_EQ(q.size(), 4u);
  EXPECT_EQ(q.next(), 999u);
  EXPECT_EQ(pop_all_due(q, now), (std::vector<int>{3}));
  EXPECT_EQ(q.next(), 1003u);
  EXPECT_EQ(pop_all_due(q, 1003), (std::vector<int>{1}));
  EXPECT_EQ(q.next(), items[0].timer.key);
  EXPECT_EQ(pop_all_due(q, items[0].timer.key - 1), std::vector<int>{});
  EXPECT_EQ(pop_all_due(q, items[0].timer.key), (std::vector<int>{0}));
  EXPECT_EQ(q.next(), (now / GRID + 10 * SLOTS) * GRID);
  q.cancel(&items[2]);
  EXPECT_EQ(q.next(), NONE);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(items[2].timer.key, NONE);
}

// Random moves, cancels and passes of time against a plain map of what each
// item should be queued at: next() is always the earliest key, and a pass
// takes out exactly the items that are due.
TEST(TimerQueueTest, AgreesWithAPlainMapUnderRandomUse) {
  std::mt19937_64 rng(20261218);
  std::vector<Item> items(200);
  for (int i = 0; i < 200; ++i) items[i].id = i;
  std::map<int, std::uint64_t> expected;
  Queue q;
  std::uint64_t now = 123'456;
  for (int round = 0; round < 20'000; ++round) {
    Item& item = items[rng() % items.size()];
    switch (rng() % 8) {
      case 0:
        q.cancel(&item);
        expected.erase(item.id);
        break;
      case 1: {  // an exact deadline, near or already past
        const std::uint64_t key = now + rng() % (4 * GRID) - GRID;
        q.set(&item, key, now);
        expected[item.id] = key;
        break;
      }
      case 2:
        q.set(&item, NONE, now);
        expected.erase(item.id);
        break;
      case 3: {  // time passes, sometimes beyond the wheel's whole span
        now += rng() % 8 == 0 ? rng() % (3 * SLOTS * GRID) : rng() % (2 * GRID);
        std::vector<int> due;
        for (const auto& [id, key] : expected) {
          if (key <= now) due.push_back(id);
        }
        for (int id : due) expected.erase(id);
        ASSERT_EQ(pop_all_due(q, now), due) << "round " << round;
        break;
      }
      default: {  // a far deadline on the grid, within the span or beyond it
        const std::uint64_t key = (now / GRID + 1 + rng() % (SLOTS + SLOTS / 4)) * GRID;
        q.set(&item, key, now);
        expected[item.id] = key;
        break;
      }
    }
    std::uint64_t first = NONE;
    for (const auto& [id, key] : expected) first = std::min(first, key);
    ASSERT_EQ(q.next(), first) << "round " << round;
    ASSERT_EQ(q.size(), expected.size());
  }
}

}  // namespace
