// The window's panels, drawn every frame from the application state.
//
// draw_window lays out the custom title bar, the status bar along the bottom
// edge and the central column (header, control card, share card, live log).
// Drawing reads RelayApp and calls the supervision operations (start, stop,
// the autostart choice) in the frame a control reports its click; it keeps
// nothing of its own between frames beyond ImGui's widget memory (text-field
// cursor, scroll offsets, the item under the pointer).
//
// Main thread only, between ImGui::NewFrame and ImGui::Render.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/relay_app.h"
#include "ui/ui.h"

namespace vemlo::ui {

// The window's height in logical points; taller while the Internet access
// choice is on, for the share card's third row and its longer note.
inline constexpr float WINDOW_HEIGHT = 760.0f;
inline constexpr float WINDOW_HEIGHT_WITH_INTERNET = 900.0f;

// The whole window, in this order: title_bar, status_bar, central_panel.
void draw_window(const Ui& ui, gui::RelayApp& app);

// Top edge, 38 points: flame, name, and the minimise / maximise / close dots;
// dragging the bar moves the window, a double-click toggles maximised.
void title_bar(const Ui& ui);

// Bottom edge, 32 points: relay state word, address, the E2EE badge.
void status_bar(const Ui& ui, const gui::RelayApp& app);

// Everything between the bars: header and the three cards (the key card in
// the share card's place while it is open).
void central_panel(const Ui& ui, gui::RelayApp& app);

// State, port field, start/stop, notice, counters, autostart checkbox.
void control_card(const Ui& ui, Area area, gui::RelayApp& app);

// The relay address and PIN with copy buttons, the public address while the
// port mapping knows one, and the note under them (gui::internet_share_note:
// the port-forward note, or a warning).
void share_card(const Ui& ui, Area area, std::string_view address, std::string_view pin,
                std::optional<std::string_view> internet_address, const gui::ShareNote& note);

// In the share card's place while the operator works on keys: issue a relay
// key (a lifetime per button) or a device token (with a note), close; under
// them the new secret once with its copy button, otherwise the list with
// revoke buttons (its rows in the child window "##keys_list"). Kept short so
// that the log card under it keeps its newest lines in view.
void key_card(const Ui& ui, Area area, gui::RelayApp& app);

// The event log in a scrolling well that keeps to the newest line, with a
// button that empties it. `bottom` is where the central column ends.
void log_card(const Ui& ui, Area area, gui::RelayApp& app, float bottom);

// A caption over a well holding `value` (monospace) and its copy button.
// With `wrap`, long values break onto further lines inside the well.
void field_row(const Ui& ui, Area area, std::string_view caption, std::string_view value, bool wrap);
// The well of a field_row alone: the value and its copy button.
void value_well(const Ui& ui, Area area, std::string_view value, bool wrap);

// The " kopyala" button with its icon; a click puts exactly `value` on the
// clipboard. Drawn at the layout cursor; copy_button_size gives its size.
void copy_button(const Ui& ui, std::string_view value);
ImVec2 copy_button_size(const Ui& ui);

// A count over its caption, drawn at the layout cursor.
void counter_block(const Ui& ui, std::uint64_t count, std::string_view caption);
ImVec2 counter_block_size(const Ui& ui, std::uint64_t count, std::string_view caption);

}  // namespace vemlo::ui
