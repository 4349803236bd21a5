// What the relay knows about being reached from the Internet, and what it
// makes of it: the facts the port mapping and STUN gathered, the verdict
// drawn from them (public address, reachable or not, a second NAT or a
// carrier's NAT in the way) and the changes between two reports that the
// operator is told about.
//
// Pure decisions on plain values: no sockets, no clock, no threads. Texts
// are made by whoever shows them (vemlo-relayd, the control panel).
#pragma once

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace vemlo::relay::reach {

enum class MapProtocol : std::uint8_t { None, Upnp, NatPmp };

enum class MapState : std::uint8_t {
  Off,        // not asked for
  Searching,  // looking for a gateway, first mapping under way
  Mapped,     // the router forwards external_port to the relay's port
  NoGateway,  // neither UPnP nor NAT-PMP answered
  Refused,    // a gateway answered and would not map the port
  Lost,       // it was mapped, and the router no longer keeps it: trying again
};

struct MappingFacts {
  MapState state = MapState::Off;
  MapProtocol protocol = MapProtocol::None;
  std::uint16_t internal_port = 0;
  std::uint16_t external_port = 0;  // valid while Mapped
  // The router's own idea of its external address, when it told one.
  std::optional<asio::ip::address_v4> router_external;
  // UPnP: the gateway says its WAN side is not connected (what a router
  // behind another NAT, or in front of a reserved range, reports).
  bool router_not_connected = false;
  // The gateway's own refusal code (UPnP error such as 718, NAT-PMP result
  // such as 2), 0 when none was given.
  int refusal_code = 0;
  // How often this mapping has been renewed as it was (same protocol and
  // external port); not part of any verdict.
  std::uint64_t renewals = 0;
  friend bool operator==(const MappingFacts&, const MappingFacts&) = default;
};

enum class StunState : std::uint8_t { Off, Asking, Answered, NoAnswer };
// RFC 5780 filtering test: did the server's answer from its other address
// and port (CHANGE-REQUEST) reach the relay?
enum class Filtering : std::uint8_t {
  Unknown,  // not tested: no answer at all, or the server has no other address
  Open,     // yes: packets from an address the relay never wrote to get in
  Closed,   // no: only answers to the relay's own packets get in
};

struct StunFacts {
  StunState state = StunState::Off;
  std::optional<asio::ip::udp::endpoint> server;  // who answered
  std::optional<asio::ip::udp::endpoint> mapped;  // the relay's port as the server saw it
  Filtering filtering = Filtering::Unknown;
  friend bool operator==(const StunFacts&, const StunFacts&) = default;
};

enum class Verdict : std::uint8_t {
  Unknown,      // nothing tells: no mapping and no filtering test
  Reachable,    // a stranger's packet (STUN's other address) reached the relay
  Unconfirmed,  // the router forwards the port; nothing outside could test it
  Unreachable,  // strangers' packets do not reach the relay
};

enum class Obstacle : std::uint8_t {
  None,
  SecondNat,   // the router's external address is private, or STUN saw another one
  CarrierNat,  // the router's external address is in 100.64.0.0/10
};

struct Assessment {
  // What users outside should be given: the STUN answer (the mapping of the
  // very port users reach) when there is one, else the router's external
  // address and mapped port when that address is public.
  std::optional<asio::ip::udp::endpoint> public_address;
  Verdict verdict = Verdict::Unknown;
  Obstacle obstacle = Obstacle::None;
  friend bool operator==(const Assessment&, const Assessment&) = default;
};

struct ReachReport {
  MappingFacts mapping;
  StunFacts stun;
  Assessment assessment;
  friend bool operator==(const ReachReport&, const ReachReport&) = default;
};

// 10/8, 172.16/12, 192.168/16, 169.254/16, 127/8 and 0/8: an "external"
// address no one outside can reach.
bool is_private(const asio::ip::address_v4& a);
// 100.64.0.0/10, the carrier-grade NAT range (RFC 6598).
bool is_shared(const asio::ip::address_v4& a);

Assessment assess(const MappingFacts& mapping, const StunFacts& stun);
ReachReport make_report(const MappingFacts& mapping, const StunFacts& stun);

// What the operator is told when a report replaces the previous one; at most
// one of each kind per change, in this order.
enum class Change : std::uint8_t {
  MappingMade,           // now Mapped, was not
  MappingMoved,          // still Mapped, at another external port
  MappingLost,           // was Mapped, is not (Lost, Refused, NoGateway)
  MappingRefused,        // now Refused, was not Mapped before
  NoGateway,             // now NoGateway, was not Mapped before
  PublicAddressFound,    // now known, was not
  PublicAddressChanged,  // known before and now, different
  VerdictChanged,        // verdict or obstacle differs
};
std::vector<Change> changes(const ReachReport& before, const ReachReport& after);

}  // namespace vemlo::relay::reach
