// What two nodes of a cluster say to each other over their link, in bytes,
// apart from any I/O so that tests and the fuzzer call it directly.
//
// A link is a QUIC connection on the relays' own port that agreed on
// LINK_ALPN (vemlo/relay/cluster_links.h). Its carriers:
//   - the first bidirectional stream, opened by the dialler: Hello, answered
//     by Welcome; each proves that its side holds the identity's key
//     (link_proof.h), and nothing else is served before both have;
//   - one bidirectional stream per request: OpenSession, answered by
//     SessionOpened or NoSuchHost;
//   - one unidirectional stream per notice: SessionEnded;
//   - DATAGRAM frames: a session's datagrams exactly as their sender gave
//     them to its relay, the 8-byte session prefix included; an empty one
//     is a heartbeat, sent every second by both sides.
// A stream carries exactly one message; its end delimits it.
//
// Encoding: a one-byte tag, then the fields in order; integers u64
// little-endian, byte strings a u16 little-endian length then the bytes.
// Decoding refuses (nothing) an unknown tag, a short field, a string longer
// than what remains or than its limit, and bytes after the last field.
//
// Plain values and functions: no state, no threads, no errors beyond nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vemlo::relay::cluster {

// Node names are at most 63 bytes (the command line's rule); a proof is an
// ECDSA P-256 signature, at most 72 bytes in DER, given room.
inline constexpr std::size_t MAX_LINK_NODE_NAME = 63;
inline constexpr std::size_t MAX_LINK_PROOF = 160;
// No message is longer: what a reader of one stream takes at most.
inline constexpr std::size_t MAX_LINK_MESSAGE = 1 + 2 + MAX_LINK_NODE_NAME + 2 + MAX_LINK_PROOF;

// The application error code a node closes a link with when the other side
// failed to prove that it holds the identity's key.
inline constexpr std::uint64_t LINK_REFUSED_CODE = 0x4c01;
// ... and when nothing came from the other side for the links' idle timeout.
inline constexpr std::uint64_t LINK_SILENT_CODE = 0x4c02;

struct LinkHello {  // dialler -> acceptor
  std::string node;
  std::vector<std::uint8_t> proof;
  friend bool operator==(const LinkHello&, const LinkHello&) = default;
};
struct LinkWelcome {  // acceptor -> dialler
  std::string node;
  std::vector<std::uint8_t> proof;
  friend bool operator==(const LinkWelcome&, const LinkWelcome&) = default;
};
struct OpenSession {  // a client's node -> the host's node
  std::uint64_t host_id = 0;
  friend bool operator==(const OpenSession&, const OpenSession&) = default;
};
struct SessionOpened {  // the host's node: the session exists and the host was told
  std::uint64_t session_id = 0;
  friend bool operator==(const SessionOpened&, const SessionOpened&) = default;
};
struct NoSuchHost {  // the host's node: no session
  friend bool operator==(const NoSuchHost&, const NoSuchHost&) = default;
};
struct SessionEnded {  // either node: its member of the session is gone
  std::uint64_t session_id = 0;
  friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
};

using LinkMessage = std::variant<LinkHello, LinkWelcome, OpenSession, SessionOpened, NoSuchHost, SessionEnded>;

std::vector<std::uint8_t> encode_link_message(const LinkMessage& message);
std::optional<LinkMessage> decode_link_message(std::span<const std::uint8_t> bytes);

}  // namespace vemlo::relay::cluster
