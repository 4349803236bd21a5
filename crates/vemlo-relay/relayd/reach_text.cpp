/*
 * Builds the relay's wording about its reachability from a ReachReport: full sentences for the
 * operator and short fixed names for labels. The line builders read different parts of the same
 * report, so they agree only as far as the report does: the mapping line uses the mapping facts,
 * the verdict line the assessment and STUN's state, the address line all three. Nothing is kept
 * between calls, so they may run in any order and from any thread that holds a stable report.
 */
#include "reach_text.h"

namespace vemlo::relayd {

namespace {

using namespace relay::reach;

// An IPv4-mapped IPv6 address, ::ffff:a.b.c.d, is printed as a.b.c.d:port, so one peer reads the
// same whichever socket family saw it. The mapped check must come first, because asio's v4_mapped
// conversion throws for other IPv6 addresses.
std::string text(const asio::ip::udp::endpoint& e) {
  const asio::ip::address a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string() + ":" + std::to_string(e.port());
  }
  // The brackets keep the port's colon apart from the colons inside an IPv6 address.
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

const char* protocol_words(MapProtocol p) {
  switch (p) {
    case MapProtocol::Upnp: return "UPnP-IGD";
    case MapProtocol::NatPmp: return "NAT-PMP";
    case MapProtocol::None: break;
  }
  return "no protocol";
}

// Both callers pass the internal port, because in their states the router has given out no
// external one.
std::string by_hand(std::uint16_t port) {
  return "forward UDP/" + std::to_string(port) + " to this machine on the router by hand";
}

}  // namespace

std::string public_address_line(const ReachReport& r) {
  const auto& a = r.assessment.public_address;
  if (!a) return "public address: unknown";
  std::string line = "public address: " + text(*a);
  if (r.stun.mapped) {
    // A report with stun.mapped set must carry stun.server as well: it is dereferenced here
    // without a test.
    line += " (seen by STUN " + text(*r.stun.server);
    // The router counts as agreeing only when it named an external address and the assessment
    // found no obstacle; behind a second NAT the two addresses differ.
    if (r.mapping.router_external && r.assessment.obstacle == Obstacle::None) line += "; the router agrees";
    line += ")";
  } else {
    line += std::string(" (as the router reports it through ") + protocol_words(r.mapping.protocol) + ")";
  }
  return line;
}

std::string mapping_line(const ReachReport& r) {
  const MappingFacts& m = r.mapping;
  const std::string port = std::to_string(m.internal_port);
  switch (m.state) {
    case MapState::Off: return "port mapping: off";
    case MapState::Searching: return "port mapping: looking for a UPnP-IGD or NAT-PMP gateway";
    case MapState::Mapped: {
      std::string line = std::string("port mapping: UDP ") + port + " mapped by " + protocol_words(m.protocol) +
                         " to external port " + std::to_string(m.external_port);
      if (m.router_external) line += " of " + m.router_external->to_string();
      // With internal port 4000 and external port 4001 the line says that 4000 was taken and users
      // need 4001; equal ports add nothing.
      if (m.external_port != m.internal_port) line += " (port " + port + " was taken; users need " +
                                                      std::to_string(m.external_port) + ")";
      if (m.renewals > 0) line += ", renewed " + std::to_string(m.renewals) + (m.renewals == 1 ? " time" : " times");
      return line;
    }
    case MapState::NoGateway:
      return "port mapping: no UPnP-IGD or NAT-PMP gateway answered (is UPnP on in the router?); " +
             by_hand(m.internal_port);
    case MapState::Refused:
      return std::string("port mapping: the ") + protocol_words(m.protocol) + " gateway refused it (code " +
             std::to_string(m.refusal_code) + "); " + by_hand(m.internal_port);
    case MapState::Lost: return "port mapping: lost; asking the router again";
  }
  return "port mapping: ?";
}

std::string verdict_line(const ReachReport& r) {
  std::string line;
  switch (r.assessment.verdict) {
    case Verdict::Unknown: line = "reachability: unknown"; break;
    case Verdict::Reachable:
      line = "reachability: reachable from the Internet (STUN's answer from its other address got in)";
      break;
    case Verdict::Unconfirmed:
      // Unconfirmed is one verdict with several causes, and STUN's state picks the wording. Any
      // state other than Asking and Off gets the last one.
      if (r.stun.state == StunState::Asking) {
        line = "reachability: the router forwards the port; asking STUN whether strangers get in";
      } else if (r.stun.state == StunState::Off) {
        line = "reachability: the router forwards the port; not tested from outside (give --stun with an RFC 5780 "
               "server to test it)";
      } else {
        line = "reachability: the router forwards the port; not tested from outside (the STUN server offers no "
               "RFC 5780 test)";
      }
      break;
    case Verdict::Unreachable: line = "reachability: not reachable from the Internet"; break;
  }
  // The obstacle is appended whatever the verdict was, so each text starts with a semicolon and
  // must read well after any of the lines above.
  switch (r.assessment.obstacle) {
    case Obstacle::None: break;
    case Obstacle::SecondNat:
      line += "; a second NAT is in the way (the router's external address is not the public one): forward the "
              "port on the outer router too, or set the inner one to bridge mode";
      break;
    case Obstacle::CarrierNat:
      line += "; the provider's carrier-grade NAT (100.64.0.0/10) is in the way: ask the provider for a public "
              "IPv4 address or a port forward";
      break;
  }
  return line;
}

// These strings end up as label values, so changing one starts a new time series and breaks
// queries on the old name. They are literals, so the pointer stays valid for the whole run.
const char* state_name(MapState s) {
  switch (s) {
    case MapState::Off: return "off";
    case MapState::Searching: return "searching";
    case MapState::Mapped: return "mapped";
    case MapState::NoGateway: return "no-gateway";
    case MapState::Refused: return "refused";
    case MapState::Lost: return "lost";
  }
  return "off";
}
// Unlike protocol_words, which writes for people, this gives the label form: "nat-pmp" here,
// "NAT-PMP" there.
const char* protocol_name(MapProtocol p) {
  switch (p) {
    case MapProtocol::None: return "none";
    case MapProtocol::Upnp: return "upnp";
    case MapProtocol::NatPmp: return "nat-pmp";
  }
  return "none";
}
const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::Unknown: return "unknown";
    case Verdict::Reachable: return "reachable";
    case Verdict::Unconfirmed: return "unconfirmed";
    case Verdict::Unreachable: return "unreachable";
  }
  return "unknown";
}
const char* obstacle_name(Obstacle o) {
  switch (o) {
    case Obstacle::None: return "none";
    case Obstacle::SecondNat: return "second-nat";
    case Obstacle::CarrierNat: return "carrier-nat";
  }
  return "none";
}

}  // namespace vemlo::relayd
