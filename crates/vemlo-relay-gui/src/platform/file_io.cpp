#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace vemlo::gui::platform {

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(system_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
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
  // The process id keeps two programs sharing a directory off each other's
  // temporary file; within one process only one thread writes a given target.
  std::filesystem::path temporary = target;
  temporary += "." + std::to_string(::getpid()) + ".tmp";

  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return Error(system_error_text(errno));

  auto fail = [&](int error) -> Result<void> {
    fd.reset();
    ::unlink(temporary.c_str());
    return Error(system_error_text(error));
  };

  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) {
    return fail(errno);
  }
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
