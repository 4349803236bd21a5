// The window-system commands the custom title bar sends, in place of the
// system decorations the window does not have.
//
// Implemented by the native window (GlfwWindow); panels only hold a reference
// for the frame. Main thread only.
#pragma once

namespace vemlo::ui {

class WindowCommands {
 public:
  virtual ~WindowCommands() = default;

  // Ends the program's frame loop; the window closes.
  virtual void close() = 0;
  virtual void minimise() = 0;
  // Maximises, or restores from maximised.
  virtual void set_maximised(bool maximised) = 0;
  // Whether the window is maximised now; false when that cannot be known.
  virtual bool is_maximised() const = 0;
  // Starts moving the window with the pointer. The move follows the pointer
  // until every pointer button is released; repeated calls while a move is
  // under way do nothing.
  virtual void start_drag() = 0;
  // Sets the window's height in logical points, keeping its width and place;
  // nothing while maximised. Windows that cannot change size ignore it.
  virtual void set_height(float /*points*/) {}

 protected:
  WindowCommands() = default;
  WindowCommands(const WindowCommands&) = default;
  WindowCommands& operator=(const WindowCommands&) = default;
};

}  // namespace vemlo::ui
