/*
 * Measures and draws a large number over a small caption, both functions using the same fonts so
 * that the space a caller reserves fits what is drawn.
 */
#include <algorithm>
#include <string>

#include <imgui.h>

#include "ui/panels.h"
#include "ui/widgets.h"

namespace vemlo::ui {

ImVec2 counter_block_size(const Ui& ui, std::uint64_t count, std::string_view caption) {
  const ImVec2 number = measure(ui.font(Face::MonospaceBold, 24.0f), std::to_string(count));
  const ImVec2 text = measure(ui.font(Face::Proportional, 12.0f), caption);
  // ItemSpacing.y is the gap ImGui leaves between the two stacked labels.
  return ImVec2(std::max(number.x, text.x), number.y + ImGui::GetStyle().ItemSpacing.y + text.y);
}

void counter_block(const Ui& ui, std::uint64_t count, std::string_view caption) {
  ImGui::BeginGroup();
  label(ui.font(Face::MonospaceBold, 24.0f), ACCENT, std::to_string(count));
  label(ui.font(Face::Proportional, 12.0f), TEXT_MUTED, caption);
  ImGui::EndGroup();
}

}  // namespace vemlo::ui
