// What every panel needs besides the application state: the fonts, the
// window commands and the size of a logical point on this screen.
//
// Built by the frame loop for one frame and passed by reference; it owns
// nothing. Main thread only.
#pragma once

#include "ui/fonts.h"
#include "ui/window_commands.h"

namespace vemlo::ui {

struct Ui {
  const FontSet& fonts;
  WindowCommands& window;
  // ImGui units per logical point (the monitor's content scale where the
  // window system works in pixels).
  float scale = 1.0f;

  // A length in logical points, in ImGui units.
  float px(float points) const { return points * scale; }
  ImFont* font(Face face, float size_points) const { return fonts.get(face, size_points); }
};

// A horizontal band of the current layout, in screen coordinates: where a
// card's or a well's content may go. ImGui's own content region is the whole
// window, so panels pass this along instead.
struct Area {
  float left = 0.0f;
  float right = 0.0f;

  float width() const { return right - left; }
};

}  // namespace vemlo::ui
