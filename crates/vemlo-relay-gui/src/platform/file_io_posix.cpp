#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace vemlo::gui::platform {

namespace {

constexpr int TEMP_NAME_ATTEMPTS = 16;

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(system_error_text(errno));
    }
    if (n == 0) return Error(system_error_text(EIO));  // a regular file never takes zero bytes; do not spin
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A name part nobody can guess in advance, so another user of a shared
// directory cannot have a link waiting under it. O_EXCL still decides; when
// the kernel has no randomness to give, the process id and the attempt keep
// the names apart and the exclusive create refuses anything planted.
std::string random_suffix(int attempt) {
  std::array<std::uint8_t, 8> noise{};
  if (::getrandom(noise.data(), noise.size(), GRND_NONBLOCK) != static_cast<ssize_t>(noise.size())) {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (std::size_t i = 0; i < 4; ++i) noise[i] = static_cast<std::uint8_t>(pid >> (8 * i));
    noise[4] = static_cast<std::uint8_t>(attempt);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : noise) {
    text += HEX[b >> 4];
    text += HEX[b & 0xf];
  }
  return text;
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error(system_error_text(errno));
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(system_error_text(errno));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  // The directory may be shared with other users: a predictable name, or an
  // open that follows a link or reuses a file someone else created, would let
  // them redirect this write onto a file of their choosing. The name is
  // random, the create exclusive and the last component never followed.
  std::filesystem::path temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS && !fd; ++attempt) {
    temporary = dir / ("." + target.filename().string() + "." + random_suffix(attempt) + ".tmp");
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return Error(system_error_text(errno));
  }
  if (!fd) return Error(system_error_text(EEXIST));

  // From here on the temporary file is ours and must not outlive a failure.
  auto fail = [&](int error) -> Result<void> {
    fd.reset();
    ::unlink(temporary.c_str());
    return Error(system_error_text(error));
  };

  // An existing target keeps its permission bits; a new one is its owner's
  // alone. The mode is set explicitly because the umask may have taken bits
  // from 0600 that the owner needs.
  struct stat existing {};
  const mode_t mode = ::stat(target.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0600;
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (auto written = write_all(fd.get(), bytes); !written) {
    fd.reset();
    ::unlink(temporary.c_str());
    return written;
  }
  // Without this a power loss after the rename can leave an empty file under
  // the real name.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // close() after fsync can still report a deferred write error (NFS).
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace vemlo::gui::platform
