// Linux: a batch moves in one recvmmsg or sendmmsg; runs of equal-sized
// packets to one peer leave as one segmented message (UDP_SEGMENT).
#include "packet_io.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vemlo::quic::detail {

namespace {

// The kernel's limits for one segmented send: at most 64 segments and a
// payload that fits one IP datagram.
constexpr std::size_t GSO_MAX_SEGMENTS = 64;
constexpr std::size_t GSO_MAX_BYTES = 65000;

bool same_address(const sockaddr_storage& a, socklen_t alen, const sockaddr_storage& b, socklen_t blen) {
  return alen == blen && std::memcmp(&a, &b, alen) == 0;
}

}  // namespace

struct PacketIo::RecvBatch {
  std::array<std::array<std::uint8_t, RECV_SLOT>, BATCH> buffers;
  std::array<iovec, BATCH> iov;
  std::array<sockaddr_storage, BATCH> addrs;
  // Room for IP_TOS and IPV6_TCLASS both, should a dual-stack socket deliver two.
  std::array<std::array<std::uint8_t, 2 * CMSG_SPACE(sizeof(int))>, BATCH> control;
  std::array<mmsghdr, BATCH> msgs;
  std::array<std::uint8_t, BATCH> ecn;
};

struct PacketIo::SendBatch {
  std::array<std::array<std::uint8_t, MAX_UDP_PAYLOAD>, BATCH> buffers;
  std::array<iovec, BATCH> iov;
  std::array<sockaddr_storage, BATCH> addrs;
  std::array<socklen_t, BATCH> addrlens;
  std::array<mmsghdr, BATCH> msgs;
  // One UDP_SEGMENT control message per message that carries several packets.
  std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))>, BATCH> control;
  std::size_t count = 0;
};

PacketIo::PacketIo(asio::ip::udp::socket& socket)
    : socket_(socket), recv_(std::make_unique<RecvBatch>()), send_(std::make_unique<SendBatch>()) {}

PacketIo::~PacketIo() = default;

void PacketIo::configure(bool ipv6) {
  const int fd = socket_.native_handle();
  // Large kernel buffers absorb bursts between two batches.
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
  if (ipv6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
  // Segmentation offload: several packets for one peer leave in one send.
  // A kernel without it says so here; a device without it says so on the
  // first segmented send, which flush() then repeats packet by packet.
  int segment = 0;
  socklen_t segment_len = sizeof segment;
  gso_ = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &segment_len) == 0;
}

std::size_t PacketIo::receive() {
  RecvBatch& b = *recv_;
  for (std::size_t i = 0; i < BATCH; ++i) {
    b.iov[i] = {b.buffers[i].data(), b.buffers[i].size()};
    b.msgs[i].msg_hdr = {};
    b.msgs[i].msg_hdr.msg_name = &b.addrs[i];
    b.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
    b.msgs[i].msg_hdr.msg_iovlen = 1;
    b.msgs[i].msg_hdr.msg_control = b.control[i].data();
    b.msgs[i].msg_hdr.msg_controllen = b.control[i].size();
    b.msgs[i].msg_len = 0;
  }
  const int n = ::recvmmsg(socket_.native_handle(), b.msgs.data(), BATCH, MSG_DONTWAIT, nullptr);
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    msghdr& h = b.msgs[i].msg_hdr;
    if (h.msg_flags & MSG_TRUNC) b.msgs[i].msg_len = 0;  // read as empty, which is dropped
    std::uint8_t ecn = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS && c->cmsg_len) {
        ecn = *CMSG_DATA(c) & IPTOS_ECN_MASK;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int tclass = 0;
        std::memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
        ecn = static_cast<std::uint8_t>(tclass & IPTOS_ECN_MASK);
      }
    }
    b.ecn[i] = ecn;
  }
  return static_cast<std::size_t>(n);
}

ReceivedDatagram PacketIo::received(std::size_t i) const {
  const RecvBatch& b = *recv_;
  return {{b.buffers[i].data(), b.msgs[i].msg_len}, &b.addrs[i], b.msgs[i].msg_hdr.msg_namelen, b.ecn[i]};
}

bool PacketIo::full() const { return send_->count == BATCH; }

std::uint8_t* PacketIo::slot() { return send_->buffers[send_->count].data(); }

void PacketIo::commit(std::size_t len, const ngtcp2_addr& remote) {
  SendBatch& b = *send_;
  const std::size_t i = b.count;
  std::memcpy(&b.addrs[i], remote.addr, remote.addrlen);
  b.addrlens[i] = remote.addrlen;
  b.iov[i] = {b.buffers[i].data(), len};
  ++b.count;
}

// Packets for one address that follow each other in the batch with one size
// (the last may be shorter) leave as one segmented message; the rest one
// message each. All messages leave in one sendmmsg.
void PacketIo::flush() {
  SendBatch& b = *send_;
  std::size_t messages = 0;
  for (std::size_t i = 0; i < b.count;) {
    std::size_t n = 1;
    const std::size_t size = b.iov[i].iov_len;
    if (gso_) {
      while (i + n < b.count && n < GSO_MAX_SEGMENTS && (n + 1) * size <= GSO_MAX_BYTES &&
             b.iov[i + n].iov_len <= size && same_address(b.addrs[i], b.addrlens[i], b.addrs[i + n], b.addrlens[i + n])) {
        ++n;
        if (b.iov[i + n - 1].iov_len < size) break;  // a shorter packet ends the run
      }
    }
    msghdr& h = b.msgs[messages].msg_hdr;
    h = {};
    h.msg_name = &b.addrs[i];
    h.msg_namelen = b.addrlens[i];
    h.msg_iov = &b.iov[i];
    h.msg_iovlen = n;
    if (n > 1) {
      h.msg_control = b.control[messages].data();
      h.msg_controllen = b.control[messages].size();
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(size);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    ++messages;
    i += n;
  }
  std::size_t sent = 0;
  while (sent < messages) {
    int n = ::sendmmsg(socket_.native_handle(), b.msgs.data() + sent, static_cast<unsigned>(messages - sent), 0);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    msghdr& failed = b.msgs[sent].msg_hdr;
    if (errno == EIO && failed.msg_control) {
      // The device cannot segment: from now on one packet per message, and
      // this message's packets go that way now.
      gso_ = false;
      for (std::size_t k = 0; k < failed.msg_iovlen; ++k) {
        msghdr one{};
        one.msg_name = failed.msg_name;
        one.msg_namelen = failed.msg_namelen;
        one.msg_iov = failed.msg_iov + k;
        one.msg_iovlen = 1;
        (void)::sendmsg(socket_.native_handle(), &one, 0);
      }
    }
    // A full socket buffer or an unreachable peer: QUIC recovers from the
    // loss; skip the message that failed and go on with the rest.
    ++sent;
  }
  b.count = 0;
}

}  // namespace vemlo::quic::detail
