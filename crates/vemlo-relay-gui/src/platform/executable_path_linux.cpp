/*
 * Reads the link the kernel keeps for the running process, returning a failure as error text
 * instead of throwing.
 */
#include "platform/executable_path.h"

#include <system_error>

#include "platform/system_error.h"

namespace vemlo::gui::platform {

Result<std::filesystem::path> current_executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Error(system_error_text(error));
  return path;
}

}  // namespace vemlo::gui::platform
