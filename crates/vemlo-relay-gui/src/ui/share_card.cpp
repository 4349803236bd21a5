
/*
 * Draws the share card from top to bottom using only the values passed in, so it neither reads nor
 * changes the application state.
 */
#include <imgui.h>

#include "app/access_keys.h"
#include "ui/panels.h"
#include "ui/widgets.h"

namespace vemlo::ui {

void share_card(const Ui& ui, Area area, std::string_view address, std::string_view pin,
                std::optional<std::string_view> internet_address, const gui::ShareNote& note) {
  label(ui.font(Face::ProportionalBold, 15.0f), TEXT, "Kullanıcılara verilecekler");
  label(ui.font(Face::Proportional, BODY_SIZE), TEXT_MUTED,
        "Uygulamada 'Ortak sunucu' işaretini KALDIR → aşağıdaki adres ile PIN'i gir.",
        area.width());
  add_space(ui, 14.0f);
  field_row(ui, area, "Röle adresi", address, false);
  add_space(ui, 10.0f);
  // Of the values shown, only this one may wrap, so its well can grow and push down the rows
  // below.
  field_row(ui, area, "Röle parmak izi (PIN)", pin, true);
  // The 10-point gap belongs to the optional row: without an address, only the 6 points below
  // separate the PIN from the note.
  if (internet_address) {
    add_space(ui, 10.0f);
    field_row(ui, area, "İnternet adresi", *internet_address, false);
  }
  add_space(ui, 6.0f);
  label(ui.font(Face::Proportional, 11.5f), note.warning ? ACCENT : TEXT_DIM, note.text, area.width());
}

}  // namespace vemlo::ui
