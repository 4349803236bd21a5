// One vemlo-relayd node of a test cluster on a real etcd (etcd_process.h),
// read through its log, /metrics and /healthz, and quic-go peers on it.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "etcd_process.h"
#include "go_peer.h"
#include "relayd_process.h"

namespace vemlo::relay::test {

// One node: its own working directory (the identity copied in), its output.
struct Node {
  TempDir dir;
  std::string name;
  int port = vemlo::relay::test::free_udp_port();
  pid_t pid = -1;
  int metrics_port = 0;
  std::string pin;

  ~Node() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      vemlo::relay::test::wait_exit(pid, std::chrono::seconds(5));
    }
  }

  // SIGKILL, as a crash ends it.
  void kill_now() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    vemlo::relay::test::wait_exit(pid, std::chrono::seconds(5));
    pid = -1;
  }

  std::filesystem::path out() const { return dir.path / "relayd.out"; }
  std::string log() const { return read_text(out()) + read_text(dir.path / "relayd.err"); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }

  // `advertise`: where the other nodes reach it, its own port unless given;
  // `extra`: more options.
  bool start(const EtcdProcess& etcd, const std::string& node_name, const std::string& advertise = {},
             const std::vector<std::string>& extra = {}) {
    name = node_name;
    std::vector<std::string> args = {"--listen",  "127.0.0.1", "--port",    std::to_string(port), "--metrics",
                                     "127.0.0.1:0", "--cluster", etcd.url(), "--node", name, "--advertise",
                                     advertise.empty() ? addr() : advertise, "--cluster-lease-ttl", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid = vemlo::relay::test::spawn_relayd(dir.path, args, out(), dir.path / "relayd.err");
    if (pid <= 0) return false;
    return vemlo::test::eventually(
        [&] {
          std::istringstream lines(log());
          for (std::string line; std::getline(lines, line);) {
            const std::string at = "vemlo-relayd: metrics at http://127.0.0.1:";
            if (line.rfind(at, 0) == 0) metrics_port = std::atoi(line.c_str() + at.size());
            if (line.rfind("PIN ", 0) == 0) pin = line.substr(4);
          }
          return !pin.empty() && metrics_port > 0;
        },
        vemlo::test::patience(std::chrono::seconds(1)));
  }

  std::optional<double> metric(const std::string& series) const { return vemlo::relay::test::metric_value(http_get(metrics_port, "/metrics"), series); }
  std::optional<double> health(const std::string& series) const { return vemlo::relay::test::metric_value(http_get(metrics_port, "/healthz"), series); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
};

// A connected quic-go peer on `node`.
inline std::unique_ptr<vemlo::test::GoPeer> peer_on(const Node& node) {
  auto peer = std::make_unique<vemlo::test::GoPeer>(vemlo::test::GoPeer::client_args(node.addr(), node.pin));
  EXPECT_EQ(peer->read_line(std::chrono::seconds(10)).rfind("connected", 0), 0u);
  return peer;
}

}  // namespace vemlo::relay::test
