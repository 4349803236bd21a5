#include "platform/system_error.h"

namespace vemlo::gui::platform {

std::string system_error_text(int errno_value) {
  return system_error_text(std::error_code(errno_value, std::system_category()));
}

std::string system_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace vemlo::gui::platform
