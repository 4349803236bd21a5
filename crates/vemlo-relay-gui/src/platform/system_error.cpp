#include "platform/system_error.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vemlo::gui::platform {

namespace {

#ifdef _WIN32
// The system's message in the user's language, as UTF-8 without the line
// end Windows puts after it; empty when there is none.
std::string windows_message(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide(text != nullptr ? text : L"", length);
  if (text != nullptr) ::LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) wide.pop_back();
  if (wide.empty()) return {};
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                          nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), bytes, nullptr,
                          nullptr);
  }
  return out;
}
#endif

}  // namespace

std::string system_error_text(int code) {
#ifdef _WIN32
  std::string message = windows_message(static_cast<DWORD>(code));
  if (message.empty()) message = "Unknown error";
  return message + " (os error " + std::to_string(code) + ")";
#else
  return system_error_text(std::error_code(code, std::system_category()));
#endif
}

std::string system_error_text(const std::error_code& error) {
#ifdef _WIN32
  // The system category carries Win32 codes there; the generic one (errno
  // values from the C library) keeps the library's text.
  if (error.category() == std::system_category()) return system_error_text(error.value());
#endif
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace vemlo::gui::platform
