/*
 * Renders why a connection ended as one line of text. The kind chooses the wording; a transport
 * code is first turned into a name or hex, while an application code stays decimal, since its
 * meaning belongs to the application. Transport errors and closes by the peer also get the reason
 * text after a colon, if there is any.
 */
#include "vemlo/quic/close_reason.h"

#include <cstdio>

namespace vemlo::quic {

std::string transport_error_name(std::uint64_t code) {
  static constexpr const char* names[] = {
      "NO_ERROR",           "INTERNAL_ERROR",         "CONNECTION_REFUSED",       "FLOW_CONTROL_ERROR",
      "STREAM_LIMIT_ERROR", "STREAM_STATE_ERROR",     "FINAL_SIZE_ERROR",         "FRAME_ENCODING_ERROR",
      "TRANSPORT_PARAMETER_ERROR", "CONNECTION_ID_LIMIT_ERROR", "PROTOCOL_VIOLATION", "INVALID_TOKEN",
      "APPLICATION_ERROR",  "CRYPTO_BUFFER_EXCEEDED", "KEY_UPDATE_ERROR",         "AEAD_LIMIT_REACHED",
      "NO_VIABLE_PATH",
  };
  // The position in the table is the code, so the order of names is fixed: 0x0a gives
  // PROTOCOL_VIOLATION, and 0x10 is the last with a name.
  if (code < std::size(names)) return names[code];
  char buf[48];
  // The low byte of this range is a TLS alert: 0x12a carries alert 42 and prints as
  // CRYPTO_ERROR(0x12a).
  if (code >= 0x100 && code <= 0x1ff) {
    std::snprintf(buf, sizeof buf, "CRYPTO_ERROR(0x%llx)", static_cast<unsigned long long>(code));
  } else {
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(code));
  }
  return buf;
}

namespace {
std::string with_reason(std::string head, const std::string& reason) {
  if (!reason.empty()) {
    head += ": ";
    head += reason;
  }
  return head;
}
}  // namespace

std::string CloseReason::description() const {
  switch (kind) {
    case Kind::VersionMismatch:
      return "peer doesn't implement any supported version";
    case Kind::TransportError:
      return with_reason(transport_error_name(code), reason);
    case Kind::ConnectionClosed:
      return "aborted by peer: " + with_reason(transport_error_name(code), reason);
    case Kind::ApplicationClosed:
      return "closed by peer: " + with_reason(std::to_string(code), reason);
    case Kind::Reset:
      return "reset by peer";
    case Kind::TimedOut:
      return "timed out";
    case Kind::LocallyClosed:
      return "closed";
    case Kind::CidsExhausted:
      return "CIDs exhausted";
  }
  return "closed";
}

}  // namespace vemlo::quic
