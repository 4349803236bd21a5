// The panel's event log: timestamped lines at a fixed UTC+3 clock, the newest
// LOG_CAPACITY kept, and the tone each line is shown in.
//
// Threads: pure functions and a plain container, used on the main thread.
// Errors: none.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace vemlo::gui {

inline constexpr std::size_t LOG_CAPACITY = 300;
// The operators' time zone, fixed: the machine's zone and daylight saving are
// never consulted, so every panel shows the same time for the same event.
inline constexpr std::chrono::seconds CLOCK_OFFSET{10800};

// Oldest line first.
using EventLog = std::deque<std::string>;

// "HH:MM:SS" of `now` + CLOCK_OFFSET, from whole seconds since the epoch
// (fraction dropped); a time before 1970 counts as the epoch: "03:00:00".
std::string clock_text(std::chrono::system_clock::time_point now);

// "[" + clock + "] " + message.
std::string log_line(std::string_view clock, std::string_view message);

// Appends `line`, then drops the oldest lines beyond LOG_CAPACITY.
void append_log_line(EventLog& log, std::string line);

// How a line is coloured, tested in this order on the whole line (timestamp
// included): contains "HATA" -> Alert; "reddedildi" (a refused key) ->
// Alert; "▲" -> Good; "çalışıyor" -> Good; otherwise Muted.
enum class LogTone { Alert, Good, Muted };
LogTone log_tone(std::string_view line);

}  // namespace vemlo::gui
