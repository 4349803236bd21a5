/*
 * Creates, lists and deletes relay keys and device tokens in an SQLite database. KeyStore::open
 * restricts the file to its owner, opens the connection and creates missing tables; the other
 * methods each prepare and run their own statements on that connection. The add methods return the
 * full secret together with its rowid, while list gives only the first characters, and revoke
 * takes the rowid. Database failures come back as an Error carrying SQLite's own message.
 */
#include "vemlo/relay/key_store.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <span>

#include "sqlite_path.h"
#include "vemlo/net/file.h"

namespace vemlo::relay {
namespace {

// How long a statement waits for a lock held by another connection, such as a running relay's,
// before it fails as busy.
constexpr int BUSY_TIMEOUT_MS = 5000;
// 32 random bytes become 43 characters of base64url text.
constexpr std::size_t SECRET_BYTES = 32;

// The columns are exactly those check_key reads (and the ones existing
// databases have); expires_at has no declared type on purpose, as in the
// databases operators already fill by hand.
constexpr const char* CREATE_TABLES =
    "CREATE TABLE IF NOT EXISTS relay_keys (key TEXT, expires_at);"
    "CREATE TABLE IF NOT EXISTS device_tokens (token TEXT, note TEXT);";

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Call this right after the failure: sqlite3_errmsg describes the connection's most recent call,
// so another call in between could replace the message.
Error db_error(sqlite3* db, std::string what) {
  return Error(std::move(what), sqlite3_errmsg(db));
}

// Creates the file owner-only when missing (SQLite would create it with the
// process umask) and narrows an existing one. Returns whether bits were taken off.
Result<bool> ensure_owner_only(const std::filesystem::path& path) {
  std::error_code ec;
  net::file::Handle file = net::file::open_or_create_owner_only(path, ec);
  if (ec) {
    return Error("cannot open the token database " + path.string() + " (" + ec.message() +
                     "); check the path and that this user may write there",
                 ec.message());
  }
  // Checked before the permissions are touched, so a directory or device named by mistake keeps
  // its own. Both steps use the one open handle and therefore act on the same file.
  if (!file.is_regular()) {
    return Error("the token database " + path.string() + " is not a regular file; give --token-db a file path");
  }
  bool narrowed = false;
  if ((ec = file.make_owner_only(narrowed))) {
    return Error("cannot make the token database " + path.string() +
                     " owner-only; run this command as the file's owner",
                 ec.message());
  }
  return narrowed;
}

// CREATE TABLE IF NOT EXISTS leaves an existing table with other columns as it is, so a wrong
// layout first shows up here, which is what the message hints at.
Result<Stmt> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    Stmt failed(raw);
    return db_error(db, "the token database has an unexpected layout (is it the relay's token database?)");
  }
  return Stmt(raw);
}

// Runs a statement that returns no rows; the bound values are already in place.
Result<void> run_to_done(sqlite3* db, sqlite3_stmt* stmt, const char* what) {
  if (sqlite3_step(stmt) != SQLITE_DONE) return db_error(db, what);
  return {};
}

// Base64 with the URL alphabet and no padding. Each 3 bytes give 4 characters; a remainder of 1
// byte gives 2 and of 2 bytes gives 3, so 32 bytes give 40 + 3 = 43.
std::string base64url(std::span<const std::uint8_t> bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The output length exactly, 4n/3 rounded up: 130 / 3 = 43 for 32 bytes.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // Leftover bytes are shifted to the top of the 24-bit group and the missing low bits are zero.
  // The single byte 0xff becomes 0xff0000, whose first two 6-bit pieces are 63 and 48, giving
  // "_w".
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
  }
  return out;
}

// The text must be fetched before its length, because sqlite3_column_text may convert the value
// and sqlite3_column_bytes then reports the converted size. NULL reads as an empty string.
std::string column_text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace

// sqlite3_close refuses to close while a statement is unfinalized. Each Stmt is local to one
// method, so none outlives its call; a cached statement would have to be finalized before this
// runs.
void KeyStore::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close(db); }

Result<std::string> generate_secret() {
  std::array<std::uint8_t, SECRET_BYTES> bytes{};
  if (int rc = gnutls_rnd(GNUTLS_RND_KEY, bytes.data(), bytes.size()); rc != 0) {
    return Error("the random generator failed; try again", gnutls_strerror(rc));
  }
  std::string secret = base64url(bytes);
  // gnutls_memset is used since the compiler may drop a plain memset on an array that is not read
  // again. The encoded copy lives on in the returned string.
  gnutls_memset(bytes.data(), 0, bytes.size());
  return secret;
}

Result<KeyStore> KeyStore::open(const std::filesystem::path& path) {
  // Has to come before SQLite opens the path, so the file already exists with owner-only
  // permissions when the first data is written.
  auto narrowed = ensure_owner_only(path);
  if (!narrowed) return std::move(narrowed).error();

  std::string why;
  const std::optional<std::string> name = sqlite_path(path, why);
  if (!name) return Error("cannot open the token database " + path.string(), why);
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_CREATE is left out because the file exists by now. With NOMUTEX SQLite does no
  // locking on this connection, so one KeyStore must not be used from two threads at once.
  const int rc = sqlite3_open_v2(name->c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before rc is checked, because SQLite usually returns a handle even on failure and it
  // must still be closed. The handle is null only when memory for it ran out, and the message then
  // comes from rc alone.
  std::unique_ptr<sqlite3, Closer> db(raw);
  if (rc != SQLITE_OK) {
    return Error("cannot open the token database " + path.string(),
                 db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  // Set before the first statement, so creating the tables also waits for a lock.
  sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);
  if (sqlite3_exec(db.get(), CREATE_TABLES, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Error("cannot prepare the token database " + path.string() +
                     "; is it an SQLite database this user may write?",
                 sqlite3_errmsg(db.get()));
  }
  return KeyStore(std::move(db), *narrowed);
}

Result<NewKey> KeyStore::add_relay_key(std::int64_t lifetime_seconds, std::int64_t now) {
  if (lifetime_seconds <= 0) return Error("a relay key needs a lifetime of at least one second");
  // The subtraction cannot overflow because the lifetime is positive here, while now + lifetime
  // could. With now at INT64_MAX - 10 a lifetime of 10 is accepted and 11 is refused.
  if (now > INT64_MAX - lifetime_seconds) return Error("the lifetime is too long");
  auto secret = generate_secret();
  if (!secret) return std::move(secret).error();
  auto stmt = prepare(db_.get(), "INSERT INTO relay_keys (key, expires_at) VALUES (?1, ?2)");
  if (!stmt) return std::move(stmt).error();
  const std::int64_t expires_at = now + lifetime_seconds;
  // SQLITE_STATIC makes SQLite read the string's own buffer, so secret must stay unchanged until
  // the insert has run. It is moved out only after that.
  sqlite3_bind_text64(stmt->get(), 1, secret->data(), secret->size(), SQLITE_STATIC, SQLITE_UTF8);
  sqlite3_bind_int64(stmt->get(), 2, expires_at);
  if (auto done = run_to_done(db_.get(), stmt->get(), "cannot store the new relay key"); !done) {
    return std::move(done).error();
  }
  // The last rowid is kept per connection, so inserts by other processes do not affect it, but
  // another insert on this one would.
  return NewKey{KeyKind::RelayKey, sqlite3_last_insert_rowid(db_.get()), std::move(*secret), expires_at};
}

Result<NewKey> KeyStore::add_device_token(std::string_view note) {
  auto secret = generate_secret();
  if (!secret) return std::move(secret).error();
  auto stmt = prepare(db_.get(), "INSERT INTO device_tokens (token, note) VALUES (?1, ?2)");
  if (!stmt) return std::move(stmt).error();
  sqlite3_bind_text64(stmt->get(), 1, secret->data(), secret->size(), SQLITE_STATIC, SQLITE_UTF8);
  // An empty note is stored as NULL, and list turns it back into an empty string.
  if (note.empty()) {
    sqlite3_bind_null(stmt->get(), 2);
  } else {
    sqlite3_bind_text64(stmt->get(), 2, note.data(), note.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  if (auto done = run_to_done(db_.get(), stmt->get(), "cannot store the new device token"); !done) {
    return std::move(done).error();
  }
  return NewKey{KeyKind::DeviceToken, sqlite3_last_insert_rowid(db_.get()), std::move(*secret), std::nullopt};
}

// Returns relay keys first and device tokens after them, each group in rowid order. The two
// queries run without a shared transaction, so a change by another process can fall between them.
Result<std::vector<KeyEntry>> KeyStore::list() {
  std::vector<KeyEntry> entries;
  // substr() in SQL: the whole secret never leaves the database.
  auto relay = prepare(db_.get(),
                       "SELECT rowid, substr(key, 1, ?1), expires_at, typeof(expires_at) = 'integer' "
                       "FROM relay_keys ORDER BY rowid");
  if (!relay) return std::move(relay).error();
  sqlite3_bind_int64(relay->get(), 1, static_cast<std::int64_t>(SECRET_SHOWN_CHARS));
  int rc;
  while ((rc = sqlite3_step(relay->get())) == SQLITE_ROW) {
    KeyEntry e;
    e.kind = KeyKind::RelayKey;
    e.id = sqlite3_column_int64(relay->get(), 0);
    e.shown = column_text(relay->get(), 1);
    // The column is untyped, so a row filled in by hand may hold text or NULL, which SQLite would
    // coerce: "2030-01-01" would read as the time 2030. Such rows keep the entry's default expiry
    // instead.
    if (sqlite3_column_int(relay->get(), 3) != 0) e.expires_at = sqlite3_column_int64(relay->get(), 2);
    entries.push_back(std::move(e));
  }
  // The loop stops on anything but a row, and only SQLITE_DONE means the table was read to its
  // end. Otherwise the entries gathered so far are dropped, so a partial list is not taken for a
  // full one.
  if (rc != SQLITE_DONE) return db_error(db_.get(), "cannot read the relay keys");

  auto device = prepare(db_.get(), "SELECT rowid, substr(token, 1, ?1), note FROM device_tokens ORDER BY rowid");
  if (!device) return std::move(device).error();
  sqlite3_bind_int64(device->get(), 1, static_cast<std::int64_t>(SECRET_SHOWN_CHARS));
  while ((rc = sqlite3_step(device->get())) == SQLITE_ROW) {
    KeyEntry e;
    e.kind = KeyKind::DeviceToken;
    e.id = sqlite3_column_int64(device->get(), 0);
    e.shown = column_text(device->get(), 1);
    e.note = column_text(device->get(), 2);
    entries.push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) return db_error(db_.get(), "cannot read the device tokens");
  return entries;
}

// Rowids are unique only within a table, so relay key 1 and device token 1 can both exist and kind
// selects which is deleted. An id with no row gives false, not an Error, as does revoking the same
// id twice in a row.
Result<bool> KeyStore::revoke(KeyKind kind, std::int64_t id) {
  const char* sql = kind == KeyKind::RelayKey ? "DELETE FROM relay_keys WHERE rowid = ?1"
                                              : "DELETE FROM device_tokens WHERE rowid = ?1";
  auto stmt = prepare(db_.get(), sql);
  if (!stmt) return std::move(stmt).error();
  sqlite3_bind_int64(stmt->get(), 1, id);
  if (auto done = run_to_done(db_.get(), stmt->get(), "cannot revoke the key"); !done) return std::move(done).error();
  // Counts the rows of the latest completed change on this connection, so it must be read before
  // another statement modifies anything.
  return sqlite3_changes(db_.get()) > 0;
}

}  // namespace vemlo::relay
