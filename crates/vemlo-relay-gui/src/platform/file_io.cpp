// The whole-file helpers, over the library's file layer: the same calls that
// read and write the identity file, on every system.
#include "platform/file_io.h"

#include <array>
#include <cstdint>
#include <span>

#include "platform/system_error.h"
#include "vemlo/net/file.h"

namespace vemlo::gui::platform {

namespace file = net::file;

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::error_code error;
  file::Handle handle = file::open_for_reading(path, error);
  if (error) return Error(system_error_text(error));
  std::string bytes;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    std::size_t got = 0;
    if (auto read = handle.read(buffer, got)) return Error(system_error_text(read));
    if (got == 0) return bytes;
    bytes.append(reinterpret_cast<const char*>(buffer.data()), got);
  }
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto error = file::write_atomically(target, data, file::Access::KeepExisting)) {
    return Error(system_error_text(error));
  }
  return {};
}

}  // namespace vemlo::gui::platform
