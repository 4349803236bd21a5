// The panel killed at any moment while it saves its settings leaves either
// the old file or the new one, never a damaged one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/config.h"
#include "vemlo/test/kill_at_random.h"

namespace {

TEST(ConfigCrash, KillDuringSaveLeavesTheOldOrTheNewFile) {
  using vemlo::gui::Config;
  // The process id in the name keeps two runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vemlo-config-crash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "vemlo-relay-gui.json";
  // Both fields differ, so a file that mixed the two saves would match neither text.
  const Config old_config{1111, false};
  const Config new_config{2222, true};
  const std::string old_text = vemlo::gui::config_text(old_config);
  const std::string new_text = vemlo::gui::config_text(new_config);
  int saw_old = 0, saw_new = 0;

  const auto report = vemlo::test::kill_at_random_moments(
      [&] { vemlo::gui::save_config(path, old_config); },
      [&] {
        vemlo::gui::save_config(path, new_config);
        return true;
      },
      [&] {
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A missing or empty file fails here too, because it reads as "", which equals neither
        // text. The assertion leaves only this callback, so a damaged file is counted on neither
        // side.
        ASSERT_TRUE(text == old_text || text == new_text) << "damaged settings: '" << text << "'";
        (text == old_text ? saw_old : saw_new)++;
      },
      {.kills = 150, .seed = 5});

  std::printf("%d kills: %d left the old file, %d the new one; an uninterrupted save took %lld us\n",
              saw_old + saw_new, saw_old, saw_new, static_cast<long long>(report.typical.count()));
  // Both outcomes must occur. If every kill had landed before the replacement, or every one after
  // it, the check above would pass without having tried the moment between.
  EXPECT_GT(saw_old, 0) << "uninterrupted save " << report.typical.count() << " us";
  EXPECT_GT(saw_new, 0) << "uninterrupted save " << report.typical.count() << " us";
  std::filesystem::remove_all(dir);
}

}  // namespace
