#include <windows.h>

#include <string>

#include "platform/executable_path.h"
#include "platform/system_error.h"

namespace vemlo::gui::platform {

Result<std::filesystem::path> current_executable_path() {
  // The call truncates silently to the buffer, reporting a full buffer; grow
  // until the path and its NUL fit.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return Error(system_error_text(static_cast<int>(::GetLastError())));
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(std::move(buffer));
    }
    if (buffer.size() >= 32768) return Error(system_error_text(ERROR_INSUFFICIENT_BUFFER));  // the longest Windows path
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace vemlo::gui::platform
