// The layout helpers and the widgets the control panel paints itself.
//
// ImGui draws its standard widgets with one border colour, no per-state
// stroke and no hover expansion, and lines items up by text baseline; the
// panels want per-state borders, expansion, rounded check boxes and rows
// centred vertically. So the interactive pieces here use ImGui's behaviour
// (hover, press, keyboard navigation, text editing) and paint from
// `widget_visuals`. Nothing keeps state beyond ImGui's own widget memory.
// Main thread only, between ImGui::NewFrame and ImGui::Render.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "ui/theme.h"
#include "ui/ui.h"

namespace vemlo::ui {

// ---- text -----------------------------------------------------------------

// The rendered size of a font in ImGui units.
float font_px(ImFont* font);

// Size of `text` in `font`; with `wrap_width` > 0, broken into lines at it.
ImVec2 measure(ImFont* font, std::string_view text, float wrap_width = 0.0f);

// A non-interactive text item at the layout cursor.
void label(ImFont* font, Rgba colour, std::string_view text, float wrap_width = 0.0f);

// ---- layout ---------------------------------------------------------------

// Extra vertical room before the next item, on top of the item spacing.
void add_space(const Ui& ui, float points);

// A left-to-right row of known height whose items are centred vertically.
// Items are placed from the left with `place`, and from the right edge
// towards the left with `place_right`; neighbours are `spacing` points
// apart. When the row ends, the layout continues below it.
class Row {
 public:
  Row(const Ui& ui, Area area, float height_px, float spacing_points = ITEM_SPACING.x);
  ~Row();
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;

  // Puts the layout cursor where an item of `size_px` goes next.
  void place(ImVec2 size_px);
  void place_right(ImVec2 size_px);
  // Extra room before the next item on either side, in points.
  void space(float points);
  void space_right(float points);
  // Width between the left items and the right items, in ImGui units.
  float remaining() const;
  float top() const { return top_; }
  float height() const { return height_; }

 private:
  const Ui& ui_;
  Area area_;
  float top_;
  float height_;
  float spacing_;
  float next_left_;
  float next_right_;
  bool any_left_ = false;
  bool any_right_ = false;
};

// ---- panels and frames ----------------------------------------------------

// One of the window's three regions (title bar, status bar, central area):
// an ImGui child window at a fixed place and size with its own fill and
// inner margin, clipping what does not fit. No scrolling of its own.
class PanelScope {
 public:
  PanelScope(const Ui& ui, const char* id, ImVec2 min_px, ImVec2 size_px, Rgba fill,
             ImVec2 margin_points);
  ~PanelScope();
  PanelScope(const PanelScope&) = delete;
  PanelScope& operator=(const PanelScope&) = delete;

  // The band inside the side margins.
  Area content() const { return content_; }
  // Top and bottom of the region inside the vertical margins.
  float content_top() const { return content_top_; }
  float content_bottom() const { return content_bottom_; }
  ImVec2 min() const { return min_; }
  ImVec2 max() const { return max_; }

 private:
  ImVec2 min_;
  ImVec2 max_;
  Area content_;
  float content_top_;
  float content_bottom_;
};

// Wraps the items submitted during its lifetime in a filled, bordered,
// rounded frame with an inner margin. The frame spans the whole `outer`
// band; its height follows the content. The background is painted behind
// the content once the content's height is known.
class FrameScope {
 public:
  FrameScope(const Ui& ui, const FrameStyle& style, Area outer, Margin inner);
  ~FrameScope();
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

  // Where the content goes.
  Area content() const { return content_; }

 private:
  const Ui& ui_;
  FrameStyle style_;
  ImVec2 outer_min_;
  float outer_right_;
  float margin_bottom_;
  Area content_;
  ImDrawList* draw_list_;
  ImDrawListSplitter splitter_;
};

// A card: CARD_BG, 1-point BORDER, radius 12, 20 points inside.
FrameScope card_frame(const Ui& ui, Area outer);
// A well: WELL_BG, 1-point BORDER, radius 8, the caller's inner margin.
FrameScope well_frame(const Ui& ui, Area outer, Margin inner);

// The toolkit's separator: 6 points tall, a 1-point BORDER line across the
// middle of the band.
void separator(const Ui& ui, Area area);

// ---- painted widgets ------------------------------------------------------

// A 12 x 12 state dot: a filled circle of radius 5.5. Never reacts to clicks.
void status_dot(const Ui& ui, Rgba colour);
inline constexpr float STATUS_DOT_SIZE = 12.0f;

struct DotResponse {
  bool clicked = false;
  bool hovered = false;
};

// A 13 x 13 window-button dot: a filled circle of radius 5.5, brightened x1.35
// under the pointer. Takes clicks and keyboard activation.
DotResponse window_dot_button(const Ui& ui, const char* id, Rgba colour);
inline constexpr float WINDOW_DOT_SIZE = 13.0f;

// ---- standard widgets, painted per state ----------------------------------

struct ButtonStyle {
  ImFont* font = nullptr;        // the body font when null
  std::optional<Rgba> fill;      // replaces the per-state button fill
  Rgba text_colour = TEXT;
  Extent min_size{0.0f, 0.0f};  // points
  bool exact_size = false;       // min_size is the size, whatever the text
  bool small = false;            // the compact form: no vertical padding
};

ImVec2 button_size(const Ui& ui, std::string_view text, const ButtonStyle& style);
// A push button at the layout cursor; true in the frame it is clicked (or
// activated from the keyboard). Honours ImGui::BeginDisabled.
bool button(const Ui& ui, const char* id, std::string_view text, const ButtonStyle& style);

ImVec2 checkbox_size(const Ui& ui, std::string_view text);
// A check box with its text; true in the frame the operator changed `value`.
bool checkbox(const Ui& ui, const char* id, std::string_view text, bool& value);

float text_field_height(const Ui& ui, ImFont* font);
// A single-line text field editing `text` in place, `width_points` wide, with
// a WELL_BG interior and per-state outline. True in frames the text changed.
bool text_field(const Ui& ui, const char* id, std::string& text, float width_points, ImFont* font);

}  // namespace vemlo::ui
