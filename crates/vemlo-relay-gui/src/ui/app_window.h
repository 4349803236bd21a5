// The control panel's window and its frame loop.
//
// Opens the undecorated "Vemlo Röle Sunucusu" window, installs fonts and
// style, builds the application state (create_relay_app) and runs frames
// until the operator closes the window. Frames run on input, and on the
// repaint deadline the supervision asks for while the relay runs or starts;
// a stopped, untouched window sleeps in the window system's event wait.
//
// Threads: the calling thread becomes the GUI thread (the program's main
// thread). Errors: throws std::runtime_error when the window or its OpenGL
// context cannot be created. Returns when the window has been closed; the
// state, with the relay's handle, is dropped then without stopping the relay.
#pragma once

#include "app/relay_app.h"

namespace vemlo::ui {

void run_control_panel(gui::AppServices services);

}  // namespace vemlo::ui
