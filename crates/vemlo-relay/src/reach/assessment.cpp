#include "vemlo/relay/reach/assessment.h"

namespace vemlo::relay::reach {

namespace {

bool in(const asio::ip::address_v4& a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

std::optional<asio::ip::address_v4> v4_of(const asio::ip::udp::endpoint& e) {
  const asio::ip::address a = e.address();
  if (a.is_v4()) return a.to_v4();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

}  // namespace

bool is_private(const asio::ip::address_v4& a) {
  return in(a, 0x0A000000, 8) || in(a, 0xAC100000, 12) || in(a, 0xC0A80000, 16) || in(a, 0xA9FE0000, 16) ||
         in(a, 0x7F000000, 8) || in(a, 0x00000000, 8);
}

bool is_shared(const asio::ip::address_v4& a) { return in(a, 0x64400000, 10); }

Assessment assess(const MappingFacts& mapping, const StunFacts& stun) {
  Assessment out;
  const bool mapped = mapping.state == MapState::Mapped;
  const std::optional<asio::ip::address_v4> router = mapping.router_external;
  const bool router_public = router && !is_private(*router) && !is_shared(*router);

  if (stun.mapped) {
    out.public_address = stun.mapped;
  } else if (mapped && router_public) {
    out.public_address = asio::ip::udp::endpoint(*router, mapping.external_port);
  }

  // A router that cannot have the public address itself sits behind another
  // NAT: its mapping opens only the inner one.
  if (router && is_shared(*router)) {
    out.obstacle = Obstacle::CarrierNat;
  } else if (router && is_private(*router)) {
    out.obstacle = Obstacle::SecondNat;
  } else if (router && stun.mapped) {
    const auto seen = v4_of(*stun.mapped);
    if (seen && *seen != *router) out.obstacle = Obstacle::SecondNat;
  }
  // STUN alone, no mapping asked for or made: a shared address seen from
  // outside names the carrier's NAT as well.
  if (out.obstacle == Obstacle::None && stun.mapped) {
    const auto seen = v4_of(*stun.mapped);
    if (seen && is_shared(*seen)) out.obstacle = Obstacle::CarrierNat;
  }

  switch (stun.filtering) {
    case Filtering::Open: out.verdict = Verdict::Reachable; break;
    case Filtering::Closed: out.verdict = Verdict::Unreachable; break;
    case Filtering::Unknown:
      if (mapped) {
        out.verdict = out.obstacle == Obstacle::None ? Verdict::Unconfirmed : Verdict::Unreachable;
      } else if (mapping.state == MapState::Refused || mapping.state == MapState::NoGateway ||
                 mapping.state == MapState::Lost) {
        out.verdict = out.obstacle == Obstacle::None && !stun.mapped ? Verdict::Unknown : Verdict::Unreachable;
      }
      break;
  }
  return out;
}

ReachReport make_report(const MappingFacts& mapping, const StunFacts& stun) {
  return ReachReport{mapping, stun, assess(mapping, stun)};
}

std::vector<Change> changes(const ReachReport& before, const ReachReport& after) {
  std::vector<Change> out;
  const MapState was = before.mapping.state;
  const MapState now = after.mapping.state;
  if (now == MapState::Mapped && was != MapState::Mapped) {
    out.push_back(Change::MappingMade);
  } else if (now == MapState::Mapped && after.mapping.external_port != before.mapping.external_port) {
    out.push_back(Change::MappingMoved);
  } else if (was == MapState::Mapped && now != MapState::Mapped && now != MapState::Off) {
    out.push_back(Change::MappingLost);
  } else if (now == MapState::Refused && was != MapState::Refused) {
    out.push_back(Change::MappingRefused);
  } else if (now == MapState::NoGateway && was != MapState::NoGateway) {
    out.push_back(Change::NoGateway);
  }
  const auto& a = before.assessment.public_address;
  const auto& b = after.assessment.public_address;
  if (b && !a) out.push_back(Change::PublicAddressFound);
  if (a && b && *a != *b) out.push_back(Change::PublicAddressChanged);
  if (before.assessment.verdict != after.assessment.verdict ||
      before.assessment.obstacle != after.assessment.obstacle) {
    out.push_back(Change::VerdictChanged);
  }
  return out;
}

}  // namespace vemlo::relay::reach
