// Issuing and revoking access keys: the writing side of the token database
// that check_key (token_db.h) reads.
//
// The store creates the two tables the relay reads when they are missing
// (`relay_keys (key TEXT, expires_at)` and `device_tokens (token TEXT, note
// TEXT)`), leaves existing tables and rows as they are, and never changes
// their columns. Rows are named by their SQLite rowid, so an operator can
// list and revoke keys without ever seeing a whole secret again; a new
// secret is returned exactly once, by the call that made it.
//
// The file is kept owner-only: a new file is created with mode 0600 before
// SQLite touches it, and an existing one with any group or other permission
// bits is narrowed to 0600 on open (KeyStore::narrowed_permissions says so).
//
// Ownership: a KeyStore owns one SQLite connection, closed by its destructor;
// move-only. Threads: one thread at a time per KeyStore; separate stores (or
// the relay's own readers) may use the same file concurrently, ordered by
// SQLite's file locks with a 5 s busy timeout. Errors: every failure is a
// vemlo::Error whose message says what to do and whose cause is SQLite's or
// the system's text. No secret ever appears in an Error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemlo/error.h"

struct sqlite3;

namespace vemlo::relay {

enum class KeyKind {
  RelayKey,     // a row of relay_keys: accepted until expires_at
  DeviceToken,  // a row of device_tokens: accepted until revoked
};

// Characters of a secret shown by list(): enough to tell keys apart, far too
// few to use one.
inline constexpr std::size_t SECRET_SHOWN_CHARS = 6;

// A key as list() shows it.
struct KeyEntry {
  KeyKind kind = KeyKind::RelayKey;
  std::int64_t id = 0;             // SQLite rowid in its table
  std::string shown;               // the first SECRET_SHOWN_CHARS characters of the secret
  std::optional<std::int64_t> expires_at;  // relay keys: Unix seconds, if stored as an integer
  std::string note;                // device tokens: the note, if any
};

// A key just made: the only time its secret is available.
struct NewKey {
  KeyKind kind = KeyKind::RelayKey;
  std::int64_t id = 0;
  std::string secret;
  std::optional<std::int64_t> expires_at;
};

class KeyStore {
 public:
  // Opens (creating when missing, mode 0600) the database at `path` and
  // creates the relay's two tables when they are missing.
  static Result<KeyStore> open(const std::filesystem::path& path);

  // A relay key valid for `lifetime_seconds` (> 0) from `now` (Unix seconds).
  Result<NewKey> add_relay_key(std::int64_t lifetime_seconds, std::int64_t now);
  // A device token, with an optional free-text note (e.g. whose device).
  Result<NewKey> add_device_token(std::string_view note);
  // Every key, relay keys first, each kind in id order.
  Result<std::vector<KeyEntry>> list();
  // Deletes one key; false when no key of that kind has that id.
  Result<bool> revoke(KeyKind kind, std::int64_t id);

  // Whether open() had to take group/other permission bits off the file.
  bool narrowed_permissions() const noexcept { return narrowed_; }

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  KeyStore(std::unique_ptr<sqlite3, Closer> db, bool narrowed) : db_(std::move(db)), narrowed_(narrowed) {}

  std::unique_ptr<sqlite3, Closer> db_;
  bool narrowed_ = false;
};

// A fresh secret: 32 bytes from GnuTLS's key-grade random generator, as 43
// characters of unpadded base64url (safe on a command line and in any client's
// key field). Error when the generator fails.
Result<std::string> generate_secret();

}  // namespace vemlo::relay
