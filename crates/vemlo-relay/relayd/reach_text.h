// vemlo-relayd's words for what the port mapping and STUN found: one line
// each for the public address, the mapping and the verdict, printed at start
// and whenever one of them changes.
//
// Pure: plain values in, text out.
#pragma once

#include <string>

#include "vemlo/relay/reach/assessment.h"

namespace vemlo::relayd {

std::string public_address_line(const relay::reach::ReachReport& report);
std::string mapping_line(const relay::reach::ReachReport& report);
std::string verdict_line(const relay::reach::ReachReport& report);

// Short names used in the metrics' labels: "off", "searching", "mapped",
// "no-gateway", "refused", "lost"; "none", "upnp", "nat-pmp"; "unknown",
// "reachable", "unconfirmed", "unreachable"; "none", "second-nat",
// "carrier-nat".
const char* state_name(relay::reach::MapState state);
const char* protocol_name(relay::reach::MapProtocol protocol);
const char* verdict_name(relay::reach::Verdict verdict);
const char* obstacle_name(relay::reach::Obstacle obstacle);

}  // namespace vemlo::relayd
