#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/widgets.h"

namespace vemlo::ui {
namespace {

constexpr float HEIGHT = 38.0f;
constexpr float SIDE_MARGIN = 14.0f;

// The bar's drag area: any pointer button held on it moves the window, and a
// primary double-click toggles maximised. Registered after the dots, so
// ImGui gives the pointer to a dot first and a press on a dot never starts a
// move.
void drag_area(const Ui& ui, const ImRect& rect) {
  const ImGuiID id = ImGui::GetID("##title_bar_drag");
  if (!ImGui::ItemAdd(rect, id, nullptr, ImGuiItemFlags_NoNav)) return;
  bool hovered = false;
  bool held = false;
  const ImGuiButtonFlags any_button = ImGuiButtonFlags_MouseButtonMask_;
  ImGui::ButtonBehavior(rect, id, &hovered, &held,
                        any_button | ImGuiButtonFlags_PressedOnClick | ImGuiButtonFlags_NoNavFocus);
  if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    ui.window.set_maximised(!ui.window.is_maximised());
  } else if (held) {
    ui.window.start_drag();
  }
}

}  // namespace

void title_bar(const Ui& ui) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const PanelScope panel(ui, "##title_bar", viewport->Pos, ImVec2(viewport->Size.x, ui.px(HEIGHT)),
                         BAR_BG, ImVec2(SIDE_MARGIN, 0.0f));
  const Area area = panel.content();

  ImFont* icon_font = ui.font(Face::Proportional, 15.0f);
  ImFont* name_font = ui.font(Face::MonospaceBold, 13.0f);
  ImFont* tail_font = ui.font(Face::Monospace, 12.0f);
  const ImVec2 flame = measure(icon_font, icons::FLAME);
  const ImVec2 vemlo = measure(name_font, "vemlo");
  const ImVec2 dot = measure(name_font, "·");
  const ImVec2 role = measure(name_font, "röle");
  const ImVec2 tail = measure(tail_font, "sunucusu");
  const float dot_size = ui.px(WINDOW_DOT_SIZE);
  const float row_height = std::max({flame.y, vemlo.y, tail.y, dot_size});

  // The bar has no vertical margin: the row starts at the bar's top edge.
  Row row(ui, area, row_height);
  row.space_right(2.0f);
  row.place_right(ImVec2(dot_size, dot_size));
  const bool close = window_dot_button(ui, "##close", DOT_CLOSE).clicked;
  row.place_right(ImVec2(dot_size, dot_size));
  const bool maximise = window_dot_button(ui, "##maximise", DOT_WINDOW).clicked;
  row.place_right(ImVec2(dot_size, dot_size));
  const bool minimise = window_dot_button(ui, "##minimise", DOT_WINDOW).clicked;

  drag_area(ui, ImRect(area.left, panel.min().y, area.right, panel.max().y));

  row.place(flame);
  label(icon_font, ACCENT, icons::FLAME);
  row.space(2.0f);
  row.place(vemlo);
  label(name_font, TEXT, "vemlo");
  row.place(dot);
  label(name_font, ACCENT, "·");
  row.place(role);
  label(name_font, TEXT, "röle");
  row.place(tail);
  label(tail_font, TEXT_MUTED, "sunucusu");

  // The separator line along the bar's lower edge, across the full width
  // (ImGui clips a child's drawing to inside its margins).
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(panel.min(), panel.max(), false);
  const float y = panel.max().y - ui.px(1.0f);
  dl->AddRectFilled(ImVec2(panel.min().x, y), panel.max(), styled(BORDER));
  dl->PopClipRect();

  // The commands run after the bar is laid out; closing only ends the frame
  // loop, so the rest of this frame still draws.
  if (close) ui.window.close();
  if (maximise) ui.window.set_maximised(!ui.window.is_maximised());
  if (minimise) ui.window.minimise();
}

}  // namespace vemlo::ui
