// The panel's side of the port mapping: what the share card's note and its
// "İnternet adresi" row say for each outcome, the event-log lines for each
// change, and that the choice off leaves everything as it always was.
#include <gtest/gtest.h>

#include "app/internet_access.h"

namespace vemlo::gui {
namespace {

using namespace relay::reach;
using asio::ip::make_address_v4;

// Builds a report through make_report() from plain mapping facts, so each case exercises the real
// judgement of the router's address instead of planting its result. The defaults stand for the
// simple success: UPnP, outside port 7879 and a router address that no NAT check objects to.
ReachReport report(MapState state, MapProtocol protocol = MapProtocol::Upnp, std::uint16_t external = 7879,
                   const char* router = "198.18.0.1", int code = 0) {
  MappingFacts m;
  m.state = state;
  m.protocol = protocol;
  m.internal_port = 7879;
  // The outside port survives only for Mapped. In any other state it is 0 whatever the caller
  // passed, so a Refused or Lost report can't carry a port by accident.
  m.external_port = state == MapState::Mapped ? external : 0;
  // A null router leaves the address at its default, for states in which no router told one.
  if (router) m.router_external = make_address_v4(router);
  m.refusal_code = code;
  return make_report(m, {});
}

// The whole note when the choice is off, the relay is stopped or the search still runs, and the
// tail of the note for no gateway, refused and lost. Its port matches the port text passed in the
// loop below.
const std::string MANUAL = "İnternetten erişim için bu makineye UDP/7879 yönlendirmesi (port-forward) gerekir.";

TEST(InternetAccess, NoteAndAddressRow) {
  const struct {
    const char* what;
    // The first two rows pass a Mapped report with one flag false, so only the flag can bring back
    // the manual note.
    bool enabled, running;
    ReachReport report;
    std::string note;
    std::optional<std::string> address;
  } cases[] = {
      {"off", false, true, report(MapState::Mapped), MANUAL, std::nullopt},
      {"on, relay stopped", true, false, report(MapState::Mapped), MANUAL, std::nullopt},
      {"on, still searching", true, true, report(MapState::Searching, MapProtocol::None, 0, nullptr), MANUAL,
       std::nullopt},
      {"mapped by UPnP", true, true, report(MapState::Mapped),
       "Modem UDP/7879 yönlendirmesini otomatik açtı (UPnP).", "198.18.0.1:7879"},
      {"mapped by NAT-PMP at another port", true, true, report(MapState::Mapped, MapProtocol::NatPmp, 40000),
       "Modem UDP/40000 yönlendirmesini otomatik açtı (NAT-PMP).", "198.18.0.1:40000"},
      {"mapped behind a second NAT", true, true, report(MapState::Mapped, MapProtocol::Upnp, 7879, "192.168.1.1"),
       "Modem UDP/7879 yönlendirmesini otomatik açtı (UPnP). Ama modemin önünde ikinci bir NAT var: dıştaki "
       "modemde de UDP/7879 bu modeme yönlendirilmeli ya da bu modem köprü (bridge) moduna alınmalı.",
       std::nullopt},
      {"mapped behind the carrier's NAT", true, true, report(MapState::Mapped, MapProtocol::Upnp, 7879, "100.80.0.1"),
       "Modem UDP/7879 yönlendirmesini otomatik açtı (UPnP). Ama internet sağlayıcısı taşıyıcı NAT'ı (CGNAT, "
       "100.64.0.0/10) kullanıyor: sağlayıcıdan genel (public) bir IPv4 adresi istenmeli.",
       std::nullopt},
      {"no gateway", true, true, report(MapState::NoGateway, MapProtocol::None, 0, nullptr),
       "Modemde UPnP / NAT-PMP bulunamadı (modem ayarlarından açılabilir). " + MANUAL, std::nullopt},
      {"refused", true, true, report(MapState::Refused, MapProtocol::Upnp, 0, "198.18.0.1", 606),
       "Modem otomatik yönlendirmeyi reddetti (UPnP kodu 606). " + MANUAL, std::nullopt},
      {"lost", true, true, report(MapState::Lost, MapProtocol::None, 0, nullptr),
       "Modemdeki yönlendirme kayboldu, yeniden deneniyor. " + MANUAL, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The port text stays "7879" in every row. The NAT-PMP row expects 40000 in its note, which
    // shows that a mapped note takes its number from the report.
    EXPECT_EQ(port_note_text(c.enabled, c.running, c.report, "7879"), c.note);
    EXPECT_EQ(internet_address_text(c.enabled, c.running, c.report), c.address);
  }
}

// Lines come from the difference between two reports. Moving from port 7879 to 40000 gives two
// lines, because the address text contains the port; a new router address at the same port gives
// one, and equal reports give none.
TEST(InternetAccess, EventLogLines) {
  // The common starting point: nothing is mapped or refused yet, so a change from here must log
  // everything the outcome brings.
  const ReachReport searching = report(MapState::Searching, MapProtocol::None, 0, nullptr);
  const struct {
    const char* what;
    ReachReport before, after;
    // Compared as a vector, so order counts: the mapping's line comes before the one on the
    // address or the NAT in front. The lines have no clock stamp at this level.
    std::vector<std::string> lines;
  } cases[] = {
      {"made", searching, report(MapState::Mapped),
       {"modem yönlendirmesi açıldı (UPnP) · dış port: 7879", "internet adresi bulundu · 198.18.0.1:7879"}},
      {"renewed at another port", report(MapState::Mapped), report(MapState::Mapped, MapProtocol::Upnp, 40000),
       {"modem yönlendirmesi başka porta taşındı (UPnP) · dış port: 40000",
        "internet adresi değişti · 198.18.0.1:40000"}},
      {"made again by NAT-PMP after a loss", report(MapState::Lost, MapProtocol::None, 0, nullptr),
       report(MapState::Mapped, MapProtocol::NatPmp),
       {"modem yönlendirmesi açıldı (NAT-PMP) · dış port: 7879", "internet adresi bulundu · 198.18.0.1:7879"}},
      {"lost", report(MapState::Mapped), report(MapState::Lost, MapProtocol::None, 0, nullptr),
       {"HATA: modem yönlendirmesi kayboldu · yeniden deneniyor"}},
      {"address changed", report(MapState::Mapped), report(MapState::Mapped, MapProtocol::Upnp, 7879, "198.18.0.9"),
       {"internet adresi değişti · 198.18.0.9:7879"}},
      {"refused", searching, report(MapState::Refused, MapProtocol::Upnp, 0, "198.18.0.1", 718),
       {"HATA: modem yönlendirmeyi reddetti (UPnP kodu 718)"}},
      {"no gateway", searching, report(MapState::NoGateway, MapProtocol::None, 0, nullptr),
       {"HATA: modemde UPnP / NAT-PMP bulunamadı"}},
      {"second NAT", searching, report(MapState::Mapped, MapProtocol::Upnp, 7879, "192.168.1.1"),
       {"modem yönlendirmesi açıldı (UPnP) · dış port: 7879", "HATA: modemin önünde ikinci bir NAT var"}},
      {"carrier NAT", searching, report(MapState::Mapped, MapProtocol::Upnp, 7879, "100.80.0.1"),
       {"modem yönlendirmesi açıldı (UPnP) · dış port: 7879",
        "HATA: internet sağlayıcısı taşıyıcı NAT'ı (CGNAT) kullanıyor"}},
      {"renewed as it was", report(MapState::Mapped), report(MapState::Mapped), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(internet_log_messages(c.before, c.after), c.lines);
  }
}

}  // namespace
}  // namespace vemlo::gui
