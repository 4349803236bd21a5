// POSIX: owner-only is mode 0600, set at creation (the umask can only take
// bits away) and again explicitly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "vemlo/net/file.h"

namespace vemlo::net::file {
namespace {

std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

Handle open_with(const std::filesystem::path& path, int flags, std::error_code& ec) noexcept {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  ec = fd < 0 ? last_error() : std::error_code{};
  return Handle(fd);
}

}  // namespace

bool Handle::valid() const noexcept { return native_ >= 0; }

std::error_code Handle::read(std::span<std::uint8_t> buffer, std::size_t& got) noexcept {
  for (;;) {
    const ssize_t n = ::read(native_, buffer.data(), buffer.size());
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR) return last_error();
  }
}

std::error_code Handle::write_all(std::span<const std::uint8_t> bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(native_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A regular file never accepts zero bytes; do not spin.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code Handle::size(std::uint64_t& bytes) const noexcept {
  struct stat info {};
  if (::fstat(native_, &info) != 0) return last_error();
  bytes = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return {};
}

bool Handle::is_regular() const noexcept {
  struct stat info {};
  return ::fstat(native_, &info) == 0 && S_ISREG(info.st_mode);
}

std::error_code Handle::sync() noexcept { return ::fsync(native_) == 0 ? std::error_code{} : last_error(); }

std::error_code Handle::close() noexcept {
  if (native_ < 0) return {};
  return ::close(std::exchange(native_, INVALID)) == 0 ? std::error_code{} : last_error();
}

std::error_code Handle::make_owner_only(bool& narrowed) noexcept {
  struct stat info {};
  if (::fstat(native_, &info) != 0) return last_error();
  narrowed = (info.st_mode & 0077) != 0;
  // Fixed even when nothing is taken away: a umask that stripped the
  // owner's own bits must not leave an unreadable file.
  return ::fchmod(native_, 0600) == 0 ? std::error_code{} : last_error();
}

std::error_code Handle::take_permissions_of(const std::filesystem::path& other) noexcept {
  // Set explicitly even for a new file: the umask may have taken bits from
  // 0600 that the owner needs.
  struct stat existing {};
  const mode_t mode = ::stat(other.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0600;
  return ::fchmod(native_, mode) == 0 ? std::error_code{} : last_error();
}

Handle open_for_reading(const std::filesystem::path& path, std::error_code& ec) noexcept {
  return open_with(path, O_RDONLY, ec);
}

Handle create_owner_only(const std::filesystem::path& path, std::error_code& ec) noexcept {
  // Exclusive and without following a link, so nothing planted in the
  // directory gets the secret.
  return open_with(path, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY, ec);
}

Handle open_or_create_owner_only(const std::filesystem::path& path, std::error_code& ec) noexcept {
  return open_with(path, O_RDWR | O_CREAT | O_NOFOLLOW, ec);
}

std::error_code replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_error();
}

void remove(const std::filesystem::path& path) noexcept { (void)::unlink(path.c_str()); }

std::error_code sync_directory(const std::filesystem::path& dir) noexcept {
  std::error_code ec;
  Handle handle = open_with(dir, O_RDONLY | O_DIRECTORY, ec);
  if (ec) return ec;
  if (auto synced = handle.sync(); synced && synced != std::errc::invalid_argument &&
                                   synced != std::errc::not_supported) {
    return synced;
  }
  return {};
}

bool is_owner_only(const std::filesystem::path& path, std::error_code& ec) noexcept {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    ec = last_error();
    return false;
  }
  ec.clear();
  return (info.st_mode & 0077) == 0;
}

}  // namespace vemlo::net::file
