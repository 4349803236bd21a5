// The whole-file helpers on Windows, through the library's file layer (the
// same calls that write the identity file).
#include <array>
#include <cstdint>
#include <random>
#include <span>

#include "platform/file_io.h"
#include "platform/system_error.h"
#include "vemlo/net/file.h"

namespace vemlo::gui::platform {

namespace {

namespace file = net::file;

constexpr int TEMP_NAME_ATTEMPTS = 16;

// A name part nobody can guess in advance; the exclusive create still decides.
std::string random_suffix() {
  std::random_device device;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t word = device();
    for (int shift = 28; shift >= 0; shift -= 4) text += HEX[(word >> shift) & 0xf];
  }
  return text;
}

Error file_error(const std::error_code& error) { return Error(system_error_text(error)); }

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::error_code error;
  file::Handle handle = file::open_for_reading(path, error);
  if (error) return file_error(error);
  std::string bytes;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    std::size_t got = 0;
    if (auto read = handle.read(buffer, got)) return file_error(read);
    if (got == 0) return bytes;
    bytes.append(reinterpret_cast<const char*>(buffer.data()), got);
  }
}

// Unlike on POSIX systems the replaced file does not keep its old access
// list: the new one is its owner's alone, as every file this program writes.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  std::filesystem::path temporary;
  file::Handle handle;
  std::error_code error;
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS && !handle.valid(); ++attempt) {
    temporary = dir / (target.filename().native() + L"." + std::filesystem::path(random_suffix()).native() + L".tmp");
    error.clear();
    handle = file::create_owner_only(temporary, error);
    if (error && error != std::errc::file_exists) return file_error(error);
  }
  if (!handle.valid()) return file_error(std::make_error_code(std::errc::file_exists));

  auto fail = [&](std::error_code failure) -> Result<void> {
    static_cast<void>(handle.close());
    file::remove(temporary);
    return file_error(failure);
  };
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto written = handle.write_all(data)) return fail(written);
  if (auto synced = handle.sync()) return fail(synced);
  if (auto closed = handle.close()) return fail(closed);
  if (auto replaced = file::replace(temporary, target)) {
    file::remove(temporary);
    return file_error(replaced);
  }
  return {};
}

}  // namespace vemlo::gui::platform
