// Files that hold secrets: created readable and writable by the current user
// only, written, synced and swapped into place whole. The one place that
// knows how each system says "owner only": mode 0600 on POSIX systems; on
// Windows a protected access list that names the current user alone, so no
// permission is inherited from the folder.
//
// Threads: any; every call blocks. Errors: std::error_code values, never
// exceptions. Where a caller must tell a case apart, the code is a portable
// std::errc (file_exists, not_a_directory ...); otherwise it is the
// system's own and its message() is the system's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>

namespace vemlo::net::file {

// Owns an open file; closes it on destruction unless close() was called.
class Handle {
 public:
  Handle() noexcept = default;
  Handle(Handle&& other) noexcept : native_(std::exchange(other.native_, INVALID)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      (void)close();
      native_ = std::exchange(other.native_, INVALID);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { (void)close(); }

  bool valid() const noexcept;
  // Reads what is there, up to buffer.size() bytes; 0 at the end.
  std::error_code read(std::span<std::uint8_t> buffer, std::size_t& got) noexcept;
  std::error_code write_all(std::span<const std::uint8_t> bytes) noexcept;
  std::error_code size(std::uint64_t& bytes) const noexcept;
  bool is_regular() const noexcept;
  // Waits until what was written is on the disk.
  std::error_code sync() noexcept;
  // Closes now and reports the result: closing can be the first to see a
  // deferred write error.
  std::error_code close() noexcept;
  // Narrows an existing file to its owner alone; `narrowed` tells whether
  // anything was taken away.
  std::error_code make_owner_only(bool& narrowed) noexcept;
  // Gives this file the permissions the file at `other` has, where a system
  // keeps them as bits of the file (POSIX modes), or its owner's alone when
  // there is no such file; Windows' files keep the access list they were
  // created with.
  std::error_code take_permissions_of(const std::filesystem::path& other) noexcept;

#ifdef _WIN32
  using Native = void*;
  inline static const Native INVALID = reinterpret_cast<Native>(static_cast<std::intptr_t>(-1));
#else
  using Native = int;
  static constexpr Native INVALID = -1;
#endif
  explicit Handle(Native native) noexcept : native_(native) {}

 private:
  Native native_ = INVALID;
};

Handle open_for_reading(const std::filesystem::path& path, std::error_code& ec) noexcept;
// A new file, owner-only from the moment it exists; fails with
// std::errc::file_exists when anything (a link too) has that name.
Handle create_owner_only(const std::filesystem::path& path, std::error_code& ec) noexcept;
// Opens the file for reading and writing, creating it owner-only if missing;
// an existing file keeps its permissions (see Handle::make_owner_only).
Handle open_or_create_owner_only(const std::filesystem::path& path, std::error_code& ec) noexcept;
// Gives `from` the name `to` in one step, replacing what had it.
std::error_code replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;
void remove(const std::filesystem::path& path) noexcept;
// Makes the directory's entries durable; a file system that cannot (or need
// not) sync a directory counts as done.
std::error_code sync_directory(const std::filesystem::path& dir) noexcept;

// Who may read a file that write_atomically() replaces.
enum class Access {
  OwnerOnly,     // its owner alone, whatever it was before (secrets)
  KeepExisting,  // an existing file keeps its permissions; a new one is its
                 // owner's alone (Windows: always its owner's alone)
};
using SyncDirectory = std::error_code (*)(const std::filesystem::path& dir) noexcept;

// Replaces `path`'s whole content so that readers, and the file after a
// crash or a power loss, see the old bytes or the new ones, never a mix or a
// truncated file: the bytes go to a fresh owner-only file in the same
// directory (a random name, created exclusively without following a link,
// so nothing planted in a shared directory receives them), reach the disk,
// and only then take the final name; then the directory is synced. On
// failure the target is untouched and the temporary file removed. After the
// rename the file is complete and in place: a failing `sync_dir` leaves it
// there and counts as success, as a write without the directory sync would.
std::error_code write_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                 Access access, SyncDirectory sync_dir = sync_directory) noexcept;
// Whether nobody but the file's owner (on Windows: the current user, and the
// system itself) may open it. For checks and tests.
bool is_owner_only(const std::filesystem::path& path, std::error_code& ec) noexcept;

}  // namespace vemlo::net::file
