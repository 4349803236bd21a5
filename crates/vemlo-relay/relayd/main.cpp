// vemlo-relayd: the relay without a window, for servers and benchmarks, and
// the operator's tool for its access keys.
//
// Serving runs in the current directory (same identity file as the control
// panel), prints the address and PIN, logs relay events to standard output,
// and on a stop request (stop_request.h) closes every connection with code 0
// and "durduruldu". `keys` edits the token database and exits; the relay itself
// only ever reads that database. Exit statuses: command_line.h.
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster_node.h"
#include "command_line.h"
#include "keys_command.h"
#include "metrics_exporter.h"
#include "reach_text.h"
#include "stop_request.h"
#include "vemlo/net/identity.h"
#include "vemlo/relay/log.h"
#include "vemlo/relay/runner.h"

namespace {

using namespace vemlo::relayd;

std::int64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

// Logs each of the three reach lines whose text changed (the relay's log is
// this program's standard output); on the reach thread only.
class ReachPrinter {
 public:
  void operator()(const vemlo::relay::reach::ReachReport& report) {
    show(mapping_, mapping_line(report));
    show(address_, public_address_line(report));
    show(verdict_, verdict_line(report));
  }

 private:
  static void show(std::string& last, std::string line) {
    if (line == last) return;
    last = std::move(line);
    vemlo::relay::relay_log().info("{}", last);
  }
  std::string mapping_, address_, verdict_;
};

int serve(const ServeArgs& args) {
  vemlo::relay::RunOptions options;
  options.token_db = args.token_db;
  options.io_threads = args.threads;
  options.reach.map_port = args.map_port;
  if (args.map_lease) options.reach.lease = *args.map_lease;
  options.reach.stun_servers = args.stun;
  if (options.reach.wanted()) {
    options.reach.on_change = [printer = std::make_shared<ReachPrinter>()](const auto& report) { (*printer)(report); };
  }
  // Made first thing, so its start time is the process's.
  if (args.metrics) options.metrics = std::make_shared<vemlo::relay::RelayMetrics>();

  // Before the relay's threads start, so that they inherit the blocked signals.
  StopRequest stop_request;

  // The node joins its cluster before the relay serves, so every host that
  // registers is published; etcd is reached from the directory's own
  // threads, and an etcd that does not answer yet delays nothing here.
  std::unique_ptr<ClusterNode> cluster;
  if (args.cluster) {
    auto joined = ClusterNode::start(*args.cluster, options.identity_path, options.metrics);
    if (!joined) {
      std::fprintf(stderr, "vemlo-relayd: %s\n", joined.error().message.c_str());
      return EXIT_FAILED;
    }
    cluster = std::move(*joined);
    options.cluster = cluster->registry_side();
    options.links = cluster->links();
  }

  auto [sender, receiver] = vemlo::relay::make_report_channel();
  std::thread relay(vemlo::relay::run_relay, std::move(sender), asio::ip::udp::endpoint(args.listen, args.port),
                    options);

  auto report = receiver.receive();
  if (!report || std::holds_alternative<vemlo::relay::Failed>(*report)) {
    // The failure may be the bind or the identity file, so the hint names both.
    std::fprintf(stderr,
                 "vemlo-relayd: cannot serve %s: %s; check that --listen names an address of this machine, that "
                 "nothing else holds the port, and that the working directory is writable\n",
                 describe_listen(args.listen, args.port).c_str(),
                 report ? std::get<vemlo::relay::Failed>(*report).message.c_str() : "relay thread ended");
    relay.join();
    return EXIT_FAILED;
  }
  vemlo::relay::RelayHandle handle = std::get<vemlo::relay::Ready>(*report).handle;
  if (cluster) cluster->attach(handle.registry);
  std::unique_ptr<MetricsExporter> exporter;
  if (args.metrics) {
    MetricsExporter::ClusterProbe probe;
    if (cluster) probe = [node = cluster.get()] { return node->health(); };
    auto started =
        MetricsExporter::start(*args.metrics, options.metrics, handle.registry, std::move(probe), handle.reach);
    if (!started) {
      std::fprintf(stderr, "vemlo-relayd: %s (%s)\n", started.error().message.c_str(), started.error().cause.c_str());
      handle.stop();
      handle = {};
      relay.join();
      return EXIT_FAILED;
    }
    exporter = std::move(*started);
    const std::string host = args.metrics->substr(0, args.metrics->rfind(':'));
    std::printf("vemlo-relayd: metrics at http://%s:%u/metrics\n", host.c_str(), exporter->port());
    std::printf("vemlo-relayd: health at http://%s:%u/healthz\n", host.c_str(), exporter->port());
  }
  if (auto identity = vemlo::net::load_or_create_identity(options.identity_path)) {
    const std::size_t threads = handle.endpoints.size();
    std::printf("vemlo-relayd: %s\nvemlo-relayd: %zu packet thread%s\nPIN %s\n",
                describe_listen(args.listen, args.port).c_str(), threads, threads == 1 ? "" : "s",
                vemlo::net::fingerprint_hex(*identity).c_str());
    if (args.cluster) {
      std::printf("vemlo-relayd: cluster node %s, reached by the other nodes at %s\n", args.cluster->node.c_str(),
                  args.cluster->advertise.c_str());
    }
    std::fflush(stdout);
  }

  stop_request.wait();
  handle.stop();
  handle = {};
  relay.join();
  exporter.reset();
  // Leaves the cluster: the lease is revoked and the node's hosts go at once.
  cluster.reset();
  return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto command = parse_command_line(args);
  if (!command) {
    std::fprintf(stderr, "vemlo-relayd: %s\n", command.error().message.c_str());
    return EXIT_USAGE;
  }
  if (const auto* help = std::get_if<ShowHelp>(&*command)) {
    const std::string_view text = help->keys ? keys_usage_text() : usage_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return EXIT_OK;
  }
  if (std::holds_alternative<ShowVersion>(*command)) {
    std::printf("vemlo-relayd %s\n", VEMLO_VERSION);
    return EXIT_OK;
  }
  if (const auto* keys = std::get_if<KeysArgs>(&*command)) return run_keys(*keys, unix_now(), stdout, stderr);
  return serve(std::get<ServeArgs>(*command));
}
