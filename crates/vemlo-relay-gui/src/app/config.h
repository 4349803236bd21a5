// The control panel's persisted settings and their file,
// "vemlo-relay-gui.json": the port and autostart, and the opt-in key checking.
//
// Reading is tolerant but strict: a file that is missing, unreadable, not
// UTF-8, not the expected JSON or ill-typed in any way gives both defaults,
// never a part of what it holds. Writing replaces the whole file atomically.
//
// Threads: the program reads and writes the file from its main thread only;
// the functions keep no state. Errors: none reported, by design: a damaged
// file is a fresh start and a failed write is retried by the next save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vemlo::gui {

inline constexpr std::uint16_t DEFAULT_PORT = 7879;
inline constexpr std::string_view CONFIG_FILE_NAME = "vemlo-relay-gui.json";

struct Config {
  std::uint16_t port = DEFAULT_PORT;  // UDP port of the relay, on 0.0.0.0
  bool autostart = false;             // start the relay with the window, and the window at login
  // Check peers' keys against the token database beside the identity. Opt-in:
  // written to the file only while on, so the file of a panel that never
  // turned it on keeps its four-line form.
  bool keys = false;
  // Ask the router to forward the port (UPnP / NAT-PMP) while the relay runs.
  // Written as a fifth line, "internet": true, only while on: off, the file
  // keeps its four-line form, and readers of that form skip the key.
  bool internet = false;

  friend bool operator==(const Config&, const Config&) = default;
};

// The reading rules applied to a file's content: one JSON object (or an array
// of at most two elements, read by position as port, autostart) surrounded by
// nothing but JSON white space; "port" a JSON integer 0..65535, "autostart"
// true or false, "keys" and "internet" likewise; any top-level key at most once; other
// keys skipped whatever their value; missing keys take their defaults. A byte-order mark, invalid
// UTF-8 or any other deviation gives Config{}.
Config parse_config(std::string_view text);

// parse_config of the file's bytes; Config{} when it cannot be read.
Config load_config(const std::filesystem::path& file);

// The file as written: four lines, no line end after the closing brace
// (40 bytes for the defaults); with key checking on, a fifth, "keys": true,
// before the brace; with `internet` on, "internet": true after it.
std::string config_text(const Config& config);

// Writes config_text atomically (see platform/file_io.h). Failures are
// ignored: nothing is shown or logged and the next save tries again.
void save_config(const std::filesystem::path& file, const Config& config);

}  // namespace vemlo::gui
