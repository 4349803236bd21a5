// Trials at a fixed offered rate and the search for the highest rate that
// loses at most 1%, with the CPU each side spent and which side limited it.
//
// Threads: the driver thread only; the traffic runs on its own run time.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "loadgen.h"

namespace vemlo::bench {

// CPU of the thing measured (the relay or the baseline forwarder process, or
// the server thread of the transport benchmark).
using CpuProbe = std::function<std::optional<CpuSample>()>;

struct TrialResult {
  double offered = 0;  // datagrams per second asked of the pacers (all flows)
  double seconds = 0;  // sending time
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t skipped = 0;  // the pacer fell behind by this many sends
  std::uint64_t send_errors = 0;
  double loss = 0;             // 1 - received / sent
  double delivered_per_s = 0;  // received / seconds
  double server_cpu_s = 0;     // exact run time of the measured server
  double server_system_share = 0;  // kernel share of it (rusage ratio)
  double server_cores = 0;     // server CPU / wall time
  double generator_cpu_s = 0;
  double generator_cores = 0;
  std::uint64_t udp_receive_buffer_errors = 0;  // kernel drops in this network namespace
  std::uint64_t udp_out_datagrams = 0;          // packets sent by everyone in the namespace
  bool ok = false;
  bool server_lost = false;  // the server stopped answering (it crashed)
  std::string limited_by;  // "server", "generator", "machine" or "" (none saturated)

  double server_cpu_s_per_million() const { return received ? server_cpu_s / static_cast<double>(received) * 1e6 : 0; }
  nlohmann::json to_json() const;
};

struct TrialSettings {
  double seconds = 1.0;
  double drain_seconds = 0.25;
  double max_loss = 0.01;
  unsigned generator_threads = 1;
};

// One trial: `rate` datagrams per second in total for `settings.seconds`,
// then a short drain; counts only this trial's payloads.
TrialResult run_trial(Traffic& traffic, const std::vector<Side*>& sides, const CpuProbe& server, double rate,
                      const TrialSettings& settings, std::uint32_t trial_id);

struct SearchResult {
  std::optional<TrialResult> best;        // highest rate with loss <= max_loss (confirmed)
  std::optional<TrialResult> first_fail;  // the lowest rate that failed
  std::vector<TrialResult> trials;
  nlohmann::json to_json() const;
};

// Doubles from `start` until a trial fails, narrows the gap geometrically,
// then confirms the best rate with a longer trial.
SearchResult search_max_rate(Traffic& traffic, const std::vector<Side*>& sides, const CpuProbe& server,
                             double start, double max_rate, const TrialSettings& settings, std::uint32_t& trial_id,
                             const std::string& label);

// Sends at a low rate until every flow has delivered something (path MTU
// discovery on every hop) or `limit` passes. True when every flow did.
bool warm_up(Traffic& traffic, std::size_t flows, std::uint32_t trial_id, std::chrono::milliseconds limit);

}  // namespace vemlo::bench
