/*
 * Runs a piece of work in forked children and kills them at random moments, checking after each
 * kill what was left behind. Uninterrupted runs come first, and their durations set the range from
 * which the kill delays are drawn. The seeded generator repeats the same draws, but the delays
 * still follow the measured times.
 */
#include "vemlo/test/kill_at_random.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

namespace vemlo::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

pid_t start_child(const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio flushing inherited from the test process, which must
  // happen only in the parent.
  if (pid == 0) ::_exit(work() ? 0 : 1);
  return pid;
}

// The median of the newest few measurements: one slow outlier (a page-cache
// flush, a burst of other load) must not throw the aim far off.
microseconds typical_of(const std::vector<microseconds>& runs) {
  const std::size_t n = std::min<std::size_t>(runs.size(), 5);
  std::vector<microseconds> recent(runs.end() - static_cast<std::ptrdiff_t>(n), runs.end());
  std::nth_element(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(n / 2), recent.end());
  // Needs at least one run; four runs give index 2, the upper middle.
  return recent[n / 2];
}

}  // namespace

KillReport kill_at_random_moments(const std::function<void()>& prepare, const std::function<bool()>& work,
                                  const std::function<void()>& check, const KillPlan& plan) {
  KillReport report;
  std::mt19937 rng(plan.seed);

  auto measure = [&]() -> bool {
    prepare();
    const auto started = Clock::now();
    const pid_t pid = start_child(work);
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      return false;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    report.uninterrupted.push_back(std::chrono::duration_cast<microseconds>(Clock::now() - started));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "the work failed when left to finish (status " << status << ")";
      return false;
    }
    return true;
  };

  for (int i = 0; i < 3; ++i) {
    if (!measure()) return report;
  }
  for (int k = 0; k < plan.kills; ++k) {
    if (k > 0 && k % plan.measure_every == 0 && !measure()) return report;
    report.typical = typical_of(report.uninterrupted);
    // With a typical 2000 us and a spread of 1.5, delays run from 0 to 3001 us.
    const auto span = static_cast<std::uint64_t>(static_cast<double>(report.typical.count()) * plan.spread) + 1;
    const microseconds delay(std::uniform_int_distribution<std::uint64_t>(0, span)(rng));

    prepare();
    const pid_t pid = start_child(work);
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      return report;
    }
    // A child that finishes early stays a zombie until waitpid, so its pid cannot be reused before
    // the kill.
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    check();
    // A fatal assertion only returns from check itself, so the loop has to stop here.
    if (::testing::Test::HasFatalFailure()) return report;
  }
  return report;
}

}  // namespace vemlo::test
