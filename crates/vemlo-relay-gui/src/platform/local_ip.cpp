/*
 * Finds the local IPv4 address by joining two system tables on the interface name. The text of
 * /proc/net/route yields the names that carry a default route, and getifaddrs yields the addresses
 * with their interface names. detect_local_ip runs these steps in order and gives up at the first
 * that fails or finds no default route.
 */
#include "platform/local_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "platform/file_io.h"

namespace vemlo::gui::platform {

namespace {

// Cuts the next blank-separated field off the front of `line`, so repeated calls walk the columns.
// When only blanks are left, both the line and the result are empty.
std::string_view next_field(std::string_view& line) {
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = std::min(line.find_first_of(" \t"), line.size());
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

// The whole field must parse: "00000000" passes, while the header's "Destination" stops after "De"
// and is refused, as is an empty field.
bool is_zero_hex(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size() && value == 0;
}

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const noexcept { ::freeifaddrs(list); }
};

std::optional<std::vector<InterfaceAddress>> ipv4_addresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return std::nullopt;
  // Owned from here on, so the list is freed on every way out; the strings below are copies that
  // outlive it.
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may list an interface without an address, so the null test must come before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
    // sockaddr_in is what AF_INET promises; copy it out instead of casting the
    // pointer so alignment never matters.
    sockaddr_in address{};
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) continue;
    out.push_back({entry->ifa_name, text});
  }
  return out;
}

}  // namespace

std::vector<std::string> default_route_interfaces(std::string_view proc_net_route) {
  std::vector<std::string> out;
  while (!proc_net_route.empty()) {
    const auto end = std::min(proc_net_route.find('\n'), proc_net_route.size());
    std::string_view line = proc_net_route.substr(0, end);
    // A last line without a newline has `end` equal to the full size; the clamp keeps the prefix
    // within the text.
    proc_net_route.remove_prefix(std::min(end + 1, proc_net_route.size()));
    const std::string_view name = next_field(line);
    const std::string_view destination = next_field(line);
    if (!name.empty() && is_zero_hex(destination)) out.emplace_back(name);
  }
  return out;
}

std::optional<std::string> first_default_route_address(const std::vector<std::string>& route_interfaces,
                                                       const std::vector<InterfaceAddress>& addresses) {
  // The addresses drive the outer loop: with routes wlan0, eth0 and addresses listed eth0 first,
  // eth0's address is returned.
  for (const auto& entry : addresses) {
    if (std::find(route_interfaces.begin(), route_interfaces.end(), entry.interface_name) != route_interfaces.end()) {
      return entry.address;
    }
  }
  return std::nullopt;
}

std::optional<std::string> detect_local_ip() {
  const auto table = read_whole_file("/proc/net/route");
  if (!table) return std::nullopt;
  const auto interfaces = default_route_interfaces(*table);
  if (interfaces.empty()) return std::nullopt;
  const auto addresses = ipv4_addresses();
  if (!addresses) return std::nullopt;
  return first_default_route_address(interfaces, *addresses);
}

}  // namespace vemlo::gui::platform
