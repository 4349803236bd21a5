// vemlo-relayd as a child process, for the tests that run the real program:
// a private working directory, a free port, spawning with its output in
// files, and waiting for its exit. VEMLO_RELAYD_PATH names the program; the
// environment may name another build of it to run through a launcher
// instead (VEMLO_RELAYD_EXE with VEMLO_RELAYD_LAUNCHER: the Windows program
// under Wine).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vemlo/test/timing.h"

namespace vemlo::relay::test {

// A fresh directory under the system's temporary one, removed with all it
// holds.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() /
           ("vemlo-relayd-" + std::to_string(::getpid()) + "-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// The file's whole content; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A UDP port that was free a moment ago on both families (bound on the IPv6
// wildcard with IPv4 mapped in), or on IPv4 where the machine has no IPv6.
inline int free_udp_port() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd >= 0) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t len = sizeof a;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    if (bound) return ntohs(a.sin6_port);
  }
  fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The program and the arguments that come before the relay's own.
inline std::vector<std::string> relayd_command() {
  const char* exe = std::getenv("VEMLO_RELAYD_EXE");
  const char* launcher = std::getenv("VEMLO_RELAYD_LAUNCHER");
  if (exe && *exe && launcher && *launcher) return {launcher, exe};
  return {VEMLO_RELAYD_PATH};
}

// Whether the program under test is the Windows build under Wine.
inline bool relayd_under_wine() {
  const char* launcher = std::getenv("VEMLO_RELAYD_LAUNCHER");
  return launcher && std::filesystem::path(launcher).filename() == "wine";
}

// Starts vemlo-relayd in `dir`; standard output and error go to the given
// files when they are not empty. The process id, or -1.
inline pid_t spawn_relayd(const std::filesystem::path& dir, std::vector<std::string> args,
                          const std::filesystem::path& out = {}, const std::filesystem::path& err = {}) {
  const std::vector<std::string> command = relayd_command();
  args.insert(args.begin(), command.begin(), command.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  if (!out.empty()) posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!err.empty()) posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status; -1 after a signal; -2 when it did not end within `limit`
// and was killed.
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (vemlo::test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -2;
}

// The body of GET `path` from 127.0.0.1:`port` (the program's metrics
// exporter), or "" when none came.
inline std::string http_get(int port, const std::string& path = "/metrics") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

// The value of the sample written exactly as `series` (name and labels) in
// Prometheus text.
inline std::optional<double> metric_value(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::strtod(line.c_str() + series.size() + 1, nullptr);
  }
  return std::nullopt;
}

}  // namespace vemlo::relay::test
