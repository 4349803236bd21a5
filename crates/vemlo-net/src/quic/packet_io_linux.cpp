// Linux: a batch moves in one recvmmsg or sendmmsg; runs of equal-sized
// packets to one peer leave as one segmented message (UDP_SEGMENT). The
// destination address and ECN bits of each received packet come in control
// messages, and the source address and ECN codepoint of each sent one go in
// them.
#include "packet_io.h"

#include <linux/filter.h>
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

// Room for every control message one datagram may carry either way: the
// destination or source address of either family, the traffic class of
// either family (a dual-stack socket may report both), and a segment size.
constexpr std::size_t CONTROL_BYTES = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) +
                                      2 * CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(std::uint16_t));

// Appends one control message at `used` bytes into `control` and returns
// the bytes now used. Placed by offset rather than with CMSG_NXTHDR, which
// reads the length of the header it steps onto.
std::size_t add_control(std::uint8_t* control, std::size_t used, int level, int type, const void* data,
                        std::size_t len) {
  auto* c = reinterpret_cast<cmsghdr*>(control + used);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(len);
  std::memcpy(CMSG_DATA(c), data, len);
  return used + CMSG_SPACE(len);
}

}  // namespace

// Control messages are read and written as cmsghdr in place.
struct alignas(cmsghdr) ControlBuffer {
  std::array<std::uint8_t, CONTROL_BYTES> bytes;
  std::uint8_t* data() { return bytes.data(); }
  static constexpr std::size_t size() { return CONTROL_BYTES; }
};

struct PacketIo::System {
  std::array<iovec, BATCH> recv_iov;
  std::array<mmsghdr, BATCH> recv_msgs;
  std::array<ControlBuffer, BATCH> recv_control;

  std::array<iovec, BATCH> send_iov;
  std::array<mmsghdr, BATCH> send_msgs;
  std::array<ControlBuffer, BATCH> send_control;
  bool gso = false;  // the kernel segments UDP sends (UDP_SEGMENT)
};

PacketIo::PacketIo(asio::ip::udp::socket& socket)
    : socket_(socket),
      recv_(std::make_unique_for_overwrite<RecvBatch>()),
      send_(std::make_unique_for_overwrite<SendBatch>()),
      system_(std::make_unique_for_overwrite<System>()) {}

PacketIo::~PacketIo() = default;

void PacketIo::configure() {
  const int fd = socket_.native_handle();
  bound_.len = sizeof bound_.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound_.storage), &bound_.len) != 0) bound_.len = 0;
  // Large kernel buffers absorb bursts between two batches.
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
  if (bound_.is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
  // On a wildcard bind every reply names its source: the address its
  // path's packets arrived at, which the kernel reports with each one.
  if (bound_.len != 0 && bound_.is_unspecified()) {
    wildcard_ = bound_.is_v6() ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0
                      : ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
  }
  // Segmentation offload: several packets for one peer leave in one send.
  // A kernel without it says so here; a device without it says so on the
  // first segmented send, which flush() then repeats packet by packet.
  int segment = 0;
  socklen_t segment_len = sizeof segment;
  system_->gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &segment_len) == 0;
}

bool PacketIo::ports_shareable() { return true; }

bool PacketIo::share_port(asio::ip::udp::socket& socket) {
  int on = 1;
  return ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
}

// A classic BPF program over the UDP payload (offset 0 is the packet's
// first byte). A long header's destination id starts at offset 6 (type
// byte, 4-byte version, id length); a short header's at offset 1. A
// datagram with neither the long-header bit nor QUIC's fixed bit (a STUN
// answer, say) goes to the first socket. A packet too short to hold the
// byte ends the program, which then answers 0: the first socket too.
bool PacketIo::steer_by_connection_id(asio::ip::udp::socket& socket, std::size_t group_size) {
  if (group_size < 2 || group_size > 255) return false;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),                  // 0: A = first byte
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 3, 0),       // 1: long header -> 5
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x40, 0, 5),       // 2: no fixed bit -> 8
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),                  // 3: short header's id
      BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),                    // 4: -> 6
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),                  // 5: long header's id
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<std::uint32_t>(group_size)),  // 6
      BPF_STMT(BPF_RET | BPF_A, 0),                           // 7
      BPF_STMT(BPF_RET | BPF_K, 0),                           // 8: not QUIC
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

std::size_t PacketIo::receive() {
  RecvBatch& b = *recv_;
  System& s = *system_;
  for (std::size_t i = 0; i < BATCH; ++i) {
    s.recv_iov[i] = {b.bytes.data() + i * RECV_SLOT, RECV_SLOT};
    msghdr& h = s.recv_msgs[i].msg_hdr;
    h = {};
    h.msg_name = &b.messages[i].remote.storage;
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &s.recv_iov[i];
    h.msg_iovlen = 1;
    h.msg_control = s.recv_control[i].data();
    h.msg_controllen = s.recv_control[i].size();
    s.recv_msgs[i].msg_len = 0;
  }
  const int n = ::recvmmsg(socket_.native_handle(), s.recv_msgs.data(), BATCH, MSG_DONTWAIT, nullptr);
  b.count = n > 0 ? static_cast<std::size_t>(n) : 0;
  for (std::size_t i = 0; i < b.count; ++i) {
    msghdr& h = s.recv_msgs[i].msg_hdr;
    RecvBatch::Message& m = b.messages[i];
    m.offset = i * RECV_SLOT;
    m.len = (h.msg_flags & MSG_TRUNC) ? 0 : s.recv_msgs[i].msg_len;  // did not fit: dropped
    m.segment = 0;
    m.remote.len = h.msg_namelen;
    m.ecn = 0;
    bool have_local = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS && c->cmsg_len >= CMSG_LEN(1)) {
        m.ecn = *CMSG_DATA(c) & IPTOS_ECN_MASK;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int tclass = 0;
        std::memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
        m.ecn = static_cast<std::uint8_t>(tclass & IPTOS_ECN_MASK);
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
                 c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo)) && !have_local) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        fill_local(m.local, &info.ipi_addr, false, static_cast<std::uint32_t>(info.ipi_ifindex));
        have_local = true;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                 c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        fill_local(m.local, &info.ipi6_addr, true, info.ipi6_ifindex);
        have_local = true;
      }
    }
    if (!have_local) {
      m.local.assign(bound_.view());
    }
  }
  return b.count;
}

// Each connection's packets are put together; a run of them with one size
// (the last may be shorter) leaves as one segmented message, the rest one
// message each. All messages leave in one sendmmsg.
void PacketIo::flush() {
  SendBatch& b = *send_;
  System& s = *system_;
  std::size_t messages = 0;
  b.arrange(s.gso);
  for (std::size_t at = 0; at < b.count; ++at) {
    const std::size_t i = b.order[at];
    s.send_iov[at] = {b.buffers[i].data(), b.lens[i]};
  }
  for (std::size_t at = 0; at < b.count;) {
    const std::size_t n = s.gso ? b.run_length(at, GSO_MAX_SEGMENTS, GSO_MAX_BYTES) : 1;
    const std::size_t i = b.order[at];
    msghdr& h = s.send_msgs[messages].msg_hdr;
    h = {};
    h.msg_name = &b.remote[i].storage;
    h.msg_namelen = b.remote[i].len;
    h.msg_iov = &s.send_iov[at];
    h.msg_iovlen = n;
    std::uint8_t* control = s.send_control[messages].data();
    std::size_t used = 0;
    if (n > 1) {
      const auto segment = static_cast<std::uint16_t>(b.lens[i]);
      used = add_control(control, used, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment);
    }
    const SendControl sc = b.control(i, wildcard_);
    if (sc.source && sc.source->is_v6()) {
      in6_pktinfo info{};
      info.ipi6_addr = sc.source->v6().sin6_addr;
      info.ipi6_ifindex = sc.source->v6().sin6_scope_id;
      used = add_control(control, used, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
    } else if (sc.source) {
      in_pktinfo info{};
      info.ipi_spec_dst = sc.source->v4().sin_addr;
      used = add_control(control, used, IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
    }
    if (sc.ecn != 0) {
      const int tos = sc.ecn;
      used = add_control(control, used, sc.ecn_v6 ? IPPROTO_IPV6 : IPPROTO_IP, sc.ecn_v6 ? IPV6_TCLASS : IP_TOS, &tos,
                         sizeof tos);
    }
    if (used != 0) {
      h.msg_control = control;
      h.msg_controllen = used;
    }
    ++messages;
    at += n;
  }
  std::size_t sent = 0;
  while (sent < messages) {
    int n = ::sendmmsg(socket_.native_handle(), s.send_msgs.data() + sent, static_cast<unsigned>(messages - sent), 0);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    msghdr& failed = s.send_msgs[sent].msg_hdr;
    if (errno == EIO && failed.msg_iovlen > 1) {
      // The device cannot segment: from now on one packet per message, and
      // this message's packets go that way now, with its other control
      // messages (the segment size comes first).
      s.gso = false;
      auto* first = static_cast<std::uint8_t*>(failed.msg_control);
      const std::size_t skip = CMSG_SPACE(sizeof(std::uint16_t));
      for (std::size_t k = 0; k < failed.msg_iovlen; ++k) {
        msghdr one{};
        one.msg_name = failed.msg_name;
        one.msg_namelen = failed.msg_namelen;
        one.msg_iov = failed.msg_iov + k;
        one.msg_iovlen = 1;
        if (failed.msg_controllen > skip) {
          one.msg_control = first + skip;
          one.msg_controllen = failed.msg_controllen - skip;
        }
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
