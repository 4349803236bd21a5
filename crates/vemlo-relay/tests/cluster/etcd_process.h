// A private single-member etcd from Debian's etcd-server for a test: free
// loopback ports, a temporary data directory, stopped (and its directory
// removed) when the object goes. Killed and started again on its data and
// ports to play an outage.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "relayd_process.h"
#include "vemlo/relay/cluster/etcd_client.h"
#include "vemlo/test/timing.h"

namespace vemlo::relay::test {

inline constexpr const char* ETCD_PROGRAM = "/usr/bin/etcd";

// A TCP port on loopback that was free a moment ago.
inline int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class EtcdProcess {
 public:
  EtcdProcess() : client_port_(free_tcp_port()), peer_port_(free_tcp_port()) {}
  ~EtcdProcess() { kill(); }
  EtcdProcess(const EtcdProcess&) = delete;
  EtcdProcess& operator=(const EtcdProcess&) = delete;

  static bool available() { return ::access(ETCD_PROGRAM, X_OK) == 0; }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(client_port_); }

  // Starts it and waits until it answers; false when it did not come up.
  bool start() {
    // After a kill, etcd comes back on a copy of its data: the locks a killed
    // etcd held on its files outlive the process for many seconds on this
    // kernel, and a new etcd on the same files would wait for them.
    const std::filesystem::path data = dir_.path / ("data" + std::to_string(generation_));
    if (generation_ > 0) {
      std::error_code ec;
      std::filesystem::copy(dir_.path / ("data" + std::to_string(generation_ - 1)), data,
                            std::filesystem::copy_options::recursive, ec);
      if (ec) return false;
    }
    ++generation_;
    const std::string client = url();
    const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
    std::vector<std::string> args = {ETCD_PROGRAM,
                                     "--name", "t",
                                     "--data-dir", data.string(),
                                     "--listen-client-urls", client,
                                     "--advertise-client-urls", client,
                                     "--listen-peer-urls", peer,
                                     "--initial-advertise-peer-urls", peer,
                                     "--initial-cluster", "t=" + peer};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = (dir_.path / "etcd.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0) return false;
    cluster::EtcdClient probe({{client}, std::chrono::milliseconds(500), std::chrono::milliseconds(200)});
    return vemlo::test::eventually([&] { return probe.range("probe").ok(); }, vemlo::test::patience(std::chrono::seconds(2)));
  }

  // SIGKILL, as a crash would end it; the data directory stays.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string log() const { return read_text(dir_.path / "etcd.log"); }

 private:
  TempDir dir_;
  int client_port_;
  int peer_port_;
  pid_t pid_ = -1;
  int generation_ = 0;  // starts so far
};

// Starts `etcd` or skips the test with the reason.
#define VEMLO_START_ETCD(etcd)                                                                       \
  do {                                                                                               \
    if (!vemlo::relay::test::EtcdProcess::available()) GTEST_SKIP() << "no /usr/bin/etcd (etcd-server)"; \
    ASSERT_TRUE((etcd).start()) << (etcd).log();                                                     \
  } while (0)

}  // namespace vemlo::relay::test
