#include "ui/app_window.h"

#include <chrono>
#include <optional>
#include <utility>

#include <GLFW/glfw3.h>
#include <imgui.h>

#include "app/supervision.h"
#include "ui/flame_icon.h"
#include "ui/fonts.h"
#include "ui/glfw_window.h"
#include "ui/panels.h"
#include "ui/theme.h"

namespace vemlo::ui {
namespace {

using SteadyClock = std::chrono::steady_clock;

WindowOptions window_options() {
  WindowOptions options;
  options.title = "Vemlo Röle Sunucusu";
  options.class_name = "vemlo-relay-gui";
  options.width = 720;
  options.height = static_cast<int>(WINDOW_HEIGHT);
  options.min_width = 560;
  options.min_height = 600;
  options.icon = flame_icon_pixels(FLAME_ICON_SIZE);
  options.icon_size = FLAME_ICON_SIZE;
  return options;
}

// Sleeps until input arrives or the repaint deadline passes, then lets the
// loop draw a few frames in a row. ImGui handles a click in the middle of a
// frame, so what that frame drew before the click (the bars, the state row)
// shows the new state only in the next frame; and scroll requests (the log
// keeping to its newest line) apply one frame after they are made. So input
// gets two follow-up frames, counted again from the last frame that brought
// new input, and the timed repaint one.
class FrameClock {
 public:
  explicit FrameClock(GlfwWindow& window) : window_(window) {}

  void wait() {
    if (follow_ups_ > 0) {
      --follow_ups_;
      glfwPollEvents();
    } else if (deadline_ == NO_DEADLINE) {
      glfwWaitEvents();
      follow_ups_ = FOLLOW_UPS;
    } else {
      const auto left = deadline_ - SteadyClock::now();
      if (left > SteadyClock::duration::zero()) {
        glfwWaitEventsTimeout(std::chrono::duration<double>(left).count());
      } else {
        glfwPollEvents();
      }
      follow_ups_ = TIMER_FOLLOW_UPS;
    }
    if (window_.take_input() || window_.has_queued_input()) follow_ups_ = FOLLOW_UPS;
  }

  void repaint_after(std::optional<std::chrono::milliseconds> after) {
    deadline_ = after ? SteadyClock::now() + *after : NO_DEADLINE;
  }

 private:
  static constexpr int FOLLOW_UPS = 2;
  static constexpr int TIMER_FOLLOW_UPS = 1;
  static constexpr SteadyClock::time_point NO_DEADLINE = SteadyClock::time_point::max();

  GlfwWindow& window_;
  SteadyClock::time_point deadline_ = NO_DEADLINE;
  int follow_ups_ = FOLLOW_UPS;  // the first frames draw without waiting
};

void draw_frame(GlfwWindow& window, ImGuiSession& imgui, const FontSet& fonts, gui::RelayApp& app) {
  imgui.new_frame();
  const float scale = window.units_per_point();
  apply_visuals(scale);
  gui::supervise_frame(app);
  const Ui ui{fonts, window, scale};
  draw_window(ui, app);

  int width = 0;
  int height = 0;
  window.framebuffer_size(width, height);
  if (width <= 0 || height <= 0) {
    ImGui::EndFrame();  // minimised: nothing to show
    return;
  }
  glViewport(0, 0, width, height);
  const ImVec4 clear = to_imgui_vec4(PANEL_BG);
  glClearColor(clear.x, clear.y, clear.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  imgui.render();
  window.swap_buffers();
}

}  // namespace

void run_control_panel(gui::AppServices services) {
  GlfwLibrary glfw;
  GlfwWindow window(window_options());
  ImGuiSession imgui(window);
  FontSet fonts;
  // The renderer uploads the atlas on its first frame.
  install_style(fonts, window.pixels_per_point(), window.units_per_point());

  gui::RelayApp app = gui::create_relay_app(std::move(services));
  if (app.internet) window.set_height(WINDOW_HEIGHT_WITH_INTERNET);
  // Leaving the loop ends `app` first: a mapping it made is removed (within
  // reach::STOP_GRACE) before the window goes.

  FrameClock clock(window);
  while (true) {
    clock.wait();
    if (window.should_close()) break;
    if (window.take_scale_change()) {
      install_style(fonts, window.pixels_per_point(), window.units_per_point());
      imgui.reload_font_texture();
    }
    draw_frame(window, imgui, fonts, app);
    if (window.should_close()) break;
    clock.repaint_after(gui::repaint_after(app));
  }
}

}  // namespace vemlo::ui
