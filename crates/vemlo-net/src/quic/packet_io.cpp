// What the systems share of PacketIo: the batches and the addresses.
#include "packet_io.h"

#ifndef _WIN32
#include <netinet/in.h>
#endif

namespace vemlo::quic::detail {

void PacketIo::commit(std::size_t len, const ngtcp2_path& path, std::uint8_t ecn, const void* flow) {
  SendBatch& b = *send_;
  const std::size_t i = b.count;
  const auto remote_len = static_cast<std::size_t>(path.remote.addrlen);
  if (remote_len > sizeof(sockaddr_storage)) return;  // not an IP address: nothing to send to
  b.lens[i] = len;
  b.remote[i].assign(path.remote);
  if (wildcard_) b.local[i].assign(path.local);
  b.ecn[i] = ecn;
  b.flow[i] = flow;
  ++b.count;
}

// The address a datagram arrived at, as the socket's family writes it: on a
// dual-stack socket an IPv4 destination becomes its mapped IPv6 form, as the
// peer's address does. The port is the bound one. `ifindex`: the interface
// it arrived on.
void PacketIo::fill_local(SocketAddress& local, const void* addr, bool v6_addr, std::uint32_t ifindex) const {
  if (!bound_.is_v6()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = bound_.v4().sin_port;
    std::memcpy(&in.sin_addr, addr, sizeof in.sin_addr);
    std::memcpy(&local.storage, &in, sizeof in);
    local.len = sizeof in;
    return;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = bound_.v6().sin6_port;
  if (v6_addr) {
    std::memcpy(&in6.sin6_addr, addr, sizeof in6.sin6_addr);
    // A link-local address means nothing without its interface, which the
    // reply must leave by.
    if (IN6_IS_ADDR_LINKLOCAL(&in6.sin6_addr)) in6.sin6_scope_id = ifindex;
  } else {
    in6.sin6_addr.s6_addr[10] = 0xff;
    in6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&in6.sin6_addr.s6_addr[12], addr, 4);
  }
  std::memcpy(&local.storage, &in6, sizeof in6);
  local.len = sizeof in6;
}

}  // namespace vemlo::quic::detail
