// The program's icon, painted in code so the program carries it as raw
// pixels rather than as an image file: a flame in an orange-to-yellow
// gradient on a dark rounded square whose corners are fully transparent.
//
// Pure function; any thread. The caller owns the returned buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vemlo::ui {

// The window icon's edge length, in pixels.
inline constexpr int FLAME_ICON_SIZE = 256;

// size x size pixels, 8-bit RGBA, not premultiplied, row-major from the
// top-left: size * size * 4 bytes (262144 for the window icon). The same
// picture at any size, anti-aliased by supersampling.
std::vector<std::uint8_t> flame_icon_pixels(int size = FLAME_ICON_SIZE);

}  // namespace vemlo::ui
