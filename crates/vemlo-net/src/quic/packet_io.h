// Batched UDP I/O of one endpoint's socket: the transport's only
// platform-specific part. A batch moves in as few system calls as the system
// allows (recvmmsg and sendmmsg with segmentation offload on Linux;
// WSARecvMsg and WSASendMsg, with send segmentation and receive coalescing
// where Windows grants them, on Windows). Every packet leaves with the ECN
// codepoint ngtcp2 chose for it, and on a wildcard bind from the local
// address its path's packets arrived at: the system's own choice of source
// would be the first address of the outgoing interface, which a peer that
// reached a second address (behind a strict NAT, or on a connected socket)
// drops.
//
// Ownership and thread: owned by the endpoint and used only on its strand;
// the socket it is given outlives it. Errors: none escape. A failed receive
// ends the batch; a failed send loses that packet, which QUIC recovers.
#pragma once

#include <asio/bind_executor.hpp>
#include <asio/ip/udp.hpp>
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <array>
#include <cstdint>
#include <memory>

#include "packet_batch.h"

namespace vemlo::quic::detail {

class PacketIo {
 public:
  explicit PacketIo(asio::ip::udp::socket& socket);
  ~PacketIo();
  PacketIo(const PacketIo&) = delete;
  PacketIo& operator=(const PacketIo&) = delete;

  // Socket options, each best effort: buffer sizes, ECN and destination
  // address reporting, offloads, and whatever the platform needs to keep
  // one peer's error from ending reads. Call once the socket is bound.
  void configure();

  // Several sockets on one port, one per endpoint of a group. share_port
  // goes before the bind, on every socket of the group; false where the
  // system cannot share a port (Windows: one endpoint there).
  static bool share_port(asio::ip::udp::socket& socket);
  static bool ports_shareable();
  // Once all `group_size` sockets are bound (in their order in the group):
  // the system hands each packet to the socket whose index is the first
  // byte of its destination connection id modulo the group's size, and
  // any datagram that is no QUIC packet to the first socket. False where
  // the system refuses; packets then reach sockets by the system's own
  // hash and the endpoints hand them to their owners.
  static bool steer_by_connection_id(asio::ip::udp::socket& socket, std::size_t group_size);

  // Calls `handler(error_code)` on `executor` once a datagram may be read;
  // the datagram stays in the socket for receive(), which reads its
  // addresses too. Armed after the socket was drained, it misses nothing:
  // Asio's epoll reactor re-arms the socket for every wait (one epoll_ctl),
  // which reports a datagram that came in between, and elsewhere it waits
  // with select, which reports what is there. Peeking for the datagram
  // instead cost two system calls per wake-up where this costs one.
  template <class Executor, class Handler>
  void async_wait_readable(const Executor& executor, Handler&& handler);

  // Takes the waiting datagrams without blocking, up to one batch; returns
  // how many messages. Each stays valid until the next receive().
  std::size_t receive();
  ReceivedMessage received(std::size_t i) const { return recv_->message(i); }

  // The outgoing batch: a slot of MAX_UDP_PAYLOAD bytes to write a packet
  // into, then commit() names its length, path, ECN codepoint and flow (the
  // connection it belongs to; null for a stateless packet). slot() needs
  // room; the caller flushes when full().
  bool full() const { return send_->count == BATCH; }
  std::uint8_t* slot() { return send_->buffers[send_->count].data(); }
  void commit(std::size_t len, const ngtcp2_path& path, std::uint8_t ecn, const void* flow = nullptr);
  // Sends what is batched, then empties the batch.
  void flush();

 private:
  struct System;  // per-system state: control-message buffers, offload flags
  void fill_local(SocketAddress& local, const void* addr, bool v6_addr, std::uint32_t ifindex) const;

  asio::ip::udp::socket& socket_;
  std::unique_ptr<RecvBatch> recv_;
  std::unique_ptr<SendBatch> send_;
  std::unique_ptr<System> system_;
  SocketAddress bound_;       // what the socket is bound to; its family is the socket's
  bool wildcard_ = false;     // bound to the unspecified address: sources are ours to name
};

template <class Executor, class Handler>
void PacketIo::async_wait_readable(const Executor& executor, Handler&& handler) {
  socket_.async_wait(asio::socket_base::wait_read, asio::bind_executor(executor, std::forward<Handler>(handler)));
}

}  // namespace vemlo::quic::detail
