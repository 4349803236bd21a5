// Asking the local router to forward the relay's UDP port: UPnP-IGD (v1 and
// v2, through libminiupnpc) first, NAT-PMP (libnatpmp) when no UPnP gateway
// answers or it refuses.
//
// Every call blocks (network round trips to the gateway) and is bounded: a
// search gives up within about two seconds, each NAT-PMP exchange within
// one. Call it from a thread of its own, never from the packet thread.
// Ownership: the mapper owns the gateway handles it found (RAII); not
// thread-safe, one thread uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "vemlo/relay/reach/assessment.h"

namespace vemlo::relay::reach {

class PortMapper {
 public:
  PortMapper(std::uint16_t internal_port, std::chrono::seconds lease);
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // Makes the mapping, or renews the one it made (same protocol and external
  // port). A gateway that stopped answering is searched for again, once, in
  // the same call: a router that restarted gets the mapping again here.
  MappingFacts map();
  // Removes the mapping it made, if any; bounded like the rest.
  void remove();

 private:
  struct Upnp;
  struct NatPmp;
  MappingFacts map_upnp(bool fresh);
  MappingFacts map_natpmp();

  std::uint16_t internal_port_;
  std::chrono::seconds lease_;
  std::unique_ptr<Upnp> upnp_;
  MappingFacts current_;
};

}  // namespace vemlo::relay::reach
