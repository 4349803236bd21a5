#include <algorithm>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/access_keys.h"
#include "app/autostart_choice.h"
#include "app/internet_access.h"
#include "app/supervision.h"
#include "ui/panels.h"
#include "ui/widgets.h"

namespace vemlo::ui {
namespace {

constexpr const char* START_TEXT = "▶  Röleyi Başlat";
constexpr const char* STOP_TEXT = "■  Röleyi Durdur";
// Says what the checkbox does on this system: the Run key at Windows logon,
// the desktop's autostart entry at a Linux login.
#ifdef _WIN32
constexpr const char* AUTOSTART_TEXT = "Windows açılışında bu röleyi otomatik başlat";
#else
constexpr const char* AUTOSTART_TEXT = "Oturum açılışında bu röleyi otomatik başlat";
#endif
constexpr const char* KEYS_TEXT = "Anahtar denetimi";
constexpr const char* KEY_CARD_TEXT = "Anahtarlar";
constexpr Extent START_STOP_SIZE{150.0f, 38.0f};
constexpr float PORT_FIELD_WIDTH = 90.0f;

Rgba status_colour(gui::RelayStatus status) {
  switch (status) {
    case gui::RelayStatus::Running: return OK_GREEN;
    case gui::RelayStatus::Starting: return ACCENT;
    case gui::RelayStatus::Stopped: return TEXT_DIM;
  }
  // Reached only by a value outside the named states; the switch has no default, so compilers can
  // warn when a new state lacks a case.
  return TEXT_DIM;
}

// Dot and state word on the left, the access mode on the right.
void state_row(const Ui& ui, Area area, gui::RelayStatus status, bool keys) {
  const std::string_view access = gui::access_text(keys);
  ImFont* word_font = ui.font(Face::ProportionalBold, 15.0f);
  ImFont* access_font = ui.font(Face::Monospace, 12.0f);
  const std::string_view word = gui::status_text(status);
  const ImVec2 dot(ui.px(STATUS_DOT_SIZE), ui.px(STATUS_DOT_SIZE));
  const ImVec2 word_size = measure(word_font, word);
  const ImVec2 access_size = measure(access_font, access);

  Row row(ui, area, std::max({dot.y, word_size.y, access_size.y}));
  row.place(dot);
  status_dot(ui, status_colour(status));
  row.place(word_size);
  label(word_font, TEXT, word);
  row.place_right(access_size);
  label(access_font, TEXT_DIM, access);
}

// "Port", the port field, then start or stop. A click acts at once, so what
// is drawn after it in this frame already shows the new state.
void control_row(const Ui& ui, Area area, gui::RelayApp& app) {
  ImFont* caption_font = ui.font(Face::Proportional, 13.0f);
  ImFont* field_font = ui.font(Face::Monospace, MONOSPACE_SIZE);
  // Taken once, before the port field and buttons can change the app, so the button measured is
  // also the one drawn.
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
  // When neither button is shown, the start button's size still counts towards the row's height.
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
    // The qualified name is needed because the local size named button hides the function.
    if (vemlo::ui::button(ui, "stop", STOP_TEXT, stop_style)) gui::stop_relay(app);
    ImGui::EndDisabled();
  } else if (shown.start_button_shown) {
    ImGui::BeginDisabled(!shown.start_button_enabled);
    if (vemlo::ui::button(ui, "start", START_TEXT, start_style)) gui::start_relay(app);
    ImGui::EndDisabled();
  }
}

// The counters; while keys are checked, the refused keys too, and the
// button that shows the key card.
void counters_row(const Ui& ui, Area area, gui::RelayApp& app) {
  const gui::LiveCounts counts = gui::live_counts(app);
  const ImVec2 sessions = counter_block_size(ui, counts.sessions, "aktif oturum");
  const ImVec2 hosts = counter_block_size(ui, counts.hosts, "kayıtlı host");
  const ImVec2 refusals = counter_block_size(ui, counts.refusals, "reddedilen anahtar");
  const ImVec2 keys_button = button_size(ui, KEY_CARD_TEXT, ButtonStyle{});
  float height = std::max(sessions.y, hosts.y);
  if (app.keys) height = std::max({height, refusals.y, keys_button.y});
  Row row(ui, area, height);
  row.place(sessions);
  counter_block(ui, counts.sessions, "aktif oturum");
  row.space(28.0f);
  row.place(hosts);
  counter_block(ui, counts.hosts, "kayıtlı host");
  if (!app.keys) return;
  row.space(28.0f);
  row.place(refusals);
  counter_block(ui, counts.refusals, "reddedilen anahtar");
  row.place_right(keys_button);
  if (vemlo::ui::button(ui, "key_card", KEY_CARD_TEXT, ButtonStyle{})) gui::show_key_panel(app, !app.key_panel.open);
}

// The key-checking checkbox, right-aligned on the autostart checkbox's line
// (`line_top`), leaving the layout exactly as the autostart checkbox left it,
// so that nothing else in the window moves by a pixel. ImGui's own cursor
// moves would also grow the card by the item spacing below the line.
void keys_checkbox(const Ui& ui, Area area, gui::RelayApp& app, float line_top) {
  ImGuiWindowTempData& dc = ImGui::GetCurrentWindow()->DC;
  struct Layout {
    ImVec2 cursor, prev_line, max, prev_size, line_size;
    float prev_base, line_base;
  };
  const Layout layout{dc.CursorPos,    dc.CursorPosPrevLine,     dc.CursorMaxPos, dc.PrevLineSize,
                      dc.CurrLineSize, dc.PrevLineTextBaseOffset, dc.CurrLineTextBaseOffset};
  const ImVec2 size = checkbox_size(ui, KEYS_TEXT);
  dc.CursorPos = ImVec2(std::floor(area.right - size.x), line_top);
  bool keys = app.keys;
  // A running relay keeps the database it was started with (or none).
  ImGui::BeginDisabled(gui::relay_status(app) != gui::RelayStatus::Stopped);
  if (checkbox(ui, "keys", KEYS_TEXT, keys)) gui::change_key_checking(app, keys);
  ImGui::EndDisabled();
  dc.CursorPos = layout.cursor;
  dc.CursorPosPrevLine = layout.prev_line;
  dc.CursorMaxPos = layout.max;
  dc.PrevLineSize = layout.prev_size;
  dc.CurrLineSize = layout.line_size;
  dc.PrevLineTextBaseOffset = layout.prev_base;
  dc.CurrLineTextBaseOffset = layout.line_base;
}

}  // namespace

void control_card(const Ui& ui, Area area, gui::RelayApp& app) {
  state_row(ui, area, gui::relay_status(app), app.keys);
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

  counters_row(ui, area, app);

  add_space(ui, 6.0f);
  ImGui::SetCursorScreenPos(ImVec2(area.left, ImGui::GetCursorScreenPos().y));
  const float line_top = ImGui::GetCursorScreenPos().y;
  bool autostart = app.autostart;
  if (checkbox(ui, "autostart", AUTOSTART_TEXT, autostart)) gui::change_autostart(app, autostart);
  keys_checkbox(ui, area, app, line_top);
  ImGui::SetCursorScreenPos(ImVec2(area.left, ImGui::GetCursorScreenPos().y));
  bool internet = app.internet;
  if (checkbox(ui, "internet", gui::INTERNET_CHECKBOX_TEXT, internet)) {
    gui::change_internet(app, internet);
    ui.window.set_height(internet ? WINDOW_HEIGHT_WITH_INTERNET : WINDOW_HEIGHT);
  }
}

}  // namespace vemlo::ui
