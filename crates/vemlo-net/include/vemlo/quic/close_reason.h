// Why a QUIC connection ended, as a value: its kind and the codes that go
// with it. The words an operator reads are made from it where they are
// shown, not here.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vemlo::quic {

struct CloseReason {
  enum class Kind {
    VersionMismatch,     // the peer supports none of our versions
    TransportError,      // we detected a transport or TLS error
    ConnectionClosed,    // the peer sent a transport-level CONNECTION_CLOSE
    ApplicationClosed,   // the peer sent an application CONNECTION_CLOSE
    Reset,               // stateless reset from the peer
    TimedOut,            // idle timeout or handshake timeout
    LocallyClosed,       // we closed it (connection or endpoint close)
    CidsExhausted,       // no connection id left to use
  };

  CloseReason() = default;
  CloseReason(Kind k, std::uint64_t c = 0, std::string phrase = {}) : kind(k), code(c), reason(std::move(phrase)) {}
  // An error we detected: the CONNECTION_CLOSE code we sent, the ngtcp2
  // error behind it, and the TLS alert of a failed handshake.
  static CloseReason local_error(std::uint64_t code, int library_error, std::uint8_t tls_alert = 0) {
    CloseReason r(Kind::TransportError, code);
    r.library_error = library_error;
    r.tls_alert = tls_alert;
    return r;
  }

  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;  // QUIC error code, transport or application
  std::string reason;      // the reason phrase of the CONNECTION_CLOSE, possibly empty
  // TransportError: the ngtcp2 error (NGTCP2_ERR_*) that made us close, and
  // for a failed TLS handshake (NGTCP2_ERR_CRYPTO) the alert we sent, 0 when
  // there was none.
  int library_error = 0;
  std::uint8_t tls_alert = 0;

  friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

}  // namespace vemlo::quic
