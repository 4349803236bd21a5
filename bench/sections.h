// The sections of the relay benchmark. Each starts the server it measures
// (the relay or the baseline forwarder) as a process of its own, drives it
// from a fresh run time of ours, and returns its figures as JSON; progress
// goes to standard error.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vemlo::bench {

struct Options {
  std::string out_dir;      // JSON, logs, callgrind files (in the build tree)
  std::string bin_dir;      // where the benchmark programs are
  unsigned generator_threads = 2;
  double trial_seconds = 1.0;
  std::size_t scale_connections = 10000;
  double hold_seconds = 60;
  double churn_seconds = 6;
  std::size_t churn_workers = 32;  // session cycles in flight at once
  std::size_t ping_count = 3000;
  bool profile = true;
  unsigned relay_threads = 0;  // the relay's worker threads; 0: its default (one per processor)
  unsigned relay_endpoints = 1;  // the relay's packet threads (endpoints on its port)
  double soak_seconds = 600;
};

nlohmann::json run_transport(const Options& options);
nlohmann::json run_transport_profile(const Options& options);
nlohmann::json run_throughput(const Options& options, bool relay, std::size_t pairs);
nlohmann::json run_latency(const Options& options, bool relay);
nlohmann::json run_scale(const Options& options);
nlohmann::json run_churn(const Options& options);
// Client Initials that never answer, from many loopback addresses and ports,
// while real peers register: what the flood costs the relay per packet against
// a real handshake, and how long a registration takes meanwhile.
nlohmann::json run_flood(const Options& options);
nlohmann::json run_relay_profile(const Options& options);
// Mixed load for options.soak_seconds (idle peers, forwarding pairs and
// session churn at once): the relay's memory over time, its drift, and every
// error seen. Not part of the default run.
nlohmann::json run_soak(const Options& options);
// System calls and context switches per forwarded datagram (perf tracepoints),
// the relay against the baseline at the same rate.
nlohmann::json run_syscall_census(const Options& options, bool relay, double rate);
// The relay on one and on two endpoints (packet threads) at 1 and 64 pairs:
// delivered rate, CPU per datagram, each packet thread's share, the share of
// datagrams that crossed between endpoints, and what a crossing costs (all
// sessions within one endpoint against all across two, at one rate).
nlohmann::json run_endpoints(const Options& options);
// Moderate rates: `rate` datagrams/s in all over 8 and over 64 pairs, the
// relay's CPU per datagram against the forwarder's at the same rate.
nlohmann::json run_moderate(const Options& options, double rate);
// Two relay nodes of one cluster on a private etcd: the same datagrams at
// CROSSNODE_RATES over 1 and 8 pairs with hosts and clients on one node, then
// with the hosts on the other; the CPU both nodes spent per delivered
// datagram, and a ping-pong's round trip, on one node and across.
inline constexpr double CROSSNODE_RATES[] = {20000, 80000};
nlohmann::json run_crossnode(const Options& options);

}  // namespace vemlo::bench
