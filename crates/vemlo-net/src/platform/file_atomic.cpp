// The one atomic whole-file write, over each system's file calls: the
// identity, the panel's settings, its autostart entry, and any later secret
// file go through it.
#include <gnutls/crypto.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "vemlo/net/file.h"

namespace vemlo::net::file {

namespace {

constexpr int TEMP_NAME_ATTEMPTS = 16;

// A name part nobody can guess in advance, so another user of a shared
// directory cannot have a link waiting under it; the exclusive create still
// decides. Without randomness the clock and the attempt keep names apart.
std::string random_suffix(int attempt) {
  std::array<std::uint8_t, 8> noise{};
  if (gnutls_rnd(GNUTLS_RND_NONCE, noise.data(), noise.size()) < 0) {
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < 7; ++i) noise[i] = static_cast<std::uint8_t>(now >> (8 * i));
    noise[7] = static_cast<std::uint8_t>(attempt);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : noise) {
    text += HEX[b >> 4];
    text += HEX[b & 0xf];
  }
  return text;
}

}  // namespace

std::error_code write_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                 Access access, SyncDirectory sync_dir) noexcept {
  try {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::filesystem::path temp;
    Handle out;
    std::error_code ec;
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS && !out.valid(); ++attempt) {
      std::filesystem::path name(".");
      name += path.filename();
      name += "." + random_suffix(attempt) + ".tmp";
      temp = dir / name;
      ec.clear();
      // Owner-only from the moment it exists: a secret is never readable by
      // anyone else, not even for a moment.
      out = create_owner_only(temp, ec);
      if (ec && ec != std::errc::file_exists) return ec;
    }
    if (!out.valid()) return std::make_error_code(std::errc::file_exists);

    // From here on the temporary file is ours and must not outlive a failure.
    const auto fail = [&](std::error_code err) {
      (void)out.close();
      vemlo::net::file::remove(temp);
      return err;
    };
    bool narrowed = false;
    if ((ec = access == Access::OwnerOnly ? out.make_owner_only(narrowed) : out.take_permissions_of(path))) {
      return fail(ec);
    }
    if ((ec = out.write_all(bytes))) return fail(ec);
    // Without this a power loss after the rename can leave an empty file
    // under the real name.
    if ((ec = out.sync())) return fail(ec);
    // Closing after the sync can still report a deferred write error (NFS).
    if ((ec = out.close())) return fail(ec);
    if ((ec = replace(temp, path))) return fail(ec);
    // Only the new name's durability is at stake now: the file is complete,
    // synced and in place. Deleting it would throw away good bytes (for the
    // identity, a key and the PIN users were given) for nothing, so a failed
    // directory sync is ignored; a power loss may at worst undo the rename.
    (void)sync_dir(dir);
    return {};
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace vemlo::net::file
