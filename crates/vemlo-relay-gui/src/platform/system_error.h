// The text under which the control panel shows a failed system call.
//
// Threads: pure functions, any thread. Errors: none.
#pragma once

#include <string>
#include <system_error>

namespace vemlo::gui::platform {

// The system's message for the error followed by its number, for example
// "Permission denied (os error 13)": the message tells the operator what went
// wrong, the number lets a supporter look it up whatever the locale. The
// number is an errno value on POSIX systems and a Win32 error code (as from
// GetLastError, or a registry call's status) on Windows, where the message is
// the system's own (FormatMessageW), in UTF-8.
std::string system_error_text(int code);
std::string system_error_text(const std::error_code& error);

}  // namespace vemlo::gui::platform
