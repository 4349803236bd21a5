/*
 * Writes or removes the desktop file that starts the panel at login. set_autostart picks the
 * folder, from the caller's place or else from the environment and the password database, and when
 * enabling builds the text and replaces the file whole. Paths go into that text in two stages:
 * lossy_utf8 first makes them valid UTF-8, then quote_exec_argument or escape_string_value applies
 * the escaping their key needs. No state is kept between calls.
 */
#include "platform/autostart_entry.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/file_io.h"
#include "platform/executable_path.h"
#include "platform/system_error.h"

namespace vemlo::gui::platform {

namespace {

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 if none.
std::size_t utf8_sequence_length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds test comes first, so a sequence cut off by the end of the text counts as ill-formed
  // and is never read past.
  const auto continuation = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  // Needs at least one byte in `s`; the loop in lossy_utf8 ensures that.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, so they fall through to 0, as do stray continuation
  // bytes.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void append_string_escaped(std::string& out, char c) {
  switch (c) {
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    default: out += c; break;
  }
}

Result<std::filesystem::path> resolve_dir(const std::optional<std::filesystem::path>& dir) {
  if (dir) return *dir;
  return user_autostart_dir();
}

}  // namespace

std::optional<std::filesystem::path> autostart_dir_for(std::optional<std::string_view> xdg_config_home,
                                                       std::optional<std::string_view> home) {
  // Relative or empty values are to be ignored, as the base directory rules say.
  if (xdg_config_home && !xdg_config_home->empty() && xdg_config_home->front() == '/') {
    return std::filesystem::path(*xdg_config_home) / "autostart";
  }
  if (home && !home->empty()) return std::filesystem::path(*home) / ".config" / "autostart";
  return std::nullopt;
}

Result<std::filesystem::path> user_autostart_dir() {
  if (auto dir = autostart_dir_for(environment("XDG_CONFIG_HOME"), environment("HOME"))) return *dir;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The strings in `entry` point into `buffer`, which must therefore live until the path is built.
  // The call returns its error number instead of relying on errno, and an unknown user is no error
  // but leaves `found` null.
  const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (error != 0) return Error(system_error_text(error));
  if (found == nullptr || found->pw_dir == nullptr) return Error(system_error_text(ENOENT));
  if (auto dir = autostart_dir_for(std::nullopt, std::string_view(found->pw_dir))) return *dir;
  return Error(system_error_text(ENOENT));
}

std::filesystem::path autostart_entry_path(const std::filesystem::path& dir) {
  return dir / (std::string(AUTOSTART_NAME) + ".desktop");
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence_length(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so valid text after a broken sequence survives: the bytes E2 82
      // 62 become two replacement characters and then b.
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::string quote_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // A second layer, because a reader undoes the string escapes before the quoting: a$b is first
  // quoted as a\$b and then written as a\\$b, and a single backslash ends up as four.
  for (char c : quoted) append_string_escaped(out, c);
  return out;
}

std::string escape_string_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Readers skip blanks after the equals sign, so a plain leading space would be lost; later
    // spaces stay as they are.
    if (i == 0 && value[i] == ' ') {
      out += "\\s";
    } else {
      append_string_escaped(out, value[i]);
    }
  }
  return out;
}

std::string desktop_entry_text(const std::filesystem::path& executable, const std::filesystem::path& working_dir) {
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Vemlo Röle\n";
  text += "Exec=" + quote_exec_argument(lossy_utf8(executable.native())) + "\n";
  text += "Path=" + escape_string_value(lossy_utf8(working_dir.native())) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

Result<void> set_autostart(bool enabled, const AutostartPlace& place, const std::filesystem::path& working_dir) {
  auto dir = resolve_dir(place.dir);
  if (!dir) return std::move(dir).error();
  const std::filesystem::path entry = autostart_entry_path(*dir);

  if (!enabled) {
    std::error_code ignored;
    std::filesystem::remove(entry, ignored);
    return {};
  }

  std::error_code error;
  // A folder that already exists is not an error here.
  std::filesystem::create_directories(*dir, error);
  if (error) return Error(system_error_text(error));
  auto executable = current_executable_path();
  if (!executable) return std::move(executable).error();
  return write_file_atomically(entry, desktop_entry_text(*executable, working_dir));
}

}  // namespace vemlo::gui::platform
