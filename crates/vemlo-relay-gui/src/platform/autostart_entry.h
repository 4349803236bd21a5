// Starting the control panel when the user logs in to the desktop: an XDG
// autostart entry ("VemloRelay.desktop") in the user's autostart folder that
// launches the running executable without arguments.
//
// The entry also records the working directory at the time it is written
// (the desktop entry's Path key). The program opens its identity and settings
// files by bare name in its working directory, and a session manager starts
// autostart programs in the home directory; without Path the panel would come
// up with another identity, and so another PIN, and other settings than the
// ones the operator set up.
//
// set_autostart (autostart.h) writes the entry for the running executable
// (current_executable_path), creating the folder when needed, and removes it;
// not finding the folder is an error either way.
//
// Threads: main thread in the program; the functions keep no state, so tests
// may call them from any thread. Errors: system_error_text of the failing call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/autostart.h"
#include "vemlo/error.h"

namespace vemlo::gui::platform {

// The entry's name; the file is AUTOSTART_NAME + ".desktop".
inline constexpr std::string_view AUTOSTART_NAME = "VemloRelay";

// The autostart folder for these environment values (nullopt: unset), per the
// XDG base directory rules: $XDG_CONFIG_HOME/autostart when that is an absolute
// path, else $HOME/.config/autostart. Nothing when neither gives a folder.
std::optional<std::filesystem::path> autostart_dir_for(std::optional<std::string_view> xdg_config_home,
                                                       std::optional<std::string_view> home);

// The user's autostart folder from the environment, with the password
// database's home directory when HOME is unset.
Result<std::filesystem::path> user_autostart_dir();

// `dir` / "VemloRelay.desktop".
std::filesystem::path autostart_entry_path(const std::filesystem::path& dir);

// Text as it must stand in a desktop entry file: ill-formed UTF-8 replaced by
// U+FFFD, the file being UTF-8 only.
std::string lossy_utf8(std::string_view bytes);

// One Exec argument between double quotes: ", `, $ and \ escaped with a
// backslash, % doubled, then the string value escapes (\\, \n, \t, \r) laid
// over the whole, as the desktop entry rules order them.
std::string quote_exec_argument(std::string_view argument);

// A string value: \\, \n, \t, \r escaped, and a leading space as \s.
std::string escape_string_value(std::string_view value);

// The whole entry file.
std::string desktop_entry_text(const std::filesystem::path& executable, const std::filesystem::path& working_dir);

}  // namespace vemlo::gui::platform
