// vemlo_bench_relay: the relay as the benchmark runs it, in a process of its
// own so that its CPU time and memory are its own. It runs the real runner
// (run_relay, the same code as vemlo-relayd and the control panel) on
// 127.0.0.1 with a port from bind(0), logs relay events to a file, and answers
// commands on standard input, one line each:
//   stats     STATS line: CPU (exact run time and the user/system split),
//             resident memory, and the registry's and endpoint's counts
//             (with --cluster also the directory's hosts and the open links)
//   cg-zero   start a callgrind measurement (no effect outside valgrind)
//   cg-dump   write the callgrind measurement since cg-zero
//   quit      stop (also at end of input, or after --max-seconds)
//
// With --cluster URLS --node NAME the relay is one node of a cluster, joined
// through the same code as vemlo-relayd --cluster (relayd/cluster_node.h),
// on a port picked here so that it can advertise it to the other nodes.
#include <valgrind/callgrind.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "cluster_node.h"
#include "common.h"
#include "vemlo/net/identity.h"
#include "vemlo/relay/runner.h"

namespace {

using namespace vemlo::bench;
using namespace std::chrono_literals;

// Connections the relay's endpoints hold, asked from this (non-worker) thread.
std::size_t connection_count(const vemlo::relay::RelayHandle& handle) {
  asio::io_context io;
  auto result = asio::co_spawn(io, handle.connection_count(), asio::use_future);
  io.run_for(2s);
  return result.wait_for(0s) == std::future_status::ready ? result.get() : SIZE_MAX;
}

// A loopback UDP port that was free a moment ago: a cluster node must know
// its port before it serves, to advertise it.
unsigned short free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = ".";
  unsigned threads = 0;
  unsigned endpoints = 1;  // one unless a section compares several
  bool metrics = false;
  double max_seconds = 900;
  std::string cluster_urls, node;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir") dir = argv[++i];
    else if (a == "--threads") threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--endpoints") endpoints = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--metrics") metrics = std::string(argv[++i]) == "1";
    else if (a == "--max-seconds") max_seconds = std::strtod(argv[++i], nullptr);
    else if (a == "--cluster") cluster_urls = argv[++i];
    else if (a == "--node") node = argv[++i];
  }
  std::filesystem::create_directories(dir);

  // Standard output carries the command replies: relay events go to a file,
  // which costs the relay what writing its log costs in service.
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "relay.log").string(), true);
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", sink));
  spdlog::set_level(spdlog::level::info);

  vemlo::relay::RunOptions options;
  options.identity_path = dir / std::string(vemlo::net::IDENTITY_FILE_NAME);
  options.worker_threads = threads;
  options.io_threads = endpoints;
  // VEMLO_BENCH_RELAY_METRICS=1 runs the relay with its metrics counting, as
  // vemlo-relayd --metrics does, to measure what counting costs.
  // --metrics 1 counts too, for the sections that read what crossed
  // between endpoints.
  if (const char* on = std::getenv("VEMLO_BENCH_RELAY_METRICS"); metrics || (on != nullptr && std::string(on) == "1")) {
    options.metrics = std::make_shared<vemlo::relay::RelayMetrics>();
  }
  asio::ip::udp::endpoint listen(asio::ip::make_address_v4("127.0.0.1"), 0);
  std::unique_ptr<vemlo::relayd::ClusterNode> cluster;
  if (!cluster_urls.empty()) {
    listen.port(free_udp_port());
    vemlo::relayd::ClusterArgs args;
    for (std::size_t at = 0; at <= cluster_urls.size();) {
      const std::size_t comma = std::min(cluster_urls.find(',', at), cluster_urls.size());
      args.urls.push_back(cluster_urls.substr(at, comma - at));
      at = comma + 1;
    }
    args.node = node;
    args.advertise = "127.0.0.1:" + std::to_string(listen.port());
    auto joined = vemlo::relayd::ClusterNode::start(args, options.identity_path, options.metrics);
    if (!joined) {
      std::fprintf(stderr, "vemlo_bench_relay: cluster: %s\n", joined.error().message.c_str());
      return 1;
    }
    cluster = std::move(*joined);
    options.cluster = cluster->registry_side();
    options.links = cluster->links();
  }
  auto [sender, receiver] = vemlo::relay::make_report_channel();
  std::thread relay(vemlo::relay::run_relay, std::move(sender), listen, options);
  auto report = receiver.receive();
  if (!report || std::holds_alternative<vemlo::relay::Failed>(*report)) {
    std::fprintf(stderr, "vemlo_bench_relay: %s\n",
                 report ? std::get<vemlo::relay::Failed>(*report).message.c_str() : "relay thread ended");
    relay.join();
    return 1;
  }
  vemlo::relay::RelayHandle handle = std::get<vemlo::relay::Ready>(*report).handle;
  if (cluster) cluster->attach(handle.registry);
  auto identity = vemlo::net::load_or_create_identity(options.identity_path);
  if (!identity) {
    handle.stop();
    relay.join();
    return 1;
  }
  std::printf("READY port=%u pin=%s pid=%d\n", handle.local_endpoint().port(),
              vemlo::net::fingerprint_hex(*identity).c_str(), static_cast<int>(::getpid()));
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_seconds);
  bool input_closed = false;
  while (!input_closed && std::chrono::steady_clock::now() < deadline) {
    auto cmd = read_command_line(500ms, input_closed);
    if (!cmd) continue;
    if (*cmd == "stats") {
      // The counts first: asking the endpoint costs the relay a little CPU,
      // which should fall before the CPU sample, not after it.
      const std::size_t conns = connection_count(handle);
      char extra[384];
      const auto counted = options.metrics ? options.metrics->snapshot() : vemlo::relay::RelayMetrics::Snapshot{};
      std::snprintf(extra, sizeof extra, "hosts=%llu sessions=%llu conns=%lld forwarded=%llu crossed=%llu",
                    static_cast<unsigned long long>(handle.registry->host_count()),
                    static_cast<unsigned long long>(handle.registry->session_count()),
                    conns == SIZE_MAX ? -1LL : static_cast<long long>(conns),
                    static_cast<unsigned long long>(counted.datagrams_forwarded),
                    static_cast<unsigned long long>(counted.datagrams_crossed));
      if (cluster) {
        const auto health = cluster->health();
        const std::size_t used = std::strlen(extra);
        std::snprintf(extra + used, sizeof extra - used, " directory_hosts=%llu links=%llu reachable=%d",
                      static_cast<unsigned long long>(health.directory_hosts),
                      static_cast<unsigned long long>(health.links), health.reachable ? 1 : 0);
      }
      // Each packet thread's exact run time, io_ns_0=... io_ns_1=...
      std::string io;
      for (const auto& t : self_threads()) {
        if (t.name.rfind("vemlo-io-", 0) == 0) io += " io_ns_" + t.name.substr(9) + "=" + std::to_string(t.run_ns);
      }
      std::printf("%s%s\n", stats_line(self_cpu(), self_rss_kib(), extra).c_str(), io.c_str());
    } else if (*cmd == "cg-zero") {
      CALLGRIND_ZERO_STATS;
      std::printf("OK\n");
    } else if (cmd->rfind("cg-dump", 0) == 0) {
      CALLGRIND_DUMP_STATS_AT("forwarding");
      std::printf("OK\n");
    } else if (*cmd == "quit") {
      break;
    } else {
      std::printf("ERR unknown command\n");
    }
    std::fflush(stdout);
  }
  handle.stop();
  handle = {};
  relay.join();
  // Leaves the cluster: the lease is revoked, the node's hosts go at once.
  cluster.reset();
  return 0;
}
