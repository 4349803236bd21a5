/*
 * Checks keys against small SQLite files built for each test and compares both the answer and the
 * exact text the relay logger wrote. The fixture gives every test its own directory and hooks a
 * string-backed sink into the process-wide logger for the length of that test. Fixture connections
 * are closed before a check runs, except where a held lock is the point. Most checks pass a fixed
 * time, so expiry can be tested to the second. The logger's own creation is tested in child
 * processes, since it happens once per process.
 */
#include "vemlo/relay/token_db.h"

#include <gtest/gtest.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vemlo/relay/log.h"

namespace vemlo::relay {
namespace {

namespace fs = std::filesystem;

// Expiry times are in seconds on this scale; 1.9e9 and 9999999999 in the rows below both lie after
// it.
constexpr std::int64_t NOW = 1'700'000'000;

struct DbCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

Db open_fixture(const fs::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(path.string().c_str(), &raw);
  // SQLite usually hands back a handle even when opening fails, so it is owned before the result
  // is checked.
  Db db(raw);
  EXPECT_EQ(rc, SQLITE_OK);
  return db;
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
  // `err` stays null on success, and sqlite3_free accepts null.
  sqlite3_free(err);
}

// Binds `text` with its full length, so fixtures may contain NUL bytes.
void insert_token(sqlite3* db, std::string_view text) {
  sqlite3_stmt* raw = nullptr;
  // A failed ASSERT leaves only this helper, not the calling test, which goes on with the failure
  // recorded.
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO device_tokens (token) VALUES (?1)", -1, &raw, nullptr), SQLITE_OK);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
  ASSERT_EQ(sqlite3_bind_text64(stmt.get(), 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt.get()), SQLITE_DONE);
}

class TokenDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("vemlo-token-db-" + std::to_string(rd()) + std::to_string(rd()));
    // create_directory returns false for a directory that already exists, so a name collision
    // fails the test instead of sharing files.
    ASSERT_TRUE(fs::create_directory(dir_));
    log_sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    // Level, logger name and message without a time, so that tests can compare whole lines.
    log_sink_->set_pattern("%l|%n|%v");
    relay_log().sinks().push_back(log_sink_);
  }

  void TearDown() override {
    auto& sinks = relay_log().sinks();
    // The logger outlives the fixture, and the sink writes to `log_` by reference. Left in place,
    // it would write to a destroyed stream in the next test.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), log_sink_), sinks.end());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A token database with both tables. expires_at has no declared type, so
  // values keep the storage class they were inserted with (an INTEGER column
  // would silently turn 1.9e9 or '9999999999' into integers).
  fs::path make_db(const std::string& rows_sql = "") {
    const fs::path path = dir_ / "tokens.db";
    Db db = open_fixture(path);
    exec(db.get(),
         "CREATE TABLE relay_keys (key TEXT, expires_at);"
         "CREATE TABLE device_tokens (token TEXT, note TEXT);" +
             rows_sql);
    // `db` closes on return, so the caller gets a file that no connection holds.
    return path;
  }

  std::string log_text() const { return log_.str(); }

  fs::path dir_;
  // Declared before the sink that refers to it, and so destroyed after it.
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_sink_;
};

TEST_F(TokenDbTest, DecidesByTablesAndExpiry) {
  const std::string now = std::to_string(NOW);
  // SQLite does the sums itself: 'now-plus-1' is stored as 1700000001.
  const fs::path path = make_db(
      "INSERT INTO relay_keys VALUES ('at-now', " + now + ");"
      "INSERT INTO relay_keys VALUES ('now-plus-1', " + now + " + 1);"
      "INSERT INTO relay_keys VALUES ('now-minus-1', " + now + " - 1);"
      "INSERT INTO relay_keys VALUES ('null-expiry', NULL);"
      "INSERT INTO relay_keys VALUES ('real-expiry', 1.9e9);"
      "INSERT INTO relay_keys VALUES ('text-expiry', '9999999999');"
      "INSERT INTO relay_keys VALUES ('blob-expiry', x'FF');"
      "INSERT INTO relay_keys VALUES ('real-but-token', 1.9e9);"
      "INSERT INTO relay_keys VALUES ('expired-but-token', 1);"
      "INSERT INTO relay_keys VALUES ('CaseKey', 9999999999);"
      "INSERT INTO device_tokens (token) VALUES ('real-but-token');"
      "INSERT INTO device_tokens (token) VALUES ('expired-but-token');"
      "INSERT INTO device_tokens (token) VALUES ('device');"
      "INSERT INTO device_tokens (token) VALUES ('device');"  // duplicates do not matter
      "INSERT INTO device_tokens (token) VALUES ('');"
      "INSERT INTO device_tokens (token) VALUES ('Ünïcode-€');"
      "INSERT INTO device_tokens (token) VALUES ('tok');");

  struct Case {
    std::string key;
    bool accepted;
  };
  // A relay key counts only while its expiry is an integer strictly greater than the current time,
  // so 'at-now' is refused. The REAL and TEXT values are later than NOW as numbers and are refused
  // for their storage class. SQLite sorts text and blobs above all numbers, so a plain comparison
  // would let them in. A row refused in relay_keys does not block the same text in device_tokens.
  // Both tables compare case exactly.
  const Case cases[] = {
      {"at-now", false},
      {"now-plus-1", true},
      {"now-minus-1", false},
      {"null-expiry", false},
      {"real-expiry", false},
      {"text-expiry", false},
      {"blob-expiry", false},
      {"real-but-token", true},
      {"expired-but-token", true},
      {"device", true},
      {"Ünïcode-€", true},
      {"CaseKey", true},
      {"casekey", false},
      {"DEVICE", false},
      {"unknown", false},
      {"", true},
      {std::string("tok\0en", 6), false},  // must not be cut at the NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(check_key_at(path, c.key, NOW), c.accepted);
  }
  // An empty view may carry a null pointer; it is still the empty text.
  EXPECT_TRUE(check_key_at(path, std::string_view(), NOW));
  // Refusing a key is an ordinary answer and leaves no log line.
  EXPECT_EQ(log_text(), "");
}

// A database with just one of the two tables is valid: the absent one counts as having no rows and
// is not reported.
TEST_F(TokenDbTest, EachTableWorksWithoutTheOther) {
  const fs::path path = dir_ / "partial.db";
  {
    Db db = open_fixture(path);
    exec(db.get(), "CREATE TABLE device_tokens (token TEXT); INSERT INTO device_tokens VALUES ('device');");
  }
  EXPECT_TRUE(check_key_at(path, "device", NOW));
  EXPECT_FALSE(check_key_at(path, "other", NOW));
  {
    Db db = open_fixture(path);
    // The tables are swapped in the same file, so 'device' has to be refused afterwards although
    // it was accepted a moment ago.
    exec(db.get(),
         "DROP TABLE device_tokens; CREATE TABLE relay_keys (key TEXT, expires_at INTEGER);"
         "INSERT INTO relay_keys VALUES ('key', " + std::to_string(NOW + 10) + ");");
  }
  EXPECT_TRUE(check_key_at(path, "key", NOW));
  EXPECT_FALSE(check_key_at(path, "device", NOW));
  EXPECT_EQ(log_text(), "");
}

TEST_F(TokenDbTest, ReadsTheSystemClock) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The 100 seconds ahead leave room for a slow run, while the stale key has already expired and
  // stays so.
  const fs::path path = make_db("INSERT INTO relay_keys VALUES ('fresh', " + std::to_string(now + 100) +
                                "); INSERT INTO relay_keys VALUES ('stale', " + std::to_string(now - 1) + ");");
  EXPECT_TRUE(check_key(path, "fresh"));
  EXPECT_FALSE(check_key(path, "stale"));
}

std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out{fs::directory_iterator(dir), fs::directory_iterator()};
  // Directory iteration has no fixed order; sorting lets two listings be compared directly.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(TokenDbTest, NoPathAcceptsEverythingAndTouchesNothing) {
  // A database created under some relative default name would appear in the working directory, so
  // its listing is compared before and after.
  const std::vector<fs::path> before = entries_of(fs::current_path());
  EXPECT_TRUE(check_key(std::nullopt, ""));
  EXPECT_TRUE(check_key(std::nullopt, "anything"));
  EXPECT_TRUE(check_key_at(std::nullopt, "anything", NOW));
  EXPECT_EQ(entries_of(fs::current_path()), before);
  EXPECT_EQ(log_text(), "");
}

// SQLite creates an absent file on opening, so this counts as an empty database with no keys and
// not as an open failure.
TEST_F(TokenDbTest, MissingFileIsCreatedAndRefusedSilently) {
  const fs::path path = dir_ / "new.db";
  EXPECT_FALSE(check_key(path, "some-key"));
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(log_text(), "");
}

TEST_F(TokenDbTest, UnopenableDatabaseIsReportedAndRefused) {
  const fs::path garbage = dir_ / "garbage.db";
  {
    std::ofstream out(garbage, std::ios::binary);
    // These bytes lack the SQLite header. SQLite reads a file lazily, so the error may appear only
    // with the first query, and it must still be reported as a failed open.
    out << std::string(4096, 'g');
  }
  struct Case {
    const char* name;
    fs::path path;
  };
  // SQLite does not create parent folders, which makes 'MissingFolder' fail where a missing file
  // alone would not. The NUL name is built with its full length of 7; cut at the NUL, it would
  // name a file "a" that could be created.
  const Case cases[] = {
      {"Directory", dir_},
      {"MissingFolder", dir_ / "no-such-folder" / "tokens.db"},
      {"NotADatabase", garbage},
#ifdef _WIN32
      // Names are UTF-16 there: a lone surrogate has no UTF-8 form.
      {"NotUtf8", dir_ / std::wstring(L"bad-\xD800.db")},
      {"ContainsNul", fs::path(dir_.native() + std::wstring(L"/a\0b.db", 7))},
#else
      {"NotUtf8", dir_ / std::string("bad-\xFF\xFE.db")},
      {"ContainsNul", fs::path(dir_.native() + std::string("/a\0b.db", 7))},
#endif
  };
  const std::string secret = "s3cr3t-key-value";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the captured text so that each case is judged by its own line.
    log_.str("");
    EXPECT_FALSE(check_key_at(c.path, secret, NOW));
    const std::string logged = log_text();
    EXPECT_EQ(logged.rfind("error|vemlo_relay|token DB açılamadı: ", 0), 0U) << logged;
    // Longer than the fixed prefix and a line end, so some reason must follow the colon.
    EXPECT_GT(logged.size(), std::string("error|vemlo_relay|token DB açılamadı: \n").size()) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
  }
  // The name must be refused before SQLite sees it, or an empty file would be left behind.
  EXPECT_FALSE(fs::exists(dir_ / std::string("bad-\xFF\xFE.db")));
}

TEST_F(TokenDbTest, WaitsForAWriterWithinTheBusyTimeout) {
  const fs::path path = make_db("INSERT INTO device_tokens (token) VALUES ('device');");
  Db writer = open_fixture(path);
  // An exclusive transaction keeps readers out as well, so the check below has to wait.
  exec(writer.get(), "BEGIN EXCLUSIVE");

  // The main thread leaves `writer` alone until the join, so the connection is never used by two
  // threads at once.
  std::thread release([&writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exec(writer.get(), "COMMIT");
  });
  const auto started = std::chrono::steady_clock::now();
  const bool accepted = check_key_at(path, "device", NOW);
  // Taken before the join, so it measures the check alone.
  const auto waited = std::chrono::steady_clock::now() - started;
  release.join();

  EXPECT_TRUE(accepted);
  // The 300 ms pause may begin slightly before the clock is read, hence the 50 ms of slack.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_EQ(log_text(), "");
}

TEST_F(TokenDbTest, ChecksSeeChangesImmediately) {
  const fs::path path = make_db();
  // The refusal comes first on purpose: a remembered answer or a kept snapshot would make the
  // second check fail.
  EXPECT_FALSE(check_key_at(path, "late", NOW));
  {
    Db db = open_fixture(path);
    insert_token(db.get(), "late");
  }
  EXPECT_TRUE(check_key_at(path, "late", NOW));
}

// Child-process bodies for the logger tests below; they exit 0 on success.
[[noreturn]] void exit_ok_if_relay_log_uses_program_sink() {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n:%l:%v");
  // Has to come before the first relay_log() call, which creates the logger with the default
  // logger's sinks.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("program", sink));
  relay_log().info("olay");
  // The logger must also be registered under its name, as the very same object.
  const bool registered = &relay_log() == spdlog::get("vemlo_relay").get();
  const std::string line = std::string("vemlo_relay:info:olay") + spdlog::details::os::default_eol;
  std::exit(registered && out.str() == line ? 0 : 1);
}

[[noreturn]] void exit_ok_if_relay_log_reuses_registered_logger() {
  auto existing = std::make_shared<spdlog::logger>("vemlo_relay");
  // Registered before relay_log() is first called, which must then return this object; spdlog
  // throws when a second logger is registered under a taken name.
  spdlog::register_logger(existing);
  std::exit(&relay_log() == existing.get() ? 0 : 1);
}

// The relay logger is created once per process, so each variant runs in a
// fresh child process ("threadsafe" style re-executes the test binary).
TEST(RelayLog, UsesTheProgramSinkOrAnExistingLogger) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches whatever the child prints, so only its exit code decides.
  EXPECT_EXIT(exit_ok_if_relay_log_uses_program_sink(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exit_ok_if_relay_log_reuses_registered_logger(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vemlo::relay
