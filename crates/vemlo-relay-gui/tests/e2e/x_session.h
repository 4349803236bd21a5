// A private X display for one test: Xvfb on a display number the server
// picks itself (-displayfd), openbox as the window manager (the program's own
// title bar relies on one for maximise, minimise and focus), and the tools a
// person's hands and eyes stand in for: xdotool (pointer and keyboard),
// xclip (the clipboard) and import (screenshots).
//
// Ownership: the session owns both servers; its destructor stops openbox,
// then Xvfb. Errors: start() throws std::runtime_error with the server's log
// when either does not come up in time; tool calls report through RunResult.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "screen_image.h"

namespace vemlo::gui::e2e {

struct WindowGeometry {
  int x = 0;  // top-left of the window's inside, in root coordinates
  int y = 0;
  int width = 0;
  int height = 0;
};

class XSession {
 public:
  // Screen size of the virtual display, in pixels, 24-bit colour.
  static constexpr int SCREEN_WIDTH = 1024;
  static constexpr int SCREEN_HEIGHT = 800;

  // Starts Xvfb (a screen `screen_height` pixels high) and openbox and waits
  // until both serve. Their output goes to files in `log_dir`.
  static std::unique_ptr<XSession> start(const std::filesystem::path& log_dir, int screen_height = SCREEN_HEIGHT);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }

  // This process's environment with DISPLAY set to the session and any
  // Wayland display removed (so GLFW and the tools use X), plus `changes`.
  std::vector<std::string> environment(
      std::map<std::string, std::optional<std::string>> changes = {}) const;

  // Runs an X tool against the session.
  RunResult tool(const std::vector<std::string>& argv,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The visible top-level window of WM_CLASS `window_class` that process
  // `pid` owns, once it is mapped; nothing at the deadline.
  std::optional<std::string> wait_for_window(const std::string& window_class, int pid,
                                             std::chrono::milliseconds timeout) const;
  std::optional<WindowGeometry> geometry(const std::string& window) const;
  std::optional<std::string> window_name(const std::string& window) const;

  // Makes the window the active (focused) one and waits until it is.
  bool activate(const std::string& window, std::chrono::milliseconds timeout) const;
  bool is_active(const std::string& window) const;

  // The pointer's position on the screen.
  std::optional<std::pair<int, int>> pointer() const;
  // Moves the pointer to the root position and clicks the primary button.
  RunResult click(int x, int y) const;
  // Taps a key or a chord (xdotool's syntax, "ctrl+a"): pressed and
  // released a few milliseconds apart, often between two frames of the
  // program, like a quick typist.
  RunResult tap(const std::string& keys) const;
  // Types text as characters.
  RunResult type(const std::string& text) const;

  // The clipboard's text (CLIPBOARD selection), or nothing when no program
  // offers it.
  std::optional<std::string> clipboard() const;

  // The whole screen (import -window root).
  std::optional<ScreenImage> screenshot(std::string* error = nullptr) const;

 private:
  XSession() = default;

  std::string display_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> openbox_;
};

}  // namespace vemlo::gui::e2e
