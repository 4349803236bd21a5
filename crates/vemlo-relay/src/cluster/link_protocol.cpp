/*
 * Turns link messages into bytes and back. A message is one tag byte followed by its fields, with
 * integers in little-endian order and byte strings behind a 16-bit length. There is no overall
 * length, so the caller must pass decode_link_message() exactly one message; leftover bytes make
 * it fail.
 */
#include "vemlo/relay/cluster/link_protocol.h"

namespace vemlo::relay::cluster {
namespace {

// These values go over the wire, so changing one breaks links to nodes that still use the old
// value.
enum Tag : std::uint8_t { HELLO = 0, WELCOME = 1, OPEN = 2, OPENED = 3, NO_HOST = 4, ENDED = 5 };

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The length has 16 bits, so the bytes may number at most 65535. A length of 300 is written as
// 0x2C 0x01.
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  out.push_back(static_cast<std::uint8_t>(b.size()));
  out.push_back(static_cast<std::uint8_t>(b.size() >> 8));
  out.insert(out.end(), b.begin(), b.end());
}
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Takes fields off the front of a view. A read that fails consumes nothing, and spans it returns
// point into the caller's buffer.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::optional<std::uint64_t> u64() {
    if (b_.size() < 8) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{b_[i]} << (8 * i);
    b_ = b_.subspan(8);
    return v;
  }
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t limit) {
    if (b_.size() < 2) return std::nullopt;
    const std::size_t n = b_[0] | (std::size_t{b_[1]} << 8);
    // Two bytes are known to be there, so the subtraction cannot wrap around. The length is
    // checked before use because it comes from the peer.
    if (n > limit || n > b_.size() - 2) return std::nullopt;
    auto out = b_.subspan(2, n);
    b_ = b_.subspan(2 + n);
    return out;
  }
  bool done() const { return b_.empty(); }

 private:
  std::span<const std::uint8_t> b_;
};

template <class M>
std::optional<LinkMessage> introduction(Reader& r) {
  auto node = r.bytes(MAX_LINK_NODE_NAME);
  if (!node) return std::nullopt;
  auto proof = r.bytes(MAX_LINK_PROOF);
  if (!proof || !r.done()) return std::nullopt;
  // Copies both fields, so the message does not depend on the received buffer.
  return M{std::string(node->begin(), node->end()), std::vector<std::uint8_t>(proof->begin(), proof->end())};
}

template <class M>
std::optional<LinkMessage> with_id(Reader& r) {
  auto id = r.u64();
  if (!id || !r.done()) return std::nullopt;
  M m;
  // OpenSession names its id differently; the other messages read here have a session_id.
  if constexpr (std::is_same_v<M, OpenSession>) {
    m.host_id = *id;
  } else {
    m.session_id = *id;
  }
  return m;
}

}  // namespace

std::vector<std::uint8_t> encode_link_message(const LinkMessage& message) {
  std::vector<std::uint8_t> out;
  // Saves regrowing the vector; it does not limit the size.
  out.reserve(MAX_LINK_MESSAGE);
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, LinkHello> || std::is_same_v<M, LinkWelcome>) {
          out.push_back(std::is_same_v<M, LinkHello> ? HELLO : WELCOME);
          put_bytes(out, as_bytes(m.node));
          put_bytes(out, m.proof);
        } else if constexpr (std::is_same_v<M, OpenSession>) {
          out.push_back(OPEN);
          put_u64(out, m.host_id);
        } else if constexpr (std::is_same_v<M, SessionOpened>) {
          out.push_back(OPENED);
          put_u64(out, m.session_id);
        } else if constexpr (std::is_same_v<M, NoSuchHost>) {
          out.push_back(NO_HOST);
        } else {
          // Catches whatever type is left, now SessionEnded. A new message type with a session_id
          // would compile and be sent as ENDED unless it gets its own branch.
          out.push_back(ENDED);
          put_u64(out, m.session_id);
        }
      },
      message);
  return out;
}

// For example, 02 02 01 followed by six zero bytes is OPEN for host 258: the tag selects
// with_id(), which reads eight bytes and finds none left. Unknown tags and short or overlong input
// give an empty result.
std::optional<LinkMessage> decode_link_message(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  Reader r(bytes.subspan(1));
  switch (bytes[0]) {
    case HELLO:
      return introduction<LinkHello>(r);
    case WELCOME:
      return introduction<LinkWelcome>(r);
    case OPEN:
      return with_id<OpenSession>(r);
    case OPENED:
      return with_id<SessionOpened>(r);
    case NO_HOST:
      if (!r.done()) return std::nullopt;
      return NoSuchHost{};
    case ENDED:
      return with_id<SessionEnded>(r);
    default:
      return std::nullopt;
  }
}

}  // namespace vemlo::relay::cluster
