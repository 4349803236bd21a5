// Why a QUIC connection ended, in the words operators read in the log.
#pragma once

#include <cstdint>
#include <string>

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

  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;  // QUIC error code, transport or application
  std::string reason;      // reason phrase, possibly empty

  // "peer doesn't implement any supported version", "aborted by peer: ...",
  // "closed by peer: ...", "reset by peer", "timed out", "closed",
  // "CIDs exhausted", or the description of a local transport error.
  std::string description() const;
};

// Name of a QUIC transport error code, e.g. "PROTOCOL_VIOLATION" or
// "CRYPTO_ERROR(0x178)".
std::string transport_error_name(std::uint64_t code);

}  // namespace vemlo::quic
