#include <algorithm>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/event_log.h"
#include "ui/panels.h"
#include "ui/widgets.h"

namespace vemlo::ui {
namespace {

constexpr float WELL_MARGIN = 12.0f;
constexpr float CARD_BOTTOM_MARGIN = 20.0f;
constexpr float MAX_HEIGHT = 150.0f;
constexpr float MIN_HEIGHT = 64.0f;

Rgba tone_colour(gui::LogTone tone) {
  switch (tone) {
    case gui::LogTone::Alert: return ACCENT;
    case gui::LogTone::Good: return OK_GREEN;
    case gui::LogTone::Muted: return TEXT_MUTED;
  }
  return TEXT_MUTED;
}

// ImGui scrolls with the wheel and the scroll bar; dragging the content with
// the pointer scrolls it too. An invisible item over the visible part of the
// area takes the press (the scroll bar, submitted first, keeps its own).
void drag_to_scroll() {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImRect visible = window->InnerRect;
  const ImGuiID id = ImGui::GetID("##drag_to_scroll");
  if (!ImGui::ItemAdd(visible, id, nullptr, ImGuiItemFlags_NoNav)) return;
  bool hovered = false;
  bool held = false;
  ImGui::ButtonBehavior(visible, id, &hovered, &held,
                        ImGuiButtonFlags_PressedOnClick | ImGuiButtonFlags_NoNavFocus);
  if (held && ImGui::GetIO().MouseDelta.y != 0.0f) {
    ImGui::SetScrollY(ImGui::GetScrollY() - ImGui::GetIO().MouseDelta.y);
  }
}

// The lines, oldest at the top, in a vertical scroll area that follows the
// newest line while it is scrolled to the end. Once the operator scrolls up
// it stays put until scrolled back down; ImGui keeps the offset.
void log_lines(const Ui& ui, Area area, float height, const gui::EventLog& log) {
  ImGui::SetCursorScreenPos(ImVec2(area.left, ImGui::GetCursorScreenPos().y));
  ImGui::BeginChild("##log_lines", ImVec2(area.width(), height), false, ImGuiWindowFlags_None);
  // Last frame's extent: at the end then means at the end before this
  // frame's new lines.
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
  ImFont* mono = ui.font(Face::Monospace, 12.0f);
  const float wrap_width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  for (const std::string& line : log) {
    label(mono, tone_colour(gui::log_tone(line)), line, wrap_width);
  }
  drag_to_scroll();
  if (at_end) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
}

}  // namespace

void log_card(const Ui& ui, Area area, gui::RelayApp& app, float bottom) {
  {
    ImFont* title_font = ui.font(Face::ProportionalBold, 14.0f);
    ButtonStyle compact;
    compact.small = true;
    const ImVec2 title = measure(title_font, "Canlı günlük");
    const ImVec2 clear = button_size(ui, "temizle", compact);
    Row row(ui, area, std::max(title.y, clear.y));
    row.place(title);
    label(title_font, TEXT, "Canlı günlük");
    row.place_right(clear);
    if (button(ui, "clear_log", "temizle", compact)) app.log.clear();
  }
  add_space(ui, 8.0f);

  const FrameScope well = well_frame(ui, area, Margin::same(WELL_MARGIN));
  // Up to 150 points, less when the column ends sooner, but never under 64:
  // the area keeps that height even when the column cuts it off.
  const float available = bottom - ImGui::GetCursorScreenPos().y - ui.px(WELL_MARGIN) -
                          ui.px(CARD_BOTTOM_MARGIN);
  const float height = std::max(ui.px(MIN_HEIGHT), std::min(ui.px(MAX_HEIGHT), available));
  log_lines(ui, well.content(), std::floor(height), app.log);
}

}  // namespace vemlo::ui
