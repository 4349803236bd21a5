// Batched UDP I/O of one endpoint's socket: the transport's only
// platform-specific part. On Linux a batch moves in one recvmmsg or sendmmsg,
// with the ECN bits of received packets and segmentation offload (GSO) for
// runs of packets to one peer; on Windows each packet moves in its own
// non-blocking recvfrom or sendto, which is what Winsock offers for UDP.
//
// Ownership and thread: owned by the endpoint and used only on its strand;
// the socket it is given outlives it. Errors: none escape. A failed receive
// ends the batch; a failed send loses that packet, which QUIC recovers.
#pragma once

#include <asio/ip/udp.hpp>
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

namespace vemlo::quic::detail {

inline constexpr std::size_t MAX_UDP_PAYLOAD = 1500;  // per send slot
inline constexpr std::size_t RECV_SLOT = 2048;
inline constexpr std::size_t BATCH = 64;

struct ReceivedDatagram {
  std::span<const std::uint8_t> data;
  const sockaddr_storage* from;
  socklen_t fromlen;
  std::uint8_t ecn;  // the packet's ECN codepoint, 0 where the system does not report it
};

class PacketIo {
 public:
  explicit PacketIo(asio::ip::udp::socket& socket);
  ~PacketIo();
  PacketIo(const PacketIo&) = delete;
  PacketIo& operator=(const PacketIo&) = delete;

  // Socket options, each best effort: buffer sizes, ECN reporting, and
  // whatever the platform needs to keep one peer's error from ending reads.
  void configure(bool ipv6);

  // Takes up to BATCH waiting datagrams without blocking; returns how many.
  // Each stays valid until the next receive(); one that did not fit its
  // slot reads as empty.
  std::size_t receive();
  ReceivedDatagram received(std::size_t i) const;

  // The outgoing batch: a slot of MAX_UDP_PAYLOAD bytes to write a packet
  // into, then commit() names its length and peer. slot() needs room; the
  // caller flushes when full().
  bool full() const;
  std::uint8_t* slot();
  void commit(std::size_t len, const ngtcp2_addr& remote);
  // Sends what is batched, then empties the batch.
  void flush();

 private:
  struct RecvBatch;
  struct SendBatch;
  asio::ip::udp::socket& socket_;
  std::unique_ptr<RecvBatch> recv_;
  std::unique_ptr<SendBatch> send_;
  bool gso_ = false;  // the kernel segments UDP sends (UDP_SEGMENT)
};

}  // namespace vemlo::quic::detail
