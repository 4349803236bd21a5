// Access keys from the panel: the texts it shows, the opt-in checking and
// its settings line, issuing, listing and revoking through the same store as
// `vemlo-relayd keys`, what a start passes the relay, and the refused keys
// turned into log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/access_keys.h"
#include "app/config.h"
#include "app/relay_app.h"
#include "app/supervision.h"
#include "temp_dir.h"
#include "vemlo/relay/key_store.h"
#include "vemlo/relay/token_db.h"
#include "vemlo/test/owner_only.h"

namespace vemlo::gui {
namespace {

using namespace std::chrono_literals;
using test::read_bytes;
using test::TempDir;

// 2027-01-02 05:00:00 UTC, 08:00:00 at the panel's clock.
constexpr std::int64_t NOW = 1798866000;

RelayApp app_in(const TempDir& dir) {
  RelayApp app;
  app.services.directory = dir.path();
  app.services.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(NOW)); };
  app.services.spawn_relay = nullptr;
  app.port_text = "7879";
  return app;
}

bool log_mentions(const RelayApp& app, std::string_view text) {
  for (const std::string& line : app.log) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(AccessTexts, TheHeaderSaysWhetherKeysAreChecked) {
  EXPECT_EQ(access_text(false), "erişim: açık · ağ-içi güven");
  EXPECT_EQ(access_text(true), "erişim: anahtarlı · yalnız verilen anahtarlar");
}

struct NoteCase {
  const char* name;
  bool internet;
  bool keys;
  std::string text;
  bool warning;
};

class ShareNoteChoice : public ::testing::TestWithParam<NoteCase> {};

TEST_P(ShareNoteChoice, FollowsTheInternetOptionAndKeys) {
  const NoteCase& c = GetParam();
  const ShareNote note = share_note("7879", c.internet, c.keys);
  EXPECT_EQ(note.text, c.text);
  EXPECT_EQ(note.warning, c.warning);
}

const std::string PORT_FORWARD = "İnternetten erişim için bu makineye UDP/7879 yönlendirmesi (port-forward) gerekir.";

INSTANTIATE_TEST_SUITE_P(
    Flags, ShareNoteChoice,
    ::testing::Values(
        NoteCase{"LocalOpen", false, false, PORT_FORWARD, false},
        NoteCase{"LocalKeyed", false, true, PORT_FORWARD, false},
        NoteCase{"InternetOpenWarns", true, false,
                 "Röle İnternete açık ve anahtar istemiyor: adresi bulan herkes kullanabilir. "
                 "Anahtar denetimini aç, kullanıcılara anahtar ver.",
                 true},
        NoteCase{"InternetKeyed", true, true, "Röle İnternete açık; yalnız verdiğin anahtarlarla kullanılabilir.",
                 false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AccessTexts, ListRowsShowKindFirstCharactersAndExpiryOrNote) {
  relay::KeyEntry key{relay::KeyKind::RelayKey, 3, "AbCdEf", NOW + 86400, ""};
  EXPECT_EQ(kind_text(key.kind), "röle anahtarı");
  EXPECT_EQ(shown_key_text(key), "AbCdEf…");
  EXPECT_EQ(key_detail_text(key, NOW), "bitiş 2027-01-03 08:00");
  // Refused from the second it expires, as the relay does.
  key.expires_at = NOW;
  EXPECT_EQ(key_detail_text(key, NOW), "süresi doldu · 2027-01-02 08:00");
  key.expires_at = std::nullopt;
  EXPECT_EQ(key_detail_text(key, NOW), "geçersiz bitiş");

  relay::KeyEntry token{relay::KeyKind::DeviceToken, 1, "xyz123", std::nullopt, "Ayşe'nin dizüstüsü"};
  EXPECT_EQ(kind_text(token.kind), "cihaz jetonu");
  EXPECT_EQ(key_detail_text(token, NOW), "Ayşe'nin dizüstüsü");
  token.note.clear();
  EXPECT_EQ(key_detail_text(token, NOW), "süresiz");
}

TEST(AccessTexts, ARefusalNamesWhoAskedAndTheHostIdOnly) {
  EXPECT_EQ(refusal_message({relay::RefusedRequest::Register, 7}), "anahtar reddedildi · host kaydı: host=7");
  EXPECT_EQ(refusal_message({relay::RefusedRequest::Connect, 18446744073709551615u}),
            "anahtar reddedildi · istemci bağlantısı: host=18446744073709551615");
  EXPECT_EQ(uncounted_refusals_message(6), "anahtar reddedildi · 6 istek daha (yalnız sayıldı)");
  // Drawn in the alert colour.
  EXPECT_EQ(log_tone("[08:00:00] " + refusal_message({relay::RefusedRequest::Register, 7})), LogTone::Alert);
}

// The whole life of keys in the panel, on the same store and file the relay
// reads: on, issue, check, revoke, off.
TEST(KeyChecking, IssueCheckRevokeAndTurnOff) {
  TempDir dir;
  RelayApp app = app_in(dir);
  const auto db = dir / std::string(TOKEN_DB_FILE_NAME);
  EXPECT_EQ(token_db_path(app.services), db);

  change_key_checking(app, true);
  ASSERT_TRUE(app.keys);
  ASSERT_FALSE(app.notice.has_value()) << *app.notice;
  // Created on first use, owner-only, with the tables the relay reads.
  ASSERT_TRUE(std::filesystem::exists(db));
  vemlo::test::expect_owner_only(db);
  EXPECT_FALSE(relay::check_key_at(db, "anything", NOW));
  EXPECT_EQ(read_bytes(dir / "vemlo-relay-gui.json"),
            "{\n  \"port\": 7879,\n  \"autostart\": false,\n  \"keys\": true\n}");

  show_key_panel(app, true);
  EXPECT_TRUE(app.key_panel.open);
  EXPECT_TRUE(app.key_panel.keys.empty());

  issue_relay_key(app, LIFETIME_CHOICES[2].seconds);
  ASSERT_TRUE(app.key_panel.issued.has_value());
  const std::string secret = app.key_panel.issued->secret;
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_TRUE(relay::check_key_at(db, secret, NOW));
  EXPECT_FALSE(relay::check_key_at(db, secret, NOW + 30 * 86400));
  ASSERT_EQ(app.key_panel.keys.size(), 1u);
  const relay::KeyEntry listed = app.key_panel.keys.front();
  EXPECT_EQ(listed.shown, secret.substr(0, relay::SECRET_SHOWN_CHARS));
  EXPECT_EQ(listed.expires_at, NOW + 30 * 86400);

  app.key_panel.note_text = "Ayşe";
  issue_device_token(app);
  ASSERT_TRUE(app.key_panel.issued.has_value());
  const std::string token = app.key_panel.issued->secret;
  EXPECT_NE(token, secret);
  EXPECT_TRUE(app.key_panel.note_text.empty());
  EXPECT_TRUE(relay::check_key_at(db, token, NOW + 3650 * 86400));
  ASSERT_EQ(app.key_panel.keys.size(), 2u);
  EXPECT_EQ(app.key_panel.keys.back().note, "Ayşe");

  // The same store as `vemlo-relayd keys`: what one issues the other lists.
  {
    auto store = relay::KeyStore::open(db);
    ASSERT_TRUE(store.ok());
    auto entries = store->list();
    ASSERT_TRUE(entries.ok());
    EXPECT_EQ(entries->size(), 2u);
    ASSERT_TRUE(store->add_relay_key(3600, NOW).ok());
  }
  refresh_keys(app);
  EXPECT_EQ(app.key_panel.keys.size(), 3u);

  // Revoking counts for the very next check.
  revoke_key(app, relay::KeyKind::RelayKey, listed.id);
  EXPECT_FALSE(relay::check_key_at(db, secret, NOW));
  EXPECT_TRUE(relay::check_key_at(db, token, NOW));
  EXPECT_EQ(app.key_panel.keys.size(), 2u);
  EXPECT_TRUE(log_mentions(app, "röle anahtarı iptal edildi · #" + std::to_string(listed.id)));

  // No secret in any log line, only ever in the issued-key view.
  for (const std::string& line : app.log) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(secret.substr(0, 6)), std::string::npos) << line;
  }

  // Hiding the card forgets the secret; off forgets the card and writes the
  // four-line file again. The database stays for a later "on".
  show_key_panel(app, false);
  EXPECT_FALSE(app.key_panel.issued.has_value());
  change_key_checking(app, false);
  EXPECT_FALSE(app.keys);
  EXPECT_FALSE(app.key_panel.open);
  EXPECT_TRUE(app.key_panel.keys.empty());
  EXPECT_EQ(read_bytes(dir / "vemlo-relay-gui.json"), "{\n  \"port\": 7879,\n  \"autostart\": false\n}");
  EXPECT_TRUE(std::filesystem::exists(db));
  // The card does not open while keys are not checked.
  show_key_panel(app, true);
  EXPECT_FALSE(app.key_panel.open);
}

TEST(KeyChecking, OnlyWhileStoppedAndNotWhenTheStoreCannotBeMade) {
  TempDir dir;
  RelayApp app = app_in(dir);
  app.starting = true;
  change_key_checking(app, true);
  EXPECT_FALSE(app.keys);
  app.starting = false;

  // A directory in the database's place: the store's error, nothing saved.
  std::filesystem::create_directory(dir / std::string(TOKEN_DB_FILE_NAME));
  change_key_checking(app, true);
  EXPECT_FALSE(app.keys);
  ASSERT_TRUE(app.notice.has_value());
  EXPECT_EQ(app.notice->rfind("anahtar deposu: ", 0), 0u) << *app.notice;
  EXPECT_FALSE(std::filesystem::exists(dir / "vemlo-relay-gui.json"));
  // A relay meant to check keys does not start without its store.
  app.keys = true;
  app.notice.reset();
  start_relay(app);
  EXPECT_FALSE(app.starting);
  ASSERT_TRUE(app.notice.has_value());
  EXPECT_EQ(app.notice->rfind("Başlatılamadı: anahtar deposu: ", 0), 0u) << *app.notice;
}

// A start passes the token database only while keys are checked.
TEST(KeyChecking, AStartGivesTheRelayTheDatabaseOnlyWhenOn) {
  for (const bool keys : {false, true}) {
    TempDir dir;
    RelayApp app = app_in(dir);
    std::optional<relay::RunOptions> given;
    app.services.spawn_relay = [&](relay::ReportSender, asio::ip::udp::endpoint, relay::RunOptions options) {
      given = std::move(options);
    };
    if (keys) change_key_checking(app, true);
    start_relay(app);
    ASSERT_TRUE(given.has_value());
    if (keys) {
      EXPECT_EQ(given->token_db, dir / std::string(TOKEN_DB_FILE_NAME));
    } else {
      EXPECT_FALSE(given->token_db.has_value());
      EXPECT_FALSE(std::filesystem::exists(dir / std::string(TOKEN_DB_FILE_NAME)));
      EXPECT_EQ(read_bytes(dir / "vemlo-relay-gui.json"), "{\n  \"port\": 7879,\n  \"autostart\": false\n}");
    }
  }
}

// One line per refusal the relay kept, one for those it could only count;
// the host and session counts are not involved.
TEST(KeyChecking, RefusalsBecomeLogLinesAndACount) {
  TempDir dir;
  RelayApp app = app_in(dir);
  auto registry = std::make_shared<relay::RelayRegistry>();
  app.relay = relay::RelayHandle{{}, registry};
  update_counters(app);
  const std::size_t before = app.log.size();

  registry->refusals().note({relay::RefusedRequest::Register, 7});
  registry->refusals().note({relay::RefusedRequest::Connect, 9});
  update_counters(app);
  ASSERT_EQ(app.log.size(), before + 2);
  EXPECT_EQ(app.log[before], "[08:00:00] anahtar reddedildi · host kaydı: host=7");
  EXPECT_EQ(app.log[before + 1], "[08:00:00] anahtar reddedildi · istemci bağlantısı: host=9");
  EXPECT_EQ(live_counts(app).refusals, 2u);
  EXPECT_EQ(live_counts(app).hosts, 0u);
  update_counters(app);
  EXPECT_EQ(app.log.size(), before + 2);

  for (std::uint64_t id = 0; id < relay::RefusalLog::KEPT + 3; ++id) {
    registry->refusals().note({relay::RefusedRequest::Register, id});
  }
  update_counters(app);
  ASSERT_EQ(app.log.size(), before + 2 + relay::RefusalLog::KEPT + 1);
  EXPECT_EQ(app.log.back(), "[08:00:00] anahtar reddedildi · 3 istek daha (yalnız sayıldı)");
  EXPECT_EQ(live_counts(app).refusals, relay::RefusalLog::KEPT + 5);

}

// Refusals noted by the relay's threads while the panel logs them: each is
// logged once, alone or inside a "... istek daha" line, never twice or lost.
TEST(KeyChecking, RefusalsNotedWhileThePanelLogsAreAllAccountedFor) {
  TempDir dir;
  RelayApp app = app_in(dir);
  auto registry = std::make_shared<relay::RelayRegistry>();
  app.relay = relay::RelayHandle{{}, registry};
  constexpr int THREADS = 4;
  constexpr int EACH = 60;  // the lines stay within the log's capacity
  std::vector<std::thread> relay_threads;
  for (int t = 0; t < THREADS; ++t) {
    relay_threads.emplace_back([&registry, t] {
      for (int i = 0; i < EACH; ++i) {
        registry->refusals().note({relay::RefusedRequest::Connect, std::uint64_t(t * EACH + i)});
      }
    });
  }
  for (int frame = 0; frame < 200; ++frame) update_counters(app);
  for (std::thread& t : relay_threads) t.join();
  update_counters(app);

  std::uint64_t accounted = 0;
  for (const std::string& line : app.log) {
    if (line.find("istemci bağlantısı: host=") != std::string::npos) {
      ++accounted;
    } else if (const auto at = line.find("anahtar reddedildi · "); at != std::string::npos) {
      accounted += std::stoull(line.substr(at + std::string("anahtar reddedildi · ").size()));
    }
  }
  EXPECT_EQ(accounted, std::uint64_t(THREADS * EACH));
  EXPECT_EQ(app.last_refusals, std::uint64_t(THREADS * EACH));
  EXPECT_LE(app.log.size(), LOG_CAPACITY);
}

}  // namespace
}  // namespace vemlo::gui
