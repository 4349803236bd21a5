#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "quic/route_table.h"

namespace {

using vemlo::quic::detail::CidKey;
using Table = vemlo::quic::detail::RouteTable<int>;

CidKey key_of(std::uint64_t n, std::uint8_t len) {
  std::array<std::uint8_t, 20> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return CidKey(bytes.data(), len);
}

TEST(RouteTableTest, IdsOfDifferentLengthsAreDifferentRoutes) {
  Table table({1, 2, 3, 4});
  int a = 0, b = 0;
  table.assign(key_of(7, 8), &a);
  table.assign(key_of(7, 16), &b);  // the same bytes, zero-padded further
  EXPECT_EQ(table.find(key_of(7, 8)), &a);
  EXPECT_EQ(table.find(key_of(7, 16)), &b);
  EXPECT_EQ(table.find(key_of(7, 4)), nullptr);
  // A route a later connection took over is not removed by the first one.
  table.assign(key_of(7, 8), &b);
  table.erase(key_of(7, 8), &a);
  EXPECT_EQ(table.find(key_of(7, 8)), &b);
  table.erase(key_of(7, 8), &b);
  EXPECT_EQ(table.find(key_of(7, 8)), nullptr);
  EXPECT_EQ(table.size(), 1u);
}

// Random routes, take-overs and removals against a plain map, over a few
// thousand ids that differ in few bits (long runs in the table), through
// several growths: every id finds exactly its route after every step.
TEST(RouteTableTest, AgreesWithAPlainMapUnderRandomUse) {
  std::mt19937_64 rng(1812);
  std::vector<int> values(16);
  Table table({rng(), rng(), rng(), rng()});
  std::map<std::pair<std::uint64_t, int>, int*> expected;
  for (int round = 0; round < 60'000; ++round) {
    const std::uint64_t n = rng() % 3000;
    const int len = rng() % 4 == 0 ? 8 : 16;
    const CidKey key = key_of(n, static_cast<std::uint8_t>(len));
    int* value = &values[rng() % values.size()];
    auto it = expected.find({n, len});
    if (rng() % 3 == 0) {
      table.erase(key, value);
      if (it != expected.end() && it->second == value) expected.erase(it);
    } else {
      table.assign(key, value);
      expected[{n, len}] = value;
    }
    ASSERT_EQ(table.size(), expected.size()) << "round " << round;
    if (round % 997 == 0) {
      for (std::uint64_t m = 0; m < 3000; ++m) {
        for (int l : {8, 16}) {
          auto e = expected.find({m, l});
          ASSERT_EQ(table.find(key_of(m, static_cast<std::uint8_t>(l))), e == expected.end() ? nullptr : e->second)
              << "round " << round << " id " << m << "/" << l;
        }
      }
    }
  }
}

}  // namespace
