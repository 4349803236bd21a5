// The identity file's atomic writer, reachable by the tests so they can make
// the directory sync fail on demand (as root nothing else makes it fail).
//
// Threads: any; blocking. Errors: MSG_IDENTITY_WRITE with the system's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "vemlo/error.h"
#include "vemlo/net/file.h"

namespace vemlo::net::detail {

// Writes `image` to `path`, owner-only, with file::write_atomically: `path`
// either does not exist or holds the complete image.
Result<void> write_identity_file(const std::filesystem::path& path, std::span<const std::uint8_t> image,
                                 file::SyncDirectory sync_dir = file::sync_directory);

}  // namespace vemlo::net::detail
