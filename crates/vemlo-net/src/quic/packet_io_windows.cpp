// Windows: Winsock has no call that moves several messages, so a batch is a
// loop of non-blocking WSARecvMsg or WSASendMsg calls, one message each.
// Where the system grants them, one received message holds a coalesced run
// of datagrams from one peer (UDP_RECV_MAX_COALESCED_SIZE) and one sent
// message a run of equal-sized packets (UDP_SEND_MSG_SIZE); where it refuses
// them, one datagram each. The destination address and ECN bits of a
// received datagram come in control messages, and the source address and
// ECN codepoint of a sent one go in them.
//
// Wine 8 delivers the received control messages but ignores the ones given
// to WSASendMsg, and refuses both offloads: under it every packet leaves from
// the system's choice of source address, without an ECN mark.
#include "packet_io.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <array>
#include <cstring>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
// Not yet in every mingw-w64 header.
#ifndef UDP_SEND_MSG_SIZE
#define UDP_SEND_MSG_SIZE 2
#endif
#ifndef UDP_RECV_MAX_COALESCED_SIZE
#define UDP_RECV_MAX_COALESCED_SIZE 3
#endif
#ifndef UDP_COALESCED_INFO
#define UDP_COALESCED_INFO 3
#endif
#ifndef IP_RECVECN
#define IP_RECVECN 50
#endif
#ifndef IPV6_RECVECN
#define IPV6_RECVECN 50
#endif
#ifndef IPV6_ECN
#define IPV6_ECN 50
#endif

namespace vemlo::quic::detail {

namespace {

// Windows' limits for one segmented send, as on Linux.
constexpr std::size_t USO_MAX_SEGMENTS = 64;
constexpr std::size_t USO_MAX_BYTES = 65000;
// The largest coalesced message we ask for; the batch holds two.
constexpr DWORD URO_MAX_BYTES = 65000;
static_assert(BATCH * RECV_SLOT >= 2 * URO_MAX_BYTES);

// Room for every control message one message may carry either way (a
// dual-stack socket reports the destination in both families' forms, and
// a buffer too small loses the datagram with it).
constexpr std::size_t CONTROL_BYTES = 2 * WSA_CMSG_SPACE(sizeof(IN6_PKTINFO)) + 4 * WSA_CMSG_SPACE(sizeof(INT)) +
                                      WSA_CMSG_SPACE(sizeof(DWORD));

// Appends one control message at `used` bytes into `control` and returns
// the bytes now used.
std::size_t add_control(char* control, std::size_t used, INT level, INT type, const void* data, std::size_t len) {
  auto* c = reinterpret_cast<WSACMSGHDR*>(control + used);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = WSA_CMSG_LEN(len);
  std::memcpy(WSA_CMSG_DATA(c), data, len);
  return used + WSA_CMSG_SPACE(len);
}

bool set_option(SOCKET s, int level, int name, DWORD value) {
  return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

}  // namespace

struct PacketIo::System {
  LPFN_WSARECVMSG recv_msg = nullptr;
  struct alignas(WSACMSGHDR) Control {
    std::array<char, CONTROL_BYTES> bytes;
  };
  Control recv_control;
  Control send_control;
  std::array<WSABUF, USO_MAX_SEGMENTS> send_bufs;
  bool uso = false;       // the system segments sends (UDP_SEND_MSG_SIZE)
  bool uro = false;       // the system coalesces receives (UDP_RECV_MAX_COALESCED_SIZE)
  bool send_ecn = true;   // until a send with the ECN control message is refused
};

PacketIo::PacketIo(asio::ip::udp::socket& socket)
    : socket_(socket),
      recv_(std::make_unique_for_overwrite<RecvBatch>()),
      send_(std::make_unique_for_overwrite<SendBatch>()),
      system_(std::make_unique_for_overwrite<System>()) {}

PacketIo::~PacketIo() = default;

void PacketIo::configure() {
  const SOCKET s = socket_.native_handle();
  int bound_len = sizeof bound_.storage;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound_.storage), &bound_len) != 0) bound_len = 0;
  bound_.len = bound_len;
  // Large buffers absorb bursts between two batches.
  constexpr int size = 4 << 20;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  // By default Windows turns an ICMP port-unreachable for an earlier send
  // into WSAECONNRESET on a later receive: one peer that went away would
  // keep interrupting reads meant for every other peer. Those reports carry
  // nothing QUIC needs.
  BOOL report = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);

  GUID id = WSAID_WSARECVMSG;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &system_->recv_msg,
                 sizeof system_->recv_msg, &returned, nullptr, nullptr) != 0) {
    system_->recv_msg = nullptr;
  }
  // ECN of received packets: Windows' own option where it has one, else the
  // traffic class, whose low bits are the same codepoint.
  if (!set_option(s, IPPROTO_IP, IP_RECVECN, 1)) set_option(s, IPPROTO_IP, IP_RECVTOS, 1);
  if (bound_.is_v6() && !set_option(s, IPPROTO_IPV6, IPV6_RECVECN, 1)) set_option(s, IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
  if (bound_.len != 0 && bound_.is_unspecified() && system_->recv_msg) {
    wildcard_ = bound_.is_v6() ? set_option(s, IPPROTO_IPV6, IPV6_PKTINFO, 1) : set_option(s, IPPROTO_IP, IP_PKTINFO, 1);
    // A dual-stack socket reports IPv4 destinations in their own form too.
    if (bound_.is_v6()) set_option(s, IPPROTO_IP, IP_PKTINFO, 1);
  }
  // Offloads: asked for, and used only where granted.
  DWORD segment = 0;
  int segment_len = sizeof segment;
  system_->uso = ::getsockopt(s, IPPROTO_UDP, UDP_SEND_MSG_SIZE, reinterpret_cast<char*>(&segment), &segment_len) == 0;
  system_->uro = system_->recv_msg && set_option(s, IPPROTO_UDP, UDP_RECV_MAX_COALESCED_SIZE, URO_MAX_BYTES);
}

// Windows has no reuse of a port across sockets that spreads its packets:
// a Windows relay runs one endpoint.
bool PacketIo::ports_shareable() { return false; }
bool PacketIo::share_port(asio::ip::udp::socket&) { return false; }
bool PacketIo::steer_by_connection_id(asio::ip::udp::socket&, std::size_t) { return false; }

std::size_t PacketIo::receive() {
  RecvBatch& b = *recv_;
  System& sys = *system_;
  const SOCKET s = socket_.native_handle();
  const std::size_t room = sys.uro ? URO_MAX_BYTES : RECV_SLOT;
  std::size_t offset = 0;
  b.count = 0;
  while (b.count < BATCH && offset + room <= b.bytes.size()) {
    RecvBatch::Message& m = b.messages[b.count];
    WSABUF buf{static_cast<ULONG>(room), reinterpret_cast<char*>(b.bytes.data() + offset)};
    DWORD got = 0;
    int error = 0;
    WSAMSG msg{};
    if (sys.recv_msg) {
      msg.name = reinterpret_cast<sockaddr*>(&m.remote.storage);
      msg.namelen = sizeof m.remote.storage;
      msg.lpBuffers = &buf;
      msg.dwBufferCount = 1;
      msg.Control = {static_cast<ULONG>(CONTROL_BYTES), sys.recv_control.bytes.data()};
      if (sys.recv_msg(s, &msg, &got, nullptr, nullptr) != 0) error = ::WSAGetLastError();
      m.remote.len = msg.namelen;
    } else {
      int fromlen = sizeof m.remote.storage;
      const int n = ::recvfrom(s, buf.buf, static_cast<int>(buf.len), 0, reinterpret_cast<sockaddr*>(&m.remote.storage),
                               &fromlen);
      if (n < 0) error = ::WSAGetLastError();
      got = n < 0 ? 0 : static_cast<DWORD>(n);
      m.remote.len = fromlen;
    }
    if (error == WSAECONNRESET) continue;  // a late port-unreachable report where the option above was refused
    if (error != 0 && error != WSAEMSGSIZE) break;  // WSAEWOULDBLOCK: nothing more waits; anything else ends the batch too
    m.offset = offset;
    m.len = error == WSAEMSGSIZE ? 0 : got;  // did not fit: dropped
    m.segment = 0;
    m.ecn = 0;
    bool have_local = false;
    if (sys.recv_msg && error == 0) {
      for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c; c = WSA_CMSG_NXTHDR(&msg, c)) {
        const bool v4 = c->cmsg_level == IPPROTO_IP;
        const bool v6 = c->cmsg_level == IPPROTO_IPV6;
        if ((v4 && (c->cmsg_type == IP_ECN || c->cmsg_type == IP_TOS)) ||
            (v6 && (c->cmsg_type == IPV6_ECN || c->cmsg_type == IPV6_TCLASS))) {
          INT value = 0;
          std::memcpy(&value, WSA_CMSG_DATA(c), std::min<std::size_t>(sizeof value, c->cmsg_len - WSA_CMSG_LEN(0)));
          m.ecn = static_cast<std::uint8_t>(value & 0x3);
        } else if (v6 && c->cmsg_type == IPV6_PKTINFO && c->cmsg_len >= WSA_CMSG_LEN(sizeof(IN6_PKTINFO))) {
          IN6_PKTINFO info;
          std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
          fill_local(m.local, &info.ipi6_addr, true, info.ipi6_ifindex);
          have_local = true;
        } else if (v4 && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= WSA_CMSG_LEN(sizeof(IN_PKTINFO)) &&
                   !have_local) {
          IN_PKTINFO info;
          std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
          fill_local(m.local, &info.ipi_addr, false, info.ipi_ifindex);
          have_local = true;
        } else if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_COALESCED_INFO &&
                   c->cmsg_len >= WSA_CMSG_LEN(sizeof(DWORD))) {
          DWORD segment = 0;
          std::memcpy(&segment, WSA_CMSG_DATA(c), sizeof segment);
          m.segment = segment;
        }
      }
    }
    if (!have_local) {
      m.local.assign(bound_.view());
    }
    offset += sys.uro ? got : RECV_SLOT;
    ++b.count;
  }
  return b.count;
}

void PacketIo::flush() {
  SendBatch& b = *send_;
  System& sys = *system_;
  const SOCKET s = socket_.native_handle();
  b.arrange(sys.uso);
  for (std::size_t at = 0; at < b.count;) {
    const std::size_t n = sys.uso ? b.run_length(at, USO_MAX_SEGMENTS, USO_MAX_BYTES) : 1;
    const std::size_t i = b.order[at];
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t p = b.order[at + k];
      sys.send_bufs[k] = {static_cast<ULONG>(b.lens[p]), reinterpret_cast<char*>(b.buffers[p].data())};
    }
    char* control = sys.send_control.bytes.data();
    std::size_t used = 0;
    if (n > 1) {
      const DWORD segment = static_cast<DWORD>(b.lens[i]);
      used = add_control(control, used, IPPROTO_UDP, UDP_SEND_MSG_SIZE, &segment, sizeof segment);
    }
    const SendControl sc = b.control(i, wildcard_);
    if (sc.source && sc.source->is_v6()) {
      IN6_PKTINFO info{};
      info.ipi6_addr = sc.source->v6().sin6_addr;
      info.ipi6_ifindex = sc.source->v6().sin6_scope_id;
      used = add_control(control, used, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
    } else if (sc.source) {
      IN_PKTINFO info{};
      info.ipi_addr = sc.source->v4().sin_addr;
      used = add_control(control, used, IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
    }
    const bool ecn = sys.send_ecn && sc.ecn != 0;
    if (ecn) {
      const INT codepoint = sc.ecn;
      used = add_control(control, used, sc.ecn_v6 ? IPPROTO_IPV6 : IPPROTO_IP, sc.ecn_v6 ? IPV6_ECN : IP_ECN, &codepoint,
                         sizeof codepoint);
    }
    WSAMSG msg{};
    msg.name = reinterpret_cast<sockaddr*>(&b.remote[i].storage);
    msg.namelen = b.remote[i].len;
    msg.lpBuffers = sys.send_bufs.data();
    msg.dwBufferCount = static_cast<DWORD>(n);
    if (used != 0) msg.Control = {static_cast<ULONG>(used), control};
    DWORD sent = 0;
    if (::WSASendMsg(s, &msg, 0, &sent, nullptr, nullptr) != 0 && ::WSAGetLastError() == WSAEINVAL &&
        (n > 1 || ecn)) {
      // A system that refuses what it was asked for: from now on without
      // the offload and the ECN mark; this run's packets go so at once, the
      // others when their turn comes.
      sys.uso = false;
      sys.send_ecn = false;
      continue;
    }
    // A full buffer or an unreachable peer loses these packets only; QUIC
    // recovers from the loss.
    at += n;
  }
  b.count = 0;
}

}  // namespace vemlo::quic::detail
