/*
 * Builds the quoted command text for the Run key and computes its stored size, without calling the
 * registry.
 */
#include "platform/run_key.h"

namespace vemlo::gui::platform {

namespace {

bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::u16string lossy_utf16(std::u16string_view path) {
  std::u16string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char16_t c = path[i];
    // The bounds test comes before the look ahead, so a high surrogate at the very end counts as
    // unpaired.
    if (is_high_surrogate(c) && i + 1 < path.size() && is_low_surrogate(path[i + 1])) {
      out += c;
      out += path[++i];
    } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
      out += u'\uFFFD';
    } else {
      out += c;
    }
  }
  return out;
}

std::u16string run_command(std::u16string_view executable_path) {
  return u"\"" + lossy_utf16(executable_path) + u"\"";
}

// Two characters take (2 + 1) * 2 = 6 bytes.
std::size_t reg_sz_size(std::u16string_view text) { return (text.size() + 1) * sizeof(char16_t); }

}  // namespace vemlo::gui::platform
