// vemlo-relayd as an operator runs it: in an empty directory, serving
// independent quic-go peers, refusing bad arguments, stopping on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "go_peer.h"
#include "vemlo/net/identity.h"
#include "vemlo/test/timing.h"

using namespace std::chrono_literals;

namespace {

// A UDP port that was free a moment ago.
int free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Starts vemlo-relayd in `dir`; its standard output goes to `output` when
// one is given.
pid_t spawn_relayd(const std::filesystem::path& dir, std::vector<std::string> args,
                   const std::filesystem::path& output = {}) {
  args.insert(args.begin(), VEMLO_RELAYD_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  posix_spawn(&pid, VEMLO_RELAYD_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (vemlo::test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, vemlo::test::patience(500ms))) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -2;
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct TempDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("vemlo-relayd-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(Relayd, RefusesBadArgumentsWithStatusTwo) {
  TempDir dir;
  for (std::vector<std::string> args : {std::vector<std::string>{"--port", "0"}, {"--port", "70000"},
                                        {"--port", "abc"}, {"--port"}, {"--bogus"}}) {
    EXPECT_EQ(wait_exit(spawn_relayd(dir.path, args)), 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(Relayd, ServesQuicGoPeersFromAnEmptyDirectoryAndStopsOnSigterm) {
  TempDir dir;
  const int port = free_udp_port();
  TempDir logs;
  const auto output = logs.path / "stdout";
  pid_t pid = spawn_relayd(dir.path, {"--port", std::to_string(port)}, output);
  ASSERT_GT(pid, 0);
  // The PIN line comes once the relay serves.
  ASSERT_TRUE(vemlo::test::eventually([&] { return read_text(output).find("PIN ") != std::string::npos; },
                                      vemlo::test::patience(500ms)))
      << read_text(output);
  const auto key = dir.path / "vemlo-relay-identity.key";
  auto identity = vemlo::net::load_or_create_identity(key);
  ASSERT_TRUE(identity.ok());
  const std::string pin = vemlo::net::fingerprint_hex(*identity);
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  {
    vemlo::test::GoPeer host(vemlo::test::GoPeer::client_args(addr, pin));
    ASSERT_EQ(host.read_line(10s).rfind("connected " + pin, 0), 0u);
    vemlo::test::GoPeer client(vemlo::test::GoPeer::client_args(addr, pin));
    ASSERT_EQ(client.read_line(10s).rfind("connected", 0), 0u);
    EXPECT_EQ(host.command("register 1 -"), "reply 01000000");
    EXPECT_EQ(client.command("connect 1 -"), "reply 030000000000001000000000");
    EXPECT_EQ(host.command("accept_uni 5s"), "uni 0000000c030000000000001000000000");

    ::kill(pid, SIGTERM);
    EXPECT_EQ(host.command("wait_closed 5s"), "closed app 0 durduruldu");
    EXPECT_EQ(wait_exit(pid), 0);
  }
}

}  // namespace
