// The control panel's application state, the services it reaches the world
// through, and its creation before the first frame.
//
// Ownership: the window owns the one RelayApp; it holds the relay's handle
// while the relay runs and the receiving end of a pending start's report.
// Dropping it releases both without closing the relay (closing the window
// ends the process anyway). Threads: main thread only, never locked; the
// relay thread shares nothing with it but the report channel, the endpoint
// and the registry (see supervision.h). Errors: none escape; problems become
// `notice`, the event log or, for the PIN, an error text in `pin_text`.
#pragma once

#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/access_keys.h"
#include "app/event_log.h"
#include "platform/autostart.h"
#include "vemlo/relay/reach/reachability.h"
#include "vemlo/relay/runner.h"

namespace vemlo::gui {

inline constexpr std::string_view LOCAL_IP_FALLBACK = "makinenizin-ip";

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Dotted-decimal local IPv4 address, or nothing.
using LocalIpProvider = std::function<std::optional<std::string>()>;
// Runs relay::run_relay with these arguments on a new thread that nobody
// joins or waits for. Must not throw; a thread it cannot start drops the
// sender, which the window then reads as a relay thread that ended without a
// report.
using RelaySpawner = std::function<void(relay::ReportSender, asio::ip::udp::endpoint, relay::RunOptions)>;

// The production spawner: std::thread(run_relay, ...).detach().
void spawn_detached_relay(relay::ReportSender sender, asio::ip::udp::endpoint bind_address,
                          relay::RunOptions options);

// Everything outside the process that the state depends on. The program uses
// the defaults; tests point the files at a temporary directory, fix the clock
// and the address, and watch the relay threads they start.
struct AppServices {
  // Where the settings and identity files live. Empty: the current directory,
  // the files opened by bare name.
  std::filesystem::path directory;
  Clock clock = [] { return std::chrono::system_clock::now(); };
  LocalIpProvider local_ip;  // empty: platform::detect_local_ip
  RelaySpawner spawn_relay = spawn_detached_relay;
  // Where the login autostart registration goes; by default the user's own.
  platform::AutostartPlace autostart_place;
};

struct RelayApp {
  // The identity's 64-digit fingerprint, or "kimlik hatası: " + error text.
  std::string pin_text;
  // Dotted-decimal address found at start-up, or "makinenizin-ip".
  std::string local_ip;
  // The port field, edited in place by the window while the relay is stopped.
  std::string port_text;
  // Present exactly while the relay runs.
  std::optional<relay::RelayHandle> relay;
  // Present while a start awaits its report.
  std::optional<relay::ReportReceiver> report_rx;
  // The one-line error notice under the controls.
  std::optional<std::string> notice;
  // Event log, oldest first, at most LOG_CAPACITY lines. The window's clear
  // button may empty it; only push_log adds to it.
  EventLog log;
  // Counts seen in the previous frame.
  std::uint64_t last_sessions = 0;
  std::uint64_t last_hosts = 0;
  // Refusals of this run already logged (see log_refusals).
  std::uint64_t last_refusals = 0;
  // The start-with-the-desktop choice; changed only by change_autostart.
  bool autostart = false;
  // Whether the relay checks keys against the token database; changed only
  // by change_key_checking, while stopped.
  bool keys = false;
  // The key card, while keys are checked.
  KeyPanel key_panel;
  // From an accepted start request until its report arrives or a stop.
  bool starting = false;
  // The "İnternetten erişimi otomatik aç" choice (app/internet_access.h); the
  // mapping beside the running relay while it is on, and its latest report.
  bool internet = false;
  std::shared_ptr<relay::reach::Reachability> internet_access;
  relay::reach::ReachReport internet_report;
  std::uint64_t internet_version = 0;

  // Not part of the panel's state: how it reaches files, clock and threads.
  AppServices services;
};

// The settings file and the identity file of these services.
std::filesystem::path config_path(const AppServices& services);
std::filesystem::path identity_path(const AppServices& services);

// Builds the state before the first frame: reads the settings, loads or
// creates the identity for the PIN, finds the local address, then runs
// on_created (first log line; the start when the saved autostart is on).
// The window installs its fonts and style before calling this.
RelayApp create_relay_app(AppServices services);

// The creation steps that close create_relay_app: the log's first line, then
// start_relay when `autostart` is on.
void on_created(RelayApp& app);

// Saves the port (port_to_save of `port_text`), `autostart`, `keys` and
// `internet`; write errors are ignored.
void save_config(const RelayApp& app);

}  // namespace vemlo::gui
