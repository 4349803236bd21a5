// Finding the local address: route table reading, the choice among the
// interfaces' addresses, and the live call on this machine.
#include <gtest/gtest.h>

#include <regex>

#include "app/relay_app.h"
#include "platform/local_ip.h"
#include "temp_dir.h"

namespace vemlo::gui::platform {
namespace {

// Only the wlan0 and eth0 rows with destination 00000000 are default routes. Their metrics, 600
// and 100, would put eth0 first if they counted, but the expected order is that of the rows. The
// rows without enough fields must be skipped without ending the reading.
constexpr const char* ROUTE_TABLE =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
    "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "garbage\n"
    "\n"
    "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n";

TEST(DefaultRouteInterfaces, InKernelTableOrder) {
  EXPECT_EQ(default_route_interfaces(ROUTE_TABLE), (std::vector<std::string>{"wlan0", "eth0"}));
  EXPECT_TRUE(default_route_interfaces("").empty());
  EXPECT_TRUE(default_route_interfaces("Iface\tDestination\tGateway\n").empty());
  // A parser that stopped at the first bad digit would read this destination as zero and report
  // eth0 as a default route.
  EXPECT_TRUE(default_route_interfaces("eth0\t0000000G\t0\n").empty());
}

// The name becomes part of the test's name through the generator passed at instantiation, so it
// must be unique and hold only letters, digits or underscores.
struct ChoiceCase {
  const char* name;
  std::vector<std::string> routes;
  std::vector<InterfaceAddress> addresses;
  std::optional<std::string> expected;
};

class AddressChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(AddressChoice, FirstAddressOfADefaultRouteInterface) {
  EXPECT_EQ(first_default_route_address(GetParam().routes, GetParam().addresses), GetParam().expected);
}

// The loopback entry comes first, so a choice that ignored the routes would return 127.0.0.1. The
// two eth0 entries tell the first address from the last.
const std::vector<InterfaceAddress> ADDRESSES = {
    {"lo", "127.0.0.1"}, {"eth0", "10.0.0.5"}, {"eth0", "10.0.0.6"}, {"wlan0", "192.168.1.20"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressChoice,
    ::testing::Values(
        // The system's interface order decides, the route order only selects.
        ChoiceCase{"InterfaceOrderWins", {"wlan0", "eth0"}, ADDRESSES, "10.0.0.5"},
        ChoiceCase{"FirstOfSeveral", {"eth0"}, ADDRESSES, "10.0.0.5"},
        ChoiceCase{"OtherInterface", {"wlan0"}, ADDRESSES, "192.168.1.20"},
        ChoiceCase{"NoDefaultRoute", {}, ADDRESSES, std::nullopt},
        ChoiceCase{"RouteWithoutIpv4", {"tun0"}, ADDRESSES, std::nullopt},
        ChoiceCase{"NoAddresses", {"eth0"}, {}, std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DetectLocalIp, DottedQuadOrNothing) {
  // Each part is 0 to 255 without leading zeros: 256 and 01 do not match. regex_match has to cover
  // the whole string, so trailing text fails too.
  const std::regex dotted_quad(R"((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3})");
  // Having no address is a valid outcome on a machine without a default route, so the format is
  // checked only when there is one.
  if (auto ip = detect_local_ip()) {
    EXPECT_TRUE(std::regex_match(*ip, dotted_quad)) << *ip;
  }

  // The panel shows the detected address or the fixed fallback text.
  test::TempDir dir;
  AppServices services;
  services.directory = dir.path();
  const RelayApp app = create_relay_app(services);
  EXPECT_TRUE(app.local_ip == "makinenizin-ip" || std::regex_match(app.local_ip, dotted_quad)) << app.local_ip;
}

}  // namespace
}  // namespace vemlo::gui::platform
