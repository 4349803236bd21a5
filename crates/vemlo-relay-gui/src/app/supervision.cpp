#include "app/supervision.h"

#include <asio/ip/address_v4.hpp>

#include <utility>
#include <variant>

#include "app/internet_access.h"
#include "app/port_text.h"

namespace vemlo::gui {

void push_log(RelayApp& app, std::string_view message) {
  append_log_line(app.log, log_line(clock_text(app.services.clock()), message));
}

void start_relay(RelayApp& app) {
  if (app.starting || app.relay) return;
  const auto port = port_to_start(app.port_text);
  if (!port) {
    app.notice = "Geçersiz port (1–65535).";
    return;
  }
  // A relay meant to check keys never starts without its database.
  if (app.keys && !prepare_key_store(app)) return;
  app.notice.reset();
  app.starting = true;
  // Saved before the thread exists, so the file names the port the relay is
  // about to use.
  save_config(app);

  auto [sender, receiver] = relay::make_report_channel();
  app.report_rx = std::move(receiver);
  relay::RunOptions options;
  options.identity_path = identity_path(app.services);
  if (app.keys) options.token_db = token_db_path(app.services);
  const asio::ip::udp::endpoint bind_address(asio::ip::address_v4::any(), *port);
  // Without a spawner the sender dies here, which reads as a thread that
  // ended without a report.
  if (app.services.spawn_relay) app.services.spawn_relay(std::move(sender), bind_address, std::move(options));
}

void stop_relay(RelayApp& app) {
  stop_internet_access(app);
  if (app.relay) {
    relay::RelayHandle handle = std::move(*app.relay);
    app.relay.reset();
    handle.stop();
  }
  app.starting = false;
  app.report_rx.reset();
  app.last_sessions = 0;
  app.last_hosts = 0;
  app.last_refusals = 0;
  push_log(app, "röle durduruldu");
}

void poll_report(RelayApp& app) {
  if (!app.report_rx) return;
  auto [status, report] = app.report_rx->try_receive();
  if (status == relay::ReportReceiver::Status::Empty) return;
  app.starting = false;
  app.report_rx.reset();

  if (report && std::holds_alternative<relay::Ready>(*report)) {
    app.relay = std::move(std::get<relay::Ready>(*report).handle);
    push_log(app, "röle çalışıyor · 0.0.0.0:" + std::string(trim_white_space(app.port_text)));
    start_internet_access(app);
    return;
  }
  const std::string text = report ? std::move(std::get<relay::Failed>(*report).message)
                                  : std::string("röle iş parçacığı beklenmedik şekilde kapandı");
  app.notice = "Başlatılamadı: " + text;
  push_log(app, "HATA: " + text);
}

void update_counters(RelayApp& app) {
  if (!app.relay) return;
  const std::uint64_t sessions = app.relay->registry->session_count();
  const std::uint64_t hosts = app.relay->registry->host_count();
  if (hosts > app.last_hosts) push_log(app, "host kaydoldu · kayıtlı: " + std::to_string(hosts));
  if (hosts < app.last_hosts) push_log(app, "host ayrıldı · kayıtlı: " + std::to_string(hosts));
  if (sessions > app.last_sessions) push_log(app, "▲ oturum açıldı · aktif: " + std::to_string(sessions));
  if (sessions < app.last_sessions) push_log(app, "▼ oturum kapandı · aktif: " + std::to_string(sessions));
  app.last_hosts = hosts;
  app.last_sessions = sessions;
  log_refusals(app);
}

void supervise_frame(RelayApp& app) {
  poll_report(app);
  if (app.relay) update_counters(app);
  if (app.relay) update_internet_access(app);
}

RelayStatus relay_status(const RelayApp& app) {
  if (app.relay) return RelayStatus::Running;
  if (app.starting) return RelayStatus::Starting;
  return RelayStatus::Stopped;
}

std::string_view status_text(RelayStatus status) {
  switch (status) {
    case RelayStatus::Running: return "Çalışıyor";
    case RelayStatus::Starting: return "Başlatılıyor…";
    case RelayStatus::Stopped: return "Durduruldu";
  }
  return "Durduruldu";
}

Controls controls(const RelayApp& app) {
  const RelayStatus status = relay_status(app);
  const bool stopped = status == RelayStatus::Stopped;
  const bool running = status == RelayStatus::Running;
  return Controls{
      .port_field_enabled = stopped,
      .start_button_shown = !running,
      .start_button_enabled = stopped,
      .stop_button_shown = running,
      .stop_button_enabled = true,
  };
}

std::optional<std::chrono::milliseconds> repaint_after(const RelayApp& app) {
  // A pending report and changed counts are noticed only by polling, so frames must keep coming
  // without input.
  if (app.relay || app.starting) return REPAINT_INTERVAL;
  return std::nullopt;
}

LiveCounts live_counts(const RelayApp& app) {
  if (!app.relay) return {};
  return LiveCounts{.sessions = app.relay->registry->session_count(),
                    .hosts = app.relay->registry->host_count(),
                    .refusals = app.relay->registry->refusals().count()};
}

std::string_view shown_port_text(const RelayApp& app) { return trim_white_space(app.port_text); }

std::string relay_address_text(const RelayApp& app) {
  return app.local_ip + ":" + std::string(shown_port_text(app));
}

}  // namespace vemlo::gui
