// Reading a small file whole, and replacing a small file's whole content so
// that readers, and the file after a crash or a power loss, see either the old
// bytes or the new ones, never a mix or a truncated file.
//
// The library's file layer rather than iostreams: the standard library's
// file buffer throws on a read error (a directory in the file's place, an
// I/O error), and nothing here may throw.
//
// Threads: any thread; two writers of the same file at the same time each
// produce a complete file, the last rename winning. Errors: the failing call's
// system_error_text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vemlo/error.h"

namespace vemlo::gui::platform {

// The file's whole content.
Result<std::string> read_whole_file(const std::filesystem::path& file);

// Replaces `target`'s content whole (net::file::write_atomically): an
// existing target keeps its permission bits, a new one is its owner's alone
// (on Windows every file this program writes is its owner's alone). On
// failure the target is untouched and the temporary file is removed.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace vemlo::gui::platform
