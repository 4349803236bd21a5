// Windows: Winsock has no batched UDP calls, so a batch is a loop of
// non-blocking receives or sends through Asio, one packet each. The batch
// boundaries stay the same as on Linux, so the endpoint still flushes and
// re-arms its timer once per batch.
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
  std::array<socklen_t, BATCH> addrlens;
  std::array<std::size_t, BATCH> lens;
  asio::ip::udp::endpoint from;
};

struct PacketIo::SendBatch {
  std::array<std::array<std::uint8_t, MAX_UDP_PAYLOAD>, BATCH> buffers;
  std::array<asio::ip::udp::endpoint, BATCH> peers;
  std::array<std::size_t, BATCH> lens;
  std::size_t count = 0;
};

PacketIo::PacketIo(asio::ip::udp::socket& socket)
    : socket_(socket), recv_(std::make_unique<RecvBatch>()), send_(std::make_unique<SendBatch>()) {}

PacketIo::~PacketIo() = default;

void PacketIo::configure(bool) {
  // Large buffers absorb bursts between two batches.
  constexpr int size = 4 << 20;
  std::error_code ignored;
  socket_.set_option(asio::socket_base::receive_buffer_size(size), ignored);
  socket_.set_option(asio::socket_base::send_buffer_size(size), ignored);
  // By default Windows turns an ICMP port-unreachable for an earlier send
  // into WSAECONNRESET on a later receive, and a pending overlapped receive
  // fails with it: one peer that went away would keep interrupting reads
  // meant for every other peer. Those reports carry nothing QUIC needs.
  BOOL report = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(socket_.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

std::size_t PacketIo::receive() {
  RecvBatch& b = *recv_;
  std::size_t n = 0;
  while (n < BATCH) {
    std::error_code ec;
    const std::size_t got = socket_.receive_from(asio::buffer(b.buffers[n]), b.from, 0, ec);
    if (ec == asio::error::message_size) {
      b.lens[n] = 0;  // did not fit: read as empty, which is dropped
    } else if (ec == asio::error::connection_reset) {
      continue;  // a late port-unreachable report where the option above was refused
    } else if (ec) {
      break;  // would_block: nothing more waits; anything else ends the batch too
    } else {
      b.lens[n] = got;
    }
    // The endpoint holds a sockaddr of its family; copied so the batch keeps
    // one address per datagram.
    std::memcpy(&b.addrs[n], b.from.data(), b.from.size());
    b.addrlens[n] = static_cast<socklen_t>(b.from.size());
    ++n;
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
  asio::ip::udp::endpoint& peer = b.peers[b.count];
  const auto addrlen = static_cast<std::size_t>(remote.addrlen);
  if (addrlen > peer.capacity()) return;  // not an IP address: nothing to send to
  std::memcpy(peer.data(), remote.addr, addrlen);
  peer.resize(addrlen);
  b.lens[b.count] = len;
  ++b.count;
}

void PacketIo::flush() {
  SendBatch& b = *send_;
  for (std::size_t i = 0; i < b.count; ++i) {
    // A full buffer or an unreachable peer loses this packet only; QUIC
    // recovers from the loss.
    std::error_code ignored;
    socket_.send_to(asio::buffer(b.buffers[i].data(), b.lens[i]), b.peers[i], 0, ignored);
  }
  b.count = 0;
}

}  // namespace vemlo::quic::detail
