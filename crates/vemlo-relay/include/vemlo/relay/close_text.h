// The words the relay's log gives a QUIC connection's end.
#pragma once

#include <cstdint>
#include <string>

#include "vemlo/quic/close_reason.h"

namespace vemlo::relay {

// "peer doesn't implement any supported version", "aborted by peer: ...",
// "closed by peer: ...", "reset by peer", "timed out", "closed",
// "CIDs exhausted", or for an error we detected its code's name and what
// went wrong ("CRYPTO_ERROR(0x178): TLS handshake failed: no_application_protocol").
std::string describe(const quic::CloseReason& why);

// Name of a QUIC transport error code, e.g. "PROTOCOL_VIOLATION" or
// "CRYPTO_ERROR(0x178)".
std::string transport_error_name(std::uint64_t code);

}  // namespace vemlo::relay
