// Where the running program's executable file is, as the system knows it:
// /proc/self/exe on Linux, GetModuleFileNameW on Windows.
//
// Threads: any thread. Errors: the system's text (system_error_text) when the
// system cannot tell.
#pragma once

#include <filesystem>

#include "vemlo/error.h"

namespace vemlo::gui::platform {

// The absolute path of the running executable; on Linux with symbolic links
// in its directories resolved by the kernel.
Result<std::filesystem::path> current_executable_path();

}  // namespace vemlo::gui::platform
