// What the endpoint sends unasked, bounded without sockets: stateless resets
// rationed by a token bucket, and the close repeated during the closing
// period, backing off and never more than three times what the peer sent.
#include <gtest/gtest.h>

#include "quic/close_repeater.h"
#include "quic/token_bucket.h"

namespace {

using vemlo::quic::detail::CloseRepeater;
using vemlo::quic::detail::TokenBucket;

constexpr ngtcp2_tstamp START = 1'000 * NGTCP2_SECONDS;

TEST(TokenBucket, GivesItsBurstThenOneTokenPerIntervalAndNeverMoreThanTheBurst) {
  TokenBucket bucket(5, 10);  // one token per 100 ms
  int taken = 0;
  while (bucket.take(START)) ++taken;
  EXPECT_EQ(taken, 5);
  EXPECT_FALSE(bucket.take(START + 99 * NGTCP2_MILLISECONDS));
  EXPECT_TRUE(bucket.take(START + 100 * NGTCP2_MILLISECONDS));
  EXPECT_FALSE(bucket.take(START + 150 * NGTCP2_MILLISECONDS));
  // Part of an interval counts towards the next token.
  EXPECT_TRUE(bucket.take(START + 200 * NGTCP2_MILLISECONDS));
  // A long quiet time refills to the burst, not beyond.
  taken = 0;
  while (bucket.take(START + 3600 * NGTCP2_SECONDS)) ++taken;
  EXPECT_EQ(taken, 5);
}

TEST(CloseRepeater, BacksOffAndNeverSendsMoreThanThreeTimesWhatArrived) {
  const struct {
    std::size_t packet;
    std::size_t close;
  } cases[] = {{1200, 60}, {50, 60}, {25, 1200}, {1, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.packet) + "-byte packets, " + std::to_string(c.close) + "-byte close");
    CloseRepeater repeater;
    std::size_t received = 0, sent = 0, repeats = 0;
    std::vector<std::size_t> at;
    for (std::size_t i = 1; i <= 4096; ++i) {
      received += c.packet;
      if (repeater.on_packet(c.packet, c.close)) {
        sent += c.close;
        ++repeats;
        at.push_back(i);
      }
      ASSERT_LE(sent, 3 * received) << "after packet " << i;
    }
    // Packets of at least a third of the close are answered after the 1st,
    // 2nd, 4th ... packet: thirteen times in 4096. Smaller ones wait for
    // enough bytes to arrive first.
    const std::size_t first = (c.close + 3 * c.packet - 1) / (3 * c.packet);
    EXPECT_EQ(at.front(), std::max<std::size_t>(first, 1));
    EXPECT_LE(repeats, 13u);
    if (first <= 1) {
      EXPECT_EQ(repeats, 13u);
      EXPECT_EQ(at.back(), 4096u);
    }
  }
}

}  // namespace
