/*
 * Holds the system-independent half of the address search, working only on values passed in.
 * default_route_interfaces turns route text into interface names, and first_default_route_address
 * matches such names against a list of addresses.
 */
#include "platform/local_ip.h"

#include <algorithm>
#include <charconv>

namespace vemlo::gui::platform {

namespace {

// Consumes what it returns: on "eth0\t00000000\t..." the first call gives "eth0" and the second
// "00000000".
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

// Comparing `end` with the end of the text refuses a field that is only partly hexadecimal, which
// is how the header line drops out.
bool is_zero_hex(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size() && value == 0;
}

}  // namespace

std::vector<std::string> default_route_interfaces(std::string_view proc_net_route) {
  std::vector<std::string> out;
  while (!proc_net_route.empty()) {
    const auto end = std::min(proc_net_route.find('\n'), proc_net_route.size());
    std::string_view line = proc_net_route.substr(0, end);
    proc_net_route.remove_prefix(std::min(end + 1, proc_net_route.size()));
    const std::string_view name = next_field(line);
    const std::string_view destination = next_field(line);
    // A blank line gives an empty name and is skipped.
    if (!name.empty() && is_zero_hex(destination)) out.emplace_back(name);
  }
  return out;
}

std::optional<std::string> first_default_route_address(const std::vector<std::string>& route_interfaces,
                                                       const std::vector<InterfaceAddress>& addresses) {
  for (const auto& entry : addresses) {
    if (std::find(route_interfaces.begin(), route_interfaces.end(), entry.interface_name) != route_interfaces.end()) {
      return entry.address;
    }
  }
  return std::nullopt;
}

}  // namespace vemlo::gui::platform
