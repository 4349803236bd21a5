#include "vemlo/relay/reach/port_mapper.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/select.h>
#endif

#include <array>
#include <cstdlib>
#include <string>

namespace vemlo::relay::reach {

namespace {

// How long a UPnP search waits for the gateway's answer: home routers answer
// SSDP within a few hundred milliseconds.
constexpr int DISCOVER_MS = 1000;
// One NAT-PMP exchange: the library's own retries would go on for a minute.
constexpr auto NATPMP_WAIT = std::chrono::milliseconds(1000);
// UPnP: only permanent leases are supported by this gateway.
constexpr int UPNP_ONLY_PERMANENT_LEASES = 725;
constexpr int UPNP_CONFLICT = 718;
constexpr char DESCRIPTION[] = "vemlo relay";

std::optional<asio::ip::address_v4> parse_v4(const char* text) {
  std::error_code ec;
  const auto a = asio::ip::make_address_v4(text, ec);
  if (ec || a.is_unspecified()) return std::nullopt;
  return a;
}

}  // namespace

// A UPnP gateway found by a search: its URLs and the LAN address it saw us at.
struct PortMapper::Upnp {
  UPNPUrls urls{};
  IGDdatas data{};
  std::array<char, 64> lan_address{};
  bool connected = false;
  bool valid = false;

  ~Upnp() {
    if (valid) FreeUPNPUrls(&urls);
  }

  bool discover() {
    int error = 0;
    UPNPDev* devices = upnpDiscover(DISCOVER_MS, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!devices) return false;
    const int found = UPNP_GetValidIGD(devices, &urls, &data, lan_address.data(), static_cast<int>(lan_address.size()));
    freeUPNPDevlist(devices);
    if (found == 0) return false;
    valid = true;
    // 3: a UPnP device, but not a gateway.
    if (found == 3) return false;
    connected = found == 1;
    return true;
  }
  const char* control() const { return urls.controlURL; }
  const char* service() const { return data.first.servicetype; }
};

// One NAT-PMP conversation with the default gateway.
struct PortMapper::NatPmp {
  natpmp_t handle{};
  bool open = false;

  NatPmp() { open = initnatpmp(&handle, 0, 0) == 0; }
  ~NatPmp() {
    if (open) closenatpmp(&handle);
  }

  // Waits for the answer to the request just sent, up to NATPMP_WAIT.
  int answer(natpmpresp_t& response) {
    const auto deadline = std::chrono::steady_clock::now() + NATPMP_WAIT;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return NATPMP_TRYAGAIN;
      timeval tv{};
      getnatpmprequesttimeout(&handle, &tv);
      const long long lib = static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
      const long long wait = std::max<long long>(0, std::min<long long>(lib, left.count()));
      tv.tv_sec = static_cast<decltype(tv.tv_sec)>(wait / 1000000);
      tv.tv_usec = static_cast<decltype(tv.tv_usec)>(wait % 1000000);
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(handle.s, &fds);
      (void)select(static_cast<int>(handle.s) + 1, &fds, nullptr, nullptr, &tv);
      const int r = readnatpmpresponseorretry(&handle, &response);
      if (r != NATPMP_TRYAGAIN) return r;
    }
  }
};

PortMapper::PortMapper(std::uint16_t internal_port, std::chrono::seconds lease)
    : internal_port_(internal_port), lease_(lease) {
  current_.internal_port = internal_port;
}

PortMapper::~PortMapper() = default;

MappingFacts PortMapper::map_upnp(bool fresh) {
  MappingFacts facts;
  facts.internal_port = internal_port_;
  if (fresh || !upnp_) {
    upnp_ = std::make_unique<Upnp>();
    if (!upnp_->discover()) {
      upnp_.reset();
      facts.state = MapState::NoGateway;
      return facts;
    }
  }
  facts.protocol = MapProtocol::Upnp;
  facts.router_not_connected = !upnp_->connected;
  std::array<char, 40> external{};
  if (UPNP_GetExternalIPAddress(upnp_->control(), upnp_->service(), external.data()) == UPNPCOMMAND_SUCCESS) {
    facts.router_external = parse_v4(external.data());
  }
  const std::string in_port = std::to_string(internal_port_);
  // Renewal keeps the external port it had; a first mapping asks for the
  // relay's own port.
  const std::uint16_t wanted = current_.state == MapState::Mapped && current_.protocol == MapProtocol::Upnp
                                   ? current_.external_port
                                   : internal_port_;
  const std::string ext_port = std::to_string(wanted);
  const std::string asked = std::to_string(lease_.count());
  const char* lease = asked.c_str();
  const auto add = [&](const char* duration) {
    return UPNP_AddPortMapping(upnp_->control(), upnp_->service(), ext_port.c_str(), in_port.c_str(),
                               upnp_->lan_address.data(), DESCRIPTION, "UDP", nullptr, duration);
  };
  int r = add(lease);
  if (r == UPNP_ONLY_PERMANENT_LEASES) {
    lease = "0";
    r = add(lease);
  }
  if (r == UPNPCOMMAND_SUCCESS) {
    facts.state = MapState::Mapped;
    facts.external_port = wanted;
    return facts;
  }
  if (r == UPNP_CONFLICT) {
    // Someone else holds that external port: an IGDv2 gateway offers another.
    std::array<char, 8> reserved{};
    r = UPNP_AddAnyPortMapping(upnp_->control(), upnp_->service(), ext_port.c_str(), in_port.c_str(),
                               upnp_->lan_address.data(), DESCRIPTION, "UDP", nullptr, lease, reserved.data());
    if (r == UPNPCOMMAND_SUCCESS) {
      facts.state = MapState::Mapped;
      facts.external_port = static_cast<std::uint16_t>(std::atoi(reserved.data()));
      return facts;
    }
    if (r < 0) r = UPNP_CONFLICT;
  }
  if (r < 0) {
    // The gateway did not answer at all (HTTP error): it went away.
    upnp_.reset();
    facts.state = MapState::NoGateway;
    facts.router_external.reset();
    return facts;
  }
  facts.state = MapState::Refused;
  facts.refusal_code = r;
  return facts;
}

MappingFacts PortMapper::map_natpmp() {
  MappingFacts facts;
  facts.internal_port = internal_port_;
  NatPmp pmp;
  if (!pmp.open) {
    facts.state = MapState::NoGateway;
    return facts;
  }
  natpmpresp_t response{};
  if (sendpublicaddressrequest(&pmp.handle) < 0 || pmp.answer(response) < 0) {
    facts.state = MapState::NoGateway;
    return facts;
  }
  facts.protocol = MapProtocol::NatPmp;
  facts.router_external = asio::ip::address_v4(ntohl(response.pnu.publicaddress.addr.s_addr));
  if (facts.router_external->is_unspecified()) facts.router_external.reset();
  const std::uint16_t wanted = current_.state == MapState::Mapped && current_.protocol == MapProtocol::NatPmp
                                   ? current_.external_port
                                   : internal_port_;
  if (sendnewportmappingrequest(&pmp.handle, NATPMP_PROTOCOL_UDP, internal_port_, wanted,
                                static_cast<std::uint32_t>(lease_.count())) < 0) {
    facts.state = MapState::NoGateway;
    return facts;
  }
  const int r = pmp.answer(response);
  if (r < 0) {
    // NATPMP_ERR_NOTAUTHORIZED and its neighbours are the gateway's own
    // result codes (2 to 4) as -49 minus the code; a timeout is no gateway.
    if (r <= NATPMP_ERR_NOTAUTHORIZED && r >= NATPMP_ERR_OUTOFRESOURCES) {
      facts.state = MapState::Refused;
      facts.refusal_code = -r - 49;
    } else {
      facts.state = MapState::NoGateway;
    }
    return facts;
  }
  facts.state = MapState::Mapped;
  facts.external_port = response.pnu.newportmapping.mappedpublicport;
  return facts;
}

MappingFacts PortMapper::map() {
  const bool renewing = current_.state == MapState::Mapped;
  MappingFacts facts;
  if (renewing && current_.protocol == MapProtocol::NatPmp) {
    facts = map_natpmp();
  } else {
    facts = map_upnp(false);
    // A gateway that stopped answering may have restarted at another
    // address or port: search again once.
    if (facts.state == MapState::NoGateway && renewing) facts = map_upnp(true);
  }
  if (facts.state != MapState::Mapped) {
    MappingFacts other = renewing && current_.protocol == MapProtocol::NatPmp ? map_upnp(true) : map_natpmp();
    // A refusal says more than silence; otherwise keep the first refusal.
    if (other.state == MapState::Mapped || facts.state == MapState::NoGateway) facts = other;
  }
  current_ = facts;
  return facts;
}

void PortMapper::remove() {
  if (current_.state != MapState::Mapped) return;
  if (current_.protocol == MapProtocol::Upnp && upnp_) {
    const std::string ext_port = std::to_string(current_.external_port);
    (void)UPNP_DeletePortMapping(upnp_->control(), upnp_->service(), ext_port.c_str(), "UDP", nullptr);
  } else if (current_.protocol == MapProtocol::NatPmp) {
    NatPmp pmp;
    natpmpresp_t response{};
    // A lifetime of 0 deletes the mapping.
    if (pmp.open && sendnewportmappingrequest(&pmp.handle, NATPMP_PROTOCOL_UDP, internal_port_, 0, 0) >= 0) {
      (void)pmp.answer(response);
    }
  }
  current_.state = MapState::Off;
}

}  // namespace vemlo::relay::reach
