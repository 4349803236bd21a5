// Where things are in the control panel's window and how they look, learnt
// from the program's own drawing code, run headless at the window's size
// (720 x 760) and content scale 1, which is what the program gets under
// Xvfb: one logical point is one pixel, and window coordinates are the
// screenshot's coordinates minus the window's origin.
//
// No position is written into the tests. The panels are drawn frame by frame
// on a real RelayApp in the state a step needs (stopped, running, a port
// text), with the program's fonts and theme:
// - an item's place is where ImGui reports the pointer hovering it when the
//   pointer is moved over the window, the way a person finds a button;
// - a text's place is where its glyphs are in the frame's draw lists, in its
//   colour, matched against the same text drawn alone in the same font;
// - a painted dot's place is its filled polygon in its colour.
//
// Threads: one at a time (ImGui has one current context, which a
// HeadlessPanel owns while it lives).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/fonts.h"
#include "ui/theme.h"

struct ImGuiContext;

namespace vemlo::gui {
struct RelayApp;
}

namespace vemlo::gui::e2e {

// Pixels that an item takes the pointer on: columns x0..x1 and rows y0..y1,
// both inclusive, in window coordinates.
struct Box {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;

  int width() const { return x1 - x0 + 1; }
  int height() const { return y1 - y0 + 1; }
  int centre_x() const { return (x0 + x1) / 2; }
  int centre_y() const { return (y0 + y1) / 2; }
  friend bool operator==(const Box&, const Box&) = default;
};

std::string to_string(const Box& box);

// A rectangle in window coordinates (pixel x covers [x, x + 1)).
struct RectF {
  float x0 = 0.0f;
  float y0 = 0.0f;
  float x1 = 0.0f;
  float y1 = 0.0f;

  float centre_x() const { return (x0 + x1) * 0.5f; }
  float centre_y() const { return (y0 + y1) * 0.5f; }
};

// A text as drawn: the rectangle of each glyph, in the text's colour.
struct Ink {
  std::string text;
  ui::Rgba colour;
  std::vector<RectF> glyphs;
  RectF bounds;
};

class HeadlessPanel {
 public:
  // The window's size in points, as the program opens it.
  static constexpr float WIDTH = 720.0f;
  static constexpr float HEIGHT = 760.0f;

  // A stopped panel whose port field holds `port_text`, in a window `height`
  // points high. Its files live in a temporary directory of its own; the
  // local address is the machine's, as in the program.
  explicit HeadlessPanel(std::string port_text, float height = HEIGHT);
  ~HeadlessPanel();
  HeadlessPanel(const HeadlessPanel&) = delete;
  HeadlessPanel& operator=(const HeadlessPanel&) = delete;

  gui::RelayApp& app();
  // Makes the panel show a running relay with `hosts` registered hosts and no
  // session. The relay is a stand-in that is never stopped or clicked.
  void show_running(std::uint64_t hosts);

  // One frame, with the pointer at (x, y) or away from the window.
  void frame(std::optional<std::pair<int, int>> pointer = std::nullopt);

  // The pixels on which ImGui reports the item hovered. The item is named by
  // the panel it is drawn in ("title_bar", "central") and its ID path inside
  // it, as the panel's code names it. Nothing if the pointer finds it nowhere.
  std::optional<Box> find_item(std::string_view panel, const std::vector<std::string_view>& id_path);

  // Every place where `text` is drawn in `face` at `size` points in `colour`,
  // top to bottom, then left to right.
  std::vector<Ink> find_text(ui::Face face, float size, ui::Rgba colour, std::string_view text);

  // The same for a text that may be wrapped onto several lines: its glyphs
  // drawn one after the other, each line as the text drawn alone would put
  // it, every further line starting at a word, below the one before, at the
  // first line's left edge.
  std::vector<Ink> find_wrapped_text(ui::Face face, float size, ui::Rgba colour, std::string_view text);

  // The extent of the filled shapes painted in `colour` inside `within`.
  std::optional<RectF> find_shape(ui::Rgba colour, const RectF& within);

 private:
  // A text found drawn, and how far from where the text drawn alone at the
  // reference origin sits.
  struct Placement {
    float shift_x = 0.0f;
    float shift_y = 0.0f;
    Ink ink;
  };
  std::vector<Placement> placements(ui::Face face, float size, ui::Rgba colour, std::string_view text);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vemlo::gui::e2e
