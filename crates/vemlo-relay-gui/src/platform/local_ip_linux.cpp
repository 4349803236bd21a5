// detect_local_ip on Linux: the kernel's route table and getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "platform/file_io.h"
#include "platform/local_ip.h"

namespace vemlo::gui::platform {

namespace {

// Lets unique_ptr release the whole list with freeifaddrs, the call that getifaddrs requires.
struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const noexcept { ::freeifaddrs(list); }
};

// An empty vector means that no IPv4 address was found; nullopt means that getifaddrs itself
// failed.
std::optional<std::vector<InterfaceAddress>> ipv4_addresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return std::nullopt;
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
    // sockaddr_in is what AF_INET promises; copy it out instead of casting the
    // pointer so alignment never matters.
    sockaddr_in address{};
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) continue;
    // Copies the name and the text, since `entry` dies with the list and `text` with this pass of
    // the loop.
    out.push_back({entry->ifa_name, text});
  }
  return out;
}

}  // namespace

std::optional<std::string> detect_local_ip() {
  // read_whole_file reads until end of file and never asks for the size, which matters because
  // files under /proc report a size of zero.
  const auto table = read_whole_file("/proc/net/route");
  if (!table) return std::nullopt;
  const auto interfaces = default_route_interfaces(*table);
  // Without a default route no address could match, so the interfaces are not listed at all.
  if (interfaces.empty()) return std::nullopt;
  const auto addresses = ipv4_addresses();
  if (!addresses) return std::nullopt;
  return first_default_route_address(interfaces, *addresses);
}

}  // namespace vemlo::gui::platform
