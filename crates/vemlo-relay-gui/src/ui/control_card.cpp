#include <algorithm>

#include <imgui.h>

#include "app/autostart_choice.h"
#include "app/internet_access.h"
#include "app/supervision.h"
#include "ui/panels.h"
#include "ui/widgets.h"

namespace vemlo::ui {
namespace {

constexpr const char* ACCESS_TEXT = "erişim: açık · ağ-içi güven";
constexpr const char* START_TEXT = "▶  Röleyi Başlat";
constexpr const char* STOP_TEXT = "■  Röleyi Durdur";
// Says what the checkbox does on this system: the Run key at Windows logon,
// the desktop's autostart entry at a Linux login.
#ifdef _WIN32
constexpr const char* AUTOSTART_TEXT = "Windows açılışında bu röleyi otomatik başlat";
#else
constexpr const char* AUTOSTART_TEXT = "Oturum açılışında bu röleyi otomatik başlat";
#endif
constexpr Extent START_STOP_SIZE{150.0f, 38.0f};
constexpr float PORT_FIELD_WIDTH = 90.0f;

Rgba status_colour(gui::RelayStatus status) {
  switch (status) {
    case gui::RelayStatus::Running: return OK_GREEN;
    case gui::RelayStatus::Starting: return ACCENT;
    case gui::RelayStatus::Stopped: return TEXT_DIM;
  }
  return TEXT_DIM;
}

// Dot and state word on the left, the access mode on the right.
void state_row(const Ui& ui, Area area, gui::RelayStatus status) {
  ImFont* word_font = ui.font(Face::ProportionalBold, 15.0f);
  ImFont* access_font = ui.font(Face::Monospace, 12.0f);
  const std::string_view word = gui::status_text(status);
  const ImVec2 dot(ui.px(STATUS_DOT_SIZE), ui.px(STATUS_DOT_SIZE));
  const ImVec2 word_size = measure(word_font, word);
  const ImVec2 access_size = measure(access_font, ACCESS_TEXT);

  Row row(ui, area, std::max({dot.y, word_size.y, access_size.y}));
  row.place(dot);
  status_dot(ui, status_colour(status));
  row.place(word_size);
  label(word_font, TEXT, word);
  row.place_right(access_size);
  label(access_font, TEXT_DIM, ACCESS_TEXT);
}

// "Port", the port field, then start or stop. A click acts at once, so what
// is drawn after it in this frame already shows the new state.
void control_row(const Ui& ui, Area area, gui::RelayApp& app) {
  ImFont* caption_font = ui.font(Face::Proportional, 13.0f);
  ImFont* field_font = ui.font(Face::Monospace, MONOSPACE_SIZE);
  const gui::Controls shown = gui::controls(app);

  ButtonStyle start_style;
  start_style.font = ui.font(Face::ProportionalBold, BODY_SIZE);
  start_style.fill = ACCENT;
  start_style.text_colour = ON_ACCENT;
  start_style.min_size = START_STOP_SIZE;
  ButtonStyle stop_style;
  stop_style.min_size = START_STOP_SIZE;
  stop_style.exact_size = true;

  const ImVec2 caption = measure(caption_font, "Port");
  const ImVec2 field(ui.px(PORT_FIELD_WIDTH), text_field_height(ui, field_font));
  const ImVec2 button = shown.stop_button_shown ? button_size(ui, STOP_TEXT, stop_style)
                                                : button_size(ui, START_TEXT, start_style);

  Row row(ui, area, std::max({caption.y, field.y, button.y}));
  row.place(caption);
  label(caption_font, TEXT_MUTED, "Port");
  row.place(field);
  ImGui::BeginDisabled(!shown.port_field_enabled);
  text_field(ui, "port", app.port_text, PORT_FIELD_WIDTH, field_font);
  ImGui::EndDisabled();
  row.space(8.0f);
  row.place(button);
  if (shown.stop_button_shown) {
    ImGui::BeginDisabled(!shown.stop_button_enabled);
    if (vemlo::ui::button(ui, "stop", STOP_TEXT, stop_style)) gui::stop_relay(app);
    ImGui::EndDisabled();
  } else if (shown.start_button_shown) {
    ImGui::BeginDisabled(!shown.start_button_enabled);
    if (vemlo::ui::button(ui, "start", START_TEXT, start_style)) gui::start_relay(app);
    ImGui::EndDisabled();
  }
}

}  // namespace

void control_card(const Ui& ui, Area area, gui::RelayApp& app) {
  state_row(ui, area, gui::relay_status(app));
  add_space(ui, 14.0f);
  control_row(ui, area, app);

  if (app.notice) {
    add_space(ui, 8.0f);
    ImGui::SetCursorScreenPos(ImVec2(area.left, ImGui::GetCursorScreenPos().y));
    label(ui.font(Face::Proportional, 13.0f), ACCENT, *app.notice, area.width());
  }

  add_space(ui, 12.0f);
  separator(ui, area);
  add_space(ui, 10.0f);

  {
    const gui::LiveCounts counts = gui::live_counts(app);
    const ImVec2 sessions = counter_block_size(ui, counts.sessions, "aktif oturum");
    const ImVec2 hosts = counter_block_size(ui, counts.hosts, "kayıtlı host");
    Row row(ui, area, std::max(sessions.y, hosts.y));
    row.place(sessions);
    counter_block(ui, counts.sessions, "aktif oturum");
    row.space(28.0f);
    row.place(hosts);
    counter_block(ui, counts.hosts, "kayıtlı host");
  }

  add_space(ui, 6.0f);
  ImGui::SetCursorScreenPos(ImVec2(area.left, ImGui::GetCursorScreenPos().y));
  bool autostart = app.autostart;
  if (checkbox(ui, "autostart", AUTOSTART_TEXT, autostart)) gui::change_autostart(app, autostart);
  ImGui::SetCursorScreenPos(ImVec2(area.left, ImGui::GetCursorScreenPos().y));
  bool internet = app.internet;
  if (checkbox(ui, "internet", gui::INTERNET_CHECKBOX_TEXT, internet)) {
    gui::change_internet(app, internet);
    ui.window.set_height(internet ? WINDOW_HEIGHT_WITH_INTERNET : WINDOW_HEIGHT);
  }
}

}  // namespace vemlo::ui
