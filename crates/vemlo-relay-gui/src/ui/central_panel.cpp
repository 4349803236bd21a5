#include <algorithm>
#include <string>

#include <imgui.h>

#include "app/access_keys.h"
#include "app/internet_access.h"
#include "app/supervision.h"
#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/widgets.h"

namespace vemlo::ui {
namespace {

constexpr float TITLE_BAR_HEIGHT = 38.0f;
constexpr float STATUS_BAR_HEIGHT = 32.0f;
constexpr float MARGIN = 8.0f;

constexpr const char* TITLE = "Vemlo Röle Sunucusu";
constexpr const char* SUBTITLE =
    "Kendi özel rölen — kullanıcıların Vemlo bulutuna gerek kalmadan bu röle üzerinden buluşur.";

// The server icon beside the title over its one-line description.
void header(const Ui& ui, Area area) {
  ImFont* icon_font = ui.font(Face::Proportional, 24.0f);
  ImFont* title_font = ui.font(Face::ProportionalBold, 22.0f);
  ImFont* subtitle_font = ui.font(Face::Proportional, 13.0f);
  const ImVec2 icon = measure(icon_font, icons::SERVER);
  const float spacing_y = ImGui::GetStyle().ItemSpacing.y;
  // The floor of 1 keeps a very narrow panel from passing zero, which field_row uses to mean no
  // wrapping.
  const float text_width =
      std::max(1.0f, area.width() - icon.x - ImGui::GetStyle().ItemSpacing.x - ui.px(4.0f));
  const ImVec2 title = measure(title_font, TITLE);
  const ImVec2 subtitle = measure(subtitle_font, SUBTITLE, text_width);
  // Must match what the group below encloses: two stacked labels, the wider one giving the width.
  const ImVec2 group(std::max(title.x, subtitle.x), title.y + spacing_y + subtitle.y);

  Row row(ui, area, std::max(icon.y, group.y));
  row.place(icon);
  label(icon_font, ACCENT, icons::SERVER);
  row.space(4.0f);
  row.place(group);
  ImGui::BeginGroup();
  label(title_font, TEXT, TITLE);
  label(subtitle_font, TEXT_MUTED, SUBTITLE, text_width);
  ImGui::EndGroup();
}

}  // namespace

void central_panel(const Ui& ui, gui::RelayApp& app) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const float top = ui.px(TITLE_BAR_HEIGHT);
  const float bottom = ui.px(STATUS_BAR_HEIGHT);
  // No scrolling: what does not fit above the status bar is cut off there.
  const PanelScope panel(ui, "##central", ImVec2(viewport->Pos.x, viewport->Pos.y + top),
                         ImVec2(viewport->Size.x, viewport->Size.y - top - bottom), PANEL_BG,
                         ImVec2(MARGIN, MARGIN));
  const Area area = panel.content();

  add_space(ui, 14.0f);
  header(ui, area);
  add_space(ui, 16.0f);
  {
    const FrameScope card = card_frame(ui, area);
    control_card(ui, card.content(), app);
  }
  add_space(ui, 14.0f);
  if (app.keys && app.key_panel.open) {
    const FrameScope card = card_frame(ui, area);
    key_card(ui, card.content(), app);
  } else {
    // The share card's values, formed afresh every frame.
    const std::string address = gui::relay_address_text(app);
    const std::string pin = app.pin_text;
    const std::optional<std::string> internet = gui::internet_address_text(app);
    const gui::ShareNote note = gui::internet_share_note(app);
    const FrameScope card = card_frame(ui, area);
    share_card(ui, card.content(), address, pin,
               internet ? std::optional<std::string_view>(*internet) : std::nullopt, note);
  }
  add_space(ui, 14.0f);
  {
    const FrameScope card = card_frame(ui, area);
    log_card(ui, card.content(), app, panel.content_bottom());
  }
}

}  // namespace vemlo::ui
