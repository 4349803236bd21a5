// Finding the IPv4 address under which users on the local network reach this
// machine: the first IPv4 address of an interface that carries a default
// route.
//
// Threads: any thread; every call reads the system's tables afresh. Errors:
// none reported; "no address" covers an empty route table, no IPv4 address on
// the default-route interfaces, and any failing system call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemlo::gui::platform {

// One IPv4 address of one interface, in the order the system lists them.
struct InterfaceAddress {
  std::string interface_name;
  std::string address;  // dotted decimal
};

// The interfaces of the default routes (destination 0.0.0.0) in the kernel's
// table order, from the text of /proc/net/route. Repeats are kept; malformed
// lines and the header are skipped.
std::vector<std::string> default_route_interfaces(std::string_view proc_net_route);

// The first address, in the system's interface order, that belongs to one of
// `route_interfaces`; the route order only decides membership.
std::optional<std::string> first_default_route_address(const std::vector<std::string>& route_interfaces,
                                                       const std::vector<InterfaceAddress>& addresses);

// Reads /proc/net/route and the interface addresses (getifaddrs) and applies
// the two functions above. Dotted decimal, or nothing.
std::optional<std::string> detect_local_ip();

}  // namespace vemlo::gui::platform
