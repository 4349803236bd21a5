// What the relay concludes about being reached from outside, from what the
// router and STUN said: the public address, the verdict, a NAT in the way,
// and the changes the operator is told about.
#include <gtest/gtest.h>

#include "vemlo/relay/reach/assessment.h"

namespace {

using namespace vemlo::relay::reach;
using asio::ip::make_address;
using asio::ip::make_address_v4;
using asio::ip::udp;

MappingFacts mapped(const char* router, std::uint16_t external = 7879, MapProtocol p = MapProtocol::Upnp) {
  MappingFacts m;
  m.state = MapState::Mapped;
  m.protocol = p;
  m.internal_port = 7879;
  m.external_port = external;
  m.router_external = make_address_v4(router);
  return m;
}
MappingFacts state(MapState s) {
  MappingFacts m;
  m.state = s;
  m.internal_port = 7879;
  return m;
}
StunFacts seen(const char* address, std::uint16_t port, Filtering f = Filtering::Unknown) {
  StunFacts s;
  s.state = StunState::Answered;
  s.server = udp::endpoint(make_address("198.18.0.3"), 3478);
  s.mapped = udp::endpoint(make_address(address), port);
  s.filtering = f;
  return s;
}
udp::endpoint at(const char* address, std::uint16_t port) { return {make_address(address), port}; }

TEST(Assessment, AddressRanges) {
  const struct {
    const char* address;
    bool is_private, is_shared;
  } cases[] = {
      {"10.1.2.3", true, false},      {"172.16.0.1", true, false},  {"172.31.255.255", true, false},
      {"172.32.0.1", false, false},   {"192.168.1.1", true, false}, {"169.254.3.4", true, false},
      {"100.64.0.1", false, true},    {"100.127.255.255", false, true}, {"100.128.0.1", false, false},
      {"100.63.255.255", false, false}, {"198.18.0.1", false, false}, {"203.0.113.7", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_private(make_address_v4(c.address)), c.is_private);
    EXPECT_EQ(is_shared(make_address_v4(c.address)), c.is_shared);
  }
}

TEST(Assessment, VerdictPublicAddressAndObstacle) {
  const struct {
    const char* what;
    MappingFacts mapping;
    StunFacts stun;
    std::optional<udp::endpoint> address;
    Verdict verdict;
    Obstacle obstacle;
  } cases[] = {
      {"nothing asked", {}, {}, std::nullopt, Verdict::Unknown, Obstacle::None},
      {"still searching", state(MapState::Searching), {}, std::nullopt, Verdict::Unknown, Obstacle::None},
      {"mapped, no STUN", mapped("203.0.113.7"), {}, at("203.0.113.7", 7879), Verdict::Unconfirmed, Obstacle::None},
      {"mapped at another port", mapped("203.0.113.7", 40000), {}, at("203.0.113.7", 40000), Verdict::Unconfirmed,
       Obstacle::None},
      {"mapped, STUN agrees and strangers get in", mapped("198.18.0.1"), seen("198.18.0.1", 7879, Filtering::Open),
       at("198.18.0.1", 7879), Verdict::Reachable, Obstacle::None},
      {"STUN's port wins over the router's", mapped("198.18.0.1"), seen("198.18.0.1", 1234, Filtering::Open),
       at("198.18.0.1", 1234), Verdict::Reachable, Obstacle::None},
      {"router's address private: a second NAT", mapped("192.168.1.1"), {}, std::nullopt, Verdict::Unreachable,
       Obstacle::SecondNat},
      {"router's address shared: the carrier's NAT", mapped("100.72.1.2"), {}, std::nullopt, Verdict::Unreachable,
       Obstacle::CarrierNat},
      {"STUN sees another address than the router", mapped("203.0.113.7"), seen("198.51.100.9", 40001),
       at("198.51.100.9", 40001), Verdict::Unreachable, Obstacle::SecondNat},
      {"behind a second NAT, the filtering test still decides", mapped("192.168.1.1"),
       seen("198.51.100.9", 7879, Filtering::Open), at("198.51.100.9", 7879), Verdict::Reachable,
       Obstacle::SecondNat},
      {"STUN only, strangers filtered", {}, seen("203.0.113.7", 51000, Filtering::Closed), at("203.0.113.7", 51000),
       Verdict::Unreachable, Obstacle::None},
      {"STUN only, shared address seen", {}, seen("100.64.0.9", 51000), at("100.64.0.9", 51000), Verdict::Unknown,
       Obstacle::CarrierNat},
      {"refused, no STUN", state(MapState::Refused), {}, std::nullopt, Verdict::Unknown, Obstacle::None},
      {"refused, STUN answered without a filtering test", state(MapState::Refused), seen("203.0.113.7", 7879),
       at("203.0.113.7", 7879), Verdict::Unreachable, Obstacle::None},
      {"refused, strangers get in anyway", state(MapState::Refused), seen("203.0.113.7", 7879, Filtering::Open),
       at("203.0.113.7", 7879), Verdict::Reachable, Obstacle::None},
      {"no gateway", state(MapState::NoGateway), {}, std::nullopt, Verdict::Unknown, Obstacle::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Assessment a = assess(c.mapping, c.stun);
    EXPECT_EQ(a.public_address, c.address);
    EXPECT_EQ(a.verdict, c.verdict);
    EXPECT_EQ(a.obstacle, c.obstacle);
  }
}

TEST(Assessment, ChangesTheOperatorIsToldAbout) {
  const ReachReport searching = make_report(state(MapState::Searching), {});
  const ReachReport upnp = make_report(mapped("198.18.0.1"), {});
  ReachReport renewed_facts = upnp;
  renewed_facts.mapping.renewals = 3;
  const ReachReport moved = make_report(mapped("198.18.0.1", 40000), {});
  const ReachReport readdressed = make_report(mapped("198.18.0.9"), {});
  const ReachReport lost = make_report(state(MapState::Lost), {});
  const ReachReport refused = make_report(state(MapState::Refused), {});
  const ReachReport no_gateway = make_report(state(MapState::NoGateway), {});
  const ReachReport confirmed = make_report(mapped("198.18.0.1"), seen("198.18.0.1", 7879, Filtering::Open));
  using C = Change;
  const struct {
    const char* what;
    ReachReport before, after;
    std::vector<Change> told;
  } cases[] = {
      {"mapping made", searching, upnp, {C::MappingMade, C::PublicAddressFound, C::VerdictChanged}},
      {"renewed as it was: nothing to say", upnp, renewed_facts, {}},
      {"renewed at another port", upnp, moved, {C::MappingMoved, C::PublicAddressChanged}},
      {"the router's address changed", upnp, readdressed, {C::PublicAddressChanged}},
      {"mapping lost", upnp, lost, {C::MappingLost, C::VerdictChanged}},
      {"made again", lost, upnp, {C::MappingMade, C::PublicAddressFound, C::VerdictChanged}},
      {"refused", searching, refused, {C::MappingRefused}},
      {"no gateway", searching, no_gateway, {C::NoGateway}},
      {"no gateway, asked again", no_gateway, no_gateway, {}},
      {"STUN confirms", upnp, confirmed, {C::VerdictChanged}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(changes(c.before, c.after), c.told);
  }
}

}  // namespace
