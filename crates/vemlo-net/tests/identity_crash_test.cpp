// A relay killed at any moment while it creates its identity file leaves
// either no identity file or a complete one, never a damaged file that would
// block every later start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vemlo/net/identity.h"
#include "vemlo/test/kill_at_random.h"

namespace {

TEST(IdentityCrash, KillAtAnyMomentLeavesNoFileOrACompleteOne) {
  const auto dir = std::filesystem::temp_directory_path() / ("vemlo-identity-crash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "vemlo-relay-identity.key";
  int complete = 0, absent = 0;

  const auto report = vemlo::test::kill_at_random_moments(
      [&] { std::filesystem::remove(path); },
      [&] { return vemlo::net::load_or_create_identity(path).ok(); },
      [&] {
        if (!std::filesystem::exists(path)) {
          ++absent;
          return;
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
      },
      {.kills = 150, .seed = 11});

  std::printf("%d kills: %d left no file, %d a complete one; an uninterrupted run took %lld us\n", absent + complete,
              absent, complete, static_cast<long long>(report.typical.count()));
  // Both outcomes happened, so the kills really landed before and after.
  EXPECT_GT(complete, 0) << "uninterrupted run " << report.typical.count() << " us";
  EXPECT_GT(absent, 0) << "uninterrupted run " << report.typical.count() << " us";
  std::filesystem::remove_all(dir);
}

}  // namespace
