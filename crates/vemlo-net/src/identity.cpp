// The identity file: reading, parsing and the one-time creation.
//
// The file holds the private key unencrypted, so every buffer that carries the
// key is wiped before it is released, and a new file is readable by its owner
// only from the moment it exists.
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "identity_file.h"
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
constexpr int TEMP_NAME_ATTEMPTS = 16;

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

// Owns a file descriptor; closes it unless the caller closed it explicitly.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Closes now and reports the result; close() can be the first to see a
  // deferred write error.
  int close() noexcept { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::string errno_text(int err) { return std::generic_category().message(err); }

Error read_error(int err) { return Error{std::string(MSG_IDENTITY_READ), errno_text(err)}; }
Error write_error(int err) { return Error{std::string(MSG_IDENTITY_WRITE), errno_text(err)}; }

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
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return read_error(errno);

  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return read_error(errno);

  // Sized from fstat up front so that the key is not left behind in buffers
  // released by a growing vector; a file that grows meanwhile still reads in
  // full, at the cost of one wiped reallocation per chunk.
  std::vector<std::uint8_t> data(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096);
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      std::vector<std::uint8_t> bigger(data.size() * 2);
      std::copy(data.begin(), data.end(), bigger.begin());
      gnutls_memset(data.data(), 0, data.size());
      data = std::move(bigger);
    }
    const ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      gnutls_memset(data.data(), 0, used);
      return read_error(err);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  data.resize(used);
  return data;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;  // a regular file never accepts zero bytes; do not spin
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// A name part that differs between attempts and processes; O_EXCL guards
// against collisions, so nonce-level randomness is plenty.
std::string random_suffix(int attempt) {
  constexpr std::size_t NOISE_BYTES = 8;
  Fingerprint noise{};
  if (gnutls_rnd(GNUTLS_RND_NONCE, noise.data(), NOISE_BYTES) < 0) {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (std::size_t i = 0; i < 4; ++i) noise[i] = static_cast<std::uint8_t>(pid >> (8 * i));
    noise[4] = static_cast<std::uint8_t>(attempt);
  }
  return fingerprint_hex(noise).substr(0, 2 * NOISE_BYTES);
}

}  // namespace

namespace detail {

int sync_directory(const std::filesystem::path& dir) {
  FileDescriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return errno;
  if (::fsync(dir_fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return errno;
  return 0;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> image,
                                   SyncDirectory sync_dir) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  std::filesystem::path temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS && raw_fd < 0; ++attempt) {
    temp = dir / (".vemlo-identity-" + random_suffix(attempt) + ".tmp");
    // 0600 from creation on: the key is never readable by anyone else, not
    // even for the moment between create and chmod. Exclusive and without
    // following a link, so nothing planted in the directory gets the key.
    raw_fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
    if (raw_fd < 0 && errno != EEXIST) return write_error(errno);
  }
  if (raw_fd < 0) return write_error(EEXIST);
  FileDescriptor fd(raw_fd);

  const auto fail = [&temp](int err) -> Result<void> {
    ::unlink(temp.c_str());
    return write_error(err);
  };

  // The umask can only take bits away from 0600; fix the mode explicitly so a
  // umask that strips the owner's bits cannot leave an unreadable key file.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  if (!write_all(fd.get(), image)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);

  // Only the new name's durability is at stake now: the file is complete,
  // synced and in place, and the identity it holds is the one the caller
  // goes on to use. Deleting it would throw away a good key (and the PIN
  // users were given) for nothing, so a failed directory sync is ignored; a
  // power loss may at worst undo the creation, and the next start makes a
  // new identity as it would have without the sync.
  (void)sync_dir(dir);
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
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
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
  if (auto written = detail::write_file_atomically(path, image); !written) return std::move(written).error();
  return identity;
}

}  // namespace vemlo::net
