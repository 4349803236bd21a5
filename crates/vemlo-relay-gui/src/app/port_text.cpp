#include "app/port_text.h"

#include <array>

#include "app/config.h"

namespace vemlo::gui {

namespace {

// UTF-8 encodings of the Unicode White_Space characters.
constexpr std::array<std::string_view, 25> WHITE_SPACE = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",                                // U+0085
    "\xC2\xA0",                                // U+00A0
    "\xE1\x9A\x80",                            // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",                            // U+2028
    "\xE2\x80\xA9",                            // U+2029
    "\xE2\x80\xAF",                            // U+202F
    "\xE2\x81\x9F",                            // U+205F
    "\xE3\x80\x80",                            // U+3000
};

// In well-formed UTF-8 a lead byte never occurs inside another character, so
// matching the encodings as byte strings at either end finds whole characters.
std::size_t white_space_prefix(std::string_view text) {
  for (std::string_view w : WHITE_SPACE) {
    if (text.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view text) {
  for (std::string_view w : WHITE_SPACE) {
    if (text.ends_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  text = trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t port_to_save(std::string_view text) { return parse_port_text(text).value_or(DEFAULT_PORT); }

std::optional<std::uint16_t> port_to_start(std::string_view text) {
  auto port = parse_port_text(text);
  if (port == 0) return std::nullopt;
  return port;
}

}  // namespace vemlo::gui
