// Names the calling thread where the system keeps thread names (shown by
// top -H, ps -L and /proc/PID/task/*/comm); elsewhere does nothing.
#pragma once

#include <string>

namespace vemlo::platform {

void name_this_thread(const std::string& name) noexcept;

}  // namespace vemlo::platform
