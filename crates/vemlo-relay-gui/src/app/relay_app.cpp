#include "app/relay_app.h"

#include <system_error>
#include <thread>

#include "app/config.h"
#include "app/port_text.h"
#include "app/supervision.h"
#include "platform/local_ip.h"
#include "vemlo/net/identity.h"

namespace vemlo::gui {

void spawn_detached_relay(relay::ReportSender sender, asio::ip::udp::endpoint bind_address,
                          relay::RunOptions options) {
  try {
    std::thread(relay::run_relay, std::move(sender), bind_address, std::move(options)).detach();
  } catch (const std::system_error&) {
    // The refused thread took its arguments, the sender among them, down with
    // it: the channel reads as closed without a report, and the panel shows a
    // relay thread that ended unexpectedly.
  }
}

std::filesystem::path config_path(const AppServices& services) {
  return services.directory / CONFIG_FILE_NAME;
}

std::filesystem::path identity_path(const AppServices& services) {
  return services.directory / net::IDENTITY_FILE_NAME;
}

RelayApp create_relay_app(AppServices services) {
  RelayApp app;
  app.services = std::move(services);
  const Config config = load_config(config_path(app.services));

  // The identity is only needed here for its fingerprint; the relay thread
  // loads it again for itself on every start.
  if (auto identity = net::load_or_create_identity(identity_path(app.services))) {
    app.pin_text = net::fingerprint_hex(*identity);
  } else {
    app.pin_text = "kimlik hatası: " + identity.error().text();
  }

  const auto address = app.services.local_ip ? app.services.local_ip() : platform::detect_local_ip();
  app.local_ip = address.value_or(std::string(LOCAL_IP_FALLBACK));
  app.port_text = std::to_string(config.port);
  app.autostart = config.autostart;
  app.keys = config.keys;
  app.internet = config.internet;
  on_created(app);
  return app;
}

void on_created(RelayApp& app) {
  push_log(app, "hazır — başlatmak için 'Röleyi Başlat'");
  if (app.autostart) start_relay(app);
}

void save_config(const RelayApp& app) {
  save_config(config_path(app.services), Config{port_to_save(app.port_text), app.autostart, app.keys, app.internet});
}

}  // namespace vemlo::gui
