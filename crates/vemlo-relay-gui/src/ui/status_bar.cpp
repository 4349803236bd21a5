#include <algorithm>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/supervision.h"
#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/widgets.h"

namespace vemlo::ui {
namespace {

constexpr float HEIGHT = 32.0f;
constexpr float SIDE_MARGIN = 16.0f;
constexpr float ROW_SPACING = 18.0f;
constexpr const char* BADGE_TEXT = " içerik E2EE · röle göremez";

// The padlock and the badge text read as one text. The icon font lives in
// the proportional face only, so the padlock comes from the proportional
// face at the same size; DejaVu Sans and Sans Mono share their vertical
// metrics, so both parts sit on one baseline.
ImVec2 badge_size(ImFont* icon_font, ImFont* text_font) {
  const ImVec2 icon = measure(icon_font, icons::LOCK);
  const ImVec2 text = measure(text_font, BADGE_TEXT);
  return ImVec2(icon.x + text.x, std::max(icon.y, text.y));
}

void badge(ImFont* icon_font, ImFont* text_font) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 pos = window->DC.CursorPos;
  const ImVec2 size = badge_size(icon_font, text_font);
  ImGui::ItemSize(size);
  if (!ImGui::ItemAdd(ImRect(pos, ImVec2(pos.x + size.x, pos.y + size.y)), 0)) return;
  const ImU32 colour = styled(ACCENT);
  const float icon_width = measure(icon_font, icons::LOCK).x;
  window->DrawList->AddText(icon_font, font_px(icon_font), pos, colour, icons::LOCK);
  window->DrawList->AddText(text_font, font_px(text_font), ImVec2(pos.x + icon_width, pos.y),
                            colour, BADGE_TEXT);
}

}  // namespace

void status_bar(const Ui& ui, const gui::RelayApp& app) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const float height = ui.px(HEIGHT);
  const PanelScope panel(ui, "##status_bar",
                         ImVec2(viewport->Pos.x, viewport->Pos.y + viewport->Size.y - height),
                         ImVec2(viewport->Size.x, height), BAR_BG, ImVec2(SIDE_MARGIN, 0.0f));

  ImFont* mono = ui.font(Face::Monospace, 12.0f);
  ImFont* icon_font = ui.font(Face::Proportional, 12.0f);
  const bool running = gui::relay_status(app) == gui::RelayStatus::Running;
  const std::string_view word = running ? "röle: yayında" : "röle: durdu";
  const std::string address = gui::relay_address_text(app);
  const ImVec2 word_size = measure(mono, word);
  const ImVec2 address_size = measure(mono, address);
  const ImVec2 badge_extent = badge_size(icon_font, mono);

  // The bar has no vertical margin: the row starts at the bar's top edge.
  {
    Row row(ui, panel.content(), std::max({word_size.y, address_size.y, badge_extent.y}),
            ROW_SPACING);
    row.place(word_size);
    label(mono, running ? OK_GREEN : TEXT_MUTED, word);
    row.place(address_size);
    label(mono, TEXT_DIM, address);
    row.place_right(badge_extent);
    badge(icon_font, mono);
  }

  // A 1-point border around the bar; its top side is also the separator
  // line between the bar and the central area.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(panel.min(), panel.max(), false);
  dl->AddRect(panel.min(), panel.max(), styled(BORDER), 0.0f, 0, ui.px(1.0f));
  dl->PopClipRect();
}

}  // namespace vemlo::ui
