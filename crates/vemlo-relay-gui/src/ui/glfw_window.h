// The native window: GLFW with an OpenGL context, and the ImGui context
// bound to it.
//
// Ownership: GlfwLibrary owns GLFW's initialisation, GlfwWindow the window
// and its GL context, ImGuiSession the ImGui context and its GLFW and
// OpenGL3 back ends. Declare them in that order so they are torn down in
// reverse. Threads: main thread only (GLFW requires it). Errors: the
// constructors throw std::runtime_error when the window system refuses.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ui/window_commands.h"

struct GLFWwindow;
struct ImGuiContext;
struct ImGuiIO;

namespace vemlo::ui {

class GlfwLibrary {
 public:
  GlfwLibrary();
  ~GlfwLibrary();
  GlfwLibrary(const GlfwLibrary&) = delete;
  GlfwLibrary& operator=(const GlfwLibrary&) = delete;
};

struct WindowOptions {
  std::string title;
  // X11 WM_CLASS, used by desktops to match the window to its launcher.
  std::string class_name;
  // Inner size and minimum inner size in logical points.
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // Square RGBA icon, icon_size x icon_size pixels, not premultiplied.
  std::vector<std::uint8_t> icon;
  int icon_size = 0;
};

// An undecorated window (the program draws its own title bar) with vertical
// sync on. Implements the title bar's commands; a drag started from the
// title bar follows the pointer until every button is released.
class GlfwWindow final : public WindowCommands {
 public:
  explicit GlfwWindow(const WindowOptions& options);
  ~GlfwWindow() override;
  GlfwWindow(const GlfwWindow&) = delete;
  GlfwWindow& operator=(const GlfwWindow&) = delete;

  GLFWwindow* handle() const { return window_; }
  bool should_close() const;

  // Screen pixels per logical point (the monitor's content scale).
  float pixels_per_point() const;
  // ImGui units (window coordinates) per logical point. Equals
  // pixels_per_point where window coordinates are pixels (X11, Windows);
  // 1 where the window system scales the framebuffer itself.
  float units_per_point() const;
  // True once after the content scale changed: fonts and style need a rebuild.
  bool take_scale_change();
  // True once after any input event (pointer, button, wheel, key, text,
  // focus) since the last call.
  bool take_input();
  // Hands ImGui the pointer buttons as they changed, at most one change per
  // button per frame. ImGui's GLFW back end only samples the buttons once a
  // frame, so a quick click, or the two clicks of a double-click, arriving
  // between two frames would otherwise merge or vanish (as they do with
  // software rendering or synthetic input). Call between the back end's
  // NewFrame and ImGui::NewFrame.
  void feed_mouse_buttons(ImGuiIO& io);
  // Hands ImGui the keys and the typed characters in the order they came:
  // per frame, key releases and at most one key press, the press last, and
  // no character after a key change. ImGui reads keys as a state once a
  // frame, so a key pressed and released between two frames (a quick tap,
  // synthetic input, a slow software-rendered frame) would vanish, and a
  // modifier released just after a press (Ctrl up right after A down) would
  // turn Ctrl+A into A; and it handles a frame's characters before its keys,
  // so a key and then a character in one frame would change places. Call
  // between the back end's NewFrame and ImGui::NewFrame.
  void feed_keys(ImGuiIO& io);
  // Takes the key and character callbacks back from ImGui's GLFW back end,
  // which would hand ImGui every change at once; feed_keys does it instead.
  // Call after the back end is initialised.
  void take_key_callbacks();
  // Input not yet handed to ImGui: the loop keeps drawing frames.
  bool has_queued_input() const { return !button_events_.empty() || !key_events_.empty(); }
  // Framebuffer size in pixels; zero while minimised.
  void framebuffer_size(int& width, int& height) const;
  void swap_buffers();

  // WindowCommands
  void close() override;
  void minimise() override;
  void set_maximised(bool maximised) override;
  bool is_maximised() const override;
  void start_drag() override;
  void set_height(float points) override;

 private:
  static void on_cursor_pos(GLFWwindow* window, double x, double y);
  static void on_mouse_button(GLFWwindow* window, int button, int action, int mods);
  static void on_content_scale(GLFWwindow* window, float xscale, float yscale);
  static void on_scroll(GLFWwindow* window, double dx, double dy);
  static void on_key(GLFWwindow* window, int key, int scancode, int action, int mods);
  static void on_char(GLFWwindow* window, unsigned int codepoint);
  static void on_cursor_enter(GLFWwindow* window, int entered);
  static void on_focus(GLFWwindow* window, int focused);
  bool any_button_down() const;
  void follow_pointer(double x, double y);

  struct ButtonEvent {
    int button;
    bool down;
  };
  // A key press or release (key >= 0), or a typed character (key < 0).
  struct KeyEvent {
    int key;
    bool down;
    unsigned int codepoint;
  };
  static constexpr int TRACKED_BUTTONS = 5;  // as many as ImGui knows

  struct Drag {
    double pointer_x;  // pointer in screen coordinates when the drag began
    double pointer_y;
    int window_x;  // window position when the drag began
    int window_y;
  };

  GLFWwindow* window_ = nullptr;
  std::optional<Drag> drag_;
  bool scale_changed_ = false;
  bool input_seen_ = false;
  std::deque<ButtonEvent> button_events_;
  std::deque<KeyEvent> key_events_;
  std::array<bool, TRACKED_BUTTONS> buttons_down_{};
};

// The ImGui context for one window: no settings file, keyboard navigation
// on, a steady text cursor (a blinking one would need frames while idle).
class ImGuiSession {
 public:
  // `window` must outlive the session.
  explicit ImGuiSession(GlfwWindow& window);
  ~ImGuiSession();
  ImGuiSession(const ImGuiSession&) = delete;
  ImGuiSession& operator=(const ImGuiSession&) = delete;

  // Uploads the font atlas again after the fonts were rebuilt.
  void reload_font_texture();
  void new_frame();
  // Renders the frame's draw data into the current framebuffer.
  void render();

 private:
  GlfwWindow& window_;
  ImGuiContext* context_ = nullptr;
  bool platform_ready_ = false;
  bool renderer_ready_ = false;
};

}  // namespace vemlo::ui
