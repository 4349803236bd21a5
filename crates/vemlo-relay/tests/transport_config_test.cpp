// The transport values the relay advertises to every peer.
#include <gtest/gtest.h>

#include "vemlo/relay/service.h"

namespace {

TEST(TransportConfig, RelayValues) {
  using namespace std::chrono_literals;
  const auto config = vemlo::relay::build_transport_config();
  EXPECT_EQ(config->max_idle_timeout, 30s);
  EXPECT_EQ(config->keep_alive_interval, 3s);
  EXPECT_EQ(config->datagram_receive_buffer, 1048576u);
  EXPECT_EQ(config->datagram_send_buffer, 1048576u);
  // The rest stay at the transport's own values.
  const vemlo::quic::TransportConfig defaults;
  EXPECT_EQ(config->max_concurrent_bidi_streams, 100u);
  EXPECT_EQ(config->max_concurrent_uni_streams, 100u);
  EXPECT_EQ(config->stream_receive_window, 1250000u);
  EXPECT_EQ(config->send_window, 10000000u);
  EXPECT_EQ(config->initial_rtt, 333ms);
  EXPECT_EQ(config->max_udp_payload_size, defaults.max_udp_payload_size);
}

}  // namespace
