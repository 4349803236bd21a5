// The start-with-the-desktop checkbox's action.
//
// Threads: main thread, within the frame in which the checkbox changed; the
// file work is synchronous and short. Errors: a failure to write or find the
// autostart entry replaces `notice` with "otomatik başlat ayarlanamadı: " and
// the system's text; success leaves `notice` alone.
#pragma once

#include "app/relay_app.h"

namespace vemlo::gui {

// Stores the flag, saves the settings (port from the current port text), then
// writes (on) or removes (off) the autostart registration (platform/autostart.h).
// On Linux the entry records the absolute directory of the settings and
// identity files as the working directory of the launched panel.
void change_autostart(RelayApp& app, bool enabled);

}  // namespace vemlo::gui
