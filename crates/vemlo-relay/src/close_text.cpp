/*
 * Turns a QUIC close reason into one line of readable text. describe chooses the wording by kind,
 * and for closes that carry a code adds the code's name or number and then any detail. Only a
 * TransportError takes its detail from local_error; the kinds closed by the peer use the reason as
 * received.
 */
#include "vemlo/relay/close_text.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <cstdio>
#include <iterator>

namespace vemlo::relay {

// The array index is the error code, 0x0 to 0x10, so names must stay in code order. Codes 0x100 to
// 0x1ff carry a TLS alert in the low byte: 0x128 is alert 40 and prints as CRYPTO_ERROR(0x128).
// Anything else prints as bare hex, such as 0x11.
std::string transport_error_name(std::uint64_t code) {
  static constexpr const char* names[] = {
      "NO_ERROR",           "INTERNAL_ERROR",         "CONNECTION_REFUSED",       "FLOW_CONTROL_ERROR",
      "STREAM_LIMIT_ERROR", "STREAM_STATE_ERROR",     "FINAL_SIZE_ERROR",         "FRAME_ENCODING_ERROR",
      "TRANSPORT_PARAMETER_ERROR", "CONNECTION_ID_LIMIT_ERROR", "PROTOCOL_VIOLATION", "INVALID_TOKEN",
      "APPLICATION_ERROR",  "CRYPTO_BUFFER_EXCEEDED", "KEY_UPDATE_ERROR",         "AEAD_LIMIT_REACHED",
      "NO_VIABLE_PATH",
  };
  if (code < std::size(names)) return names[code];
  char buf[48];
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

// What went wrong in an error we detected ourselves.
std::string local_error(const quic::CloseReason& why) {
  // A nonzero library error replaces the reason text. With zero the reason may be empty, and
  // with_reason then adds no colon.
  switch (why.library_error) {
    case 0:
      return why.reason;
    case NGTCP2_ERR_CRYPTO: {
      std::string text = "TLS handshake failed";
      // Alert 0 is treated as no alert and adds nothing. If GnuTLS has no name for alert 200, the
      // text ends in ": 200".
      if (why.tls_alert != 0) {
        // GnuTLS has no name for an alert it does not know.
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(why.tls_alert));
        text += ": ";
        text += name ? name : std::to_string(why.tls_alert);
      }
      return text;
    }
    case NGTCP2_ERR_DROP_CONN:
      return "dropped";
    default:
      return ngtcp2_strerror(why.library_error);
  }
}

}  // namespace

std::string describe(const quic::CloseReason& why) {
  using Kind = quic::CloseReason::Kind;
  switch (why.kind) {
    case Kind::VersionMismatch:
      return "peer doesn't implement any supported version";
    case Kind::TransportError:
      return with_reason(transport_error_name(why.code), local_error(why));
    case Kind::ConnectionClosed:
      return "aborted by peer: " + with_reason(transport_error_name(why.code), why.reason);
    case Kind::ApplicationClosed:
      // Application codes have no names here, so code 0 with reason "durduruldu" gives "closed by
      // peer: 0: durduruldu".
      return "closed by peer: " + with_reason(std::to_string(why.code), why.reason);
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

}  // namespace vemlo::relay
