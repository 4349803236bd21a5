// Where the running program's executable file is, as the kernel knows it.
//
// Threads: any thread. Errors: the system's text (system_error_text) when the
// kernel link cannot be read.
#pragma once

#include <filesystem>

#include "vemlo/error.h"

namespace vemlo::gui::platform {

// The absolute path of the running executable (/proc/self/exe), with symbolic
// links in its directories resolved by the kernel.
Result<std::filesystem::path> current_executable_path();

}  // namespace vemlo::gui::platform
