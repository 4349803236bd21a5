#include "app/access_keys.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "app/event_log.h"
#include "app/relay_app.h"
#include "app/supervision.h"

namespace vemlo::gui {
namespace {

std::int64_t unix_now(const RelayApp& app) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(app.services.clock().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// "YYYY-MM-DD HH:MM" at the panel's fixed clock, like the log's times.
std::string date_text(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds(unix_seconds) + CLOCK_OFFSET};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss time{at - day};
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u %02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(time.hours().count()), int(time.minutes().count()));
  return out;
}

void store_failed(RelayApp& app, const Error& error) {
  const std::string text = "anahtar deposu: " + error.text();
  app.notice = text;
  push_log(app, "HATA: " + text);
}

Result<relay::KeyStore> open_store(RelayApp& app) {
  auto store = relay::KeyStore::open(token_db_path(app.services));
  if (!store) store_failed(app, store.error());
  return store;
}

void keep_issued(RelayApp& app, relay::NewKey made) {
  app.key_panel.issued = IssuedKey{made.kind, made.id, std::move(made.secret)};
}

}  // namespace

std::string_view access_text(bool keys) {
  return keys ? "erişim: anahtarlı · yalnız verilen anahtarlar" : "erişim: açık · ağ-içi güven";
}

std::string_view kind_text(relay::KeyKind kind) {
  return kind == relay::KeyKind::RelayKey ? "röle anahtarı" : "cihaz jetonu";
}

std::string key_detail_text(const relay::KeyEntry& entry, std::int64_t now) {
  if (entry.kind == relay::KeyKind::DeviceToken) return entry.note.empty() ? "süresiz" : entry.note;
  if (!entry.expires_at) return "geçersiz bitiş";
  // The relay's own rule: a key is refused from the second it expires.
  if (*entry.expires_at <= now) return "süresi doldu · " + date_text(*entry.expires_at);
  return "bitiş " + date_text(*entry.expires_at);
}

std::string shown_key_text(const relay::KeyEntry& entry) { return entry.shown + "…"; }

std::string refusal_message(const relay::Refusal& refusal) {
  const char* who = refusal.request == relay::RefusedRequest::Register ? "host kaydı" : "istemci bağlantısı";
  return std::string("anahtar reddedildi · ") + who + ": host=" + std::to_string(refusal.host_id);
}

std::string uncounted_refusals_message(std::uint64_t missed) {
  return "anahtar reddedildi · " + std::to_string(missed) + " istek daha (yalnız sayıldı)";
}

ShareNote share_note(std::string_view port, bool internet, bool keys) {
  if (internet && !keys) {
    return ShareNote{"Röle İnternete açık ve anahtar istemiyor: adresi bulan herkes kullanabilir. "
                     "Anahtar denetimini aç, kullanıcılara anahtar ver.",
                     true};
  }
  if (internet) return ShareNote{"Röle İnternete açık; yalnız verdiğin anahtarlarla kullanılabilir.", false};
  std::string text = "İnternetten erişim için bu makineye UDP/";
  text += port;
  text += " yönlendirmesi (port-forward) gerekir.";
  return ShareNote{std::move(text), false};
}

std::filesystem::path token_db_path(const AppServices& services) {
  // Beside the identity: whoever may read one may read the other, and every
  // way of starting the panel finds both (platform/files_directory.h).
  return identity_path(services).parent_path() / TOKEN_DB_FILE_NAME;
}

void change_key_checking(RelayApp& app, bool on) {
  if (relay_status(app) != RelayStatus::Stopped || app.keys == on) return;
  if (on && !open_store(app)) return;
  app.keys = on;
  save_config(app);
  if (!on) {
    app.key_panel = KeyPanel{};
    push_log(app, "anahtar denetimi kapandı · her anahtar kabul edilir");
  } else {
    push_log(app, "anahtar denetimi açıldı · yalnız verilen anahtarlar kabul edilir");
  }
}

void show_key_panel(RelayApp& app, bool open) {
  app.key_panel.open = open && app.keys;
  app.key_panel.issued.reset();
  if (app.key_panel.open) refresh_keys(app);
}

void refresh_keys(RelayApp& app) {
  auto store = open_store(app);
  if (!store) return;
  auto keys = store->list();
  if (!keys) return store_failed(app, keys.error());
  app.key_panel.keys = std::move(*keys);
}

void issue_relay_key(RelayApp& app, std::int64_t lifetime_seconds) {
  auto store = open_store(app);
  if (!store) return;
  auto made = store->add_relay_key(lifetime_seconds, unix_now(app));
  if (!made) return store_failed(app, made.error());
  const std::int64_t id = made->id;
  keep_issued(app, std::move(*made));
  push_log(app, "röle anahtarı verildi · #" + std::to_string(id));
  refresh_keys(app);
}

void issue_device_token(RelayApp& app) {
  auto store = open_store(app);
  if (!store) return;
  auto made = store->add_device_token(app.key_panel.note_text);
  if (!made) return store_failed(app, made.error());
  const std::int64_t id = made->id;
  keep_issued(app, std::move(*made));
  app.key_panel.note_text.clear();
  push_log(app, "cihaz jetonu verildi · #" + std::to_string(id));
  refresh_keys(app);
}

void revoke_key(RelayApp& app, relay::KeyKind kind, std::int64_t id) {
  auto store = open_store(app);
  if (!store) return;
  auto removed = store->revoke(kind, id);
  if (!removed) return store_failed(app, removed.error());
  if (*removed) push_log(app, std::string(kind_text(kind)) + " iptal edildi · #" + std::to_string(id));
  // The view of a revoked key's secret goes with it.
  if (app.key_panel.issued && app.key_panel.issued->kind == kind && app.key_panel.issued->id == id) {
    app.key_panel.issued.reset();
  }
  refresh_keys(app);
}

bool prepare_key_store(RelayApp& app) {
  auto store = relay::KeyStore::open(token_db_path(app.services));
  if (store) return true;
  const std::string text = "anahtar deposu: " + store.error().text();
  app.notice = "Başlatılamadı: " + text;
  push_log(app, "HATA: " + text);
  return false;
}

void log_refusals(RelayApp& app) {
  if (!app.relay) return;
  relay::RefusalLog& refusals = app.relay->registry->refusals();
  const std::uint64_t count = refusals.count();
  if (count <= app.last_refusals) return;
  const std::vector<relay::Refusal> kept = refusals.take();
  for (const relay::Refusal& refusal : kept) push_log(app, refusal_message(refusal));
  // A refusal is queued before it is counted, so the queue may hold more than
  // the count read above says (those are logged now and already accounted
  // for), and fewer only when the queue's bound dropped some.
  const std::uint64_t seen = count - app.last_refusals;
  if (seen > kept.size()) push_log(app, uncounted_refusals_message(seen - kept.size()));
  app.last_refusals = count + (kept.size() > seen ? kept.size() - seen : 0);
}

}  // namespace vemlo::gui
