#include "vemlo/relay/token_db.h"

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>

#include "vemlo/relay/log.h"
#include "vemlo/relay/protocol.h"
#include "sqlite_path.h"

namespace vemlo::relay {
namespace {

constexpr const char* RELAY_KEYS_QUERY = "SELECT expires_at FROM relay_keys WHERE key = ?1";
constexpr const char* DEVICE_TOKENS_QUERY = "SELECT 1 FROM device_tokens WHERE token = ?1";
constexpr int BUSY_TIMEOUT_MS = 5000;

struct DbCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Outcome of one lookup: either column 0 of the first row (if it is an
// integer), or the result code that stopped the query.
struct Lookup {
  std::optional<std::int64_t> first_integer;
  int failure = SQLITE_OK;  // SQLITE_OK when the query ran (row or not)
  std::string description;  // SQLite's text for `failure`
};

Lookup failed(sqlite3* db, int rc) { return {std::nullopt, rc, sqlite3_errmsg(db)}; }

Lookup first_row(sqlite3* db, const char* sql, std::string_view key) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return failed(db, rc);

  // Explicit length: keys may contain NUL bytes. An empty view may carry a null
  // pointer, which SQLite would bind as NULL (never equal to anything) rather
  // than as the empty text.
  const char* text = key.data() != nullptr ? key.data() : "";
  rc = sqlite3_bind_text64(stmt.get(), 1, text, key.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return failed(db, rc);

  rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) {
    if (sqlite3_column_type(stmt.get(), 0) == SQLITE_INTEGER) return {sqlite3_column_int64(stmt.get(), 0), SQLITE_OK, {}};
    return {std::nullopt, SQLITE_OK, {}};
  }
  if (rc == SQLITE_DONE) return {std::nullopt, SQLITE_OK, {}};
  return failed(db, rc);
}

// SQLite opens files lazily: some files that cannot serve as a database (not
// a database at all, or unreadable after all) pass sqlite3_open_v2 and fail
// only once the first statement touches them. Those count as failed opens.
bool is_unopenable(int rc) noexcept {
  const int primary = rc & 0xFF;
  return primary == SQLITE_CANTOPEN || primary == SQLITE_NOTADB;
}

void report_open_failure(const std::string& description) {
  // The presented key is deliberately absent: it is a secret.
  relay_log().error("{}{}", MSG_TOKEN_DB_OPEN, description);
}


std::int64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : seconds;
}

}  // namespace

// The path as SQLite wants it: UTF-8 text without NUL, or the reason it is not.
std::optional<std::string> sqlite_path(const std::filesystem::path& path, std::string& why) {
  // On POSIX systems this is the name's own bytes, which may be anything
  // but NUL; on Windows a conversion from UTF-16, which fails on a lone
  // surrogate.
  std::string bytes;
  try {
    const std::u8string u8 = path.u8string();
    bytes.assign(u8.begin(), u8.end());
  } catch (const std::exception&) {
    why = "path is not valid UTF-8";
    return std::nullopt;
  }
  if (bytes.find('\0') != std::string::npos) {
    why = "path contains a NUL character";
    return std::nullopt;
  }
  if (!is_valid_utf8(std::string_view(bytes))) {
    why = "path is not valid UTF-8";
    return std::nullopt;
  }
  return bytes;
}

bool check_key(const std::optional<std::filesystem::path>& db_path, std::string_view key, bool* open_failed) {
  if (open_failed) *open_failed = false;
  if (!db_path) return true;
  return check_key_at(db_path, key, unix_now(), open_failed);
}

bool check_key_at(const std::optional<std::filesystem::path>& db_path, std::string_view key, std::int64_t now,
                  bool* open_failed) {
  if (open_failed) *open_failed = false;
  if (!db_path) return true;
  // Every open failure below is reported; the caller may count them too.
  const auto report = [open_failed](const std::string& description) {
    if (open_failed) *open_failed = true;
    report_open_failure(description);
  };

  std::string why;
  const std::optional<std::string> path = sqlite_path(*db_path, why);
  if (!path) {
    report(why);
    return false;
  }

  sqlite3* raw = nullptr;
  const int open_rc = sqlite3_open_v2(path->c_str(), &raw,
                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                      nullptr);
  Db db(raw);  // closed on every path below, also after a failed open
  if (open_rc != SQLITE_OK) {
    report(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(open_rc));
    return false;
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);

  const Lookup relay_key = first_row(db.get(), RELAY_KEYS_QUERY, key);
  if (is_unopenable(relay_key.failure)) {
    report(relay_key.description);
    return false;
  }
  // Strictly later than now: a key is dead in the very second it expires.
  if (relay_key.first_integer && *relay_key.first_integer > now) return true;

  // Any row will do; the query selects the integer 1.
  return first_row(db.get(), DEVICE_TOKENS_QUERY, key).first_integer.has_value();
}

}  // namespace vemlo::relay
