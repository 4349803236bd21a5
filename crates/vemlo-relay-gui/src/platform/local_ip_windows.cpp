// detect_local_ip on Windows: the IPv4 route table and adapter list from IP
// Helper.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/local_ip.h"

namespace vemlo::gui::platform {

namespace {

constexpr unsigned long FORWARD_TABLE_FIRST_SIZE = 60;
constexpr unsigned long ADAPTERS_FIRST_SIZE = 15000;

// Storage for `bytes` bytes, aligned for the structures the calls write
// into it.
class CallBuffer {
 public:
  void resize(unsigned long bytes) { words_.assign((bytes + sizeof(Word) - 1) / sizeof(Word), Word{}); }
  void* data() { return words_.data(); }

 private:
  using Word = std::max_align_t;
  std::vector<Word> words_;
};

// Runs `call` until it fills the buffer; retries while it reports that it
// needs more room with `retry_code` and a larger size than it was given.
bool call_until_it_fits(const IpHelperCall& call, unsigned long first_size, std::uint32_t retry_code,
                        CallBuffer& buffer) {
  unsigned long size = first_size;
  for (;;) {
    buffer.resize(size);
    const unsigned long given = size;
    const std::uint32_t status = call(buffer.data(), &size);
    if (status == NO_ERROR) return true;
    // A size no larger than the one given would only repeat the same answer.
    if (status != retry_code || size <= given) return false;
  }
}

std::vector<std::string> default_route_indexes(const MIB_IPFORWARDTABLE& table) {
  std::vector<std::string> out;
  for (DWORD i = 0; i < table.dwNumEntries; ++i) {
    if (table.table[i].dwForwardDest == 0) out.push_back(std::to_string(table.table[i].dwForwardIfIndex));
  }
  return out;
}

std::vector<InterfaceAddress> ipv4_addresses(const IP_ADAPTER_ADDRESSES* adapters) {
  std::vector<InterfaceAddress> out;
  for (const auto* adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
    for (const auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const SOCKADDR* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      sockaddr_in ipv4{};
      std::memcpy(&ipv4, address, sizeof ipv4);
      const auto host = ntohl(ipv4.sin_addr.s_addr);
      out.push_back({std::to_string(adapter->IfIndex), std::to_string(host >> 24) + "." +
                                                           std::to_string((host >> 16) & 0xff) + "." +
                                                           std::to_string((host >> 8) & 0xff) + "." +
                                                           std::to_string(host & 0xff)});
    }
  }
  return out;
}

}  // namespace

IpHelperCalls system_ip_helper_calls() {
  return IpHelperCalls{
      [](void* buffer, unsigned long* size) -> std::uint32_t {
        return ::GetIpForwardTable(static_cast<MIB_IPFORWARDTABLE*>(buffer), size, FALSE);
      },
      [](void* buffer, unsigned long* size) -> std::uint32_t {
        return ::GetAdaptersAddresses(AF_INET, 0, nullptr, static_cast<IP_ADAPTER_ADDRESSES*>(buffer), size);
      },
  };
}

std::optional<std::string> detect_local_ip(const IpHelperCalls& calls) {
  CallBuffer table;
  if (!call_until_it_fits(calls.forward_table, FORWARD_TABLE_FIRST_SIZE, ERROR_INSUFFICIENT_BUFFER, table)) {
    return std::nullopt;
  }
  const auto routes = default_route_indexes(*static_cast<const MIB_IPFORWARDTABLE*>(table.data()));
  if (routes.empty()) return std::nullopt;

  CallBuffer adapters;
  if (!call_until_it_fits(calls.adapters, ADAPTERS_FIRST_SIZE, ERROR_BUFFER_OVERFLOW, adapters)) return std::nullopt;
  return first_default_route_address(routes, ipv4_addresses(static_cast<const IP_ADAPTER_ADDRESSES*>(adapters.data())));
}

std::optional<std::string> detect_local_ip() { return detect_local_ip(system_ip_helper_calls()); }

}  // namespace vemlo::gui::platform
