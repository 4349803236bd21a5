// Reading the port field's text: the one rule that both saving the settings
// and the start button apply, so the two can never disagree about a text.
//
// Threads: pure functions, any thread. Errors: none; an unusable text is
// "no port" (std::nullopt).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vemlo::gui {

// `text` without leading and trailing Unicode White_Space (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000), on UTF-8 text. A view into `text`.
std::string_view trim_white_space(std::string_view text);

// Trimmed, an optional single '+', then one or more ASCII digits (leading
// zeros allowed) whose value is 0..65535. Anything else is no port.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// The port the settings file gets for `text`: parse_port_text, or 7879 when
// the text is no port. 0 is saved as 0.
std::uint16_t port_to_save(std::string_view text);

// The port a start may use: parse_port_text without 0.
std::optional<std::uint16_t> port_to_start(std::string_view text);

}  // namespace vemlo::gui
