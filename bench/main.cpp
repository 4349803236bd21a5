// vemlo_bench: the relay benchmark. Runs every section (the transport alone,
// the baseline forwarder and the relay at 1, 8 and 64 pairs, latency, 10,000
// idle connections, session churn, two cluster nodes with sessions across
// them, and the callgrind profiles), prints one
// table and writes everything as JSON. tools/bench.sh builds and runs it.
// With --soak it runs only the soak: ten minutes of mixed load against one
// relay, reporting memory drift and every error (not part of the default run).
//
// Figures are ratios to the baseline measured in the same run: absolute
// times on a shared 2-core machine are noise. The load at start and end is
// printed with the table.
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "sections.h"

namespace {

using namespace vemlo::bench;
using nlohmann::json;

constexpr const char* USAGE =
    "usage: vemlo_bench [--out DIR] [--quick] [--no-profile] [--only LIST] [--generator-threads N]\n"
    "                   [--relay-threads N] [--churn-workers N] [--scale-connections N] [--hold-seconds S]\n"
    "                   [--trial-seconds S] [--time-limit S]\n"
    "       vemlo_bench --soak [--soak-seconds S] [--out DIR] [--time-limit S]\n"
    "  LIST: comma-separated of transport,throughput,latency,census,churn,flood,scale,endpoints,moderate,\n"
    "        crossnode,profile\n"
    "  --soak: only the soak run (mixed load, 600 s unless told), its own summary and soak.json\n";

// Walks `path` one key at a time by pointer, so nothing is copied, and checks each key before
// indexing because a const json must not be indexed with an absent key. A missing key, a
// non-object on the way or a non-numeric leaf gives the fallback. The default NaN is what the
// tables rely on: it passes through later arithmetic, prints as "-" and marks a verdict as
// unknown, so a section that failed half-way still gets its rows.
double num(const json& j, const std::vector<std::string>& path, double fallback = NAN) {
  const json* p = &j;
  for (const auto& k : path) {
    if (!p->is_object() || !p->contains(k)) return fallback;
    p = &(*p)[k];
  }
  return p->is_number() ? p->get<double>() : fallback;
}

// `f` is one of the literal formats below, each with one double.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string fmt(double v, const char* f = "%.0f") {
  // Caught here because snprintf would print "nan". Infinity is not caught, so a ratio over a zero
  // baseline prints as "inf", while zero over zero is NaN and prints as "-".
  if (std::isnan(v)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}
#pragma GCC diagnostic pop

// 1234567 -> "1,234,567"
std::string grouped(double v) {
  if (std::isnan(v)) return "-";
  // Rounding first takes halves away from zero, so 2.5 becomes 3, where "%.0f" alone would give 2.
  const std::string digits = fmt(std::round(v));
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, this one included, are a multiple of
    // three. In "1234567" that is at i = 1 (6 left) and i = 4 (3 left). The test for '-' stops
    // "-123456" from becoming "-,123,456", and i > 0 stops a leading comma in "123".
    if (i > 0 && digits[i - 1] != '-' && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// `known` is separate from `holds` because a comparison with NaN is false: without it a figure
// that was never measured would read "NO" instead of "?".
std::string verdict(bool known, bool holds) { return !known ? "?" : holds ? "yes" : "NO"; }

// Collects rows of text and lays them out once all are known, since a column's width depends on
// its longest cell. Rows may differ in length. An empty row stands for a horizontal rule, which is
// how rule() stores one without a second type.
struct Table {
  std::vector<std::vector<std::string>> rows;
  void add(std::vector<std::string> r) { rows.push_back(std::move(r)); }
  void rule() { rows.push_back({}); }
  std::string render() const {
    std::vector<std::size_t> w;
    for (const auto& r : rows) {
      for (std::size_t i = 0; i < r.size(); ++i) {
        // Columns are visited in order, so growing by one is enough to make w[i] valid. Widths are
        // counted in bytes, so cells are expected to be plain ASCII.
        if (w.size() <= i) w.push_back(0);
        w[i] = std::max(w[i], r[i].size());
      }
    }
    std::size_t total = 0;
    // The 2 is the gap that follows each cell when rows are written below, so a rule spans all
    // columns, gaps included.
    for (auto x : w) total += x + 2;
    std::string out;
    for (const auto& r : rows) {
      if (r.empty()) {
        out += std::string(total, '-') + "\n";
        continue;
      }
      for (std::size_t i = 0; i < r.size(); ++i) {
        std::string cell = r[i];
        // Numbers right-aligned, words left-aligned.
        const bool numeric = !cell.empty() && (std::isdigit(static_cast<unsigned char>(cell[0])) || cell[0] == '-');
        // The first two columns hold labels and stay left-aligned even when they start with a
        // digit. From the third on, the first character decides: "12,000" and the placeholder "-"
        // go right, while "+80 us" and ">= 2,000" go left.
        if (i > 1 && numeric) cell = std::string(w[i] - cell.size(), ' ') + cell;
        else cell += std::string(w[i] - cell.size(), ' ');
        out += cell + "  ";
      }
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += "\n";
    }
    return out;
  }
};

// The throughput search's best trial, or null.
const json& best(const json& section) {
  // Static, because the function returns a reference and a local null would be gone by the time
  // the caller reads it. num() on this null gives NaN, so callers need no check of their own.
  // Otherwise the result points into `section`, which must outlive it, and a section with "search"
  // must also have "best".
  static const json none;
  if (!section.is_object() || !section.contains("search")) return none;
  return section["search"]["best"];
}

// Describes the first rate that failed in a throughput search, for example "server (server 0.99,
// gen 1.40 cores)". A section without a search, or a search in which no rate failed, gives "-". An
// empty "limited_by" means the failure was not put down to a lack of CPU on either side.
std::string limit_text(const json& section) {
  const json& fail = section.is_object() && section.contains("search") ? section["search"]["first_fail"] : json();
  if (fail.is_null()) return "-";
  std::string who = fail.value("limited_by", "");
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s (server %.2f, gen %.2f cores)", who.empty() ? "neither saturated" : who.c_str(),
                fail.value("server_cores", 0.0), fail.value("generator_cores", 0.0));
  return buf;
}

// The soak run alone: its samples as they come (standard error), then a
// summary of memory drift and errors. Exit status 1 when any error was seen.
int run_soak_only(const Options& o) {
  const Load load0 = machine_load();
  const json j = run_soak(o);
  // Written before the error check, so a soak that could not run still leaves its JSON behind. The
  // unnamed stream is closed at the end of this statement, so the file is complete before the
  // summary is printed.
  std::ofstream(o.out_dir + "/soak.json") << j.dump(2) << "\n";
  std::printf("Vemlo relay soak run\nstart: %s\nend:   %s\n", load0.uptime_text.c_str(),
              machine_load().uptime_text.c_str());
  // "error" is a single text saying that the soak did not run and there are no figures to show.
  // "errors", read further down, is the list of things that went wrong during a soak that did run.
  if (j.contains("error")) {
    std::printf("soak could not run: %s\n", j["error"].get<std::string>().c_str());
    return 1;
  }
  Table t;
  t.add({"figure", "", "value"});
  t.rule();
  t.add({"ran (s)", "", fmt(num(j, {"seconds"}))});
  t.add({"load", "", fmt(num(j, {"idle_connections"})) + " idle conns, " + fmt(num(j, {"pairs"})) + " pairs at " +
                         grouped(num(j, {"rate_per_second"})) + " dgrams/s, " + fmt(num(j, {"churn_workers"})) +
                         " churn workers"});
  t.add({"relay memory (KiB)", "fresh", grouped(num(j, {"relay_rss_kib_fresh"}))});
  t.add({"", "first after warm-up (at " + fmt(num(j, {"drift", "from_s"})) + " s)",
         grouped(num(j, {"drift", "rss_kib_first"}))});
  t.add({"", "last", grouped(num(j, {"drift", "rss_kib_last"}))});
  t.add({"", "peak", grouped(num(j, {"drift", "rss_kib_peak"}))});
  t.add({"", "change first -> last", fmt(num(j, {"drift", "change_kib"}))});
  t.add({"", "trend (KiB per minute)", fmt(num(j, {"drift", "slope_kib_per_minute"}), "%.1f")});
  t.add({"forwarding", "sent / received", grouped(num(j, {"forwarded", "sent"})) + " / " +
                                              grouped(num(j, {"forwarded", "received"}))});
  // Loss is stored as a fraction, so 0.00012 is shown as "0.012%". Three decimals keep a small
  // loss over a long run from being shown as zero.
  t.add({"", "loss", fmt(num(j, {"forwarded", "loss"}) * 100, "%.3f%%")});
  t.add({"churn", "cycles (per second)", grouped(num(j, {"churn", "cycles"})) + " (" +
                                             fmt(num(j, {"churn", "per_second"})) + ")"});
  t.add({"after close", "hosts/sessions/conns", fmt(num(j, {"after_close", "hosts"})) + "/" +
                                                    fmt(num(j, {"after_close", "sessions"})) + "/" +
                                                    fmt(num(j, {"after_close", "connections"}))});
  const std::size_t errors = j["errors"].size();
  t.add({"errors", "", errors == 0 ? std::string("none") : std::to_string(errors)});
  std::printf("%s", t.render().c_str());
  for (const auto& e : j["errors"]) std::printf("error: %s\n", e.get<std::string>().c_str());
  std::printf("\nJSON: %s/soak.json\n", o.out_dir.c_str());
  return errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.bin_dir = executable_dir();
  o.out_dir = o.bin_dir + "/results";
  std::string only;
  double time_limit = 590;
  bool time_limit_given = false;
  bool quick = false;
  double trial_seconds = 0;
  bool soak = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fputs(USAGE, stderr);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--out") o.out_dir = next();
    else if (a == "--quick") quick = true;
    else if (a == "--no-profile") o.profile = false;
    else if (a == "--only") only = "," + next() + ",";
    else if (a == "--generator-threads") o.generator_threads = static_cast<unsigned>(std::stoul(next()));
    else if (a == "--churn-workers") o.churn_workers = std::stoul(next());
    else if (a == "--relay-threads") o.relay_threads = static_cast<unsigned>(std::stoul(next()));
    else if (a == "--scale-connections") o.scale_connections = std::stoul(next());
    else if (a == "--hold-seconds") o.hold_seconds = std::stod(next());
    // Longer trials leave time to attach a profiler to the relay mid-trial.
    else if (a == "--trial-seconds") trial_seconds = std::stod(next());
    else if (a == "--time-limit") {
      time_limit = std::stod(next());
      time_limit_given = true;
    } else if (a == "--soak") soak = true;
    else if (a == "--soak-seconds") o.soak_seconds = std::stod(next());
    else if (a == "--help" || a == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    } else {
      std::fputs(USAGE, stderr);
      return 2;
    }
  }
  if (quick) {
    o.trial_seconds = 0.5;
    o.scale_connections = 2000;
    o.hold_seconds = 10;
    o.churn_seconds = 3;
    o.ping_count = 1000;
  }
  if (trial_seconds > 0) o.trial_seconds = trial_seconds;
  if (soak && !time_limit_given) time_limit = o.soak_seconds + 300;  // set-up and wind-down
  // A server that dies must not take the driver with it when we next write
  // to its input.
  std::signal(SIGPIPE, SIG_IGN);
  auto want = [&](const char* s) { return only.empty() || only.find("," + std::string(s) + ",") != std::string::npos; };
  std::filesystem::create_directories(o.out_dir);

  // Everything stops by itself: past the limit the driver exits, which
  // closes the servers' input and stops them too.
  std::thread([time_limit] {
    std::this_thread::sleep_for(std::chrono::duration<double>(time_limit));
    std::fprintf(stderr, "vemlo_bench: time limit of %.0f s reached, stopping\n", time_limit);
    std::fflush(stderr);
    ::_exit(3);
  }).detach();

  if (soak) return run_soak_only(o);

  const std::uint64_t started = now_ns();
  json report;
  const Load load0 = machine_load();
  std::fprintf(stderr, "vemlo_bench: %s\n", load0.uptime_text.c_str());
  report["load_at_start"] = {{"load_1min", load0.one_minute}, {"uptime", load0.uptime_text}};
  const UdpCounters udp0 = udp_counters();
  report["network_namespace_private"] = udp0.in_datagrams + udp0.out_datagrams < 100;
  report["generator_threads"] = o.generator_threads;
  {
    std::time_t t = std::time(nullptr);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    report["date"] = buf;
  }
  auto save = [&] {
    std::ofstream(o.out_dir + "/bench.json") << report.dump(2) << "\n";
  };

  if (want("transport")) {
    report["transport"] = run_transport(o);
    if (o.profile) report["transport_profile"] = run_transport_profile(o);
    save();
  }
  if (want("throughput")) {
    for (std::size_t pairs : {1, 8, 64}) {
      report["baseline_" + std::to_string(pairs)] = run_throughput(o, false, pairs);
      report["relay_" + std::to_string(pairs)] = run_throughput(o, true, pairs);
      save();
    }
  }
  if (want("latency")) {
    report["latency_baseline"] = run_latency(o, false);
    report["latency_relay"] = run_latency(o, true);
    save();
  }
  if (want("churn")) {
    report["churn"] = run_churn(o);
    save();
  }
  if (want("flood")) {
    report["flood"] = run_flood(o);
    save();
  }
  if (want("scale")) {
    report["scale"] = run_scale(o);
    save();
  }
  if (want("endpoints")) {
    report["endpoints"] = run_endpoints(o);
    save();
  }
  if (want("moderate")) {
    report["moderate"] = run_moderate(o, 20000);
    save();
  }
  if (want("crossnode")) {
    report["crossnode"] = run_crossnode(o);
    save();
  }
  if (want("census")) {
    report["syscalls_baseline"] = run_syscall_census(o, false, 20000);
    report["syscalls_relay"] = run_syscall_census(o, true, 20000);
    save();
  }
  if (want("profile") && o.profile) {
    report["relay_profile"] = run_relay_profile(o);
    save();
  }
  const Load load1 = machine_load();
  report["load_at_end"] = {{"load_1min", load1.one_minute}, {"uptime", load1.uptime_text}};
  report["seconds"] = static_cast<double>(now_ns() - started) / 1e9;

  // ------------------------------------------------------------ the table
  Table t;
  t.add({"section", "figure", "relay", "baseline", "ratio", "target", "holds"});
  t.rule();
  if (report.contains("transport")) {
    const json& tr = report["transport"];
    const json& b = tr.contains("search") ? tr["search"]["best"] : json();
    t.add({"transport", "1 conn: delivered dgrams/s (<=1% loss)", grouped(num(b, {"delivered_per_s"})), "", "", "", ""});
    t.add({"", "max datagram size used (bytes)", fmt(num(tr, {"max_datagram_size"})), "", "", "", ""});
    if (tr.contains("sender") && tr.contains("receiver")) {
      const double sc = num(tr, {"sender", "cpu_s"}), rc = num(tr, {"receiver", "cpu_s"});
      const double kernel = (sc * num(tr, {"sender", "system_share"}) + rc * num(tr, {"receiver", "system_share"})) /
                            (sc + rc);
      t.add({"", "CPU: sender / receiver (cores)", fmt(num(tr, {"sender", "cores"}), "%.2f") + " / " +
                                                        fmt(num(tr, {"receiver", "cores"}), "%.2f"),
             "", "", "", ""});
      std::string split = "kernel " + fmt(kernel * 100, "%.0f%%");
      report["transport_time_split"]["kernel"] = kernel;
      if (report.contains("transport_profile") && report["transport_profile"].contains("self_by_group")) {
        for (const auto& g : report["transport_profile"]["self_by_group"]) {
          const double share = (1 - kernel) * g["share"].get<double>();
          report["transport_time_split"][g["group"].get<std::string>()] = share;
          if (share >= 0.005) split += ", " + g["group"].get<std::string>() + " " + fmt(share * 100, "%.0f%%");
        }
      }
      t.add({"", "time split (both ends)", split, "", "", "", ""});
    }
    t.rule();
  }
  for (std::size_t pairs : {1, 8, 64}) {
    const std::string p = std::to_string(pairs);
    if (!report.contains("relay_" + p)) continue;
    const json& rs = report["relay_" + p];
    const json& bs = report["baseline_" + p];
    const json& rb = best(rs);
    const json& bb = best(bs);
    const double r_rate = num(rb, {"delivered_per_s"}), b_rate = num(bb, {"delivered_per_s"});
    const double r_cpu = num(rb, {"server_cpu_s_per_million"}), b_cpu = num(bb, {"server_cpu_s_per_million"});
    const std::string sec = "throughput " + p + (pairs == 1 ? " pair" : " pairs");
    // What the relay must reach against the forwarder, at 1 and 64 pairs.
    const double min_rate = pairs == 1 ? 0.6 : pairs == 64 ? 0.5 : NAN;
    const double max_cpu = pairs == 1 ? 2.0 : pairs == 64 ? 2.5 : NAN;
    std::string target, holds, cpu_target, cpu_holds;
    if (!std::isnan(min_rate)) {
      target = fmt(min_rate, ">= %.1fx");
      holds = verdict(!std::isnan(r_rate) && !std::isnan(b_rate), r_rate >= min_rate * b_rate);
      cpu_target = fmt(max_cpu, "<= %.1fx");
      cpu_holds = verdict(!std::isnan(r_cpu) && !std::isnan(b_cpu), r_cpu <= max_cpu * b_cpu);
    }
    t.add({sec, "forwarded dgrams/s (<=1% loss)", grouped(r_rate), grouped(b_rate), fmt(r_rate / b_rate, "%.2fx"),
           target, holds});
    t.add({"", "Mbit/s of payload", fmt(r_rate * 1200 * 8 / 1e6), fmt(b_rate * 1200 * 8 / 1e6),
           fmt(r_rate / b_rate, "%.2fx"), "", ""});
    t.add({"", "server CPU s per million dgrams", fmt(r_cpu, "%.2f"), fmt(b_cpu, "%.2f"), fmt(r_cpu / b_cpu, "%.2fx"),
           cpu_target, cpu_holds});
    t.add({"", "server kernel share", fmt(num(rb, {"server_system_share"}) * 100, "%.0f%%"),
           fmt(num(bb, {"server_system_share"}) * 100, "%.0f%%"), "", "", ""});
    t.add({"", "loss at that rate", fmt(num(rb, {"loss"}) * 100, "%.2f%%"), fmt(num(bb, {"loss"}) * 100, "%.2f%%"), "",
           "<= 1%", ""});
    t.add({"", "next rate failed, limited by", limit_text(rs), limit_text(bs), "", "", ""});
    if (rs.contains("server_lost")) {
      // The relay's last words, e.g. a failed assertion, shortened to fit.
      std::string why = rs["server_lost"].get<std::string>();
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      if (auto nl = why.rfind('\n'); nl != std::string::npos) why = why.substr(nl + 1);
      if (why.size() > 90) why = "..." + why.substr(why.size() - 87);
      t.add({"", "RELAY DIED during the search", why, "", "", "", "NO"});
    }
    t.rule();
  }
  if (report.contains("syscalls_relay")) {
    const json& r = report["syscalls_relay"];
    const json& b = report["syscalls_baseline"];
    bool first = true;
    for (const char* key : {"all system calls", "context-switches", "recvmmsg", "sendmmsg", "epoll_wait", "futex",
                            "timerfd_settime", "epoll_ctl"}) {
      const double rv = num(r, {"per_forwarded_datagram", key}), bv = num(b, {"per_forwarded_datagram", key});
      if (std::isnan(rv) && std::isnan(bv)) continue;
      t.add({first ? "syscalls (1 pair, 20k/s)" : "", std::string(key) + " per forwarded dgram", fmt(rv, "%.2f"),
             fmt(bv, "%.2f"), bv > 0 ? fmt(rv / bv, "%.1fx") : "", "", ""});
      first = false;
    }
    t.rule();
  }
  if (report.contains("latency_relay")) {
    const json& lr = report["latency_relay"];
    const json& lb = report["latency_baseline"];
    for (auto [key, name] : {std::pair{"p50_us", "p50"}, {"p99_us", "p99"}, {"p999_us", "p99.9"}}) {
      const double r = num(lr, {key}), b = num(lb, {key});
      // The relay may add this much to the forwarder's round trip.
      const double slack = std::string(key) == "p50_us" ? 100 : std::string(key) == "p99_us" ? 150 : NAN;
      t.add({std::string(key) == "p50_us" ? "latency (ping-pong)" : "", std::string("round trip ") + name + " (us)",
             fmt(r), fmt(b), fmt(r - b, "%+.0f us"), std::isnan(slack) ? "" : fmt(slack, "<= base + %.0f us"),
             std::isnan(slack) ? "" : verdict(!std::isnan(r) && !std::isnan(b), r <= b + slack)});
    }
    t.add({"", "samples / lost", fmt(num(lr, {"samples"})) + " / " + fmt(num(lr, {"lost"})),
           fmt(num(lb, {"samples"})) + " / " + fmt(num(lb, {"lost"})), "", "", ""});
    t.rule();
  }
  if (report.contains("endpoints")) {
    const json& e = report["endpoints"];
    const auto at = [&](const std::string& name, const char* trial = "at_best") -> const json& {
      static const json none;
      return e.contains(name) && e[name].contains(trial) ? e[name][trial] : none;
    };
    const auto cpu_us = [&](const std::string& name) { return num(at(name), {"server_cpu_us_per_dgram"}); };
    for (const char* pairs : {"1", "64"}) {
      const std::string one = std::string("e1_") + pairs, two = std::string("e2_") + pairs;
      const double r1 = num(at(one), {"delivered_per_s"}), r2 = num(at(two), {"delivered_per_s"});
      const double c1 = cpu_us(one), c2 = cpu_us(two);
      t.add({std::string("endpoints, ") + pairs + (pairs[0] == '1' && pairs[1] == 0 ? " pair" : " pairs"),
             "delivered dgrams/s: 2 endpoints / 1", grouped(r2), grouped(r1), fmt(r2 / r1, "%.2fx"), "", ""});
      t.add({"", "relay CPU us per dgram, each at its best: 2 endpoints / 1", fmt(c2, "%.2f"), fmt(c1, "%.2f"),
             fmt(c2 / c1, "%.2fx"), "", ""});
      const double c2_same = num(at(two, "at_one_endpoint_rate"), {"server_cpu_us_per_dgram"});
      t.add({"", "relay CPU us per dgram at the 1-endpoint rate: 2 endpoints / 1", fmt(c2_same, "%.2f"),
             fmt(c1, "%.2f"), fmt(c2_same / c1, "%.2fx"), "<= 1.15x",
             verdict(!std::isnan(c1) && !std::isnan(c2_same), c2_same <= 1.15 * c1)});
      const json& shares = at(two).contains("thread_shares") ? at(two)["thread_shares"] : json();
      std::string split = "-";
      double low = NAN, high = NAN;
      if (shares.is_array() && shares.size() == 2 && shares[0].is_number() && shares[1].is_number()) {
        low = std::min(shares[0].get<double>(), shares[1].get<double>());
        high = std::max(shares[0].get<double>(), shares[1].get<double>());
        split = fmt(shares[0].get<double>() * 100, "%.0f%%") + " / " + fmt(shares[1].get<double>() * 100, "%.0f%%");
      }
      const bool many = pairs[1] != 0;
      t.add({"", "packet work per thread (2 endpoints)", split, "", "", many ? "35-65% each" : "",
             many ? verdict(!std::isnan(low), low >= 0.35 && high <= 0.65) : ""});
      t.add({"", "datagrams crossing endpoints", fmt(num(at(two), {"crossed_share"}) * 100, "%.0f%%"), "", "", "", ""});
    }
    if (e.contains("placed_within") && e.contains("placed_across")) {
      const double within = num(e["placed_within"], {"server_cpu_us_per_dgram"});
      const double across = num(e["placed_across"], {"server_cpu_us_per_dgram"});
      t.add({"", "64 pairs at " + grouped(num(e["placed_across"], {"offered_per_s"})) + "/s: CPU us within / across",
             fmt(within, "%.2f") + " / " + fmt(across, "%.2f"), "", "", "", ""});
      t.add({"", "extra relay CPU per crossing dgram (us)", fmt(across - within, "%.2f"), "", "", "<= 1.5",
             verdict(!std::isnan(within) && !std::isnan(across), across - within <= 1.5)});
    }
    if (e.contains("scale_e2")) {
      const json& s = e["scale_e2"];
      t.add({"", "2 endpoints, idle: KiB per conn / idle CPU / set-up CPU us",
             fmt(num(s, {"hold", "relay_kib_per_connection"}), "%.1f") + " / " +
                 fmt(num(s, {"hold", "relay_idle_core_share"}) * 100, "%.1f%%") + " / " +
                 fmt(num(s, {"setup", "relay_cpu_us_per_connection"})),
             "", "", "", ""});
    }
    t.rule();
  }
  if (report.contains("moderate")) {
    const json& m = report["moderate"];
    for (const char* pairs : {"8", "64"}) {
      const double r = num(m, {std::string("relay_") + pairs, "server_cpu_us_per_dgram"});
      const double b = num(m, {std::string("baseline_") + pairs, "server_cpu_us_per_dgram"});
      t.add({pairs[0] == '8' ? "moderate (20k/s)" : "", std::string(pairs) + " pairs: CPU us per dgram", fmt(r, "%.2f"),
             fmt(b, "%.2f"), fmt(r / b, "%.2fx"), "<= 2.5x", verdict(!std::isnan(r) && !std::isnan(b), r <= 2.5 * b)});
    }
    t.rule();
  }
  if (report.contains("crossnode")) {
    const json& c = report["crossnode"];
    if (c.contains("error")) {
      t.add({"crossnode", "could not run", c["error"].get<std::string>(), "", "", "", "NO"});
    } else {
      // The relay column: hosts on node B, clients on node A; the baseline
      // column: both on node A of the same cluster. CPU of both nodes.
      t.add({"crossnode", "columns: across nodes A->B / on one node", "across", "one node", "", "", ""});
      for (const char* pairs : {"1", "8"}) {
        for (const double rate : CROSSNODE_RATES) {
          const std::string r = std::to_string(static_cast<long>(rate));
          const json& x = c.contains(std::string("cross_") + pairs) ? c[std::string("cross_") + pairs] : json();
          const json& y = c.contains(std::string("same_") + pairs) ? c[std::string("same_") + pairs] : json();
          const double xc = num(x, {r, "server_cpu_us_per_dgram"}), yc = num(y, {r, "server_cpu_us_per_dgram"});
          const std::string label = std::string(pairs) + (pairs[0] == '1' ? " pair" : " pairs") + " at " +
                                    grouped(rate) + "/s";
          t.add({"", label + ": CPU us per dgram, both nodes", fmt(xc, "%.2f"), fmt(yc, "%.2f"),
                 fmt(xc / yc, "%.2fx"), "<= 2.2x", verdict(!std::isnan(xc) && !std::isnan(yc), xc <= 2.2 * yc)});
          // Where the CPU went: each node's share, and its wake-ups.
          const auto detail = [&](const json& v) {
            return fmt(num(v, {r, "node_a_cpu_us_per_dgram"}), "%.2f") + " / " +
                   fmt(num(v, {r, "node_b_cpu_us_per_dgram"}), "%.2f") + "; " +
                   fmt(num(v, {r, "node_a_wakeups_per_dgram"}), "%.2f") + " / " +
                   fmt(num(v, {r, "node_b_wakeups_per_dgram"}), "%.2f") + "; " +
                   fmt(num(v, {r, "loss"}) * 100, "%.2f%%");
          };
          t.add({"", "  node A / B: us; wake-ups per dgram; loss", detail(x), detail(y), "", "", ""});
        }
      }
      const json& lx = c.contains("latency_cross") ? c["latency_cross"] : json();
      const json& ly = c.contains("latency_same") ? c["latency_same"] : json();
      for (auto [key, name] : {std::pair{"p50_us", "p50"}, {"p99_us", "p99"}}) {
        const double x = num(lx, {key}), y = num(ly, {key});
        t.add({"", std::string("ping-pong round trip ") + name + " (us)", fmt(x), fmt(y), fmt(x - y, "%+.0f us"), "",
               ""});
      }
      t.add({"", "ping-pong samples / lost", fmt(num(lx, {"samples"})) + " / " + fmt(num(lx, {"lost"})),
             fmt(num(ly, {"samples"})) + " / " + fmt(num(ly, {"lost"})), "", "", ""});
    }
    t.rule();
  }
  if (report.contains("scale")) {
    const json& s = report["scale"];
    const std::string n = grouped(num(s, {"connections"}));
    const double kib = num(s, {"hold", "relay_kib_per_connection"});
    const double idle = num(s, {"hold", "relay_idle_core_share"});
    const double rate = num(s, {"setup", "per_second"});
    t.add({"scale (" + n + " idle)", "relay memory per connection (KiB)", fmt(kib, "%.1f"), "", "", "<= 32",
           verdict(!std::isnan(kib), kib <= 32)});
    t.add({"", "relay CPU while idle (% of a core)", fmt(idle * 100, "%.1f%%"), "", "", "<= 8%",
           verdict(!std::isnan(idle), idle <= 0.08)});
    t.add({"", "set-up rate (connections/s)", grouped(rate), "", "", ">= 2,000", verdict(!std::isnan(rate), rate >= 2000)});
    t.add({"", "exchanges without a reply (closed at 10 s)", fmt(num(s, {"setup", "closed_without_reply"})), "", "",
           "0", verdict(s.contains("setup"), num(s, {"setup", "closed_without_reply"}) == 0)});
    const double setup_us = num(s, {"setup", "relay_cpu_us_per_connection"});
    t.add({"", "relay CPU per connection set-up (us)", fmt(setup_us), "", "", "<= 400",
           verdict(!std::isnan(setup_us), setup_us <= 400)});
    t.add({"", "set-up CPU: relay / generator (cores)",
           fmt(num(s, {"setup", "relay_cores"}), "%.2f") + " / " + fmt(num(s, {"setup", "generator_cores"}), "%.2f"), "",
           "", "", ""});
    t.add({"", "held: hosts/sessions/conns", fmt(num(s, {"hold", "counts_after", "hosts"})) + "/" +
                                                 fmt(num(s, {"hold", "counts_after", "sessions"})) + "/" +
                                                 fmt(num(s, {"hold", "counts_after", "connections"})),
           "", "", "", ""});
    t.add({"", "after close: hosts/sessions/conns", fmt(num(s, {"after_close", "hosts"})) + "/" +
                                                        fmt(num(s, {"after_close", "sessions"})) + "/" +
                                                        fmt(num(s, {"after_close", "connections"})),
           "", "", "0/0/0",
           verdict(s.contains("after_close"), num(s, {"after_close", "hosts"}) == 0 &&
                                                   num(s, {"after_close", "sessions"}) == 0 &&
                                                   num(s, {"after_close", "connections"}) == 0)});
    t.add({"", "closing: datagrams the relay's socket dropped",
           fmt(num(s, {"after_close", "receive_buffer_drops"})), "", "", "", ""});
    t.rule();
  }
  if (report.contains("churn")) {
    const json& c = report["churn"];
    const double rate = num(c, {"per_second"});
    t.add({"churn", "session cycles/s", grouped(rate), "", "", ">= 1,500", verdict(!std::isnan(rate), rate >= 1500)});
    t.add({"", "exchanges without a reply (closed at 10 s)", fmt(num(c, {"closed_without_reply"})), "", "", "0",
           verdict(c.contains("closed_without_reply"), num(c, {"closed_without_reply"}) == 0)});
    t.add({"", "cycle CPU: relay us / relay, gen cores", fmt(num(c, {"relay_cpu_us_per_cycle"})) + " / " +
                                                             fmt(num(c, {"relay_cores"}), "%.2f") + ", " +
                                                             fmt(num(c, {"generator_cores"}), "%.2f"),
           "", "", "", ""});
    const bool zero = num(c, {"after_all_closed", "hosts"}) == 0 && num(c, {"after_all_closed", "sessions"}) == 0 &&
                      num(c, {"after_all_closed", "connections"}) == 0 &&
                      num(c, {"after_clients_closed", "sessions"}) == 0;
    t.add({"", "counts back to zero (sessions; all)",
           fmt(num(c, {"after_clients_closed", "sessions"})) + "; " + fmt(num(c, {"after_all_closed", "hosts"})) + "/" +
               fmt(num(c, {"after_all_closed", "sessions"})) + "/" + fmt(num(c, {"after_all_closed", "connections"})),
           "", "", "0; 0/0/0", verdict(c.contains("after_all_closed"), zero)});
    t.rule();
  }
  if (report.contains("flood")) {
    const json& f = report["flood"];
    t.add({"flood", "Initials sent/s; answered (absorbed)/s", grouped(num(f, {"sent_per_second"})) + "; " +
                                                               grouped(num(f, {"absorbed_per_second"})),
           "", "", "", ""});
    const double per_packet = num(f, {"relay_cpu_us_per_packet"});
    const double per_handshake = num(f, {"relay_cpu_us_per_registration"});
    t.add({"", "relay CPU us: per flood packet / per registration",
           fmt(per_packet, "%.1f") + " / " + fmt(per_handshake), "", "", "<= 10%",
           verdict(!std::isnan(per_packet) && !std::isnan(per_handshake) && per_handshake > 0,
                   per_packet <= 0.1 * per_handshake)});
    t.add({"", "relay cores during the flood; peak conns",
           fmt(num(f, {"relay_cores"}), "%.2f") + "; " + fmt(num(f, {"peak_connections"})), "", "", "", ""});
    const double during = num(f, {"register_ms_during_max"});
    t.add({"", "register ms: quiet p50 / during p50, max",
           fmt(num(f, {"register_ms_quiet_p50"}), "%.1f") + " / " + fmt(num(f, {"register_ms_during_p50"}), "%.1f") +
               ", " + fmt(during, "%.1f"),
           "", "", "< 1,000", verdict(!std::isnan(during), during < 1000)});
    t.rule();
  }
  save();

  std::printf("Vemlo relay benchmark, %s\n", report["date"].get<std::string>().c_str());
  std::printf("start: %s\nend:   %s\n", load0.uptime_text.c_str(), load1.uptime_text.c_str());
  std::printf("network namespace: %s; generator: our QUIC client, %u worker thread(s)\n",
              report["network_namespace_private"].get<bool>() ? "private (own loopback and counters)" : "shared",
              o.generator_threads);
  std::printf("%s", t.render().c_str());
  std::printf("'limited by' names the side that ran out of CPU at the first rate that failed: the server (one\n"
              "strand, so one core is its ceiling), the generator (our own QUIC client) or the machine (both).\n");
  if (report.contains("transport_profile") && report["transport_profile"].contains("text")) {
    std::printf("\ntransport profile (callgrind, both ends, per delivered datagram):\n%s",
                report["transport_profile"]["text"].get<std::string>().c_str());
  }
  if (report.contains("relay_profile") && report["relay_profile"].contains("text")) {
    std::printf("\nrelay forwarding profile (callgrind, per forwarded datagram):\n%s",
                report["relay_profile"]["text"].get<std::string>().c_str());
  }
  std::printf("\nJSON: %s/bench.json (%.0f s)\n", o.out_dir.c_str(), report["seconds"].get<double>());
  return 0;
}
