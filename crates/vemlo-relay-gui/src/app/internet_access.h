// The "İnternetten erişimi otomatik aç (UPnP / NAT-PMP)" choice: while it is
// on and the relay runs, the port mapping of vemlo/relay/reach runs beside
// it, and the window shows what came of it: the "İnternet adresi" row, the
// port-forward note saying what happened, and event-log lines for each
// change. Off, nothing of it runs, nothing is sent to the router, and the
// window reads as it always has.
//
// The panel asks no STUN server: it contacts no third party. Its public
// address is the router's own account (external address and port), shown
// only when that address is public.
//
// Threads: main thread only. The mapping's own thread is behind the
// Reachability it owns; stopping hands that over to a short-lived thread of
// its own, so the window never waits for the router. Errors: none escape;
// every outcome is a note text and log lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/access_keys.h"
#include "app/relay_app.h"
#include "vemlo/relay/reach/assessment.h"

namespace vemlo::gui {

inline constexpr std::string_view INTERNET_CHECKBOX_TEXT = "İnternetten erişimi otomatik aç (UPnP / NAT-PMP)";

// The checkbox's action: stores the flag, saves the settings, and starts or
// ends the mapping at once when the relay runs.
void change_internet(RelayApp& app, bool enabled);

// Starts the mapping for the running relay, when the choice is on.
void start_internet_access(RelayApp& app);
// Ends it (the mapping is removed off the main thread).
void stop_internet_access(RelayApp& app);
// Per frame while the relay runs: takes a new report, logs its changes.
void update_internet_access(RelayApp& app);

// Pure: the event-log messages for a report that replaces `before`.
std::vector<std::string> internet_log_messages(const relay::reach::ReachReport& before,
                                               const relay::reach::ReachReport& after);
// Pure: the "İnternet adresi" row's value, when there is one to show.
std::optional<std::string> internet_address_text(bool enabled, bool running, const relay::reach::ReachReport& report);
// Pure: the port-forward note for the port text; the manual instruction
// unless the mapping has something to say.
std::string port_note_text(bool enabled, bool running, const relay::reach::ReachReport& report,
                           std::string_view port_text);

// The same, read from the state.
std::optional<std::string> internet_address_text(const RelayApp& app);
std::string port_note_text(const RelayApp& app);
// The share card's note: the port-forward note, and once the Internet
// reaches the relay (a public address is known) what share_note says about
// keys after it, with its warning.
ShareNote internet_share_note(const RelayApp& app);

}  // namespace vemlo::gui
