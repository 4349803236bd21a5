// File names for SQLite, which takes UTF-8 on every system (a path's own
// form is UTF-16 on Windows). Threads: any. Errors: nullopt with the reason.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vemlo::relay {

// The path as SQLite wants it: UTF-8 text without NUL, or the reason it is not.
std::optional<std::string> sqlite_path(const std::filesystem::path& path, std::string& why);

}  // namespace vemlo::relay
