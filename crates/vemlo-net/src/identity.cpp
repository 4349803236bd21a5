// The identity file: reading, parsing and the one-time creation.
//
// The file holds the private key unencrypted, so every buffer that carries the
// key is wiped before it is released, and a new file is readable by its owner
// only from the moment it exists.
#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "identity_file.h"
#include "vemlo/net/file.h"
#include "vemlo/net/identity.h"

namespace vemlo::net {

// ---------------------------------------------------------------- SecretBytes

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

// Zeroes the bytes and empties the vector; the buffer is kept, so a later
// assignment that reuses it finds no stale key bytes beyond its own size.
void SecretBytes::wipe() noexcept {
  if (!bytes_.empty()) gnutls_memset(bytes_.data(), 0, bytes_.size());
  bytes_.clear();
}

namespace {

constexpr std::size_t LENGTH_FIELD = 4;

// Wipes a plain byte vector that held key material when it goes out of scope.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::vector<std::uint8_t>& bytes) noexcept : bytes_(bytes) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    if (!bytes_.empty()) gnutls_memset(bytes_.data(), 0, bytes_.size());
  }

 private:
  std::vector<std::uint8_t>& bytes_;
};

Error read_error(std::error_code ec) { return Error{std::string(MSG_IDENTITY_READ), ec.message()}; }
Error write_error(std::error_code ec) { return Error{std::string(MSG_IDENTITY_WRITE), ec.message()}; }

void append_u32_be(std::vector<std::uint8_t>& out, std::size_t value) {
  // The field carries the low 32 bits; real blocks are a few hundred bytes.
  const auto v = static_cast<std::uint32_t>(value);
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Reads one length-prefixed block at `cursor` and advances past it.
Result<std::span<const std::uint8_t>> read_block(std::span<const std::uint8_t> bytes, std::size_t& cursor) {
  if (bytes.size() - cursor < LENGTH_FIELD) return Error{std::string(MSG_IDENTITY_BAD_LENGTH)};
  const std::size_t len = (std::size_t{bytes[cursor]} << 24) | (std::size_t{bytes[cursor + 1]} << 16) |
                          (std::size_t{bytes[cursor + 2]} << 8) | std::size_t{bytes[cursor + 3]};
  cursor += LENGTH_FIELD;
  if (bytes.size() - cursor < len) return Error{std::string(MSG_IDENTITY_BAD_BODY)};
  const auto block = bytes.subspan(cursor, len);
  cursor += len;
  return block;
}

// Reads the whole file. Opening a directory succeeds on Linux; the read then
// fails with EISDIR, which is reported like any other read failure.
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  file::Handle file = file::open_for_reading(path, ec);
  if (ec) return read_error(ec);

  std::uint64_t size = 0;
  if ((ec = file.size(size))) return read_error(ec);

  // Sized up front so that the key is not left behind in buffers released by
  // a growing vector; a file that grows meanwhile still reads in full, at the
  // cost of one wiped reallocation per chunk.
  std::vector<std::uint8_t> data(size > 0 ? static_cast<std::size_t>(size) + 1 : 4096);
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      std::vector<std::uint8_t> bigger(data.size() * 2);
      std::copy(data.begin(), data.end(), bigger.begin());
      gnutls_memset(data.data(), 0, data.size());
      data = std::move(bigger);
    }
    std::size_t n = 0;
    if ((ec = file.read(std::span(data).subspan(used), n))) {
      gnutls_memset(data.data(), 0, used);
      return read_error(ec);
    }
    if (n == 0) break;
    used += n;
  }
  data.resize(used);
  return data;
}

}  // namespace

namespace detail {

Result<void> write_identity_file(const std::filesystem::path& path, std::span<const std::uint8_t> image,
                                 file::SyncDirectory sync_dir) {
  if (auto ec = file::write_atomically(path, image, file::Access::OwnerOnly, sync_dir)) return write_error(ec);
  return {};
}

}  // namespace detail

std::vector<std::uint8_t> serialize_identity(const RelayIdentity& identity) {
  const auto key = identity.key_der.bytes();
  std::vector<std::uint8_t> image;
  image.reserve(2 * LENGTH_FIELD + identity.cert_der.size() + key.size());
  append_u32_be(image, identity.cert_der.size());
  image.insert(image.end(), identity.cert_der.begin(), identity.cert_der.end());
  append_u32_be(image, key.size());
  image.insert(image.end(), key.begin(), key.end());
  return image;
}

Result<RelayIdentity> parse_identity(std::span<const std::uint8_t> bytes) {
  std::size_t cursor = 0;
  auto cert = read_block(bytes, cursor);
  if (!cert) return std::move(cert).error();
  auto key = read_block(bytes, cursor);
  if (!key) return std::move(key).error();

  RelayIdentity identity;
  identity.cert_der.assign(cert->begin(), cert->end());
  identity.key_der = SecretBytes(*key);
  identity.fingerprint = sha256(identity.cert_der);
  return identity;
}

Result<RelayIdentity> load_or_create_identity(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto data = read_file(path);
    if (!data) return std::move(data).error();
    const WipeOnExit wipe(*data);
    return parse_identity(*data);
  }

  // Any failure to see the file, normally its absence, means "create".
  auto identity = generate_identity();
  if (!identity) return identity;
  std::vector<std::uint8_t> image = serialize_identity(*identity);
  const WipeOnExit wipe(image);
  if (auto written = detail::write_identity_file(path, image); !written) return std::move(written).error();
  return identity;
}

}  // namespace vemlo::net
