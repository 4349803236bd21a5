// The login autostart entry: where it goes, how the executable is quoted,
// and the checkbox's whole action through the application state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/autostart_choice.h"
#include "app/config.h"
#include "app/relay_app.h"
#include "platform/autostart_entry.h"
#include "platform/executable_path.h"
#include "temp_dir.h"

namespace vemlo::gui::platform {
namespace {

using test::read_bytes;
using test::TempDir;

// An empty optional stands for an unset variable in the inputs, and for "no folder can be named"
// in the expected result.
struct DirCase {
  std::optional<std::string_view> xdg_config_home;
  std::optional<std::string_view> home;
  std::optional<std::filesystem::path> expected;
};

// An absolute XDG_CONFIG_HOME wins even without a home. A relative one is ignored and the folder
// falls back to .config under the home directory. The values are passed in, so the environment
// plays no part here.
TEST(AutostartDir, FollowsTheBaseDirectoryRules) {
  const DirCase cases[] = {
      {"/x/config", "/home/u", "/x/config/autostart"},
      {"/x/config", std::nullopt, "/x/config/autostart"},
      {"", "/home/u", "/home/u/.config/autostart"},
      {"relative/config", "/home/u", "/home/u/.config/autostart"},
      {std::nullopt, "/home/u", "/home/u/.config/autostart"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const DirCase& c : cases) {
    // The message names the inputs, since one assertion serves the whole table.
    EXPECT_EQ(autostart_dir_for(c.xdg_config_home, c.home), c.expected)
        << c.xdg_config_home.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

struct QuoteCase {
  const char* path;
  const char* exec_value;  // as it stands after "Exec=" in the file
};

// Two layers of escaping add up. A double quote first becomes \" for the quoted argument, and then
// the string rules double that backslash, giving \\". A backslash in the path goes from one to two
// to four. A percent sign is doubled because Exec uses it for field codes, and a newline gets the
// string layer's single escape.
TEST(QuoteExecArgument, DesktopEntryRules) {
  const QuoteCase cases[] = {
      {"/usr/bin/vemlo-relay-gui", R"("/usr/bin/vemlo-relay-gui")"},
      {"/opt/Vemlo Röle/vemlo-relay-gui", R"("/opt/Vemlo Röle/vemlo-relay-gui")"},
      {R"(/a"b)", R"("/a\\"b")"},
      {"/a`b", R"("/a\\`b")"},
      {"/a$b", R"("/a\\$b")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/100%/x", R"("/100%%/x")"},
      {"/a\nb\tc\rd", R"("/a\nb\tc\rd")"},
      {"/a'b;c&d", R"("/a'b;c&d")"},
  };
  for (const QuoteCase& c : cases) EXPECT_EQ(quote_exec_argument(c.path), c.exec_value) << c.path;
}

TEST(EscapeStringValue, StringRules) {
  EXPECT_EQ(escape_string_value("/home/u/relay dir"), "/home/u/relay dir");
  EXPECT_EQ(escape_string_value(R"(/a\b)"), R"(/a\\b)");
  EXPECT_EQ(escape_string_value("/a\nb\tc\rd"), R"(/a\nb\tc\rd)");
  // Just the leading space is escaped; the trailing one stays as it is.
  EXPECT_EQ(escape_string_value(" a "), R"(\sa )");
}

TEST(LossyUtf8, ReplacesEachIllFormedByte) {
  EXPECT_EQ(lossy_utf8("/opt/Röle"), "/opt/Röle");
  // EF BF BD is the replacement character U+FFFD in UTF-8. The literals are split before "b"
  // because b is a hex digit and would otherwise join the \xFF escape.
  EXPECT_EQ(lossy_utf8("/a\xFF" "b"), "/a\xEF\xBF\xBD" "b");
  // One replacement per byte, not per sequence: an overlong pair gives two, an encoded surrogate
  // gives three, and a sequence cut short gives one for each byte present.
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("x\xE2\x82"), "x\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(DesktopEntryText, WholeFile) {
  // The executable is quoted on the Exec line, while Path is a plain string value: its space and
  // dollar sign stay unquoted.
  EXPECT_EQ(desktop_entry_text("/opt/Vemlo Röle/vemlo-relay-gui", "/srv/relay $1"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Vemlo Röle\n"
            "Exec=\"/opt/Vemlo Röle/vemlo-relay-gui\"\n"
            "Path=/srv/relay $1\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(SetAutostart, WritesRemovesAndToleratesAMissingEntry) {
  TempDir dir;
  const auto autostart = dir / "nested" / "autostart";
  const auto entry = autostart / "VemloRelay.desktop";
  const auto executable = current_executable_path();
  ASSERT_TRUE(executable.ok()) << executable.error().text();
  EXPECT_TRUE(executable->is_absolute());
  EXPECT_TRUE(std::filesystem::equivalent(*executable, "/proc/self/exe"));

  // Neither "nested" nor "autostart" exists yet, so success also shows that missing parent folders
  // are created.
  ASSERT_TRUE(set_autostart(true, AutostartPlace{autostart}, "/srv/relay").ok());
  EXPECT_EQ(read_bytes(entry), desktop_entry_text(*executable, "/srv/relay"));
  // Written twice, still one entry with the same bytes and no leftovers.
  ASSERT_TRUE(set_autostart(true, AutostartPlace{autostart}, "/srv/relay").ok());
  // Counts everything in the folder, so a temporary file left from writing would fail this as
  // well.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(autostart), {}), 1);

  EXPECT_TRUE(set_autostart(false, AutostartPlace{autostart}, {}).ok());
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Removing an entry that is already gone succeeds, and so does the next call, where the folder
  // itself never existed.
  EXPECT_TRUE(set_autostart(false, AutostartPlace{autostart}, {}).ok());
  EXPECT_TRUE(set_autostart(false, AutostartPlace{dir / "never-created"}, {}).ok());
}

TEST(SetAutostart, FolderThatCannotBeMadeIsTheSystemError) {
  TempDir dir;
  // A regular file stands where a parent folder is needed. Creating a folder below it fails
  // whatever the user's permissions are, so the test gives the same result when run as root.
  test::write_bytes(dir / "file", "x");
  const auto result = set_autostart(true, AutostartPlace{dir / "file" / "autostart"}, "/srv");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "Not a directory (os error 20)");
}

// Points XDG_CONFIG_HOME at a temporary directory for one test.
class UserConfigHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    // The settings directory is separate from the configuration home, so a mix-up of the two would
    // show in the paths checked below.
    app.services.directory = files.path();
    app.services.autostart_place.dir = std::nullopt;  // the user's folder, from the environment
    app.port_text = " 9000 ";
  }
  void TearDown() override {
    // The environment belongs to the whole process, so later tests would see a leftover value. A
    // variable that was unset before is removed again, not set to something blank.
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  std::filesystem::path entry() const { return home / "config" / "autostart" / "VemloRelay.desktop"; }

  // Members are destroyed in reverse order, so app goes before the two directories it works in.
  TempDir home;
  TempDir files;
  RelayApp app;
  std::optional<std::string> saved_;
};

TEST_F(UserConfigHome, CheckingWritesEntryWithTheFilesDirectoryAndSavesFirst) {
  app.notice = "Geçersiz port (1–65535).";
  change_autostart(app, true);
  EXPECT_TRUE(app.autostart);
  // Success leaves an older notice alone.
  EXPECT_EQ(app.notice, "Geçersiz port (1–65535).");
  // The port text " 9000 " is saved as the number 9000, without its surrounding spaces.
  EXPECT_EQ(read_bytes(files / "vemlo-relay-gui.json"), "{\n  \"port\": 9000,\n  \"autostart\": true\n}");

  const auto text = read_bytes(entry());
  ASSERT_TRUE(text.has_value());
  const auto executable = current_executable_path();
  ASSERT_TRUE(executable.ok());
  EXPECT_EQ(*text, desktop_entry_text(*executable, files.path()));
  // The newlines on both sides make this match a complete line. It compares the raw path, so it
  // relies on the test executable's path having no characters that need escaping.
  EXPECT_NE(text->find("\nExec=\"" + executable->string() + "\"\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\nPath=" + files.path().string() + "\n"), std::string::npos) << *text;

  // Text that is not a number does not block the change: the settings are still written, with port
  // 7879, and the entry is removed.
  app.port_text = "abc";
  change_autostart(app, false);
  EXPECT_FALSE(app.autostart);
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_EQ(read_bytes(files / "vemlo-relay-gui.json"), "{\n  \"port\": 7879,\n  \"autostart\": false\n}");
  // Unchecking again with no entry present is not an error, so the older notice survives.
  change_autostart(app, false);
  EXPECT_EQ(app.notice, "Geçersiz port (1–65535).");
}

TEST_F(UserConfigHome, FailureReplacesTheNoticeAndTheSettingsKeepTheChoice) {
  // SetUp names this path in the environment without creating it. Putting a file there makes
  // creating the autostart folder below it fail.
  test::write_bytes(home / "config", "not a folder");
  app.notice = "Geçersiz port (1–65535).";
  change_autostart(app, true);
  // The failed write does not undo the choice, neither in memory nor in the settings file checked
  // below.
  EXPECT_TRUE(app.autostart);
  EXPECT_EQ(app.notice, "otomatik başlat ayarlanamadı: Not a directory (os error 20)");
  EXPECT_EQ(read_bytes(files / "vemlo-relay-gui.json"), "{\n  \"port\": 9000,\n  \"autostart\": true\n}");
}

}  // namespace
}  // namespace vemlo::gui::platform
