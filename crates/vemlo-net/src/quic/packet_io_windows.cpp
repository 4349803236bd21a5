// Windows: Winsock has no batched UDP calls, so a batch is a loop of
// non-blocking recvfrom or sendto, one packet each. The batch boundaries stay
// the same as on Linux, so the endpoint still flushes and re-arms its timer
// once per batch.
#include "packet_io.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <array>
#include <cstring>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace vemlo::quic::detail {

struct PacketIo::RecvBatch {
  std::array<std::array<std::uint8_t, RECV_SLOT>, BATCH> buffers;
  std::array<sockaddr_storage, BATCH> addrs;
  std::array<int, BATCH> addrlens;
  std::array<std::size_t, BATCH> lens;
};

struct PacketIo::SendBatch {
  std::array<std::array<std::uint8_t, MAX_UDP_PAYLOAD>, BATCH> buffers;
  std::array<sockaddr_storage, BATCH> addrs;
  std::array<int, BATCH> addrlens;
  std::array<std::size_t, BATCH> lens;
  std::size_t count = 0;
};

PacketIo::PacketIo(asio::ip::udp::socket& socket)
    : socket_(socket), recv_(std::make_unique<RecvBatch>()), send_(std::make_unique<SendBatch>()) {}

PacketIo::~PacketIo() = default;

void PacketIo::configure(bool) {
  const SOCKET s = socket_.native_handle();
  // Large buffers absorb bursts between two batches.
  int size = 4 << 20;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  // By default Windows turns an ICMP port-unreachable for an earlier send
  // into WSAECONNRESET on a later receive, and a pending overlapped receive
  // fails with it: one peer that went away would keep interrupting reads
  // meant for every other peer. Those reports carry nothing QUIC needs.
  BOOL report = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

std::size_t PacketIo::receive() {
  RecvBatch& b = *recv_;
  const SOCKET s = socket_.native_handle();
  std::size_t n = 0;
  while (n < BATCH) {
    b.addrlens[n] = sizeof(sockaddr_storage);
    const int got = ::recvfrom(s, reinterpret_cast<char*>(b.buffers[n].data()), static_cast<int>(RECV_SLOT), 0,
                               reinterpret_cast<sockaddr*>(&b.addrs[n]), &b.addrlens[n]);
    if (got >= 0) {
      b.lens[n++] = static_cast<std::size_t>(got);
      continue;
    }
    const int error = ::WSAGetLastError();
    if (error == WSAEMSGSIZE) {
      b.lens[n++] = 0;  // did not fit: read as empty, which is dropped
      continue;
    }
    // A late port-unreachable report where the option above was refused.
    if (error == WSAECONNRESET) continue;
    break;  // WSAEWOULDBLOCK: nothing more waits; anything else ends the batch too
  }
  return n;
}

ReceivedDatagram PacketIo::received(std::size_t i) const {
  const RecvBatch& b = *recv_;
  return {{b.buffers[i].data(), b.lens[i]}, &b.addrs[i], b.addrlens[i], 0};
}

bool PacketIo::full() const { return send_->count == BATCH; }

std::uint8_t* PacketIo::slot() { return send_->buffers[send_->count].data(); }

void PacketIo::commit(std::size_t len, const ngtcp2_addr& remote) {
  SendBatch& b = *send_;
  const std::size_t i = b.count;
  std::memcpy(&b.addrs[i], remote.addr, remote.addrlen);
  b.addrlens[i] = static_cast<int>(remote.addrlen);
  b.lens[i] = len;
  ++b.count;
}

void PacketIo::flush() {
  SendBatch& b = *send_;
  const SOCKET s = socket_.native_handle();
  for (std::size_t i = 0; i < b.count; ++i) {
    // A full buffer or an unreachable peer loses this packet only; QUIC
    // recovers from the loss.
    (void)::sendto(s, reinterpret_cast<const char*>(b.buffers[i].data()), static_cast<int>(b.lens[i]), 0,
                   reinterpret_cast<const sockaddr*>(&b.addrs[i]), b.addrlens[i]);
  }
  b.count = 0;
}

}  // namespace vemlo::quic::detail
