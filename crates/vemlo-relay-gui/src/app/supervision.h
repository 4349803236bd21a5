// Running the relay from the panel: start and stop, the relay thread's one
// start report, the registry's counts turned into log lines, and what the
// window derives from the state each frame (status, enabled controls, timed
// repaint).
//
// Per frame the window calls, in order: supervise_frame (poll_report, then
// update_counters while the relay runs), its drawing (which calls start_relay
// and stop_relay from the buttons), then repaint_after to ask for the next
// frame.
//
// Threads: main thread only. The relay thread is never joined or waited for;
// each frame takes at most one non-blocking channel read and two brief
// registry locks, plus a third only in a frame after a key was refused. Errors: reported through `notice` and the event log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/relay_app.h"

namespace vemlo::gui {

inline constexpr std::chrono::milliseconds REPAINT_INTERVAL{600};

// Appends "[" + clock_text + "] " + message, keeping the newest LOG_CAPACITY.
void push_log(RelayApp& app, std::string_view message);

// The start button: validates the port text (1..65535), saves the settings
// and spawns the relay thread on 0.0.0.0:port. Does nothing while starting or
// running; an invalid port only sets the notice.
void start_relay(RelayApp& app);

// The stop button: closes the relay's endpoint (code 0, "durduruldu"),
// forgets any pending start, resets the counts, logs "röle durduruldu".
void stop_relay(RelayApp& app);

// Takes the start report if it has arrived: Ready -> running; Failed, or a
// thread that ended without a report -> stopped with a notice.
void poll_report(RelayApp& app);

// While running: one log line per changed count (hosts first), then one per
// refused key (log_refusals, access_keys.h).
void update_counters(RelayApp& app);

// poll_report, then update_counters when the relay runs.
void supervise_frame(RelayApp& app);

enum class RelayStatus { Running, Starting, Stopped };
RelayStatus relay_status(const RelayApp& app);
// "Çalışıyor", "Başlatılıyor…", "Durduruldu".
std::string_view status_text(RelayStatus status);

// What the window may show and use.
struct Controls {
  bool port_field_enabled;    // only when stopped
  bool start_button_shown;    // when not running
  bool start_button_enabled;  // only when stopped
  bool stop_button_shown;     // when running
  bool stop_button_enabled;   // whenever shown
};
Controls controls(const RelayApp& app);

// REPAINT_INTERVAL while running or starting; nothing when stopped, so an
// idle window redraws only on input.
std::optional<std::chrono::milliseconds> repaint_after(const RelayApp& app);

// The registry's counts read now, all 0 unless the relay runs.
struct LiveCounts {
  std::uint64_t sessions = 0;
  std::uint64_t hosts = 0;
  std::uint64_t refusals = 0;  // requests refused for their key
};
LiveCounts live_counts(const RelayApp& app);

// The port field as shown beside the address: trimmed, otherwise as typed.
std::string_view shown_port_text(const RelayApp& app);
// local_ip + ":" + shown_port_text.
std::string relay_address_text(const RelayApp& app);

}  // namespace vemlo::gui
