// The control panel's file writer in a directory other users may share: its
// temporary file cannot be predicted or redirected through a link, a new file
// is its owner's alone, and no failure leaves the temporary file behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "temp_dir.h"
#include "vemlo/test/file_size_limit.h"

namespace vemlo::gui::platform {
namespace {

namespace fs = std::filesystem;
using vemlo::test::FileSizeLimit;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// The sorted set makes comparisons independent of the order in which the directory is listed.
// Names starting with a dot are included, so a hidden leftover would show as well.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// lstat reports on a link itself instead of its target. The mask drops the file type and keeps the
// permission bits along with set-user-ID, set-group-ID and sticky.
mode_t mode_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

// The umask belongs to the whole process, so the destructor puts the old one back even when a
// failed ASSERT leaves the test early. Copying is disabled because a copy would restore the mask
// at a second moment.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Names of the files created in `dir` while `action` runs, in order.
std::vector<std::string> created_names(const fs::path& dir, const std::function<void()>& action) {
  // The watch has to exist before the action runs; the kernel then queues the events until they
  // are read. Non-blocking mode makes read fail once the queue is empty, which ends the loop below
  // instead of hanging it. Only IN_CREATE is watched, so a file that arrives by rename is not
  // listed.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_CREATE), 0);
  action();
  std::vector<std::string> names;
  // The records are read in place through a cast pointer, so the buffer needs the alignment of
  // inotify_event.
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0) names.emplace_back(event->name);
      // A record is the fixed header plus len bytes of name, and len includes the NUL padding.
      // Stepping by the header alone would land inside the name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(fd);
  return names;
}

TEST(FileWrite, TemporaryNamesCannotBePredictedAndNeverRemain) {
  TempDir dir;
  const fs::path target = dir / "vemlo-relay-gui.json";
  std::vector<std::string> temporaries;
  for (int i = 0; i < 3; ++i) {
    const auto names = created_names(dir.path(), [&] {
      ASSERT_TRUE(write_file_atomically(target, "content " + std::to_string(i)).ok());
    });
    // The target itself comes into place by rename, which raises no IN_CREATE event, so the single
    // name is the temporary file's.
    ASSERT_EQ(names.size(), 1u) << "one temporary file per write";
    temporaries.push_back(names.front());
  }
  EXPECT_EQ(std::set<std::string>(temporaries.begin(), temporaries.end()).size(), temporaries.size())
      << "each write picks a fresh name";
  const std::string pid = std::to_string(::getpid());
  for (const std::string& name : temporaries) {
    EXPECT_EQ(name.find(pid + ".tmp"), std::string::npos) << name;
    // The target's name has 20 characters, so a temporary name needs at least 36.
    EXPECT_GE(name.size(), std::string("vemlo-relay-gui.json").size() + 16) << "carries random digits: " << name;
  }
  EXPECT_EQ(read_bytes(target), "content 2");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"vemlo-relay-gui.json"});
}

// The name the writer used to take, with a link waiting there: the link's
// target must not be touched.
TEST(FileWrite, ALinkAtTheFormerTemporaryNameIsNotFollowed) {
  TempDir dir;
  const fs::path victim = dir / "victim";
  write_bytes(victim, "precious");
  ::chmod(victim.c_str(), 0644);
  const fs::path target = dir / "vemlo-relay-gui.json";
  // The += operator appends without a separator, so the link lies beside the target as
  // vemlo-relay-gui.json.<pid>.tmp.
  fs::path planted = target;
  planted += "." + std::to_string(::getpid()) + ".tmp";
  fs::create_symlink(victim, planted);

  ASSERT_TRUE(write_file_atomically(target, "settings").ok());
  EXPECT_EQ(read_bytes(victim), "precious");
  // 0644 differs from the 0600 a new file gets, so a mode change made through the link would show
  // even if the content survived.
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_EQ(read_bytes(target), "settings");
  EXPECT_TRUE(fs::is_symlink(planted)) << "someone else's link is left alone";
}

TEST(FileWrite, NewFileIsTheOwnersAloneAndAnExistingOneKeepsItsMode) {
  // Under a umask of 077, a file requested with 0666 would also come out as 0600 and hide a writer
  // that asks for too much.
  const UmaskGuard open_umask(0);  // nothing taken away: the writer alone decides
  TempDir dir;
  const fs::path fresh = dir / "fresh.json";
  ASSERT_TRUE(write_file_atomically(fresh, "a").ok());
  EXPECT_EQ(mode_of(fresh), 0600u);

  const fs::path shared = dir / "shared.json";
  write_bytes(shared, "old");
  ::chmod(shared.c_str(), 0664);
  ASSERT_TRUE(write_file_atomically(shared, "new").ok());
  // The rename puts a new file in place of the old one, so 0664 survives only if the writer
  // carries the mode over.
  EXPECT_EQ(mode_of(shared), 0664u);
  EXPECT_EQ(read_bytes(shared), "new");
}

TEST(FileWrite, EveryFailureLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& target)> prepare;
    std::function<Result<void>(const fs::path& target)> write;
    std::set<std::string> left;  // what the directory holds afterwards
  };
  const std::string big(4096, 'x');
  // The cases fail at different stages: while the content is written (4096 bytes against a limit
  // of 100), at the rename after a complete write, and before a temporary file can be created. The
  // first two have a temporary file to clean up.
  const Case cases[] = {
      {"write cut short by the file size limit",
       [](const fs::path&, const fs::path& target) { write_bytes(target, "old"); },
       [&big](const fs::path& target) {
         // The limit object lives only for this one call, so the checks afterwards run outside its
         // scope.
         const FileSizeLimit limit(100);
         return write_file_atomically(target, big);
       },
       {"target"}},
      {"a directory in the target's place refuses the rename",
       [](const fs::path&, const fs::path& target) { fs::create_directory(target); },
       [](const fs::path& target) { return write_file_atomically(target, "new"); },
       {"target"}},
      {"the directory does not exist",
       [](const fs::path&, const fs::path&) {},
       [](const fs::path& target) { return write_file_atomically(target.parent_path() / "missing" / "x", "new"); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory, so what one leaves behind cannot count against the next.
    TempDir dir;
    const fs::path target = dir / "target";
    c.prepare(dir.path(), target);
    // Stays empty when the target is a directory or absent; the content comparison at the end is
    // then skipped.
    const auto before = fs::is_regular_file(target) ? read_bytes(target) : std::nullopt;
    const auto written = c.write(target);
    // This must stop the test on success, since the next line reads the error of a failed result.
    ASSERT_FALSE(written.ok());
    EXPECT_FALSE(written.error().message.empty());
    EXPECT_EQ(entries(dir.path()), c.left);
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(read_bytes(target), before);
    }
  }
}

}  // namespace
}  // namespace vemlo::gui::platform
