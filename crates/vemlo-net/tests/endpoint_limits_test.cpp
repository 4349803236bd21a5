// What the endpoint sends unasked, bounded without sockets: stateless resets
// rationed by a token bucket, and the close repeated during the closing
// period, backing off and never more than three times what the peer sent.
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "quic/close_repeater.h"
#include "quic/endpoint_group.h"
#include "quic/token_bucket.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

namespace {

using vemlo::quic::detail::AddressKey;
using vemlo::quic::detail::Admission;
using vemlo::quic::detail::CloseRepeater;
using vemlo::quic::detail::EndpointGroup;
using vemlo::quic::detail::HandshakeLimits;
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

// The handshake limits an endpoint group shares: beyond 64 in progress
// overall or 16 from one address an unproven attempt gets a Retry; beyond
// 256 from one address even a proven one waits; an ended one frees its place.
TEST(HandshakeLimits, RetryUnprovenAttemptsBeyondTheSoftBoundsAndDropBeyondTheHardOne) {
  const auto address = [](std::uint8_t last) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(0xC6120000u | last);  // 198.18.0.x
    ngtcp2_addr a{reinterpret_cast<ngtcp2_sockaddr*>(&in), sizeof in};
    return AddressKey(a);
  };
  HandshakeLimits limits;
  const AddressKey one = address(1);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(limits.admit(one, false), Admission::Start) << i;
  EXPECT_EQ(limits.admit(one, false), Admission::Retry) << "17th unproven from one address";
  EXPECT_EQ(limits.admit(address(2), false), Admission::Start) << "another address is not held back";
  for (int i = 16; i < 256; ++i) ASSERT_EQ(limits.admit(one, true), Admission::Start) << i;
  EXPECT_EQ(limits.admit(one, true), Admission::Drop) << "257th from one address, even proven";
  limits.ended(one);
  EXPECT_EQ(limits.admit(one, true), Admission::Start) << "an ended handshake frees its place";
  EXPECT_EQ(limits.in_progress(), 257u);
  EXPECT_EQ(limits.admit(address(3), false), Admission::Retry) << "beyond 64 overall";
  EXPECT_EQ(limits.admit(address(3), true), Admission::Start);
}

// The ids of a group name their owner in the first byte and nothing else
// about it: the byte still takes every value of its class.
TEST(EndpointGroup, ConnectionIdsNameTheirOwnerInTheirFirstByte) {
  for (const std::size_t size : {1u, 2u, 3u, 7u}) {
    EndpointGroup group(size);
    for (std::size_t owner = 0; owner < size; ++owner) {
      std::set<std::uint8_t> firsts;
      for (int i = 0; i < 2000; ++i) {
        std::array<std::uint8_t, 16> cid{};
        group.fill_cid(cid.data(), cid.size(), owner);
        ASSERT_EQ(group.owner_of(cid[0]), owner) << size;
        firsts.insert(cid[0]);
      }
      EXPECT_GE(firsts.size(), std::min<std::size_t>(256 / size, 2000) * 9 / 10) << size << " " << owner;
    }
  }
}

}  // namespace
