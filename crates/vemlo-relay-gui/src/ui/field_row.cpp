#include <algorithm>
#include <string>

#include <imgui.h>

#include "ui/panels.h"
#include "ui/widgets.h"

namespace vemlo::ui {

void field_row(const Ui& ui, Area area, std::string_view caption, std::string_view value, bool wrap) {
  // Both rows have a copy button; the caption keeps their ImGui ids apart.
  ImGui::PushID(caption.data(), caption.data() + caption.size());
  label(ui.font(Face::Proportional, BODY_SIZE), TEXT_MUTED, caption);
  add_space(ui, 5.0f);
  value_well(ui, area, value, wrap);
  ImGui::PopID();
}

void value_well(const Ui& ui, Area area, std::string_view value, bool wrap) {
  const FrameScope well = well_frame(ui, area, Margin::symmetric(14.0f, 12.0f));
  const Area inner = well.content();
  ImFont* mono = ui.font(Face::Monospace, 14.0f);
  const ImVec2 button = copy_button_size(ui);
  // A wrapping value breaks before the button's column, so the button keeps
  // its place at the right and the well never grows wider than the card.
  const float value_width = std::max(1.0f, inner.width() - button.x - ImGui::GetStyle().ItemSpacing.x);
  const float wrap_width = wrap ? value_width : 0.0f;
  const ImVec2 text = measure(mono, value, wrap_width);

  Row row(ui, inner, std::max(text.y, button.y));
  row.place(text);
  label(mono, TEXT, value, wrap_width);
  row.place_right(button);
  copy_button(ui, value);
}

}  // namespace vemlo::ui
