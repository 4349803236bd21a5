// A relay killed at any moment while it creates its identity file leaves
// either no identity file or a complete one, never a damaged file that would
// block every later start.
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

#include "vemlo/net/identity.h"

namespace {

TEST(IdentityCrash, KillAtAnyMomentLeavesNoFileOrACompleteOne) {
  const auto dir = std::filesystem::temp_directory_path() / ("vemlo-identity-crash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "vemlo-relay-identity.key";
  std::mt19937 rng(11);
  int complete = 0, absent = 0;
  for (int i = 0; i < 150; ++i) {
    std::filesystem::remove(path);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto identity = vemlo::net::load_or_create_identity(path);
      ::_exit(identity.ok() ? 0 : 1);
    }
    // Key generation, signing, write, fsync and rename all fit in a few
    // milliseconds; the kill lands anywhere among them.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 6000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    if (!std::filesystem::exists(path)) {
      ++absent;
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = vemlo::net::parse_identity(bytes);
    ASSERT_TRUE(parsed.ok()) << "damaged file after a kill: " << bytes.size() << " bytes";
    EXPECT_FALSE(parsed->cert_der.empty());
    EXPECT_FALSE(parsed->key_der.empty());
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ++complete;
  }
  // Both outcomes happened, so the kills really landed before and after.
  EXPECT_GT(complete, 0);
  EXPECT_GT(absent, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
