#include <string>

#include <imgui.h>

#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/widgets.h"

namespace vemlo::ui {
namespace {

std::string copy_text() { return std::string(icons::COPY) + " kopyala"; }

}  // namespace

ImVec2 copy_button_size(const Ui& ui) { return button_size(ui, copy_text(), ButtonStyle{}); }

void copy_button(const Ui& ui, std::string_view value) {
  if (button(ui, "copy", copy_text(), ButtonStyle{})) {
    // Exactly the value shown beside the button: no line end, no trimming.
    // ImGui hands it to GLFW, which serves the system clipboard.
    ImGui::SetClipboardText(std::string(value).c_str());
  }
}

}  // namespace vemlo::ui
