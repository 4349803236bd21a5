/*
 * Measures the calling process and the machine through /proc and getrusage, and drives helper
 * processes over pipes. The measuring functions read their sources afresh on each call and leave a
 * counter at zero when its value cannot be read. stats_line and parse_key_values are two ends of
 * one text format, so one process can print its figures and another can look them up by key. Child
 * and read_command_line are likewise two ends of a line protocol: one side writes a command and
 * waits for a reply with a known prefix, and closing the pipe tells the other side to stop.
 */
#include "common.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace vemlo::bench {

// Taken from the steady clock, so only differences between two values mean anything, and setting
// the system time does not disturb them.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

namespace {

// Reads to the end of the stream without asking for a size, since files in /proc report a size of
// 0. An unreadable file gives an empty string.
std::string read_small_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uint64_t timeval_us(const timeval& tv) {
  return static_cast<std::uint64_t>(tv.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(tv.tv_usec);
}

}  // namespace

std::vector<ThreadCpu> self_threads() {
  std::vector<ThreadCpu> out;
  // With an error code, a directory that cannot be opened gives an empty range instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ThreadCpu t;
    t.tid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    const std::string dir = entry.path().string();
    // Takes the first number only, the time spent on a CPU. If the thread has exited since it was
    // listed, the read gives nothing and the value stays 0.
    std::istringstream(read_small_file(dir + "/schedstat")) >> t.run_ns;
    std::string comm = read_small_file(dir + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    t.name = comm;
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    const std::string stat = read_small_file(dir + "/stat");
    // Searches from the back because a thread name may itself contain ")".
    auto close = stat.rfind(')');
    if (close != std::string::npos) {
      // Skipping ") " makes the state the first word read. Counting from 3, the twelfth word is
      // then field 14, the user time.
      std::istringstream rest(stat.substr(close + 2));
      std::string field;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) t.user_ticks = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) t.system_ticks = std::strtoull(field.c_str(), nullptr, 10);
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// run_ns adds up the threads alive right now, so the difference of two samples holds only if no
// thread ended in between. The getrusage figures also include threads that have ended.
CpuSample self_cpu() {
  CpuSample s;
  for (const auto& t : self_threads()) s.run_ns += t.run_ns;
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  s.user_us = timeval_us(ru.ru_utime);
  s.system_us = timeval_us(ru.ru_stime);
  s.voluntary_switches = static_cast<std::uint64_t>(ru.ru_nvcsw);
  s.involuntary_switches = static_cast<std::uint64_t>(ru.ru_nivcsw);
  return s;
}

std::uint64_t self_rss_kib() {
  std::istringstream in(read_small_file("/proc/self/status"));
  std::string line;
  while (std::getline(in, line)) {
    // 6 is the length of "VmRSS:"; strtoull skips the blanks after it and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

std::string stats_line(const CpuSample& cpu, std::uint64_t rss_kib, const std::string& extra) {
  char buf[256];
  // Six numbers of up to 20 digits and 55 characters of labels make 175 at most, so buf holds them
  // all. `extra` has no bound and is appended outside it.
  std::snprintf(buf, sizeof buf, "STATS cpu_ns=%llu user_us=%llu system_us=%llu rss_kib=%llu vcsw=%llu ivcsw=%llu",
                static_cast<unsigned long long>(cpu.run_ns), static_cast<unsigned long long>(cpu.user_us),
                static_cast<unsigned long long>(cpu.system_us), static_cast<unsigned long long>(rss_kib),
                static_cast<unsigned long long>(cpu.voluntary_switches),
                static_cast<unsigned long long>(cpu.involuntary_switches));
  std::string line = buf;
  if (!extra.empty()) line += " " + extra;
  return line;
}

// Words without "=" are skipped, such as the leading STATS. The split is at the first "=", so
// "a=b=c" gives key a and value "b=c"; a value cannot contain blanks. Order and duplicates are
// kept.
KeyValues parse_key_values(const std::string& line) {
  KeyValues kv;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    kv.items.emplace_back(word.substr(0, eq), word.substr(eq + 1));
  }
  return kv;
}

// The first match wins if a key occurs twice. A value that is not a number also reads as 0.
std::uint64_t KeyValues::u(const std::string& key) const {
  for (const auto& [k, v] : items) {
    if (k == key) return std::strtoull(v.c_str(), nullptr, 10);
  }
  return 0;
}

std::string KeyValues::s(const std::string& key) const {
  for (const auto& [k, v] : items) {
    if (k == key) return v;
  }
  return {};
}

// Tells a missing key from one whose value is 0 or empty, which u and s cannot do.
bool KeyValues::has(const std::string& key) const {
  return std::any_of(items.begin(), items.end(), [&](const auto& kv) { return kv.first == key; });
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // With four values, p = 50 gives rank 2 and index 1, and p = 99 gives ceil(3.96) = 4 and index
  // 3. For p = 0 the rank is 0 and the smallest value is taken; the min below keeps a p above 100
  // on the last one.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
  std::size_t i = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return values[std::min(i, values.size() - 1)];
}

Load machine_load() {
  Load l;
  std::istringstream(read_small_file("/proc/loadavg")) >> l.one_minute;
  // hardware_concurrency may return 0 when the count is unknown, so 1 is the floor.
  l.processors = std::max(1u, std::thread::hardware_concurrency());
  std::string avg = read_small_file("/proc/loadavg");
  std::istringstream in(avg);
  std::string a, b, c;
  in >> a >> b >> c;
  double up = 0;
  std::istringstream(read_small_file("/proc/uptime")) >> up;
  char buf[160];
  std::snprintf(buf, sizeof buf, "up %.0f min, load average: %s, %s, %s (%u processors)", up / 60.0, a.c_str(),
                b.c_str(), c.c_str(), l.processors);
  l.uptime_text = buf;
  return l;
}

UdpCounters udp_counters() {
  std::istringstream in(read_small_file("/proc/net/snmp"));
  std::string names, values, line;
  while (std::getline(in, line)) {
    // The protocol has two such lines, column names first and values second. The blank after the
    // colon is part of the match.
    if (line.rfind("Udp: ", 0) == 0) {
      if (names.empty()) {
        names = line;
      } else {
        values = line;
        break;
      }
    }
  }
  UdpCounters c;
  std::istringstream n(names), v(values);
  std::string key, value;
  // Drops the "Udp:" label from both lines so that names and values pair up. Going by name keeps
  // the result right whatever the order or number of columns.
  n >> key;
  v >> value;
  while (n >> key && v >> value) {
    const std::uint64_t x = std::strtoull(value.c_str(), nullptr, 10);
    if (key == "InDatagrams") c.in_datagrams = x;
    if (key == "OutDatagrams") c.out_datagrams = x;
    if (key == "RcvbufErrors") c.receive_buffer_errors = x;
    if (key == "SndbufErrors") c.send_buffer_errors = x;
    if (key == "InErrors") c.in_errors = x;
  }
  return c;
}

// Falls back to the current directory when the link cannot be read.
std::string executable_dir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : p.parent_path().string();
}

// ------------------------------------------------------------------ Child

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_fd_(std::exchange(other.in_fd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      buffer_(std::move(other.buffer_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far has to be ended before its pid and descriptors are overwritten. This
    // can block for as long as finish waits.
    release();
    pid_ = std::exchange(other.pid_, -1);
    in_fd_ = std::exchange(other.in_fd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

Child::~Child() { release(); }

// Does nothing on a default or moved-from Child, where the pid and both descriptors are -1. The
// output pipe is closed only after the wait, so a child that still prints while stopping does not
// hit a broken pipe.
void Child::release() noexcept {
  if (pid_ > 0) (void)finish(std::chrono::seconds(10));
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  in_fd_ = out_fd_ = -1;
  pid_ = -1;
}

std::optional<Child> Child::spawn(const std::vector<std::string>& argv, const std::string& stderr_path) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps our pipe ends out of every child. If another child inherited the write end
  // of this input, closing it here would no longer signal end of input. The dup2 copies on 0 and 1
  // do not carry the flag.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  if (!stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers, so they point into a private copy, which must stay
  // alive and unchanged until the call returns.
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // The program is looked up in PATH if argv[0] has no slash, so argv needs at least that one
  // entry.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The child's two ends are closed here whether or not the spawn worked. While this process held
  // the write end of the output pipe, read_line could never see end of output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return std::nullopt;
  }
  Child c;
  c.pid_ = pid;
  c.in_fd_ = to_child[1];
  c.out_fd_ = from_child[0];
  return c;
}

// A pipe may accept only part of the data, so the loop goes on from where the last write stopped.
// After finish has closed the input, this returns false.
bool Child::send_line(const std::string& line) {
  if (in_fd_ < 0) return false;
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(in_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered text comes first, before the clock or the pipe is looked at. Several lines that
    // arrived in one read are thus handed out one per call, even with a zero timeout or after the
    // child has gone.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of output or a read error closes the pipe for good, and the next round returns nothing.
    // Text left without a newline is not handed out.
    if (n <= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
      continue;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> Child::read_line_starting(const std::string& prefix, std::chrono::milliseconds timeout) {
  // One deadline covers all skipped lines, so a child that keeps printing cannot stretch the wait.
  // Skipped lines are gone for later calls.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line;
  }
}

std::optional<std::string> Child::ask(const std::string& command, const std::string& prefix,
                                      std::chrono::milliseconds timeout) {
  if (!send_line(command)) return std::nullopt;
  return read_line_starting(prefix, timeout);
}

int Child::finish(std::chrono::milliseconds grace) {
  // Also the answer to a second call, since the pid is cleared once the child is reaped.
  if (pid_ <= 0) return -1;
  // Closing the input is the request to stop, so it has to come before the wait.
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    // waitpid has no timeout of its own, so it is polled every 20 ms until the deadline.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0) {
      // A status of -1 does not pass WIFEXITED below, so the method returns -1 here as well.
      status = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Once reaped, the number may go to another process and must not be signalled or waited for
  // again.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> read_command_line(std::chrono::milliseconds timeout, bool& input_closed) {
  // Keeps what was read past the first newline for the next call. Being shared by all callers, it
  // is the reason for the one-thread rule.
  static std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    // Checked after the buffer, so complete commands that arrived before the end of input are
    // still delivered. The caller must pass the same flag each time, false at first.
    if (input_closed) return std::nullopt;
    // A zero timeout still looks once at what is already waiting.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{0, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[1024];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error counts as end of input too.
    if (n <= 0) {
      input_closed = true;
      continue;
    }
    buffer.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace vemlo::bench
