// Fuzz target: the port field's text, as the control panel reads it when it
// saves the settings and when it starts the relay (parse_port_text,
// port_to_save, port_to_start, trim_white_space). The field holds whatever the
// operator typed or pasted.
//
// On valid UTF-8 (what the text field produces) the result is compared with
// a reading that decodes the text into code points first and trims by code
// point. On any bytes: no crash, the trimmed text is a part of the input, and
// the three entry points agree with each other.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "app/port_text.h"
#include "fuzz_check.h"
#include "vemlo/relay/protocol.h"

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes text already known to be valid UTF-8.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::optional<std::uint16_t> reference(std::string_view text) {
  std::vector<char32_t> cps = code_points(text);
  std::size_t begin = 0;
  std::size_t end = cps.size();
  while (begin < end && is_white_space(cps[begin])) ++begin;
  while (end > begin && is_white_space(cps[end - 1])) --end;
  if (begin < end && cps[begin] == U'+') ++begin;
  if (begin == end) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (cps[i] < U'0' || cps[i] > U'9') return std::nullopt;
    value = value * 10 + (cps[i] - U'0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string_view trimmed = vemlo::gui::trim_white_space(text);
  FUZZ_CHECK(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());

  const std::optional<std::uint16_t> port = vemlo::gui::parse_port_text(text);
  if (vemlo::relay::is_valid_utf8(text)) {
    FUZZ_CHECK(port == reference(text));
  }

  FUZZ_CHECK(vemlo::gui::port_to_save(text) == port.value_or(vemlo::gui::DEFAULT_PORT));
  const std::optional<std::uint16_t> start = vemlo::gui::port_to_start(text);
  FUZZ_CHECK(start == (port == 0 ? std::nullopt : port));
  return 0;
}
