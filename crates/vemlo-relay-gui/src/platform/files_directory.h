// Where the control panel keeps its settings and identity files.
//
// The files are opened by bare name in the working directory, so operators
// choose where they live by where they start the program. Windows does not
// always let them choose: a program started from the Run key at logon gets
// the system folder as its working directory, and a shortcut into an
// all-users installation starts it in its own folder, where a user cannot
// write. Opened there, the files would be another identity (another PIN than
// the one users pinned) and other settings, or none at all. In those two
// cases the files live next to the executable when that folder can be
// written, as it can for an unpacked zip or a per-user installation, and
// otherwise in "Vemlo Relay" under the user's local application data. Every
// way of starting one installation so finds the same files.
//
// Threads: main thread, before the window opens. Errors: none; a folder that
// cannot be found leaves the working directory in charge.
#pragma once

#include <filesystem>

namespace vemlo::gui::platform {

struct StartFolders {
  std::filesystem::path working;     // the working directory the program received
  std::filesystem::path system;      // Windows' system folder
  std::filesystem::path executable;  // the folder holding the executable
  bool executable_writable = false;  // whether a file can be created there
  std::filesystem::path local_app_data;  // the user's local application data; empty: unknown
};

// Whether two folder names are the same folder as Windows compares them:
// case-insensitively, whatever the separators. Empty names match nothing.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The folder for the files; empty means the working directory itself.
std::filesystem::path choose_files_directory(const StartFolders& folders);

// The program's own choice: on Windows from the live folders (creating the
// application-data folder when it is chosen); elsewhere always empty.
std::filesystem::path files_directory();

}  // namespace vemlo::gui::platform
