// The Grafana dashboard in packaging/grafana against the real program: every
// metric its queries name is one a running vemlo-relayd serves (scraped from
// /metrics and /healthz of a cluster node on a private etcd, asking a
// loopback coturn for its public address, so every family the exporter can
// serve is there), every label value a query matches exactly is one the
// relay writes, and every query is over the Prometheus the operator picks
// at import and the nodes picked in its `instance` variable. Loopback only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "etcd_process.h"
#include "relayd_process.h"
#include "vemlo/test/timing.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vemlo::relay::test::EtcdProcess;
using vemlo::relay::test::http_get;
using vemlo::relay::test::read_text;
using vemlo::relay::test::TempDir;
using vemlo::test::eventually;
using vemlo::test::patience;
namespace fs = std::filesystem;

constexpr const char* TURNSERVER = "/usr/bin/turnserver";

// Series Prometheus makes itself for every target, not the relay.
const std::set<std::string> PROMETHEUS_OWN = {"up"};

// One selector's exact label matchers, label="value", as a query writes them.
struct Matcher {
  std::string metric;
  std::string label;
  std::string value;
};

// What a PromQL expression names: its metric names, and the exact label
// matchers of each selector. Enough PromQL for a dashboard: functions and
// aggregations (an identifier before '(' or 'by'/'without'), label lists
// after by/without/on/ignoring/group_left/group_right, selectors in braces,
// ranges in brackets, strings, numbers, Grafana's $variables.
struct Names {
  std::set<std::string> metrics;
  std::vector<Matcher> matchers;
  std::vector<std::string> selectors;  // each metric's braces, "" when none
};

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
bool ident_char(char c) { return ident_start(c) || std::isdigit(static_cast<unsigned char>(c)); }

Names names_in(const std::string& expr) {
  static const std::set<std::string> keywords = {"by",  "without", "on",     "ignoring", "group_left", "group_right",
                                                 "and", "or",      "unless", "bool",     "offset"};
  static const std::set<std::string> label_lists = {"by", "without", "on", "ignoring", "group_left", "group_right"};
  Names out;
  std::size_t i = 0;
  const auto skip_space = [&](std::size_t at) {
    while (at < expr.size() && std::isspace(static_cast<unsigned char>(expr[at]))) ++at;
    return at;
  };
  while (i < expr.size()) {
    const char c = expr[i];
    if (c == '"') {
      i = expr.find('"', i + 1);
      i = i == std::string::npos ? expr.size() : i + 1;
    } else if (c == '[') {
      i = expr.find(']', i);
      i = i == std::string::npos ? expr.size() : i + 1;
    } else if (c == '$') {
      for (++i; i < expr.size() && ident_char(expr[i]);) ++i;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      while (i < expr.size() && (std::isalnum(static_cast<unsigned char>(expr[i])) || expr[i] == '.')) ++i;
    } else if (ident_start(c)) {
      const std::size_t start = i;
      while (i < expr.size() && ident_char(expr[i])) ++i;
      const std::string word = expr.substr(start, i - start);
      const std::size_t next = skip_space(i);
      if (label_lists.count(word) && next < expr.size() && expr[next] == '(') {
        i = expr.find(')', next);  // a list of label names
        i = i == std::string::npos ? expr.size() : i + 1;
        continue;
      }
      if (keywords.count(word)) continue;
      if (next < expr.size() && expr[next] == '(') continue;  // a function
      if (expr.compare(next, 2, "by") == 0 || expr.compare(next, 7, "without") == 0) continue;  // an aggregation
      out.metrics.insert(word);
      std::string braces;
      if (next < expr.size() && expr[next] == '{') {
        const std::size_t close = expr.find('}', next);
        braces = expr.substr(next + 1, (close == std::string::npos ? expr.size() : close) - next - 1);
        i = close == std::string::npos ? expr.size() : close + 1;
        // Exact matchers only: label="value" (not !=, =~, !~).
        std::size_t at = 0;
        while (at < braces.size()) {
          const std::size_t eq = braces.find('=', at);
          if (eq == std::string::npos) break;
          const std::size_t quote = braces.find('"', eq);
          const std::size_t end = quote == std::string::npos ? std::string::npos : braces.find('"', quote + 1);
          if (end == std::string::npos) break;
          std::string label = braces.substr(at, eq - at);
          while (!label.empty() && (label.front() == ',' || std::isspace(static_cast<unsigned char>(label.front()))))
            label.erase(0, 1);
          const bool exact = eq > 0 && braces[eq - 1] != '!' && braces[eq + 1] != '~';
          if (exact) out.matchers.push_back({word, label, braces.substr(quote + 1, end - quote - 1)});
          at = end + 1;
        }
      }
      out.selectors.push_back(braces);
    } else {
      ++i;
    }
  }
  return out;
}

// Every panel, rows' nested panels included.
void each_panel(const json& panels, const std::function<void(const json&)>& visit) {
  for (const json& p : panels) {
    visit(p);
    if (p.contains("panels")) each_panel(p["panels"], visit);
  }
}

// The families a Prometheus text exposition declares and the samples it
// holds, each sample as its name and its labels.
struct Exposition {
  std::set<std::string> families;
  std::multimap<std::string, std::map<std::string, std::string>> samples;
};

void read_exposition(const std::string& text, Exposition& out) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string name;
      words >> name;
      out.families.insert(name);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const std::size_t brace = line.find('{');
    const std::size_t space = line.find(' ');
    const std::string name = line.substr(0, std::min(brace, space));
    std::map<std::string, std::string> labels;
    if (brace != std::string::npos && brace < space) {
      const std::size_t close = line.find('}', brace);
      const std::string body = line.substr(brace + 1, close - brace - 1);
      std::size_t at = 0;
      while (at < body.size()) {
        const std::size_t eq = body.find("=\"", at);
        if (eq == std::string::npos) break;
        const std::size_t end = body.find('"', eq + 2);
        labels[body.substr(at, eq - at)] = body.substr(eq + 2, end - eq - 2);
        at = end + 2;  // past '",'
      }
    }
    out.samples.emplace(name, std::move(labels));
  }
}

// A STUN-only coturn on loopback, stopped with the object.
class StunServer {
 public:
  StunServer() : port_(vemlo::relay::test::free_udp_port()) {}
  ~StunServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (vemlo::relay::test::wait_exit(pid_, 5s) == -2) return;  // killed there
  }
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;

  static bool available() { return ::access(TURNSERVER, X_OK) == 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  bool start() {
    const std::string d = dir_.path.string();
    std::vector<std::string> args = {TURNSERVER, "-n", "--stun-only", "--no-cli", "--listening-ip", "127.0.0.1",
                                     "--listening-port", std::to_string(port_), "--alt-listening-port",
                                     std::to_string(vemlo::relay::test::free_udp_port()), "--relay-threads", "1",
                                     "--db", d + "/turndb", "--pidfile", d + "/turnserver.pid", "--log-file",
                                     d + "/turnserver.log", "--simple-log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = d + "/turnserver.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid_ > 0;
  }

  // Whether its port is taken: the relay asks STUN only a few times at its
  // start, so the server must be there first.
  bool listening() const {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
  }

  std::string log() const { return read_text(dir_.path / "turnserver.log") + read_text(dir_.path / "turnserver.out"); }

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

json load_dashboard() {
  std::ifstream in(VEMLO_DASHBOARD_PATH);
  return json::parse(in);
}

TEST(Dashboard, QueriesTheChosenPrometheusAndTheChosenNodes) {
  const json dashboard = load_dashboard();
  bool input = false;
  for (const json& i : dashboard.at("__inputs")) {
    input = input || (i.at("name") == "DS_PROMETHEUS" && i.at("type") == "datasource" && i.at("pluginId") == "prometheus");
  }
  EXPECT_TRUE(input) << "no DS_PROMETHEUS datasource input";
  const json ds = {{"type", "prometheus"}, {"uid", "${DS_PROMETHEUS}"}};

  bool instance = false;
  for (const json& v : dashboard.at("templating").at("list")) {
    if (v.at("name") != "instance") continue;
    instance = true;
    EXPECT_EQ(v.at("datasource"), ds);
    EXPECT_TRUE(v.at("multi").get<bool>());
    EXPECT_TRUE(v.at("includeAll").get<bool>());
  }
  EXPECT_TRUE(instance) << "no instance variable";

  std::set<int> ids;
  int queries = 0;
  each_panel(dashboard.at("panels"), [&](const json& p) {
    EXPECT_TRUE(ids.insert(p.at("id").get<int>()).second) << "panel id " << p.at("id") << " twice";
    if (!p.contains("targets")) return;
    EXPECT_EQ(p.at("datasource"), ds) << p.at("title");
    for (const json& t : p.at("targets")) {
      ++queries;
      EXPECT_EQ(t.at("datasource"), ds) << p.at("title");
      const std::string expr = t.at("expr");
      const Names names = names_in(expr);
      EXPECT_FALSE(names.metrics.empty()) << expr;
      // Every selector follows the instance variable, so nodes show side by side.
      for (const std::string& braces : names.selectors) {
        EXPECT_NE(braces.find("instance=~\"$instance\""), std::string::npos) << p.at("title") << ": " << expr;
      }
    }
  });
  EXPECT_GE(queries, 20);
}

TEST(Dashboard, EveryMetricItQueriesIsOneTheRelayServes) {
  if (!EtcdProcess::available()) GTEST_SKIP() << "no /usr/bin/etcd (etcd-server)";
  if (!StunServer::available()) GTEST_SKIP() << "no " << TURNSERVER << " (coturn)";
  EtcdProcess etcd;
  ASSERT_TRUE(etcd.start()) << etcd.log();
  StunServer stun;
  ASSERT_TRUE(stun.start());
  ASSERT_TRUE(eventually([&] { return stun.listening(); }, patience(2s))) << stun.log();

  TempDir dir;
  const int port = vemlo::relay::test::free_udp_port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const fs::path out = dir.path / "relayd.out";
  const pid_t pid = vemlo::relay::test::spawn_relayd(
      dir.path,
      {"--listen", "127.0.0.1", "--port", std::to_string(port), "--metrics", "127.0.0.1:0", "--cluster", etcd.url(),
       "--node", "dashboard", "--advertise", addr, "--stun", stun.address()},
      out, dir.path / "relayd.err");
  ASSERT_GT(pid, 0);
  int metrics_port = 0;
  ASSERT_TRUE(eventually(
      [&] {
        std::istringstream lines(read_text(out));
        for (std::string line; std::getline(lines, line);) {
          const std::string at = "vemlo-relayd: metrics at http://127.0.0.1:";
          if (line.rfind(at, 0) == 0) metrics_port = std::atoi(line.c_str() + at.size());
        }
        return metrics_port > 0;
      },
      patience(1s)))
      << read_text(out) << read_text(dir.path / "relayd.err");

  // The public address is served once STUN has answered, the directory's
  // state once etcd has.
  Exposition served;
  const bool complete = eventually(
      [&] {
        served = {};
        read_exposition(http_get(metrics_port, "/metrics"), served);
        read_exposition(http_get(metrics_port, "/healthz"), served);
        return served.families.count("vemlo_relay_public_address_info") && served.families.count("vemlo_relay_serving") &&
               served.families.count("vemlo_relay_cluster_nodes");
      },
      patience(2s));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(vemlo::relay::test::wait_exit(pid, 30s), 0);
  ASSERT_TRUE(complete) << read_text(out) << stun.log();

  const json dashboard = load_dashboard();
  std::vector<std::string> exprs;
  each_panel(dashboard.at("panels"), [&](const json& p) {
    if (p.contains("targets")) {
      for (const json& t : p.at("targets")) exprs.push_back(t.at("expr"));
    }
  });
  for (const json& v : dashboard.at("templating").at("list")) {
    if (v.at("type") == "query") {
      // label_values(METRIC, LABEL): the metric is what it names.
      const std::string q = v.at("query").is_object() ? v.at("query").at("query").get<std::string>()
                                                       : v.at("query").get<std::string>();
      const std::size_t open = q.find('(');
      const std::size_t comma = q.find(',');
      ASSERT_EQ(q.rfind("label_values(", 0), 0u) << q;
      exprs.push_back(q.substr(open + 1, comma - open - 1));
    }
  }

  std::set<std::string> used;
  for (const std::string& expr : exprs) {
    const Names names = names_in(expr);
    for (const std::string& m : names.metrics) {
      used.insert(m);
      EXPECT_TRUE(served.families.count(m) || PROMETHEUS_OWN.count(m))
          << m << " (in " << expr << ") is not served by vemlo-relayd";
    }
    for (const Matcher& x : names.matchers) {
      if (!served.families.count(x.metric)) continue;
      bool seen = false;
      const auto [from, to] = served.samples.equal_range(x.metric);
      for (auto s = from; s != to && !seen; ++s) {
        const auto l = s->second.find(x.label);
        seen = l != s->second.end() && l->second == x.value;
      }
      EXPECT_TRUE(seen) << x.metric << "{" << x.label << "=\"" << x.value << "\"} is never served (in " << expr << ")";
    }
  }
  // The dashboard covers the relay: each of the relay's families is on it
  // (the exporter's own exposer_* are not the relay's), and the names it
  // waits for are still used.
  for (const std::string& f : served.families) {
    if (f.rfind("vemlo_relay_", 0) == 0) {
      EXPECT_TRUE(used.count(f)) << f << " is on no panel";
    }
  }
}

TEST(Dashboard, ReadsThePromqlItWrites) {
  const Names n = names_in(
      "sum by (instance, reason) (rate(vemlo_relay_datagrams_dropped_total{instance=~\"$instance\", "
      "reason=\"unknown_session\"}[$__rate_interval])) / on(instance) group_left up{job!=\"x\"} or "
      "max without (class) (process_start_time_seconds * 1000) > bool 0.5");
  EXPECT_EQ(n.metrics,
            (std::set<std::string>{"vemlo_relay_datagrams_dropped_total", "up", "process_start_time_seconds"}));
  ASSERT_EQ(n.matchers.size(), 1u);
  EXPECT_EQ(n.matchers[0].metric, "vemlo_relay_datagrams_dropped_total");
  EXPECT_EQ(n.matchers[0].label, "reason");
  EXPECT_EQ(n.matchers[0].value, "unknown_session");
}

}  // namespace
