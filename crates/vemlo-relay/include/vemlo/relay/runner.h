// Running the relay on a thread of its own, and telling its starter once
// whether it came up.
//
// run_relay is a thread body: it builds its own run time, loads the identity,
// binds, sends exactly one StartReport, serves until the endpoint is closed
// (RelayHandle::stop from any thread), then releases everything of the run.
#pragma once

#include <asio/ip/udp.hpp>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vemlo/net/identity.h"
#include "vemlo/quic/endpoint.h"
#include "vemlo/relay/reach/reachability.h"
#include "vemlo/relay/service.h"

namespace vemlo::relay {

// The starter's handle to a running relay: second handles to its endpoints
// (one per I/O thread, all on one port) and a share of its registry (for the
// live counts).
struct RelayHandle {
  std::vector<quic::Endpoint> endpoints;
  std::shared_ptr<RelayRegistry> registry;
  // The port mapping's and STUN's latest report; absent unless asked for
  // (RunOptions::reach).
  std::shared_ptr<const reach::ReachBoard> reach = nullptr;

  // Closes every connection of every endpoint with code 0 and "durduruldu";
  // the relay thread then ends. Safe from any thread, at any time.
  void stop() {
    for (auto& endpoint : endpoints) endpoint.close(STOP_CODE, STOP_REASON);
  }
  // The address and port the relay serves on (the same for every endpoint).
  asio::ip::udp::endpoint local_endpoint() const {
    return endpoints.empty() ? asio::ip::udp::endpoint() : endpoints.front().local_endpoint();
  }
  // Connections held over all endpoints; for tests and benchmarks.
  asio::awaitable<std::size_t> connection_count() const;
};

struct Ready {
  RelayHandle handle;
};
struct Failed {
  std::string message;  // the error's displayed text alone
};
using StartReport = std::variant<Ready, Failed>;

namespace detail {
struct ReportSlot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<StartReport> report;
  bool sender_gone = false;
};
}  // namespace detail

// Sending end of the one-report channel; dropping it disconnects.
class ReportSender {
 public:
  explicit ReportSender(std::shared_ptr<detail::ReportSlot> slot) : slot_(std::move(slot)) {}
  ReportSender(ReportSender&&) noexcept = default;
  ReportSender& operator=(ReportSender&&) noexcept = default;
  ~ReportSender() { release(); }

  void send(StartReport report);
  void release();

 private:
  std::shared_ptr<detail::ReportSlot> slot_;
};

// Receiving end; polled without blocking by a window, or waited on.
class ReportReceiver {
 public:
  enum class Status { Empty, Ready, Disconnected };
  explicit ReportReceiver(std::shared_ptr<detail::ReportSlot> slot) : slot_(std::move(slot)) {}

  // The report if one has arrived; Disconnected when the sender is gone
  // without sending one.
  std::pair<Status, std::optional<StartReport>> try_receive();
  // Blocks until a report arrives or the sender is gone.
  std::optional<StartReport> receive();

 private:
  std::shared_ptr<detail::ReportSlot> slot_;
};

std::pair<ReportSender, ReportReceiver> make_report_channel();

struct RunOptions {
  std::filesystem::path identity_path{std::string(net::IDENTITY_FILE_NAME)};
  std::optional<std::filesystem::path> token_db;  // the control panel passes none
  unsigned worker_threads = 0;                    // 0: one per logical processor
  // Endpoints on the one port, each with an I/O thread of its own (0: one
  // per logical processor). Where the system cannot share a port, one.
  unsigned io_threads = 0;
  // Counted into when given (vemlo-relayd --metrics); the control panel passes none.
  std::shared_ptr<RelayMetrics> metrics;
  // vemlo-relayd --cluster: the run's registry joins it before serving.
  std::shared_ptr<RegistryCluster> cluster;
  // vemlo-relayd --cluster: the links to the other nodes; the endpoints
  // then serve their protocol too.
  std::shared_ptr<ClusterLinks> links;
  // Tests only: shorter idle timeout and keep-alive than the relay's own.
  std::shared_ptr<const quic::TransportConfig> transport;
  // Port mapping and STUN, off unless asked for: nothing is sent to a
  // gateway or a STUN server otherwise. Started once the relay serves; its
  // mapping is removed when the relay stops (at most reach::STOP_GRACE).
  reach::ReachOptions reach;
};

// Thread body. Failure texts: the identity's and configuration's messages,
// "relay endpoint", or "çalışma-zamanı: " followed by the system's text.
void run_relay(ReportSender sender, asio::ip::udp::endpoint bind_address, RunOptions options = {});

}  // namespace vemlo::relay
