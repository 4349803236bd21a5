// Child processes for the end-to-end tests: the X server, the window
// manager, the program under test and the X command-line tools that act for
// the person at the screen (xdotool, xclip, import).
//
// Every wait has a deadline, so a tool that hangs fails a step instead of the
// whole test run. A Child that is still running when its owner goes away is
// sent SIGTERM, then SIGKILL, and reaped: nothing outlives the test. Only the
// processes these objects started are ever signalled, each by its own id.
//
// Not thread-safe; one test thread drives everything.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vemlo::gui::e2e {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// This process's environment with `changes` applied: a value sets the
// variable, nullopt removes it. In the form posix_spawn takes ("NAME=value").
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes);

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::vector<std::string> env;   // the whole environment
  std::filesystem::path cwd;      // empty: this process's working directory
  // Standard output and error go to this file (created or truncated);
  // empty: /dev/null. Standard input is always /dev/null.
  std::filesystem::path output;
  // Extra descriptors for the child: {ours, the number the child sees}.
  std::vector<std::pair<int, int>> descriptors;
};

class Child {
 public:
  // Throws std::runtime_error when the process cannot be started.
  explicit Child(const SpawnOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The wait status once the child has ended, or nothing if it is still
  // running when `timeout` has passed.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  bool running();
  // SIGTERM, up to `grace` to end, then SIGKILL; reaps it.
  void stop(std::chrono::milliseconds grace = 2s);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  bool finished = false;  // false: killed at the deadline
  int status = -1;        // wait status when finished
  std::string out;
  std::string err;

  bool ok() const;  // finished with exit code 0
  // "exit 1: <stderr>" and the like, for failure messages.
  std::string describe() const;
};

// Runs a command to its end, collecting its output, killing it at `timeout`.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::chrono::milliseconds timeout);

// Text of a wait status: "exit 0", "signal 9".
std::string wait_status_text(int status);

}  // namespace vemlo::gui::e2e
