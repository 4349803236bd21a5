/*
 * Finds the highest rate at which traffic still gets through a server with acceptable loss.
 * run_trial samples counters before and after a timed stretch of traffic and judges the
 * differences. search_max_rate calls it with rates that double, halve, close in on the limit and
 * are finally confirmed, advancing the caller's trial_id before each trial so that the traffic
 * source can tell trials apart. warm_up uses the same traffic source to get a given number of
 * flows going, and both it and run_trial leave the rate at 0.
 */
#include "experiment.h"

#include <cmath>
#include <cstdio>
#include <thread>

namespace vemlo::bench {

using namespace std::chrono_literals;

nlohmann::json TrialResult::to_json() const {
  return {{"offered_per_s", offered},
          {"seconds", seconds},
          {"sent", sent},
          {"received", received},
          {"skipped_by_pacer", skipped},
          {"send_errors", send_errors},
          {"loss", loss},
          {"delivered_per_s", delivered_per_s},
          {"server_cpu_s", server_cpu_s},
          {"server_cpu_s_per_million", server_cpu_s_per_million()},
          {"server_system_share", server_system_share},
          {"server_cores", server_cores},
          {"generator_cpu_s", generator_cpu_s},
          {"generator_cores", generator_cores},
          {"udp_receive_buffer_errors", udp_receive_buffer_errors},
          {"udp_out_datagrams", udp_out_datagrams},
          {"ok", ok},
          {"server_lost", server_lost},
          {"limited_by", limited_by}};
}

nlohmann::json SearchResult::to_json() const {
  nlohmann::json j;
  // A missing result is written as null, so the key is present either way.
  j["best"] = best ? best->to_json() : nlohmann::json();
  j["first_fail"] = first_fail ? first_fail->to_json() : nlohmann::json();
  j["trials"] = nlohmann::json::array();
  for (const auto& t : trials) j["trials"].push_back(t.to_json());
  return j;
}

TrialResult run_trial(Traffic& traffic, const std::vector<Side*>& sides, const CpuProbe& server, double rate,
                      const TrialSettings& settings, std::uint32_t trial_id) {
  TrialResult r;
  r.offered = rate;
  r.seconds = settings.seconds;
  // The error counters are running totals that are not reset here, so a trial counts only what was
  // added to them.
  std::uint64_t errors0 = 0;
  for (auto* s : sides) errors0 += s->send_errors.load();
  const auto s0 = server();
  const auto g0 = self_cpu();
  const auto u0 = udp_counters();
  const auto c0 = traffic.counts();
  const std::uint64_t t0 = now_ns();
  traffic.set_rate(rate, trial_id);
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds));
  traffic.set_rate(0, trial_id);  // same trial: late arrivals still count
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.drain_seconds));
  const auto c1 = traffic.counts();
  const std::uint64_t t1 = now_ns();
  const auto g1 = self_cpu();
  const auto s1 = server();
  const auto u1 = udp_counters();
  std::uint64_t errors1 = 0;
  for (auto* s : sides) errors1 += s->send_errors.load();

  // Covers sending and draining, so the core figures are averages over both: 3 s of CPU in a trial
  // of 4 s plus 1 s of drain is 0.6 cores.
  const double wall = static_cast<double>(t1 - t0) / 1e9;
  r.sent = c1.sent - c0.sent;
  r.received = c1.received - c0.received;
  r.skipped = c1.skipped - c0.skipped;
  r.send_errors = errors1 - errors0;
  // A trial that sent nothing counts as total loss, which also avoids dividing by zero.
  r.loss = r.sent ? 1.0 - static_cast<double>(r.received) / static_cast<double>(r.sent) : 1.0;
  if (r.loss < 0) r.loss = 0;  // duplicates cannot happen, but never report negative loss
  // Divides by the sending time alone, although packets that arrive during the drain are counted.
  r.delivered_per_s = static_cast<double>(r.received) / settings.seconds;
  if (s0 && s1) {
    r.server_cpu_s = static_cast<double>(s1->run_ns - s0->run_ns) / 1e9;
    const double user = static_cast<double>(s1->user_us - s0->user_us);
    const double sys = static_cast<double>(s1->system_us - s0->system_us);
    r.server_system_share = user + sys > 0 ? sys / (user + sys) : 0;
    r.server_cores = r.server_cpu_s / wall;
  }
  r.generator_cpu_s = static_cast<double>(g1.run_ns - g0.run_ns) / 1e9;
  r.generator_cores = r.generator_cpu_s / wall;
  r.udp_receive_buffer_errors = u1.receive_buffer_errors - u0.receive_buffer_errors;
  r.udp_out_datagrams = u1.out_datagrams - u0.out_datagrams;

  r.server_lost = !s0 || !s1;
  const double expected = rate * settings.seconds;
  // At 10000/s for 5 s, 50000 are expected and fewer than 48500 sent is too few. A single skipped
  // send is enough as well.
  const bool generator_short = r.skipped > 0 || static_cast<double>(r.sent) < 0.97 * expected;
  // A short generator fails the trial even without loss, because the offered rate was not really
  // offered; limited_by helps to tell the cases apart.
  r.ok = !r.server_lost && !generator_short && r.sent > 0 && r.loss <= settings.max_loss;
  // Who ran out of CPU: the server's packet work runs on one strand, so one
  // core is its ceiling; the generator has its worker threads; the machine
  // has its processors.
  const double cores = static_cast<double>(machine_load().processors);
  const bool server_full = r.server_cores >= 0.85;
  // With 2 generator threads on 4 processors, the generator is full at 1.7 cores and the machine
  // at 3.6.
  const bool generator_full =
      generator_short || r.generator_cores >= 0.85 * std::min<double>(settings.generator_threads, cores);
  const bool machine_full = r.server_cores + r.generator_cores >= 0.9 * cores;
  if (server_full && !generator_full) r.limited_by = "server";
  else if (generator_full && !server_full) r.limited_by = "generator";
  else if (machine_full || (server_full && generator_full)) r.limited_by = "machine";
  // Comes last to override the choice above, which had no server figures to go by.
  if (r.server_lost) r.limited_by = "server lost";
  return r;
}

SearchResult search_max_rate(Traffic& traffic, const std::vector<Side*>& sides, const CpuProbe& server,
                             double start, double max_rate, const TrialSettings& settings, std::uint32_t& trial_id,
                             const std::string& label) {
  SearchResult s;
  auto trial = [&](double rate, const TrialSettings& ts) {
    TrialResult r = run_trial(traffic, sides, server, rate, ts, ++trial_id);
    std::fprintf(stderr,
                 "  %-14s offered %8.0f/s  delivered %8.0f/s  loss %6.2f%%  server %.2f core  gen %.2f core"
                 "  udp out %llu rcvbuf-drops %llu%s%s\n",
                 label.c_str(), r.offered, r.delivered_per_s, r.loss * 100, r.server_cores, r.generator_cores,
                 static_cast<unsigned long long>(r.udp_out_datagrams),
                 static_cast<unsigned long long>(r.udp_receive_buffer_errors),
                 r.skipped ? "  (pacer behind)" : "", r.ok ? "" : "  FAIL");
    s.trials.push_back(r);
    return r;
  };
  // Keeps a bracket: best is the highest rate that passed, first_fail the lowest that failed.
  // Later phases narrow it.
  auto record = [&](const TrialResult& r) {
    if (r.ok) {
      if (!s.best || r.offered > s.best->offered) s.best = r;
    } else if (!s.first_fail || r.offered < s.first_fail->offered) {
      s.first_fail = r;
    }
  };

  double rate = start;
  // From 1000 this tries 1000, 2000, 4000; a failure at 4000 leaves the limit between 2000 and
  // 4000.
  while (rate <= max_rate) {
    TrialResult r = trial(rate, settings);
    record(r);
    // Without a server further trials would say nothing, so the search ends with what it has.
    if (r.server_lost) return s;
    if (!r.ok) break;
    rate *= 2;
  }
  // Nothing passed: come down until something does.
  for (int i = 0; !s.best && i < 5; ++i) {
    // Halves the lowest failed rate, at most five times, down to 1/32 of it.
    rate = (s.first_fail ? s.first_fail->offered : start) / 2;
    TrialResult r = trial(rate, settings);
    record(r);
    if (r.server_lost) return s;
  }
  if (!s.best) return s;
  // The geometric mean halves the gap as a ratio: between 2000 and 4000 it tries 2828. A ratio of
  // 2 shrinks to 1.41, 1.19, 1.09 and 1.04, so four steps get below 1.08. If nothing failed up to
  // max_rate, there is no gap to close.
  for (int i = 0; i < 4 && s.first_fail && s.first_fail->offered / s.best->offered > 1.08; ++i) {
    TrialResult r = trial(std::sqrt(s.best->offered * s.first_fail->offered), settings);
    record(r);
    if (r.server_lost) return s;
  }
  // Confirm with a trial twice as long; step down until one holds.
  TrialSettings longer = settings;
  longer.seconds = settings.seconds * 2;
  double confirm = s.best->offered;
  for (int i = 0; i < 3; ++i) {
    TrialResult r = trial(confirm, longer);
    // Replaces best even when the confirmed rate is lower, which record would refuse to do.
    if (r.ok) {
      s.best = r;
      return s;
    }
    if (!s.first_fail || r.offered < s.first_fail->offered) s.first_fail = r;
    if (r.server_lost) return s;
    confirm *= 0.9;
  }
  // Reached when none of the three long trials, at 1, 0.9 and 0.81 times the best rate, held; best
  // is then still the result of a short trial.
  return s;
}

bool warm_up(Traffic& traffic, std::size_t flows, std::uint32_t trial_id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // 50 packets per second for each flow, but at least 2000 in all: 100 flows get 5000, 10 flows
  // get 2000.
  traffic.set_rate(std::max<double>(2000, static_cast<double>(flows) * 50), trial_id);
  bool all = false;
  while (!all && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    all = traffic.flows_with_traffic() >= flows;
  }
  traffic.set_rate(0, trial_id);
  // Gives packets still under way time to arrive before the caller goes on.
  std::this_thread::sleep_for(100ms);
  // False means the limit passed before enough flows had carried traffic.
  return all;
}

}  // namespace vemlo::bench
