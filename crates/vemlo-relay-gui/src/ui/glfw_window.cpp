#include "ui/glfw_window.h"

#include <cmath>
#include <stdexcept>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

namespace vemlo::ui {
namespace {

std::string glfw_error_text() {
  const char* description = nullptr;
  glfwGetError(&description);
  return description != nullptr ? description : "unknown GLFW error";
}

// Keys ImGui keeps a state for, indexed by GLFW key code.
constexpr std::size_t KEY_COUNT = sizeof(ImGuiIO::KeysDown) / sizeof(ImGuiIO::KeysDown[0]);

GlfwWindow& self(GLFWwindow* window) {
  return *static_cast<GlfwWindow*>(glfwGetWindowUserPointer(window));
}

}  // namespace

GlfwLibrary::GlfwLibrary() {
  if (glfwInit() != GLFW_TRUE) {
    throw std::runtime_error("cannot initialise GLFW: " + glfw_error_text());
  }
}

GlfwLibrary::~GlfwLibrary() { glfwTerminate(); }

GlfwWindow::GlfwWindow(const WindowOptions& options) {
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  // On X11 and Windows the size is given in pixels; this scales the logical
  // size by the monitor's content scale so the window is as large on a
  // high-density screen as on a normal one.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.class_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.class_name.c_str());
  window_ = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (window_ == nullptr) {
    throw std::runtime_error("cannot create the window: " + glfw_error_text());
  }
  glfwSetWindowUserPointer(window_, this);

  const float units = units_per_point();
  glfwSetWindowSizeLimits(window_, static_cast<int>(std::lround(options.min_width * units)),
                          static_cast<int>(std::lround(options.min_height * units)),
                          GLFW_DONT_CARE, GLFW_DONT_CARE);

  if (options.icon_size > 0 &&
      options.icon.size() == static_cast<std::size_t>(options.icon_size) * options.icon_size * 4) {
    // GLFW copies the pixels; the image only has to live through the call.
    GLFWimage image{options.icon_size, options.icon_size,
                    const_cast<unsigned char*>(options.icon.data())};
    glfwSetWindowIcon(window_, 1, &image);
  }

  glfwMakeContextCurrent(window_);
  glfwSwapInterval(1);

  // Installed before ImGui's back end, which calls these before its own (the
  // key and character callbacks are taken back afterwards: feed_keys).
  glfwSetCursorPosCallback(window_, on_cursor_pos);
  glfwSetMouseButtonCallback(window_, on_mouse_button);
  glfwSetScrollCallback(window_, on_scroll);
  glfwSetKeyCallback(window_, on_key);
  glfwSetCharCallback(window_, on_char);
  glfwSetCursorEnterCallback(window_, on_cursor_enter);
  glfwSetWindowFocusCallback(window_, on_focus);
  glfwSetWindowContentScaleCallback(window_, on_content_scale);
}

GlfwWindow::~GlfwWindow() {
  if (window_ != nullptr) glfwDestroyWindow(window_);
}

bool GlfwWindow::should_close() const { return glfwWindowShouldClose(window_) == GLFW_TRUE; }

float GlfwWindow::pixels_per_point() const {
  float x = 1.0f;
  float y = 1.0f;
  glfwGetWindowContentScale(window_, &x, &y);
  return x > 0.0f ? x : 1.0f;
}

float GlfwWindow::units_per_point() const {
  int window_width = 0;
  int window_height = 0;
  int fb_width = 0;
  int fb_height = 0;
  glfwGetWindowSize(window_, &window_width, &window_height);
  glfwGetFramebufferSize(window_, &fb_width, &fb_height);
  if (window_width <= 0 || fb_width <= 0) return pixels_per_point();
  const float framebuffer_scale = static_cast<float>(fb_width) / static_cast<float>(window_width);
  return pixels_per_point() / framebuffer_scale;
}

bool GlfwWindow::take_input() {
  const bool seen = input_seen_;
  input_seen_ = false;
  return seen;
}

bool GlfwWindow::take_scale_change() {
  const bool changed = scale_changed_;
  scale_changed_ = false;
  return changed;
}

void GlfwWindow::framebuffer_size(int& width, int& height) const {
  glfwGetFramebufferSize(window_, &width, &height);
}

void GlfwWindow::swap_buffers() { glfwSwapBuffers(window_); }

void GlfwWindow::close() { glfwSetWindowShouldClose(window_, GLFW_TRUE); }

void GlfwWindow::minimise() { glfwIconifyWindow(window_); }

void GlfwWindow::set_maximised(bool maximised) {
  if (maximised) {
    glfwMaximizeWindow(window_);
  } else {
    glfwRestoreWindow(window_);
  }
}

void GlfwWindow::set_height(float points) {
  if (is_maximised()) return;
  int width = 0;
  int height = 0;
  glfwGetWindowSize(window_, &width, &height);
  glfwSetWindowSize(window_, width, static_cast<int>(std::lround(points * units_per_point())));
}

bool GlfwWindow::is_maximised() const {
  return glfwGetWindowAttrib(window_, GLFW_MAXIMIZED) == GLFW_TRUE;
}

bool GlfwWindow::any_button_down() const {
  for (int button = GLFW_MOUSE_BUTTON_1; button <= GLFW_MOUSE_BUTTON_LAST; ++button) {
    if (glfwGetMouseButton(window_, button) == GLFW_PRESS) return true;
  }
  return false;
}

void GlfwWindow::start_drag() {
  if (drag_ || !any_button_down()) return;
  double x = 0.0;
  double y = 0.0;
  int wx = 0;
  int wy = 0;
  glfwGetCursorPos(window_, &x, &y);
  glfwGetWindowPos(window_, &wx, &wy);
  drag_ = Drag{wx + x, wy + y, wx, wy};
}

void GlfwWindow::follow_pointer(double x, double y) {
  if (!drag_) return;
  if (!any_button_down()) {
    drag_.reset();
    return;
  }
  // The pointer's screen position is the window's position plus the
  // window-relative position the event reports; the window keeps the
  // offset it had from the pointer when the drag began.
  int wx = 0;
  int wy = 0;
  glfwGetWindowPos(window_, &wx, &wy);
  const double dx = (wx + x) - drag_->pointer_x;
  const double dy = (wy + y) - drag_->pointer_y;
  const int nx = drag_->window_x + static_cast<int>(std::lround(dx));
  const int ny = drag_->window_y + static_cast<int>(std::lround(dy));
  if (nx != wx || ny != wy) glfwSetWindowPos(window_, nx, ny);
}

void GlfwWindow::on_cursor_pos(GLFWwindow* window, double x, double y) {
  GlfwWindow& w = self(window);
  w.input_seen_ = true;
  w.follow_pointer(x, y);
}

void GlfwWindow::feed_mouse_buttons(ImGuiIO& io) {
  std::array<bool, TRACKED_BUTTONS> changed{};
  while (!button_events_.empty()) {
    const ButtonEvent e = button_events_.front();
    const auto b = static_cast<std::size_t>(e.button);
    if (changed[b]) break;  // the next change of this button waits a frame
    changed[b] = true;
    buttons_down_[b] = e.down;
    button_events_.pop_front();
  }
  for (std::size_t b = 0; b < buttons_down_.size(); ++b) io.MouseDown[b] = buttons_down_[b];
}

void GlfwWindow::on_mouse_button(GLFWwindow* window, int button, int action, int /*mods*/) {
  GlfwWindow& w = self(window);
  w.input_seen_ = true;
  if (button >= 0 && button < TRACKED_BUTTONS && action != GLFW_REPEAT) {
    w.button_events_.push_back(ButtonEvent{button, action == GLFW_PRESS});
  }
  if (action == GLFW_RELEASE && !w.any_button_down()) w.drag_.reset();
}

void GlfwWindow::on_scroll(GLFWwindow* window, double /*dx*/, double /*dy*/) {
  self(window).input_seen_ = true;
}

void GlfwWindow::take_key_callbacks() {
  glfwSetKeyCallback(window_, on_key);
  glfwSetCharCallback(window_, on_char);
}

void GlfwWindow::feed_keys(ImGuiIO& io) {
  std::array<bool, KEY_COUNT> changed{};
  bool key_changed = false;
  while (!key_events_.empty()) {
    const KeyEvent e = key_events_.front();
    if (e.key < 0) {
      if (key_changed) break;  // after this frame's keys: the next frame
      io.AddInputCharacter(e.codepoint);
      key_events_.pop_front();
      continue;
    }
    const auto k = static_cast<std::size_t>(e.key);
    if (changed[k]) break;  // the next change of this key waits a frame
    changed[k] = true;
    key_changed = true;
    io.KeysDown[k] = e.down;
    key_events_.pop_front();
    // ImGui sees a press together with the state of every other key in its
    // frame, so the press ends the frame's changes: releasing Ctrl right
    // after pressing A must still be Ctrl+A.
    if (e.down) break;
  }
  // As ImGui's back end does: modifiers from the keys, not from GLFW's mods.
  io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
  io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
  io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
  io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
}

void GlfwWindow::on_key(GLFWwindow* window, int key, int /*scancode*/, int action, int /*mods*/) {
  GlfwWindow& w = self(window);
  w.input_seen_ = true;
  // A repeat changes no state; ImGui repeats held keys itself.
  if (key >= 0 && static_cast<std::size_t>(key) < KEY_COUNT && action != GLFW_REPEAT) {
    w.key_events_.push_back(KeyEvent{key, action == GLFW_PRESS, 0});
  }
}

void GlfwWindow::on_char(GLFWwindow* window, unsigned int codepoint) {
  GlfwWindow& w = self(window);
  w.input_seen_ = true;
  w.key_events_.push_back(KeyEvent{-1, false, codepoint});
}

void GlfwWindow::on_cursor_enter(GLFWwindow* window, int /*entered*/) {
  self(window).input_seen_ = true;
}

void GlfwWindow::on_focus(GLFWwindow* window, int /*focused*/) { self(window).input_seen_ = true; }

void GlfwWindow::on_content_scale(GLFWwindow* window, float /*xscale*/, float /*yscale*/) {
  self(window).scale_changed_ = true;
}

ImGuiSession::ImGuiSession(GlfwWindow& window) : window_(window) {
  IMGUI_CHECKVERSION();
  context_ = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Nothing about the window is kept between runs.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.ConfigInputTextCursorBlink = false;

  platform_ready_ = ImGui_ImplGlfw_InitForOpenGL(window.handle(), true);
  if (!platform_ready_) {
    ImGui::DestroyContext(context_);
    throw std::runtime_error("cannot attach ImGui to the window");
  }
  window.take_key_callbacks();
  renderer_ready_ = ImGui_ImplOpenGL3_Init(nullptr);
  if (!renderer_ready_) {
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(context_);
    throw std::runtime_error("cannot start the OpenGL renderer");
  }
}

ImGuiSession::~ImGuiSession() {
  if (renderer_ready_) ImGui_ImplOpenGL3_Shutdown();
  if (platform_ready_) ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(context_);
}

void ImGuiSession::reload_font_texture() {
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
}

void ImGuiSession::new_frame() {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  window_.feed_mouse_buttons(ImGui::GetIO());
  window_.feed_keys(ImGui::GetIO());
  ImGui::NewFrame();
}

void ImGuiSession::render() {
  ImGui::Render();
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

}  // namespace vemlo::ui
