// Kills a piece of work at random moments, aimed by measuring the work
// itself, so that the kills land before, during and after it on any machine.
//
// The work runs in a forked child of the calling test. Threads: call from
// the test's main thread only (fork). Errors: a calibration child that does
// not finish its work successfully fails the current test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace vemlo::test {

struct KillPlan {
  int kills = 150;
  // Kill moments are drawn from [0, spread x the typical uninterrupted run].
  double spread = 1.5;
  // An uninterrupted run is measured before the first kill and then once
  // every this many kills, so a machine that slows down or speeds up while
  // the test runs keeps the kills aimed.
  int measure_every = 10;
  std::uint32_t seed = 1;
};

struct KillReport {
  std::vector<std::chrono::microseconds> uninterrupted;  // every measured run
  std::chrono::microseconds typical{};                   // the last aim
};

// For each round: `prepare()`, then `work()` in a child process. A measuring
// round lets the child finish (it must exit successfully: `work` returned
// true); a kill round sends SIGKILL at a random moment and then calls
// `check()`, which judges what the killed child left behind. Only kill
// rounds reach `check`.
KillReport kill_at_random_moments(const std::function<void()>& prepare, const std::function<bool()>& work,
                                  const std::function<void()>& check, const KillPlan& plan);

}  // namespace vemlo::test
