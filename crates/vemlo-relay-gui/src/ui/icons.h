// The four outline icons of the window, as UTF-8 text.
//
// The icon font is Fork Awesome (Debian's fonts-fork-awesome), embedded at
// build time and merged into the proportional faces only. Its icons live at
// its own private-use code points, so the window uses those throughout:
//   server  U+F233  two stacked server units with status dots
//   flame   U+F06D  a flame
//   lock    U+F023  a closed padlock
//   copy    U+F24D  two overlapping squares ("clone")
#pragma once

namespace vemlo::ui::icons {

inline constexpr char32_t SERVER_CP = 0xF233;
inline constexpr char32_t FLAME_CP = 0xF06D;
inline constexpr char32_t LOCK_CP = 0xF023;
inline constexpr char32_t COPY_CP = 0xF24D;

inline constexpr const char* SERVER = "\xEF\x88\xB3";
inline constexpr const char* FLAME = "\xEF\x81\xAD";
inline constexpr const char* LOCK = "\xEF\x80\xA3";
inline constexpr const char* COPY = "\xEF\x89\x8D";

}  // namespace vemlo::ui::icons
