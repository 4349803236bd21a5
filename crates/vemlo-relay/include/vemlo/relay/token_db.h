// The access-key check against the optional SQLite token database.
//
// A presented key is accepted when it is a relay key whose integer
// `relay_keys.expires_at` (Unix seconds) is still in the future, or when it is
// listed in `device_tokens`. The database is only read; whoever issues keys
// fills it by other means. Each check opens the database anew, so changes take
// effect on the very next request.
//
// Ownership: each call owns its own SQLite connection for its duration and
// closes it before answering; nothing is kept between calls.
// Threads: synchronous and blocking (up to the 5 s busy timeout per statement
// when a writer holds the file); callable from any thread concurrently, since
// every call uses its own connection and SQLite's file locks order them.
// Errors: none are returned; every problem means refuse. Only a database that
// cannot be opened is reported, as an ERROR event on relay_log(). The key is a
// secret and never appears in any event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vemlo::relay {

// Start of the ERROR event for a database that cannot be opened; SQLite's
// description of the error follows.
inline constexpr std::string_view MSG_TOKEN_DB_OPEN = "token DB açılamadı: ";

// Whether `key` may register or connect. Without a path every key is accepted
// and neither the clock nor any file is touched. With a path, the system clock
// is read once (whole seconds since the Unix epoch, 0 if earlier) and the
// database is consulted; a missing file is created empty by the open, which
// refuses without an event.
// When `open_failed` is given, it is set to whether the refusal came from a
// database that could not be opened (the case reported as an ERROR event), for
// the metrics; the decision itself never depends on it.
bool check_key(const std::optional<std::filesystem::path>& db_path, std::string_view key,
               bool* open_failed = nullptr);

// check_key with the clock reading supplied by the caller: `now` in whole Unix
// seconds. Used by check_key itself and by tests that need an exact boundary.
bool check_key_at(const std::optional<std::filesystem::path>& db_path, std::string_view key, std::int64_t now,
                  bool* open_failed = nullptr);

}  // namespace vemlo::relay
