// The handshake failure classes of the metrics, from the transport's close
// reason as a value.
#include <gtest/gtest.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include "vemlo/relay/close_text.h"
#include "vemlo/relay/metrics.h"

namespace {

using vemlo::quic::CloseReason;
using vemlo::relay::RelayMetrics;
using Kind = CloseReason::Kind;
using Failure = RelayMetrics::HandshakeFailure;

TEST(RelayMetrics, ClassifiesHandshakeFailuresByTheirCloseReason) {
  const struct {
    CloseReason why;
    Failure expected;
  } cases[] = {
      {CloseReason::local_error(0x100 + GNUTLS_A_HANDSHAKE_FAILURE, NGTCP2_ERR_CRYPTO, GNUTLS_A_HANDSHAKE_FAILURE),
       Failure::Tls},
      {{Kind::ConnectionClosed, 0x178, ""}, Failure::Tls},  // the peer refused our ALPN or certificate
      {CloseReason::local_error(0x0a, NGTCP2_ERR_PROTO), Failure::Transport},
      {{Kind::ConnectionClosed, 0x0a, ""}, Failure::PeerClosed},
      {{Kind::ApplicationClosed, 0x100, "bye"}, Failure::PeerClosed},  // an application code, not an alert
      {{Kind::Reset, 0, ""}, Failure::PeerClosed},
      {{Kind::TimedOut, 0, ""}, Failure::Timeout},
      {{Kind::LocallyClosed, 0, ""}, Failure::Stopped},
      {{Kind::VersionMismatch, 0, ""}, Failure::Transport},
      {{Kind::CidsExhausted, 0, ""}, Failure::Transport},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelayMetrics::classify(c.why), c.expected) << vemlo::relay::describe(c.why);
  }
}

}  // namespace
