// vemlo-relay-gui: the relay's control panel.
//
// Takes no command-line options. Installs the logging sink (relay events to
// standard output), then runs the window until the operator closes it. The
// settings and identity files are read and written in the current directory
// (on Windows, see platform/files_directory.h for the two exceptions). A
// Windows build is a GUI-subsystem program: no console window opens, and the
// events are seen only when standard output is redirected.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "app/relay_app.h"
#include "platform/files_directory.h"
#include "ui/app_window.h"

namespace {

// spdlog's standard text format on standard output, INFO and above, in
// colour unless NO_COLOR is set to something. The relay service's logger
// shares these sinks.
void install_log_sink() {
  const char* no_color = std::getenv("NO_COLOR");
  const bool plain = no_color != nullptr && no_color[0] != '\0';
#ifdef _WIN32
  // Windows colours through console attributes, which a redirected output
  // does not have: spdlog would then write nothing at all.
  const auto colour = spdlog::color_mode::automatic;
#else
  const auto colour = spdlog::color_mode::always;
#endif
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(plain ? spdlog::color_mode::never : colour);
  auto logger = std::make_shared<spdlog::logger>("", std::move(sink));
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace

int main() {
  install_log_sink();
  int status = EXIT_SUCCESS;
  try {
    vemlo::gui::AppServices services;
    services.directory = vemlo::gui::platform::files_directory();
    vemlo::ui::run_control_panel(std::move(services));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vemlo-relay-gui: %s\n", e.what());
    status = EXIT_FAILURE;
  }
  // A relay thread may still be running, or still shutting down after a stop;
  // it is never joined. Ending the process here, without static destructors,
  // keeps them from tearing down the logging and the run time under it.
  spdlog::default_logger()->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
