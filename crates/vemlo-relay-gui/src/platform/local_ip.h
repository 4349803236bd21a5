// Finding the IPv4 address under which users on the local network reach this
// machine: the first IPv4 address of an interface that carries a default
// route.
//
// Linux reads /proc/net/route and getifaddrs; Windows asks IP Helper
// (GetIpForwardTable, GetAdaptersAddresses). Both end in the same choice,
// first_default_route_address, with the interface index as the name on
// Windows.
//
// Threads: any thread; every call reads the system's tables afresh. Errors:
// none reported; "no address" covers an empty route table, no IPv4 address on
// the default-route interfaces, and any failing system call.
#pragma once

#include <cstdint>
#include <functional>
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

// Reads the system's default routes and interface addresses and applies the
// function above. Dotted decimal, or nothing.
std::optional<std::string> detect_local_ip();

#ifdef _WIN32
// One IP Helper call filling `buffer` of `*size` bytes; on a buffer too small
// it answers with the size it needs in `*size`, as the real calls do.
using IpHelperCall = std::function<std::uint32_t(void* buffer, unsigned long* size)>;

// The two calls detect_local_ip makes: GetIpForwardTable (unsorted) and
// GetAdaptersAddresses for IPv4 with no flags. Tests pass fakes to reach the
// cases Windows will not produce on demand.
struct IpHelperCalls {
  IpHelperCall forward_table;
  IpHelperCall adapters;
};
IpHelperCalls system_ip_helper_calls();

// The route table is asked first with 60 bytes, the adapters with 15000;
// each is asked again with the size it reports for as long as it reports a
// larger one. Any other failure, ERROR_NO_DATA included, means no address.
std::optional<std::string> detect_local_ip(const IpHelperCalls& calls);
#endif

}  // namespace vemlo::gui::platform
