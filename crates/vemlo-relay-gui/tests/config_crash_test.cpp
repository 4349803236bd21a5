// The panel killed at any moment while it saves its settings leaves either
// the old file or the new one, never a damaged one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "app/config.h"

namespace {

TEST(ConfigCrash, KillDuringSaveLeavesTheOldOrTheNewFile) {
  using vemlo::gui::Config;
  const auto dir = std::filesystem::temp_directory_path() / ("vemlo-config-crash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "vemlo-relay-gui.json";
  const Config old_config{1111, false};
  const Config new_config{2222, true};
  const std::string old_text = vemlo::gui::config_text(old_config);
  const std::string new_text = vemlo::gui::config_text(new_config);
  std::mt19937 rng(5);
  int saw_old = 0, saw_new = 0;
  for (int i = 0; i < 150; ++i) {
    vemlo::gui::save_config(path, old_config);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) vemlo::gui::save_config(path, new_config);  // keeps writing until killed
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(text == old_text || text == new_text) << "damaged settings: '" << text << "'";
    (text == old_text ? saw_old : saw_new)++;
  }
  EXPECT_GT(saw_new, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
