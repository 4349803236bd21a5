/*
 * Checks how a relay identity is kept on disk, by running load_or_create_identity on hand-made
 * files, absent files and places that cannot be read or written, then comparing results with the
 * bytes on disk. A file holds a certificate and then a key, each after a four-byte big-endian
 * length; the fingerprint is recomputed from the certificate. Tests that touch the disk work in a
 * TempDir of their own, and several list its entries so that a leftover temporary file shows up.
 * The last test covers SecretBytes, which carries the key.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "identity_file.h"
#include "vemlo/net/identity.h"
#include "vemlo/test/owner_only.h"
#ifndef _WIN32
#include "vemlo/test/file_size_limit.h"
#endif

namespace vemlo::net {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A fresh directory under the system temp directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // create_directory returns false when the name is already taken, so another random name is
    // tried; path_ is set only for a directory made here, which is what the destructor may delete.
    for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
      const fs::path candidate =
          fs::temp_directory_path() / ("vemlo-identity-test-" + std::to_string(rd()) + std::to_string(rd()));
      if (fs::create_directory(candidate)) path_ = candidate;
    }
    if (path_.empty()) throw std::runtime_error("cannot make a temporary directory");
  }
  // A copy would delete the same directory a second time, possibly while the other is still using
  // it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error_code overloads keep cleanup from throwing out of a destructor. Owner rights come
    // back first because one test makes the directory read-only, and files in such a directory
    // could not be removed.
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.insert(entry.path().filename().string());
    return names;
  }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as empty here, so compare with expected bytes rather than
// taking an empty result as proof of an empty file.
Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Leaving the function destroys the stream, which flushes it, so the bytes are on file before the
// code under test opens the path.
void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

#ifndef _WIN32
// Restores the process umask when the test ends.
class UmaskGuard {
 public:
  // umask sets the new mask and returns the old one, which the destructor puts back. It is
  // process-wide, so files created elsewhere in the process meanwhile are affected too.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};
#endif

// ------------------------------------------------------------- file format

struct FileCase {
  const char* name;
  Bytes file;
  std::optional<std::string_view> error;  // expected message, or success:
  Bytes cert;
  Bytes key;
  std::string fingerprint_hex;
};

TEST(IdentityFile, EdgeCasesLoadOrFailAndLeaveTheFileUntouched) {
  // A bad length means fewer than four bytes remain for a length field; a bad body means the field
  // is complete but promises more than follows, such as 5 with 4 bytes left. The length 0xffffffff
  // guards the bound check: adding 4 to it in 32 bits would wrap to 3 and look small enough. Eight
  // zero bytes are two zero lengths, hence a valid file with empty parts.
  const FileCase cases[] = {
      {"empty file", {}, MSG_IDENTITY_BAD_LENGTH, {}, {}, {}},
      {"empty certificate, then nothing", {0, 0, 0, 0}, MSG_IDENTITY_BAD_LENGTH, {}, {}, {}},
      {"second length cut short", concat({{0, 0, 0, 1}, text("c"), {0, 0}}), MSG_IDENTITY_BAD_LENGTH, {}, {}, {}},
      {"first length past end", concat({{0, 0, 0, 5}, text("cert")}), MSG_IDENTITY_BAD_BODY, {}, {}, {}},
      {"first length near 2^32", concat({{0xff, 0xff, 0xff, 0xff}, text("cert")}), MSG_IDENTITY_BAD_BODY, {}, {}, {}},
      {"second length past end", concat({{0, 0, 0, 2}, text("ab"), {0, 0, 0, 3}, text("xy")}), MSG_IDENTITY_BAD_BODY,
       {}, {}, {}},
      {"trailing bytes ignored",
       concat({{0, 0, 0, 2}, text("ab"), {0, 0, 0, 1}, text("k"), text("junk after the key")}),
       std::nullopt,
       text("ab"),
       text("k"),
       "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603"},
      {"eight zero bytes",
       Bytes(8, 0),
       std::nullopt,
       {},
       {},
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / IDENTITY_FILE_NAME;
    write_bytes(path, c.file);

    const auto loaded = load_or_create_identity(path);
    if (c.error) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().message, *c.error);
      EXPECT_EQ(loaded.error().text(), *c.error);
    } else {
      ASSERT_TRUE(loaded.ok()) << loaded.error().message;
      EXPECT_EQ(loaded->cert_der, c.cert);
      EXPECT_EQ(loaded->key_der, SecretBytes(c.key));
      EXPECT_EQ(fingerprint_hex(*loaded), c.fingerprint_hex);
    }
    EXPECT_EQ(read_bytes(path), c.file) << "a loaded file is never rewritten";
    EXPECT_EQ(dir.entries(), std::set<std::string>{std::string(IDENTITY_FILE_NAME)});
  }
}

TEST(IdentityFile, SerializeWritesBigEndianLengthsCertificateFirst) {
  RelayIdentity identity;
  identity.cert_der.resize(300);
  // The cast wraps at 256, so the 300 bytes count 0 to 255 and then 0 to 43; a shifted or
  // truncated copy would not match.
  for (std::size_t i = 0; i < identity.cert_der.size(); ++i) identity.cert_der[i] = static_cast<std::uint8_t>(i);
  identity.key_der = SecretBytes(Bytes{0xaa, 0xbb});
  // Set by hand because nothing else fills it in here; parsing must arrive at the same digest from
  // the certificate, as the image has no room for it.
  identity.fingerprint = sha256(identity.cert_der);

  const Bytes image = serialize_identity(identity);
  ASSERT_EQ(image.size(), 300u + 2u + 8u);
  // 300 is 0x012c, so the certificate fills bytes 4 to 303, the key length bytes 304 to 307 and
  // the two key bytes come last.
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 4), (Bytes{0x00, 0x00, 0x01, 0x2c}));
  EXPECT_EQ(Bytes(image.begin() + 4, image.begin() + 304), identity.cert_der);
  EXPECT_EQ(Bytes(image.begin() + 304, image.begin() + 308), (Bytes{0x00, 0x00, 0x00, 0x02}));
  EXPECT_EQ(Bytes(image.begin() + 308, image.end()), (Bytes{0xaa, 0xbb}));

  const auto parsed = parse_identity(image);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->cert_der, identity.cert_der);
  EXPECT_EQ(parsed->key_der, identity.key_der);
  EXPECT_EQ(parsed->fingerprint, identity.fingerprint);
}

// ------------------------------------------------------------ create / load

TEST(IdentityFile, CreatedOnceThenLoadedWithTheSameIdentity) {
  TempDir dir;
  const fs::path path = dir.path() / IDENTITY_FILE_NAME;
#ifndef _WIN32
  // Under a stricter mask such as 077 a plain create would already be owner-only and the
  // permission check below would prove nothing.
  const UmaskGuard umask_022(022);  // a plain 0644 create would show through
#endif

  const auto created = load_or_create_identity(path);
  ASSERT_TRUE(created.ok()) << created.error().message << ": " << created.error().cause;
  EXPECT_FALSE(created->cert_der.empty());
  EXPECT_FALSE(created->key_der.empty());
  EXPECT_EQ(created->fingerprint, sha256(created->cert_der));

  EXPECT_EQ(dir.entries(), std::set<std::string>{std::string(IDENTITY_FILE_NAME)}) << "no temporary file left";
  vemlo::test::expect_owner_only(path);
  EXPECT_EQ(fs::file_size(path), created->cert_der.size() + created->key_der.size() + 8);
  EXPECT_EQ(read_bytes(path), serialize_identity(*created));

  // The file exists now, so both calls must take the loading path; a regenerated identity would
  // change the fingerprint.
  const auto first_load = load_or_create_identity(path);
  const auto second_load = load_or_create_identity(path);
  ASSERT_TRUE(first_load.ok());
  ASSERT_TRUE(second_load.ok());
  EXPECT_EQ(first_load->cert_der, created->cert_der);
  EXPECT_EQ(first_load->key_der, created->key_der);
  EXPECT_EQ(first_load->fingerprint, created->fingerprint);
  EXPECT_EQ(second_load->fingerprint, first_load->fingerprint);
  EXPECT_EQ(fingerprint_hex(*second_load), fingerprint_hex(*created));
}

TEST(IdentityFile, FileCopiedElsewhereLoadsWithTheSameFingerprint) {
  TempDir origin;
  TempDir elsewhere;
  const auto created = load_or_create_identity(origin.path() / IDENTITY_FILE_NAME);
  ASSERT_TRUE(created.ok());
  fs::copy_file(origin.path() / IDENTITY_FILE_NAME, elsewhere.path() / "moved.key");
  const auto loaded = load_or_create_identity(elsewhere.path() / "moved.key");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->fingerprint, created->fingerprint);
}

// The program passes the bare file name, which must land in the current
// directory (no directory part to derive the temporary name's place from).
TEST(IdentityFile, BareNameResolvesAgainstTheCurrentDirectory) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const auto created = load_or_create_identity(fs::path(IDENTITY_FILE_NAME));
  // Restored before the assertions, since the current directory is process-wide and a failing
  // ASSERT would return with it still inside the directory about to be deleted.
  fs::current_path(previous);
  ASSERT_TRUE(created.ok()) << created.error().message << ": " << created.error().cause;
  EXPECT_EQ(dir.entries(), std::set<std::string>{std::string(IDENTITY_FILE_NAME)});
  EXPECT_EQ(read_bytes(dir.path() / IDENTITY_FILE_NAME), serialize_identity(*created));
}

TEST(IdentityFile, DirectoryAtThePathCannotBeRead) {
  TempDir dir;
  const fs::path path = dir.path() / IDENTITY_FILE_NAME;
  fs::create_directory(path);
  // Something at the path that cannot be read must be reported as a read error, not taken for a
  // missing file and replaced.
  const auto loaded = load_or_create_identity(path);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message, MSG_IDENTITY_READ);
  EXPECT_FALSE(loaded.error().cause.empty());
  EXPECT_TRUE(fs::is_directory(path)) << "left untouched";
}

// Places where no file can be created, even for root.
TEST(IdentityFile, UnwritableLocationGivesWriteErrorAndCreatesNothing) {
  TempDir dir;
  write_bytes(dir.path() / "plain-file", text("not a directory"));
  const struct {
    const char* name;
    fs::path path;
  } cases[] = {
      {"parent directory missing", dir.path() / "missing" / IDENTITY_FILE_NAME},
      {"parent is a regular file", dir.path() / "plain-file" / IDENTITY_FILE_NAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto created = load_or_create_identity(c.path);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().message, MSG_IDENTITY_WRITE);
    EXPECT_FALSE(created.error().cause.empty());
    EXPECT_EQ(dir.entries(), std::set<std::string>{"plain-file"});
  }
}

#ifndef _WIN32  // file size limits and root's powers are POSIX notions
TEST(IdentityFile, WriteFailingMidwayRemovesTheTemporaryFile) {
  TempDir dir;
  const fs::path path = dir.path() / IDENTITY_FILE_NAME;
  // Declared outside the block so the result outlives the size limit, which has to be lifted
  // before the retry below writes a full file.
  std::optional<Result<RelayIdentity>> created;
  {
    const vemlo::test::FileSizeLimit limit(64);  // a real identity file is several hundred bytes
    created.emplace(load_or_create_identity(path));
  }
  ASSERT_FALSE(created->ok());
  EXPECT_EQ(created->error().message, MSG_IDENTITY_WRITE);
  EXPECT_FALSE(created->error().cause.empty());
  EXPECT_TRUE(dir.entries().empty()) << "neither the identity file nor a temporary file may remain";

  // Nothing survived, so the next call simply creates a new identity.
  const auto retried = load_or_create_identity(path);
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(read_bytes(path), serialize_identity(*retried));
}

TEST(IdentityFile, ReadOnlyDirectoryGivesWriteError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir dir;
  // Mode 0555: the directory can be listed and entered, but no file can be created in it.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const auto created = load_or_create_identity(dir.path() / IDENTITY_FILE_NAME);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message, MSG_IDENTITY_WRITE);
  EXPECT_TRUE(dir.entries().empty());
}
#endif

// After the rename the file is complete and in place; a directory that
// cannot be synced then must neither delete it nor fail the write.
std::error_code directory_sync_fails(const fs::path&) noexcept { return std::make_error_code(std::errc::io_error); }

TEST(IdentityFile, FailedDirectorySyncKeepsTheCompleteFile) {
  TempDir dir;
  const fs::path path = dir.path() / IDENTITY_FILE_NAME;
  auto identity = generate_identity();
  ASSERT_TRUE(identity.ok());
  const Bytes image = serialize_identity(*identity);
  // The third argument takes the place of the directory sync step, making that failure happen on
  // demand after the file is in place.
  const auto written = detail::write_identity_file(path, image, directory_sync_fails);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(read_bytes(path), image);
  vemlo::test::expect_owner_only(path);
  EXPECT_EQ(dir.entries(), std::set<std::string>{std::string(IDENTITY_FILE_NAME)}) << "no temporary file remains";
  const auto loaded = load_or_create_identity(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->fingerprint, identity->fingerprint);
}

// ----------------------------------------------------------------- SecretBytes

TEST(SecretBytes, CopiesAndMovesCarryTheBytes) {
  const Bytes key{1, 2, 3, 4, 5};
  SecretBytes original{key};
  SecretBytes copy = original;
  EXPECT_EQ(copy, original);

  // The target starts longer than the source, 8 bytes against 5, so bytes left over from the old
  // value would show.
  SecretBytes assigned{Bytes{9, 9, 9, 9, 9, 9, 9, 9}};
  assigned = original;
  EXPECT_EQ(Bytes(assigned.bytes().begin(), assigned.bytes().end()), key);

  SecretBytes& self = assigned;
  // Self-assignment must keep the bytes; an operator that cleared its target before copying would
  // lose them.
  assigned = self;
  EXPECT_EQ(assigned, original);

  SecretBytes moved_to{Bytes{7}};
  // Here the target starts shorter, 1 byte against 5, so the move must replace its size as well as
  // its bytes.
  moved_to = std::move(copy);
  EXPECT_EQ(moved_to, original);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): move assignment empties its source

  SecretBytes constructed = std::move(moved_to);
  EXPECT_EQ(constructed, original);
}

}  // namespace
}  // namespace vemlo::net
