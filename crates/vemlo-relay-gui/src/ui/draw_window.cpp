#include "ui/panels.h"

#include <imgui.h>

namespace vemlo::ui {

void draw_window(const Ui& ui, gui::RelayApp& app) {
  // One borderless ImGui window covers the native window; the panels are
  // child regions of it.
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  constexpr ImGuiWindowFlags ROOT_FLAGS =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
      ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse;
  ImGui::Begin("##vemlo-relay-gui", nullptr, ROOT_FLAGS);
  title_bar(ui);
  status_bar(ui, app);
  central_panel(ui, app);
  ImGui::End();
}

}  // namespace vemlo::ui
