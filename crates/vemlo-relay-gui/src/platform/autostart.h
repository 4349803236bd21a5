// Starting the control panel when the user logs in: the checkbox's one call
// and the place it writes.
//
// Linux: an XDG autostart entry "VemloRelay.desktop" (autostart_entry.h),
// which also records the directory of the settings and identity files.
// Windows: the value "VemloRelay" in the current user's Run key
// (run_key.h): the quoted path of the running executable, nothing after it.
//
// Threads: main thread in the program; no state is kept, so tests may call
// from any thread. Errors: the system's text (system_error_text) of the call
// that failed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vemlo/error.h"

namespace vemlo::gui::platform {

struct AutostartPlace {
#ifdef _WIN32
  // The key, under HKEY_CURRENT_USER, that holds the value. Tests use a key
  // of their own.
  std::wstring run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
#else
  // The autostart folder; nothing: the user's own (XDG rules).
  std::optional<std::filesystem::path> dir;
#endif
};

// On: registers the running executable; off: removes the registration, and
// one that is not there (or cannot be removed) is not an error. On Linux the
// entry starts the program in `working_dir`; Windows starts it wherever it
// likes (see files_directory.h for how the program then finds its files).
Result<void> set_autostart(bool enabled, const AutostartPlace& place, const std::filesystem::path& working_dir);

}  // namespace vemlo::gui::platform
