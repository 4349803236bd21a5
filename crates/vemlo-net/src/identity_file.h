// The identity file's atomic writer, reachable by the tests so they can make
// the directory sync fail on demand (as root nothing else makes it fail).
//
// Threads: any; blocking. Errors: MSG_IDENTITY_WRITE with the system's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "vemlo/error.h"

namespace vemlo::net::detail {

// Makes a new directory entry durable; 0 or an errno value.
using SyncDirectory = int (*)(const std::filesystem::path& dir);

// fsync of `dir`; a file system that cannot sync a directory (EINVAL,
// ENOTSUP) counts as done, since the file's own data is on disk then.
int sync_directory(const std::filesystem::path& dir);

// Writes `image` to `path` so that `path` either does not exist or holds the
// complete image: the bytes go to a fresh owner-only file in the same
// directory (random name, exclusive, never through a link), reach the disk,
// and only then take the final name. After the rename the file is complete
// and in place: a failing `sync_dir` then leaves it there and reports
// success, as a write without the directory sync would have.
Result<void> write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> image,
                                   SyncDirectory sync_dir = sync_directory);

}  // namespace vemlo::net::detail
