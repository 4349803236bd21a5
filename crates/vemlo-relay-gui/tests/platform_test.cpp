// The platform layer's pure decisions, checked on every system: the Run key
// value's text and where the files live when Windows chose the working
// directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files_directory.h"
#include "platform/run_key.h"

namespace vemlo::gui::platform {
namespace {

struct RunCommandCase {
  std::u16string path;
  std::u16string expected;
};

TEST(RunCommand, QuotesTheWholePathAndMendsBrokenSurrogates) {
  const std::u16string bad = u"\uFFFD";
  const std::u16string lone_high(1, char16_t(0xD83D));
  const std::u16string lone_low(1, char16_t(0xDE00));
  const std::u16string pair = u"\U0001F525";  // one character, two code units
  // Each broken unit becomes one U+FFFD. The low half is placed before the high one on purpose: in
  // the other order, D83D DE00 would be a valid pair and stay as it is. The last path ends in a
  // high half, so there is no next unit to look at.
  for (const auto& c : std::vector<RunCommandCase>{
           {u"C:\\Program Files\\Vemlo Relay\\vemlo-relay-gui.exe",
            u"\"C:\\Program Files\\Vemlo Relay\\vemlo-relay-gui.exe\""},
           {u"C:\\Kullanıcılar\\Röle\\a.exe", u"\"C:\\Kullanıcılar\\Röle\\a.exe\""},
           {u"C:\\" + pair + u".exe", u"\"C:\\" + pair + u".exe\""},
           {u"C:\\" + lone_high + u".exe", u"\"C:\\" + bad + u".exe\""},
           {u"C:\\" + lone_low + lone_high + u"x", u"\"C:\\" + bad + bad + u"x\""},
           {u"C:\\a" + lone_high, u"\"C:\\a" + bad + u"\""},
       }) {
    EXPECT_EQ(run_command(c.path), c.expected);
  }
}

// The size is in bytes at two per code unit. The quoted C:\a.exe has 10 units, plus the NUL makes
// 11, hence 22. In the last line the sum is quote, C:\, a surrogate pair, quote and NUL: 8 units,
// 16 bytes.
TEST(RunCommand, RegistrySizeCountsTheTerminatingNul) {
  EXPECT_EQ(reg_sz_size(u""), 2u);
  EXPECT_EQ(reg_sz_size(u"\"C:\\a.exe\""), 22u);
  EXPECT_EQ(reg_sz_size(run_command(u"C:\\" + std::u16string(u"\U0001F525"))), (1 + 3 + 2 + 1 + 1) * 2u);
}

// An empty expected path means that the working directory is kept.
struct FolderCase {
  const char* what;
  StartFolders folders;
  std::filesystem::path expected;
};

// The working directory is replaced when it is the system folder, or the program's own folder and
// not writable. The replacement is the program folder if writable, otherwise a folder under the
// local application data; without the latter nothing changes. An unknown system folder must not
// match a working directory. The comparison has to handle case, slashes and a trailing separator
// itself, because std::filesystem treats a backslash as an ordinary character outside Windows.
TEST(FilesDirectory, OnlyAWorkingDirectoryWindowsChoseIsReplaced) {
  const std::filesystem::path system = "C:\\Windows\\system32";
  const std::filesystem::path local = "C:\\Users\\op\\AppData\\Local";
  const std::filesystem::path zip = "C:\\Users\\op\\Downloads\\vemlo";
  const std::filesystem::path programs = "C:\\Program Files\\Vemlo Relay";
  for (const auto& c : std::vector<FolderCase>{
           {"started by the operator elsewhere", {"D:\\relay", system, zip, true, local}, {}},
           {"started next to a writable program", {zip, system, zip, true, local}, {}},
           {"Run key, writable program folder", {system, system, zip, true, local}, zip},
           {"Run key, names differing in case and separators", {"c:/WINDOWS/System32/", system, zip, true, local}, zip},
           {"Run key, all-users install", {system, system, programs, false, local}, local / "Vemlo Relay"},
           {"shortcut into an all-users install", {programs, system, programs, false, local}, local / "Vemlo Relay"},
           {"all-users install, no application data folder", {programs, system, programs, false, {}}, {}},
           {"no system folder known", {"D:\\relay", {}, zip, true, local}, {}},
       }) {
    EXPECT_EQ(choose_files_directory(c.folders), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace vemlo::gui::platform
