// The window's font set: DejaVu Sans and DejaVu Sans Mono, regular and bold,
// embedded at build time, with the Fork Awesome icons merged into the
// proportional regular face only (so icons appear in proportional text only).
//
// ImGui rasterises each face at each size into one atlas. FontSet builds that
// atlas for the sizes the panels use and hands out the ImFont pointers; the
// atlas (owned by the ImGui context) owns the fonts. Main thread only.
#pragma once

#include <vector>

#include <imgui.h>

namespace vemlo::ui {

enum class Face {
  Proportional,      // DejaVu Sans, with the icons
  ProportionalBold,  // DejaVu Sans Bold
  Monospace,         // DejaVu Sans Mono
  MonospaceBold,     // DejaVu Sans Mono Bold
};

// Default size of body text, buttons and check boxes, in points.
inline constexpr float BODY_SIZE = 12.5f;
// Default size of monospace text (the port field), in points.
inline constexpr float MONOSPACE_SIZE = 12.0f;

class FontSet {
 public:
  // Rebuilds the current context's font atlas. `pixels_per_point` is the
  // screen's density, so glyphs are rasterised at their final pixel size;
  // `units_per_point` is ImGui units per logical point (the two differ where
  // the window system scales the framebuffer itself). The renderer must
  // re-upload the atlas texture afterwards.
  void build(float pixels_per_point, float units_per_point);

  // The font for a face at a size in points. Every size a panel asks for is
  // in the build list; asking for another one is a programming error.
  ImFont* get(Face face, float size_points) const;

 private:
  struct Entry {
    Face face;
    float size;
    ImFont* font;
  };
  std::vector<Entry> entries_;
};

}  // namespace vemlo::ui
