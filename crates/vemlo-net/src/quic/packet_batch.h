// The bookkeeping of one endpoint's UDP batches that every system shares:
// where each received message's bytes lie, whom it came from and at which
// local address it arrived; and the outgoing packets with their peer,
// source address and ECN codepoint, grouped into runs that the system may
// send as one segmented message. Only the system calls and their control
// messages differ per system (packet_io_linux.cpp, packet_io_windows.cpp).
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace vemlo::quic::detail {

inline constexpr std::size_t MAX_UDP_PAYLOAD = 1500;  // per send slot
inline constexpr std::size_t RECV_SLOT = 2048;
inline constexpr std::size_t BATCH = 64;

// A socket address as the system and ngtcp2 both take it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;

  void assign(const ngtcp2_addr& a) {
    len = static_cast<socklen_t>(a.addrlen);
    std::memcpy(&storage, a.addr, static_cast<std::size_t>(len));
  }
  ngtcp2_addr view() const {
    return {reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&storage)),
            static_cast<ngtcp2_socklen>(len)};
  }
  friend bool operator==(const SocketAddress& a, const SocketAddress& b) {
    return a.len == b.len && std::memcmp(&a.storage, &b.storage, static_cast<std::size_t>(a.len)) == 0;
  }

  const sockaddr_in& v4() const { return reinterpret_cast<const sockaddr_in&>(storage); }
  const sockaddr_in6& v6() const { return reinterpret_cast<const sockaddr_in6&>(storage); }
  bool is_v6() const { return storage.ss_family == AF_INET6; }
  // No address at all, or the wildcard of either family.
  bool is_unspecified() const {
    if (len == 0) return true;
    return is_v6() ? IN6_IS_ADDR_UNSPECIFIED(&v6().sin6_addr) : v4().sin_addr.s_addr == htonl(INADDR_ANY);
  }
  // An IPv6 address or an IPv4 one mapped into IPv6 (as a dual-stack socket
  // names its IPv4 peers).
  bool is_native_v6() const { return is_v6() && !IN6_IS_ADDR_V4MAPPED(&v6().sin6_addr); }
};

// What a sent packet's control messages say, decided alike on every system:
// the source address, where the socket needs it named, and the ECN
// codepoint in the option of the peer's family (an IPv4 peer of a
// dual-stack socket takes the IPv4 one).
struct SendControl {
  const SocketAddress* source = nullptr;  // null: the system's choice
  std::uint8_t ecn = 0;                   // 0: none
  bool ecn_v6 = false;
};

// One message the system handed over: one datagram, or several of
// `segment` bytes each (the last may be shorter) where the system coalesced
// a run from one peer.
struct ReceivedMessage {
  std::span<const std::uint8_t> data;
  std::size_t segment = 0;  // 0: one datagram
  ngtcp2_path path{};       // local: where it arrived; remote: who sent it
  std::uint8_t ecn = 0;     // 0 where the system does not report it

  template <class F>
  void for_each_datagram(F&& fn) const {
    const std::size_t step = segment == 0 ? data.size() : segment;
    if (step == 0) return;  // an empty datagram: nothing a QUIC packet can be
    for (std::size_t at = 0; at < data.size(); at += step) fn(data.subspan(at, std::min(step, data.size() - at)));
  }
};

// The batches are made with make_unique_for_overwrite: their byte buffers
// are written before they are read, and left as they are, an endpoint's
// pages are only touched as far as its traffic reaches (a zeroed batch cost
// every endpoint, however idle, about 220 KiB of resident memory).
struct RecvBatch {
  // Received bytes, one message after another; large enough for BATCH
  // messages of RECV_SLOT bytes, or fewer coalesced ones.
  std::array<std::uint8_t, BATCH * RECV_SLOT> bytes;
  struct Message {
    std::size_t offset = 0;
    std::size_t len = 0;  // 0: dropped (did not fit)
    std::size_t segment = 0;
    SocketAddress remote;
    SocketAddress local;
    std::uint8_t ecn = 0;
  };
  std::array<Message, BATCH> messages;
  std::size_t count = 0;

  ReceivedMessage message(std::size_t i) const {
    const Message& m = messages[i];
    ReceivedMessage r;
    r.data = {bytes.data() + m.offset, m.len};
    r.segment = m.segment;
    r.path.local = m.local.view();
    r.path.remote = m.remote.view();
    r.ecn = m.ecn;
    return r;
  }
};

struct SendBatch {
  std::array<std::array<std::uint8_t, MAX_UDP_PAYLOAD>, BATCH> buffers;
  std::array<std::size_t, BATCH> lens;
  std::array<SocketAddress, BATCH> remote;
  // Only kept where the socket needs it told (a wildcard bind).
  std::array<SocketAddress, BATCH> local;
  std::array<std::uint8_t, BATCH> ecn;
  // The connection each packet belongs to. A segmented send carries one
  // connection's packets only: a receiver that spreads its port over
  // several sockets by connection id (ours does) steers the whole send by
  // its first packet, so two connections to one server port in one send
  // would put the second's packets on the wrong socket.
  std::array<const void*, BATCH> flow;
  std::size_t count = 0;

  SendControl control(std::size_t i, bool name_source) const {
    SendControl c;
    if (name_source && !local[i].is_unspecified()) c.source = &local[i];
    c.ecn = ecn[i];
    if (c.ecn != 0) c.ecn_v6 = remote[i].is_native_v6();
    return c;
  }

  // The order the packets leave in, as indices into the batch. Connections
  // write their packets as their datagrams come, so one connection's
  // packets lie between other connections'; group_by_flow() puts each
  // connection's together (in the order written, connections in the order
  // of their first packet), so that they can leave as one segmented
  // message. Order matters within a connection only.
  std::array<std::uint8_t, BATCH> order;

  void group_by_flow() {
    static_assert(BATCH <= 64, "the placed set is one 64-bit word");
    std::uint64_t placed = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if ((placed >> i) & 1U) continue;
      order[at++] = static_cast<std::uint8_t>(i);
      for (std::size_t j = i + 1; j < count; ++j) {
        if (((placed >> j) & 1U) == 0 && flow[j] == flow[i]) {
          order[at++] = static_cast<std::uint8_t>(j);
          placed |= std::uint64_t{1} << j;
        }
      }
    }
  }
  // The order as written, where packets leave one message each anyway.
  void keep_order() {
    for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint8_t>(i);
  }
  // The order for a system that segments sends or one that does not.
  void arrange(bool segmenting) {
    if (segmenting) {
      group_by_flow();
    } else {
      keep_order();
    }
  }

  // How many packets from position `first` of the order on may leave as one
  // segmented message: one peer, one connection, one source address, one
  // ECN codepoint, and one size (the last may be shorter), within the
  // system's limits.
  std::size_t run_length(std::size_t first, std::size_t max_segments, std::size_t max_bytes) const {
    const std::size_t head = order[first];
    const std::size_t size = lens[head];
    std::size_t n = 1;
    while (first + n < count && n < max_segments && (n + 1) * size <= max_bytes) {
      const std::size_t next = order[first + n];
      if (lens[next] > size || ecn[next] != ecn[head] || flow[next] != flow[head] ||
          !(remote[next] == remote[head]) || !(local[next] == local[head])) {
        break;
      }
      ++n;
      if (lens[next] < size) break;  // a shorter packet ends the run
    }
    return n;
  }
};

}  // namespace vemlo::quic::detail
