// The key store against the relay's own check: what it adds is accepted,
// what it revokes or lets expire is refused, existing databases keep their
// rows, and the file stays owner-only.
#include "vemlo/relay/key_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <set>
#include <string>

#include "vemlo/relay/token_db.h"
#include "vemlo/test/owner_only.h"

namespace vemlo::relay {
namespace {

namespace fs = std::filesystem;

// A fixed clock, handed to both the store and the check, lets the tests hit the expiry second
// exactly without sleeping.
constexpr std::int64_t NOW = 1'700'000'000;

// Gives each test a directory of its own under the system's temporary one. The database file is
// only named here; the tests create it.
class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("vemlo-key-store-" + std::to_string(rd()) + std::to_string(rd()));
    // create_directory returns false for a directory that already exists, so a name clash fails
    // the test instead of letting it run on leftovers.
    ASSERT_TRUE(fs::create_directory(dir_));
    path_ = dir_ / "tokens.db";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw for a file that cannot be removed, so cleanup does not
    // fail a test that passed.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  fs::path path_;
};

TEST_F(KeyStoreTest, AddedKeysPassTheRelaysCheckUntilRevokedOrExpired) {
  auto store = KeyStore::open(path_);
  ASSERT_TRUE(store.ok()) << store.error().message << ": " << store.error().cause;
  vemlo::test::expect_owner_only(path_);

  auto relay_key = store->add_relay_key(3600, NOW);
  auto token = store->add_device_token("Ayşe's laptop");
  ASSERT_TRUE(relay_key.ok() && token.ok());
  EXPECT_EQ(relay_key->expires_at, NOW + 3600);

  struct Case {
    std::string key;
    std::int64_t at;
    bool accepted;
  };
  // The relay key lives 3600 seconds and the check wants an expiry strictly later than now, so
  // 3599 seconds on it passes and at 3600 it fails. The device token still passes after 100 years,
  // as its lookup reads no expiry. The shown start of a secret must not work as a key, and neither
  // must an empty one.
  const Case cases[] = {
      {relay_key->secret, NOW, true},
      {relay_key->secret, NOW + 3599, true},
      {relay_key->secret, NOW + 3600, false},  // dead in the very second it expires
      {token->secret, NOW + 100 * 365 * 86400LL, true},
      {relay_key->secret.substr(0, SECRET_SHOWN_CHARS), NOW, false},
      {"", NOW, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_key_at(path_, c.key, c.at), c.accepted) << c.key << " at " << c.at;
  }

  // The outer check is on the value inside the result: true when an entry was revoked. Revoking
  // the same id again is not an error but gives false, as tested below.
  ASSERT_TRUE(*store->revoke(KeyKind::RelayKey, relay_key->id));
  ASSERT_TRUE(*store->revoke(KeyKind::DeviceToken, token->id));
  EXPECT_FALSE(check_key_at(path_, relay_key->secret, NOW));
  EXPECT_FALSE(check_key_at(path_, token->secret, NOW));
  EXPECT_FALSE(*store->revoke(KeyKind::RelayKey, relay_key->id));  // already gone
  // Checked a second time because the file has been written to since it was opened.
  vemlo::test::expect_owner_only(path_);
}

TEST_F(KeyStoreTest, ListShowsOnlyTheStartOfEachSecret) {
  auto store = KeyStore::open(path_);
  ASSERT_TRUE(store.ok());
  auto a = store->add_relay_key(60, NOW);
  auto b = store->add_device_token("");
  auto c = store->add_device_token("phone");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // Revoked before listing, so the two entries below also show that a removed token is gone from
  // the list.
  ASSERT_TRUE(*store->revoke(KeyKind::DeviceToken, b->id));

  auto entries = store->list();
  ASSERT_TRUE(entries.ok());
  // Must stop the test on a mismatch, as the lines below index both entries.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].kind, KeyKind::RelayKey);
  EXPECT_EQ((*entries)[0].id, a->id);
  EXPECT_EQ((*entries)[0].shown, a->secret.substr(0, SECRET_SHOWN_CHARS));
  EXPECT_EQ((*entries)[0].expires_at, NOW + 60);
  EXPECT_EQ((*entries)[1].kind, KeyKind::DeviceToken);
  EXPECT_EQ((*entries)[1].id, c->id);
  EXPECT_EQ((*entries)[1].shown, c->secret.substr(0, SECRET_SHOWN_CHARS));
  EXPECT_EQ((*entries)[1].note, "phone");
}

TEST_F(KeyStoreTest, SecretsAreLongDistinctAndUrlSafe) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto secret = generate_secret();
    ASSERT_TRUE(secret.ok());
    // With 64 possible characters each one carries 6 bits, so 43 of them have room for 256 bits:
    // 42 would give 252.
    EXPECT_EQ(secret->size(), 43u);
    EXPECT_EQ(secret->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(*secret);
  }
  // The set drops duplicates, so a size of 64 means that no two secrets were equal.
  EXPECT_EQ(seen.size(), 64u);
}

// Starts from tables made by hand, with an untyped expires_at column and a NULL note, and expects
// the store to take them over as they are.
TEST_F(KeyStoreTest, KeepsAnExistingDatabasesRowsAndNarrowsItsMode) {
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path_.string().c_str(), &raw), SQLITE_OK);
    // Closes this connection at the end of the block, before the store opens the same file.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    ASSERT_EQ(sqlite3_exec(db.get(),
                           "CREATE TABLE relay_keys (key TEXT, expires_at);"
                           "CREATE TABLE device_tokens (token TEXT, note TEXT);"
                           "INSERT INTO relay_keys VALUES ('hand-made', 9999999999);"
                           "INSERT INTO device_tokens VALUES ('old-device', NULL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  // Widened on purpose, so that opening the store has something to narrow.
  vemlo::test::make_readable_by_everyone(path_);

  auto store = KeyStore::open(path_);
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE(store->narrowed_permissions());
  // Wine reports success but keeps the wider mode (see running_under_wine).
  if (!vemlo::test::running_under_wine()) vemlo::test::expect_owner_only(path_);
  auto entries = store->list();
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  // The first six characters of "hand-made".
  EXPECT_EQ((*entries)[0].shown, "hand-m");
  // Keys made by hand need not look like generated ones. This one passes because 9999999999 is
  // later than NOW.
  EXPECT_TRUE(check_key_at(path_, "hand-made", NOW));
  EXPECT_TRUE(check_key_at(path_, "old-device", NOW));
}

TEST_F(KeyStoreTest, RefusesWhatIsNotADatabaseFileWithAHint) {
  struct Case {
    std::string name;
    fs::path path;
    std::string contents;  // written first when not empty
  };
  // Three ways to fail: a path that is a directory, one whose parent does not exist, and a file
  // that exists but lacks SQLite's header. SQLite may accept the last at open and refuse it only
  // at the first statement.
  const Case cases[] = {
      {"directory", dir_, ""},
      {"missing directory", dir_ / "no-such-dir" / "tokens.db", ""},
      {"text file", dir_ / "notes.txt", std::string(4096, 'x')},
  };
  for (const Case& c : cases) {
    if (!c.contents.empty()) {
      std::FILE* f = std::fopen(c.path.string().c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fwrite(c.contents.data(), 1, c.contents.size(), f);
      std::fclose(f);
    }
    auto store = KeyStore::open(c.path);
    ASSERT_FALSE(store.ok()) << c.name;
    // The message has to name the path, so that a user can tell which file was refused.
    EXPECT_NE(store.error().message.find(c.path.string()), std::string::npos) << c.name << ": " << store.error().message;
  }
}

// A lifetime of 0 would give a key that is already expired when made, since expiry must be later
// than now.
TEST_F(KeyStoreTest, RefusesANonPositiveLifetime) {
  auto store = KeyStore::open(path_);
  ASSERT_TRUE(store.ok());
  EXPECT_FALSE(store->add_relay_key(0, NOW).ok());
  EXPECT_FALSE(store->add_relay_key(-5, NOW).ok());
  auto entries = store->list();
  ASSERT_TRUE(entries.ok());
  // The refusals must also leave no row behind.
  EXPECT_TRUE(entries->empty());
}

}  // namespace
}  // namespace vemlo::relay
