// Reading a small file whole, and replacing a small file's whole content so
// that readers, and the file after a crash or a power loss, see either the old
// bytes or the new ones, never a mix or a truncated file.
//
// Plain system calls rather than iostreams: the standard library's file
// buffer throws on a read error (a directory in the file's place, an I/O
// error), and nothing here may throw.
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

// Writes `bytes` to a temporary file next to `target` (same directory, so the
// rename cannot cross file systems), flushes it to the disk, and renames it
// over `target`. The temporary file has a random name and is created
// exclusively without following a link, so nothing placed in a shared
// directory beforehand can receive the bytes. An existing target keeps its
// permission bits; a new one gets 0600. On failure the target is untouched
// and the temporary file is removed.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace vemlo::gui::platform
