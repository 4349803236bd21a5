// Access keys from the panel: the opt-in key checking, issuing, listing and
// revoking relay keys and device tokens, and the texts the window shows for
// them.
//
// The keys live in the token database "vemlo-relay-tokens.db" beside the
// identity file, owner-only, created on first use with the two tables the
// relay reads: all of it by relay::KeyStore, the same code as
// `vemlo-relayd keys`. A new secret is kept in the state exactly once, for
// the issued-key view with its copy button; it is never logged, never
// printed and never shown again (the list shows the first characters only).
//
// Threads: main thread; each action opens the store, does one thing and
// closes it (SQLite, a few milliseconds; up to its 5 s busy timeout if
// another writer holds the file). Errors: a failing store sets `notice` with
// "anahtar deposu: " and the store's text, and logs it as "HATA: ...".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemlo/relay/key_store.h"
#include "vemlo/relay/refusals.h"

namespace vemlo::gui {

struct AppServices;
struct RelayApp;

inline constexpr std::string_view TOKEN_DB_FILE_NAME = "vemlo-relay-tokens.db";

// The header's access line: "erişim: açık · ağ-içi güven" while every key is
// accepted, "erişim: anahtarlı · yalnız verilen anahtarlar" while keys are
// checked.
std::string_view access_text(bool keys);

// The lifetimes a relay key can be issued with.
struct LifetimeChoice {
  std::string_view label;  // the button's text
  std::int64_t seconds;
};
inline constexpr std::array<LifetimeChoice, 4> LIFETIME_CHOICES{{
    {"1 gün", 86400},
    {"7 gün", 7 * 86400},
    {"30 gün", 30 * 86400},
    {"1 yıl", 365 * 86400},
}};

// A key just made: the only time the panel holds its secret.
struct IssuedKey {
  relay::KeyKind kind = relay::KeyKind::RelayKey;
  std::int64_t id = 0;
  std::string secret;
};

// The key view's state, part of RelayApp.
struct KeyPanel {
  bool open = false;                   // the key card is shown in place of the share card
  std::vector<relay::KeyEntry> keys;   // as last listed: first characters only
  std::optional<IssuedKey> issued;     // until the card closes or another key is issued
  std::string note_text;               // the device token's note field
};

// "röle anahtarı" or "cihaz jetonu".
std::string_view kind_text(relay::KeyKind kind);
// A list row's last column: a relay key's expiry at the panel's fixed clock
// ("bitiş 2027-01-09 08:00", "süresi doldu · 2027-01-09 08:00", or "geçersiz
// bitiş" when not stored as an integer); a device token's note, or
// "süresiz" without one.
std::string key_detail_text(const relay::KeyEntry& entry, std::int64_t now);
// A list row's key column: the first characters and an ellipsis.
std::string shown_key_text(const relay::KeyEntry& entry);
// The event-log message of one refused request: who asked (a host
// registering, a client connecting) and the host id it named; never the key.
std::string refusal_message(const relay::Refusal& refusal);
// The event-log message for refusals that were only counted, not kept.
std::string uncounted_refusals_message(std::uint64_t missed);

// The share card's note under the PIN, chosen from whether the relay is put
// on the Internet and whether it checks keys.
struct ShareNote {
  std::string text;
  bool warning = false;  // drawn in ACCENT instead of TEXT_DIM
};
ShareNote share_note(std::string_view port, bool internet, bool keys);

std::filesystem::path token_db_path(const AppServices& services);

// The checkbox: only while the relay is stopped (a running relay keeps the
// database it was started with). On: opens the store, creating the file and
// its tables. Off: closes the key card and forgets an issued secret. Saves
// the settings either way.
void change_key_checking(RelayApp& app, bool on);
// Shows or hides the key card; showing lists the keys afresh, hiding forgets
// an issued secret.
void show_key_panel(RelayApp& app, bool open);
void issue_relay_key(RelayApp& app, std::int64_t lifetime_seconds);
void issue_device_token(RelayApp& app);
void revoke_key(RelayApp& app, relay::KeyKind kind, std::int64_t id);
// Re-reads the list into the key panel.
void refresh_keys(RelayApp& app);
// Makes sure the store exists before a relay is started with it; false (with
// the notice set) when it cannot be opened.
bool prepare_key_store(RelayApp& app);

// While the relay runs: one log line per refusal the relay kept since the
// last frame, and one for any it could only count. Reads the count first
// (no lock) and takes the queue only when it moved.
void log_refusals(RelayApp& app);

}  // namespace vemlo::gui
