// The control panel's look: the palette, the per-state widget visuals, the
// base spacing, and the two frame styles of cards and wells.
//
// Everything here is stateless. The ImGui context owns the style that
// install_style and apply_visuals write; colours are plain constants.
// Main thread only (the thread that owns the ImGui context).
#pragma once

#include <cstdint>

#include <imgui.h>

#include "ui/fonts.h"

namespace vemlo::ui {

// An 8-bit sRGB colour. Opaque palette colours have alpha 255; the translucent
// accent forms below hold premultiplied bytes.
struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;

  friend constexpr bool operator==(Rgba, Rgba) = default;
};

// Multiplies all four channels by `factor`, rounding half up: the
// premultiplied-alpha bytes of a translucent form of an opaque colour.
constexpr Rgba premultiply(Rgba c, double factor) {
  auto channel = [factor](std::uint8_t v) {
    return static_cast<std::uint8_t>(static_cast<double>(v) * factor + 0.5);
  };
  return Rgba{channel(c.r), channel(c.g), channel(c.b), channel(c.a)};
}

// Gray with equal channels, as the toolkit's dark defaults use.
constexpr Rgba gray(std::uint8_t v) { return Rgba{v, v, v, 255}; }

inline constexpr Rgba ACCENT{255, 106, 61};
inline constexpr Rgba OK_GREEN{74, 222, 128};
inline constexpr Rgba TEXT{233, 234, 236};
inline constexpr Rgba TEXT_MUTED{124, 129, 139};
inline constexpr Rgba TEXT_DIM{74, 78, 87};
inline constexpr Rgba BAR_BG{10, 11, 14};
inline constexpr Rgba PANEL_BG{14, 15, 19};
inline constexpr Rgba CARD_BG{21, 23, 29};
inline constexpr Rgba WELL_BG{12, 13, 17};
inline constexpr Rgba WIDGET_BG{26, 29, 36};
inline constexpr Rgba WIDGET_HOVER_BG{34, 37, 45};
inline constexpr Rgba BORDER{37, 40, 48};
inline constexpr Rgba DOT_CLOSE{74, 40, 34};
inline constexpr Rgba DOT_WINDOW{51, 56, 66};
inline constexpr Rgba ON_ACCENT{24, 11, 6};

// Translucent accents (premultiplied).
inline constexpr Rgba ACCENT_HOVER_BORDER = premultiply(ACCENT, 0.6);
inline constexpr Rgba ACCENT_SELECTION = premultiply(ACCENT, 0.35);
inline constexpr Rgba ACCENT_PRESSED = premultiply(ACCENT, 0.25);
static_assert(ACCENT_HOVER_BORDER == Rgba{153, 64, 37, 153});
static_assert(ACCENT_SELECTION == Rgba{89, 37, 21, 89});
static_assert(ACCENT_PRESSED == Rgba{64, 27, 15, 64});

// ImGui blends with straight alpha, so a premultiplied colour is divided back
// out before it goes to the renderer; the blended result is the same.
ImU32 to_imgui(Rgba premultiplied);
ImVec4 to_imgui_vec4(Rgba premultiplied);

// `to_imgui` after the current style alpha (a disabled block fades its colours).
ImU32 styled(Rgba premultiplied);

// Each channel times 1.35, rounded half up and clamped (hovered window dots).
constexpr Rgba brighten(Rgba c) {
  auto channel = [](std::uint8_t v) {
    const double x = static_cast<double>(v) * 1.35 + 0.5;
    return static_cast<std::uint8_t>(x > 255.0 ? 255.0 : x);
  };
  return Rgba{channel(c.r), channel(c.g), channel(c.b), channel(c.a)};
}
static_assert(brighten(DOT_CLOSE) == Rgba{100, 54, 46});
static_assert(brighten(DOT_WINDOW) == Rgba{69, 76, 89});

// A 1-point-style stroke: width in points and colour.
struct Stroke {
  float width = 0.0f;
  Rgba colour{0, 0, 0, 0};
};

// How a widget looks in one interaction state. `box_fill` fills check boxes
// and other shapes, `button_fill` fills buttons, `fg` draws check marks and
// similar line work, `expansion` grows the painted shape beyond its layout
// rectangle on every side.
struct WidgetVisuals {
  float rounding = 0.0f;
  Rgba box_fill;
  Rgba button_fill;
  Stroke border;
  Stroke fg;
  float expansion = 0.0f;
};

enum class WidgetState {
  NonInteractive,  // labels, separators, frames, and disabled widgets
  Inactive,        // at rest
  Hovered,
  Active,          // pressed, or focused from the keyboard
};

const WidgetVisuals& widget_visuals(WidgetState state);

// The stroke around selected text and focused text fields.
inline constexpr Stroke SELECTION_STROKE{1.0f, ACCENT};

// A horizontal and a vertical length in points (ImVec2 is not a literal type).
struct Extent {
  float x = 0.0f;
  float y = 0.0f;
};

// Base spacing installed once: between neighbouring widgets, and inside buttons.
inline constexpr Extent ITEM_SPACING{10.0f, 8.0f};
inline constexpr Extent BUTTON_PADDING{14.0f, 8.0f};
// Minimum height of interactive widgets (buttons, check boxes, text fields).
inline constexpr float INTERACT_HEIGHT = 18.0f;

// Installs the font set and the base style into the current ImGui context:
// the fonts rasterised for this screen (see FontSet::build), the toolkit's
// default sizes scaled to the screen, then our item spacing and button
// padding. Called once before the first frame, and again if the screen's
// scale changes; the renderer must then re-upload the font texture.
void install_style(FontSet& fonts, float pixels_per_point, float units_per_point);

// Rewrites the style's colours, corner radii and stroke widths from the
// toolkit's dark colours plus our palette. Called first thing every frame so
// the look never depends on what ran before.
void apply_visuals(float scale);

// Inner margin of a frame, in points.
struct Margin {
  float left = 0.0f;
  float right = 0.0f;
  float top = 0.0f;
  float bottom = 0.0f;

  static constexpr Margin same(float v) { return Margin{v, v, v, v}; }
  static constexpr Margin symmetric(float x, float y) { return Margin{x, x, y, y}; }
};

struct FrameStyle {
  Rgba fill;
  Stroke border;
  float rounding = 0.0f;
};

// Cards: 20 points inside on every side.
inline constexpr FrameStyle CARD_FRAME{CARD_BG, Stroke{1.0f, BORDER}, 12.0f};
inline constexpr Margin CARD_MARGIN = Margin::same(20.0f);
// Wells: the margin is the caller's.
inline constexpr FrameStyle WELL_FRAME{WELL_BG, Stroke{1.0f, BORDER}, 8.0f};

}  // namespace vemlo::ui
