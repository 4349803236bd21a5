#include "app/internet_access.h"

#include <thread>
#include <utility>

#include "app/supervision.h"

namespace vemlo::gui {

namespace {

using namespace relay::reach;

std::string protocol_text(MapProtocol p) { return p == MapProtocol::NatPmp ? "NAT-PMP" : "UPnP"; }

std::string endpoint_text(const asio::ip::udp::endpoint& e) {
  const asio::ip::address a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string() + ":" + std::to_string(e.port());
  }
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

std::string manual_note(std::string_view port_text) {
  std::string note = "İnternetten erişim için bu makineye UDP/";
  note += port_text;
  note += " yönlendirmesi (port-forward) gerekir.";
  return note;
}

}  // namespace

std::vector<std::string> internet_log_messages(const ReachReport& before, const ReachReport& after) {
  std::vector<std::string> out;
  const MappingFacts& m = after.mapping;
  for (const Change change : changes(before, after)) {
    switch (change) {
      case Change::MappingMade:
        out.push_back("modem yönlendirmesi açıldı (" + protocol_text(m.protocol) +
                      ") · dış port: " + std::to_string(m.external_port));
        break;
      case Change::MappingMoved:
        out.push_back("modem yönlendirmesi başka porta taşındı (" + protocol_text(m.protocol) +
                      ") · dış port: " + std::to_string(m.external_port));
        break;
      case Change::MappingLost: out.push_back("HATA: modem yönlendirmesi kayboldu · yeniden deneniyor"); break;
      case Change::MappingRefused:
        out.push_back("HATA: modem yönlendirmeyi reddetti (" + protocol_text(m.protocol) + " kodu " +
                      std::to_string(m.refusal_code) + ")");
        break;
      case Change::NoGateway: out.push_back("HATA: modemde UPnP / NAT-PMP bulunamadı"); break;
      case Change::PublicAddressFound:
        out.push_back("internet adresi bulundu · " + endpoint_text(*after.assessment.public_address));
        break;
      case Change::PublicAddressChanged:
        out.push_back("internet adresi değişti · " + endpoint_text(*after.assessment.public_address));
        break;
      case Change::VerdictChanged:
        if (after.assessment.obstacle == Obstacle::SecondNat && before.assessment.obstacle != Obstacle::SecondNat) {
          out.push_back("HATA: modemin önünde ikinci bir NAT var");
        } else if (after.assessment.obstacle == Obstacle::CarrierNat &&
                   before.assessment.obstacle != Obstacle::CarrierNat) {
          out.push_back("HATA: internet sağlayıcısı taşıyıcı NAT'ı (CGNAT) kullanıyor");
        }
        break;
    }
  }
  return out;
}

std::optional<std::string> internet_address_text(bool enabled, bool running, const ReachReport& report) {
  if (!enabled || !running || !report.assessment.public_address) return std::nullopt;
  return endpoint_text(*report.assessment.public_address);
}

std::string port_note_text(bool enabled, bool running, const ReachReport& report, std::string_view port_text) {
  const std::string manual = manual_note(port_text);
  if (!enabled || !running) return manual;
  const MappingFacts& m = report.mapping;
  std::string note;
  switch (m.state) {
    case MapState::Off:
    case MapState::Searching: return manual;
    case MapState::Mapped:
      note = "Modem UDP/" + std::to_string(m.external_port) + " yönlendirmesini otomatik açtı (" +
             protocol_text(m.protocol) + ").";
      switch (report.assessment.obstacle) {
        case Obstacle::None: return note;
        case Obstacle::SecondNat:
          return note + " Ama modemin önünde ikinci bir NAT var: dıştaki modemde de UDP/" +
                 std::to_string(m.external_port) + " bu modeme yönlendirilmeli ya da bu modem köprü (bridge) "
                 "moduna alınmalı.";
        case Obstacle::CarrierNat:
          return note + " Ama internet sağlayıcısı taşıyıcı NAT'ı (CGNAT, 100.64.0.0/10) kullanıyor: "
                        "sağlayıcıdan genel (public) bir IPv4 adresi istenmeli.";
      }
      return note;
    case MapState::NoGateway: return "Modemde UPnP / NAT-PMP bulunamadı (modem ayarlarından açılabilir). " + manual;
    case MapState::Refused:
      return "Modem otomatik yönlendirmeyi reddetti (" + protocol_text(m.protocol) + " kodu " +
             std::to_string(m.refusal_code) + "). " + manual;
    case MapState::Lost: return "Modemdeki yönlendirme kayboldu, yeniden deneniyor. " + manual;
  }
  return manual;
}

std::optional<std::string> internet_address_text(const RelayApp& app) {
  return internet_address_text(app.internet, app.relay.has_value(), app.internet_report);
}

std::string port_note_text(const RelayApp& app) {
  return port_note_text(app.internet, app.relay.has_value(), app.internet_report, shown_port_text(app));
}

ShareNote internet_share_note(const RelayApp& app) {
  const bool exposed = internet_address_text(app).has_value();
  const std::string mapping = port_note_text(app);
  if (!exposed) return ShareNote{mapping, false};
  const ShareNote keys = share_note(shown_port_text(app), true, app.keys);
  return ShareNote{mapping + " " + keys.text, keys.warning};
}

void start_internet_access(RelayApp& app) {
  if (!app.internet || !app.relay || app.relay->endpoints.empty() || app.internet_access) return;
  // Through the first endpoint, as the relay's own reach does.
  ReachOptions options;
  options.map_port = true;
  app.internet_report = {};
  app.internet_version = 0;
  app.internet_access = std::make_shared<Reachability>(app.relay->endpoints.front(), std::move(options));
}

void stop_internet_access(RelayApp& app) {
  app.internet_report = {};
  app.internet_version = 0;
  if (!app.internet_access) return;
  // Removing the mapping waits for the router (at most STOP_GRACE): on a
  // thread of its own, not the window's.
  std::thread([reach = std::move(app.internet_access)]() mutable { reach.reset(); }).detach();
  app.internet_access.reset();
}

void update_internet_access(RelayApp& app) {
  if (!app.internet_access) return;
  const ReachBoard::Snapshot now = app.internet_access->board()->snapshot();
  if (now.version == app.internet_version) return;
  for (const std::string& message : internet_log_messages(app.internet_report, now.report)) push_log(app, message);
  app.internet_report = now.report;
  app.internet_version = now.version;
}

void change_internet(RelayApp& app, bool enabled) {
  app.internet = enabled;
  save_config(app);
  if (enabled) {
    start_internet_access(app);
  } else {
    stop_internet_access(app);
  }
}

}  // namespace vemlo::gui
