// The log's words for each way a connection ends, made from the close
// reason the transport hands over as a value.
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include "vemlo/relay/close_text.h"

namespace {

using vemlo::quic::CloseReason;
using Kind = CloseReason::Kind;

TEST(CloseText, DescribesEveryKindOfEnd) {
  const struct {
    CloseReason why;
    const char* text;
  } cases[] = {
      {{Kind::VersionMismatch}, "peer doesn't implement any supported version"},
      {CloseReason::local_error(0x100 + GNUTLS_A_NO_APPLICATION_PROTOCOL, NGTCP2_ERR_CRYPTO,
                                GNUTLS_A_NO_APPLICATION_PROTOCOL),
       "CRYPTO_ERROR(0x178): TLS handshake failed: No supported application protocol could be negotiated"},
      {CloseReason::local_error(0x100, NGTCP2_ERR_CRYPTO),
       "CRYPTO_ERROR(0x100): TLS handshake failed"},
      // An alert GnuTLS has no name for is shown by its number.
      {CloseReason::local_error(0x1fe, NGTCP2_ERR_CRYPTO, 254),
       "CRYPTO_ERROR(0x1fe): TLS handshake failed: 254"},
      {CloseReason::local_error(0x01, NGTCP2_ERR_DROP_CONN), "INTERNAL_ERROR: dropped"},
      {CloseReason::local_error(0x0a, NGTCP2_ERR_PROTO),
       "PROTOCOL_VIOLATION: ERR_PROTO"},
      {{Kind::ConnectionClosed, 0x0a, "bad frame"}, "aborted by peer: PROTOCOL_VIOLATION: bad frame"},
      {{Kind::ConnectionClosed, 0x4242}, "aborted by peer: 0x4242"},
      {{Kind::ApplicationClosed, 0, "durduruldu"}, "closed by peer: 0: durduruldu"},
      {{Kind::Reset}, "reset by peer"},
      {{Kind::TimedOut}, "timed out"},
      {{Kind::LocallyClosed, 3, "bitti"}, "closed"},
      {{Kind::CidsExhausted}, "CIDs exhausted"},
  };
  for (const auto& c : cases) EXPECT_EQ(vemlo::relay::describe(c.why), c.text);
}

}  // namespace
