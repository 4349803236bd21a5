// The Run key value that starts the control panel at Windows logon.
//
// The value's data is the executable's full path between double quotation
// marks, nothing after it, stored as REG_SZ: UTF-16 with its terminating
// NUL, which the byte count given to the registry includes. The conversion is
// kept apart from the registry calls so it is tested on every system.
//
// Threads: pure functions, any thread. Errors: none.
#pragma once

#include <string>
#include <string_view>

namespace vemlo::gui::platform {

inline constexpr std::u16string_view RUN_VALUE_NAME = u"VemloRelay";

// `path` as text: every unpaired surrogate becomes U+FFFD, so the value is
// well-formed UTF-16 whatever the file system allowed in the name.
std::u16string lossy_utf16(std::u16string_view path);

// The value's text: the lossy path between double quotation marks.
std::u16string run_command(std::u16string_view executable_path);

// The byte count of `text` stored as REG_SZ, the terminating NUL included.
std::size_t reg_sz_size(std::u16string_view text);

}  // namespace vemlo::gui::platform
