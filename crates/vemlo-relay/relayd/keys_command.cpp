/*
 * Carries out one parsed keys action: run_keys opens the store, performs the action and prints the
 * result, turning every outcome into an exit status. Store errors all go through fail, which
 * prints them and supplies the failing status. The store is opened before the action is looked at,
 * so even a listing opens the database.
 */
#include "keys_command.h"

#include <ctime>
#include <string>

#include "vemlo/relay/key_store.h"

namespace vemlo::relayd {
namespace {

std::string_view kind_name(relay::KeyKind kind) {
  return kind == relay::KeyKind::RelayKey ? "relay-key" : "device-token";
}

std::string utc_text(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // The "?" remains when the time cannot be converted, so a listing still prints its row.
  char buf[64] = "?";
#ifdef _WIN32
  // The two platforms take the arguments in opposite order and signal success differently.
  const bool converted = ::gmtime_s(&tm, &t) == 0;
#else
  const bool converted = ::gmtime_r(&t, &tm) != nullptr;
#endif
  if (converted) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

int fail(std::FILE* err, const Error& error) {
  // The cause is left out when it would only repeat the message.
  if (error.cause.empty() || error.cause == error.message) {
    std::fprintf(err, "vemlo-relayd: %s\n", error.message.c_str());
  } else {
    std::fprintf(err, "vemlo-relayd: %s: %s\n", error.message.c_str(), error.cause.c_str());
  }
  return EXIT_FAILED;
}

int list(relay::KeyStore& store, std::int64_t now, std::FILE* out, std::FILE* err) {
  auto entries = store.list();
  if (!entries) return fail(err, entries.error());
  if (entries->empty()) {
    std::fprintf(out, "no keys; add one with add-relay-key or add-device-token\n");
    return EXIT_OK;
  }
  std::fprintf(out, "%-13s %6s  %-9s %s\n", "KIND", "ID", "KEY", "EXPIRES / NOTE");
  for (const relay::KeyEntry& e : *entries) {
    std::string detail;
    if (e.kind == relay::KeyKind::RelayKey) {
      // The expiry is optional, so it must be tested before utc_text reads it.
      if (!e.expires_at) {
        detail = "no integer expiry (refused)";
      } else {
        // The relay's own rule: a key is dead in the very second it expires.
        detail = utc_text(*e.expires_at) + (*e.expires_at > now ? "" : " (expired)");
      }
    } else {
      detail = e.note;
    }
    std::fprintf(out, "%-13s %6lld  %-9s %s\n", std::string(kind_name(e.kind)).c_str(), static_cast<long long>(e.id),
                 (e.shown + "...").c_str(), detail.c_str());
  }
  return EXIT_OK;
}

}  // namespace

int run_keys(const KeysArgs& args, std::int64_t now, std::FILE* out, std::FILE* err) {
  auto store = relay::KeyStore::open(args.token_db);
  if (!store) return fail(err, store.error());
  if (store->narrowed_permissions()) {
    // Goes to `err`, since a script may be capturing the secret from `out`.
    std::fprintf(err, "vemlo-relayd: %s was readable by others; made it owner-only (0600)\n",
                 args.token_db.string().c_str());
  }

  switch (args.action) {
    case KeysAction::AddRelayKey:
    case KeysAction::AddDeviceToken: {
      auto made = args.action == KeysAction::AddRelayKey ? store->add_relay_key(args.lifetime_seconds, now)
                                                         : store->add_device_token(args.note);
      if (!made) return fail(err, made.error());
      std::fprintf(out, "%s\n", made->secret.c_str());
      // `out` may be buffered when piped; flushing hands over the secret before the notice about
      // it appears on `err`.
      std::fflush(out);
      // The presence of an expiry, not the action, selects the wording.
      if (made->expires_at) {
        std::fprintf(err, "vemlo-relayd: added relay-key %lld, accepted until %s; its secret is shown only now\n",
                     static_cast<long long>(made->id), utc_text(*made->expires_at).c_str());
      } else {
        std::fprintf(err, "vemlo-relayd: added device-token %lld; its secret is shown only now\n",
                     static_cast<long long>(made->id));
      }
      return EXIT_OK;
    }
    case KeysAction::List:
      return list(*store, now, out, err);
    case KeysAction::Revoke: {
      auto removed = store->revoke(args.kind, args.id);
      if (!removed) return fail(err, removed.error());
      // Two failures are kept apart: an error from the store above, and here a call that worked
      // but found no such key. Both return EXIT_FAILED.
      if (!*removed) {
        std::fprintf(err, "vemlo-relayd: no %s with ID %lld; 'vemlo-relayd keys --token-db %s list' shows the IDs\n",
                     std::string(kind_name(args.kind)).c_str(), static_cast<long long>(args.id),
                     args.token_db.string().c_str());
        return EXIT_FAILED;
      }
      std::fprintf(out, "revoked %s %lld\n", std::string(kind_name(args.kind)).c_str(),
                   static_cast<long long>(args.id));
      return EXIT_OK;
    }
  }
  // Reached only if the action holds none of the enumerators, as each case returns.
  return EXIT_FAILED;
}

}  // namespace vemlo::relayd
