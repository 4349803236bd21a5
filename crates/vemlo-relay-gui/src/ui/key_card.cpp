#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <imgui.h>

#include "app/access_keys.h"
#include "ui/panels.h"
#include "ui/widgets.h"

namespace vemlo::ui {
namespace {

constexpr const char* ISSUED_CAPTION =
    "Yeni anahtar · yalnız şimdi gösterilir: kopyala ve kullanıcıya ver, listede ilk karakterleri kalır";
constexpr const char* RELAY_KEY_CAPTION = "Röle anahtarı";
constexpr const char* DEVICE_TOKEN_CAPTION = "Cihaz jetonu";
constexpr const char* NOTE_HINT_CAPTION = "not:";
constexpr const char* ISSUE_TOKEN_TEXT = "jeton ver";
constexpr const char* REVOKE_TEXT = "iptal et";
constexpr const char* EMPTY_TEXT = "Henüz anahtar yok: yukarıdan bir tane ver.";
constexpr const char* CLOSE_TEXT = "kapat";
constexpr const char* DONE_TEXT = "tamam";
constexpr float CAPTION_WIDTH = 110.0f;
constexpr float NOTE_FIELD_WIDTH = 200.0f;
// Rows the list shows before it scrolls: few, so that the log under the card
// keeps its newest lines in view.
constexpr int LIST_ROWS = 2;

ButtonStyle compact() {
  ButtonStyle style;
  style.small = true;
  return style;
}

// A caption column of fixed width, so the two issuing rows line up.
void caption(const Ui& ui, Row& row, const char* text) {
  ImFont* font = ui.font(Face::Proportional, 13.0f);
  const ImVec2 size = measure(font, text);
  row.place(ImVec2(ui.px(CAPTION_WIDTH), size.y));
  label(font, TEXT_MUTED, text);
}

// One button per lifetime choice; a click issues a relay key at once. The
// card's close button sits at the row's right end.
void relay_key_row(const Ui& ui, Area area, gui::RelayApp& app) {
  const ImVec2 close = button_size(ui, CLOSE_TEXT, compact());
  float height = close.y;
  for (const gui::LifetimeChoice& choice : gui::LIFETIME_CHOICES) {
    height = std::max(height, button_size(ui, choice.label, compact()).y);
  }
  Row row(ui, area, height);
  caption(ui, row, RELAY_KEY_CAPTION);
  for (std::size_t i = 0; i < gui::LIFETIME_CHOICES.size(); ++i) {
    const gui::LifetimeChoice& choice = gui::LIFETIME_CHOICES[i];
    row.place(button_size(ui, choice.label, compact()));
    const std::string id = "issue_" + std::to_string(i);
    if (button(ui, id.c_str(), choice.label, compact())) gui::issue_relay_key(app, choice.seconds);
  }
  row.place_right(close);
  if (button(ui, "close_keys", CLOSE_TEXT, compact())) gui::show_key_panel(app, false);
}

// The secret just issued, the one time it is drawn, with its copy button
// and "tamam", which puts the list back in its place.
void issued_view(const Ui& ui, Area area, gui::RelayApp& app) {
  ImFont* caption_font = ui.font(Face::Proportional, 12.0f);
  const ImVec2 done = button_size(ui, DONE_TEXT, compact());
  const ImVec2 caption_size = measure(caption_font, ISSUED_CAPTION);
  {
    Row row(ui, area, std::max(caption_size.y, done.y));
    row.place(caption_size);
    label(caption_font, ACCENT, ISSUED_CAPTION);
    row.place_right(done);
    if (button(ui, "issued_done", DONE_TEXT, compact())) app.key_panel.issued.reset();
  }
  if (!app.key_panel.issued) return;
  ImGui::PushID("issued");
  ImGui::SetCursorScreenPos(ImVec2(area.left, ImGui::GetCursorScreenPos().y));
  value_well(ui, area, app.key_panel.issued->secret, false);
  ImGui::PopID();
}

void device_token_row(const Ui& ui, Area area, gui::RelayApp& app) {
  ImFont* field_font = ui.font(Face::Monospace, MONOSPACE_SIZE);
  ImFont* hint_font = ui.font(Face::Proportional, 12.0f);
  const ImVec2 hint = measure(hint_font, NOTE_HINT_CAPTION);
  const ImVec2 field(ui.px(NOTE_FIELD_WIDTH), text_field_height(ui, field_font));
  const ImVec2 issue = button_size(ui, ISSUE_TOKEN_TEXT, compact());
  Row row(ui, area, std::max({hint.y, field.y, issue.y}));
  caption(ui, row, DEVICE_TOKEN_CAPTION);
  row.place(hint);
  label(hint_font, TEXT_DIM, NOTE_HINT_CAPTION);
  row.place(field);
  text_field(ui, "note", app.key_panel.note_text, NOTE_FIELD_WIDTH, field_font);
  row.place(issue);
  if (button(ui, "issue_token", ISSUE_TOKEN_TEXT, compact())) gui::issue_device_token(app);
}

// Kind and number, the first characters, expiry or note, and revoke. Each
// row's ID is its kind and number, so a click revokes the key it shows.
void key_row(const Ui& ui, Area area, gui::RelayApp& app, const relay::KeyEntry& entry, std::int64_t now) {
  ImFont* mono = ui.font(Face::Monospace, MONOSPACE_SIZE);
  ImFont* text_font = ui.font(Face::Proportional, 12.0f);
  const std::string kind = std::string(gui::kind_text(entry.kind)) + " #" + std::to_string(entry.id);
  const std::string shown = gui::shown_key_text(entry);
  const std::string detail = gui::key_detail_text(entry, now);
  const ImVec2 kind_size = measure(text_font, kind);
  const ImVec2 shown_size = measure(mono, shown);
  const ImVec2 revoke = button_size(ui, REVOKE_TEXT, compact());
  const std::string id = (entry.kind == relay::KeyKind::RelayKey ? "relay-key-" : "device-token-") +
                         std::to_string(entry.id);
  ImGui::PushID(id.c_str());
  Row row(ui, area, std::max({kind_size.y, shown_size.y, revoke.y}));
  row.place(ImVec2(std::max(kind_size.x, ui.px(CAPTION_WIDTH)), kind_size.y));
  label(text_font, TEXT_MUTED, kind);
  row.place(ImVec2(std::max(shown_size.x, ui.px(70.0f)), shown_size.y));
  label(mono, TEXT, shown);
  row.place_right(revoke);
  if (button(ui, "revoke", REVOKE_TEXT, compact())) gui::revoke_key(app, entry.kind, entry.id);
  // What is left between the key and the button, cut rather than wrapped.
  const float width = std::max(1.0f, row.remaining());
  const ImVec2 detail_size = measure(text_font, detail);
  row.place(ImVec2(std::min(detail_size.x, width), detail_size.y));
  ImGui::PushClipRect(ImGui::GetCursorScreenPos(),
                      ImVec2(ImGui::GetCursorScreenPos().x + width, ImGui::GetCursorScreenPos().y + detail_size.y),
                      true);
  label(text_font, TEXT_DIM, detail);
  ImGui::PopClipRect();
  ImGui::PopID();
}

// The keys in a scrolling area of LIST_ROWS rows; the rows are drawn in a
// child window of their own ("##keys_list").
void key_list(const Ui& ui, Area area, gui::RelayApp& app) {
  const FrameScope well = well_frame(ui, area, Margin::same(12.0f));
  const Area inner = well.content();
  const auto& keys = app.key_panel.keys;
  if (keys.empty()) {
    ImGui::SetCursorScreenPos(ImVec2(inner.left, ImGui::GetCursorScreenPos().y));
    label(ui.font(Face::Proportional, 12.0f), TEXT_MUTED, EMPTY_TEXT);
    return;
  }
  const float row_height = button_size(ui, REVOKE_TEXT, compact()).y + ImGui::GetStyle().ItemSpacing.y;
  const int rows = std::min<int>(LIST_ROWS, static_cast<int>(keys.size()));
  const float height = std::floor(rows * row_height - ImGui::GetStyle().ItemSpacing.y);
  ImGui::SetCursorScreenPos(ImVec2(inner.left, ImGui::GetCursorScreenPos().y));
  ImGui::BeginChild("##keys_list", ImVec2(inner.width(), height), false, ImGuiWindowFlags_None);
  const float left = ImGui::GetCursorScreenPos().x;
  const Area list_area{left, left + ImGui::GetContentRegionAvail().x};
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       app.services.clock().time_since_epoch()).count();
  for (const relay::KeyEntry& entry : keys) key_row(ui, list_area, app, entry, now);
  ImGui::EndChild();
}

}  // namespace

void key_card(const Ui& ui, Area area, gui::RelayApp& app) {
  relay_key_row(ui, area, app);
  device_token_row(ui, area, app);
  add_space(ui, 6.0f);
  // The new secret takes the list's place until "tamam", closing the card or
  // the next key: it lives in the state only, and never in the log.
  if (app.key_panel.issued) {
    issued_view(ui, area, app);
  } else {
    key_list(ui, area, app);
  }
}

}  // namespace vemlo::ui
