// The grouping of outgoing packets into runs that the system sends as one
// segmented message: one peer, one connection, one source address, one ECN
// codepoint, one size (the last may be shorter), within the system's limits.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "quic/packet_batch.h"

#ifndef _WIN32
#include <netinet/in.h>
#endif

namespace {

using vemlo::quic::detail::SendBatch;
using vemlo::quic::detail::SocketAddress;

SocketAddress v4(std::uint32_t host, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(host);
  SocketAddress a;
  std::memcpy(&a.storage, &in, sizeof in);
  a.len = sizeof in;
  return a;
}

struct Packet {
  std::size_t len;
  int peer = 1;
  int source = 1;
  std::uint8_t ecn = 0;
  int connection = 1;
};

std::unique_ptr<SendBatch> batch_of(const std::vector<Packet>& packets) {
  auto batch = std::make_unique<SendBatch>();
  for (const Packet& p : packets) {
    const std::size_t i = batch->count++;
    batch->lens[i] = p.len;
    batch->remote[i] = v4(0x7f000001, static_cast<std::uint16_t>(4000 + p.peer));
    batch->local[i] = v4(0x7f000000 + static_cast<std::uint32_t>(p.source), 7879);
    batch->ecn[i] = p.ecn;
    batch->flow[i] = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(p.connection));
  }
  return batch;
}

// The run lengths flush() would send, in order, with each connection's
// packets put together first.
std::vector<std::size_t> runs(const std::vector<Packet>& packets, std::size_t max_segments = 64,
                              std::size_t max_bytes = 65000) {
  auto batch = batch_of(packets);
  batch->group_by_flow();
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < batch->count;) {
    out.push_back(batch->run_length(i, max_segments, max_bytes));
    i += out.back();
  }
  return out;
}

TEST(SendBatch, RunsEndWhereThePeerConnectionSourceEcnOrSizeChanges) {
  using R = std::vector<std::size_t>;
  EXPECT_EQ(runs({{1200}, {1200}, {1200}}), (R{3}));
  EXPECT_EQ(runs({{1200}, {1200}, {700}, {1200}}), (R{3, 1})) << "a shorter packet ends its run";
  EXPECT_EQ(runs({{700}, {1200}}), (R{1, 1})) << "a longer one starts a new run";
  EXPECT_EQ(runs({{1200, 1}, {1200, 2}, {1200, 2}}), (R{1, 2})) << "another peer";
  EXPECT_EQ(runs({{1200, 1, 1}, {1200, 1, 2}}), (R{1, 1})) << "another source address";
  EXPECT_EQ(runs({{1200, 1, 1, 2}, {1200, 1, 1, 2}, {1200, 1, 1, 0}}), (R{2, 1})) << "another ECN codepoint";
  EXPECT_EQ(runs({{1200, 1, 1, 0, 1}, {1200, 1, 1, 0, 2}, {1200, 1, 1, 0, 2}}), (R{1, 2}))
      << "another connection to the same peer";
  EXPECT_EQ(runs({{1200, 1, 1, 0, 1}, {1200, 2, 1, 0, 2}, {1200, 1, 1, 0, 1}, {1200, 2, 1, 0, 2}}), (R{2, 2}))
      << "connections written in turn";
  EXPECT_EQ(runs(std::vector<Packet>(10, {1200}), 4), (R{4, 4, 2})) << "segments per message";
  EXPECT_EQ(runs(std::vector<Packet>(10, {1200}), 64, 3600), (R{3, 3, 3, 1})) << "bytes per message";
}

// Grouping moves packets between connections only: within one, they leave
// in the order written, and the connections in the order of their first.
TEST(SendBatch, GroupingKeepsEachConnectionsOrder) {
  auto batch = batch_of({{1200, 1, 1, 0, 3}, {1200, 1, 1, 0, 1}, {700, 1, 1, 0, 3}, {1200, 1, 1, 0, 2},
                         {1200, 1, 1, 0, 1}, {1200, 1, 1, 0, 3}});
  batch->group_by_flow();
  const std::vector<int> order(batch->order.begin(), batch->order.begin() + 6);
  EXPECT_EQ(order, (std::vector<int>{0, 2, 5, 1, 4, 3}));
  batch->keep_order();
  EXPECT_EQ(std::vector<int>(batch->order.begin(), batch->order.begin() + 6), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
