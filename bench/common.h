// Measurement helpers shared by the benchmark programs: a process's own CPU
// time and memory, percentiles, the machine's load, the UDP drop counters,
// and child processes driven by one line of text per command.
//
// Threads: every function may be called from any thread. Child is used by one
// thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vemlo::bench {

std::uint64_t now_ns();

// CPU time of the calling process. run_ns comes from the scheduler's exact
// per-thread accounting (/proc/self/task/*/schedstat); the user/system split
// from getrusage is tick-sampled, so it is used as a ratio only.
struct CpuSample {
  std::uint64_t run_ns = 0;
  std::uint64_t user_us = 0;
  std::uint64_t system_us = 0;
  std::uint64_t voluntary_switches = 0;
  std::uint64_t involuntary_switches = 0;
};
CpuSample self_cpu();

// Per-thread exact run time of the calling process, in nanoseconds, with the
// tick-sampled user and system times (clock ticks) of each thread.
struct ThreadCpu {
  pid_t tid = 0;
  std::string name;
  std::uint64_t run_ns = 0;
  std::uint64_t user_ticks = 0;
  std::uint64_t system_ticks = 0;
};
std::vector<ThreadCpu> self_threads();

// Resident set of the calling process in KiB (VmRSS).
std::uint64_t self_rss_kib();

// The stats line both benchmark servers print: "STATS key=value ...".
std::string stats_line(const CpuSample& cpu, std::uint64_t rss_kib, const std::string& extra);

// Parsed "key=value" pairs of a line; missing keys read as 0.
struct KeyValues {
  std::vector<std::pair<std::string, std::string>> items;
  std::uint64_t u(const std::string& key) const;
  std::string s(const std::string& key) const;
  bool has(const std::string& key) const;
};
KeyValues parse_key_values(const std::string& line);

// p in [0, 100]; nearest-rank on a sorted copy. 0 for an empty set.
double percentile(std::vector<double> values, double p);

// The 1-minute load average and the number of online processors.
struct Load {
  double one_minute = 0;
  unsigned processors = 0;
  std::string uptime_text;  // the same line `uptime` shows, from /proc
};
Load machine_load();

// UDP counters of the current network namespace (/proc/net/snmp).
struct UdpCounters {
  std::uint64_t in_datagrams = 0;
  std::uint64_t out_datagrams = 0;
  std::uint64_t receive_buffer_errors = 0;
  std::uint64_t send_buffer_errors = 0;
  std::uint64_t in_errors = 0;
};
UdpCounters udp_counters();

// The directory the running executable is in.
std::string executable_dir();

// A child program whose standard input and output are pipes to us. Commands
// are single lines; the child answers each with one line. Dropping the Child
// closes its input (the benchmark servers stop on end of input) and reaps it,
// killing it if it has not ended within a few seconds.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  // Starts argv[0] with the given arguments; stderr is inherited unless
  // stderr_path is set.
  static std::optional<Child> spawn(const std::vector<std::string>& argv, const std::string& stderr_path = {});

  pid_t pid() const { return pid_; }
  bool send_line(const std::string& line);
  // Next line of output, or nothing after `timeout` or at end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Next line that starts with `prefix`, skipping others.
  std::optional<std::string> read_line_starting(const std::string& prefix, std::chrono::milliseconds timeout);
  // Sends `command` and waits for the reply line starting with `prefix`.
  std::optional<std::string> ask(const std::string& command, const std::string& prefix,
                                 std::chrono::milliseconds timeout);
  // Closes input and waits up to `grace` for the exit; kills after that.
  // Returns the exit status, or -1 when it had to be killed.
  int finish(std::chrono::milliseconds grace);

 private:
  void release() noexcept;
  pid_t pid_ = -1;
  int in_fd_ = -1;   // child's standard input
  int out_fd_ = -1;  // child's standard output
  std::string buffer_;
};

// For the benchmark servers: the next command line on standard input, or
// nothing after `timeout`. Sets `input_closed` once the driver has gone away
// (end of input), which is the servers' signal to stop. One thread only.
std::optional<std::string> read_command_line(std::chrono::milliseconds timeout, bool& input_closed);

}  // namespace vemlo::bench
