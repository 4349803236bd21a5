// vemlo-relayd --metrics against the quic-go peer: every counter and gauge
// the exporter serves moves with the exchange that should move it, read over
// HTTP from /metrics as Prometheus would. Loopback only; the metrics port is
// picked by the program (port 0) and read from its output.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "go_peer.h"
#include "relayd_process.h"

using namespace std::chrono_literals;
using vemlo::test::GoPeer;
namespace fs = std::filesystem;

namespace {

using vemlo::relay::test::free_udp_port;

std::string read_file(const fs::path& path) { return vemlo::relay::test::read_text(path); }

// Only standard output goes to `out`, which each start truncates; no error file is passed, so the
// relay's errors go to the test's own standard error.
pid_t spawn(const fs::path& dir, std::vector<std::string> args, const fs::path& out) {
  return vemlo::relay::test::spawn_relayd(dir, std::move(args), out);
}

// Every caller expects 0, so death by a signal (-1) and being killed after the 30 seconds (-2)
// both fail the test.
int wait_exit(pid_t pid) { return vemlo::relay::test::wait_exit(pid, 30s); }

std::string scrape(int port, const std::string& path = "/metrics") {
  return vemlo::relay::test::http_get(port, path);
}
// The match takes in the labels and the space after them, so a labelled series must be asked for
// with its labels, and a missing one gives no value rather than 0.
std::optional<double> value(const std::string& text, const std::string& series) {
  return vemlo::relay::test::metric_value(text, series);
}

// Repeats `act` and scrapes until `series` reaches `at_least`, within a
// generous deadline (datagrams may be lost, so the sender repeats).
double wait_for(int port, const std::string& series, double at_least, const std::function<void()>& act) {
  // -1 stands for a scrape without the series; as every target here is 0 or more, an exporter that
  // does not answer cannot pass for one that reports 0.
  double seen = -1;
  for (int i = 0; i < 40; ++i) {
    // A null `act` only polls, for an event that has already happened and may still have to be
    // counted.
    if (act) act();
    seen = value(scrape(port), series).value_or(-1);
    if (seen >= at_least) return seen;
    std::this_thread::sleep_for(100ms);
  }
  // On giving up, the last value seen goes back to the caller, whose own expectation then fails
  // and shows it.
  return seen;
}

// Scrapes until `series` has come down to `target`, within a generous deadline.
double wait_down_to(int port, const std::string& series, double target) {
  double seen = -1;
  // 300 rounds with 100 ms pauses wait at least 30 seconds, against about 4 in wait_for, since
  // connections may take time to end.
  for (int i = 0; i < 300; ++i) {
    seen = value(scrape(port), series).value_or(-1);
    if (seen == target) return seen;
    std::this_thread::sleep_for(100ms);
  }
  return seen;
}

TEST(RelaydMetrics, EveryCounterMovesWithItsExchange) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("vemlo-relayd-metrics-" + std::to_string(rd()));
  fs::create_directories(dir);
  const fs::path db = dir / "tokens.db";
  // The key is added by a separate run of the program that must end with 0 before the relay starts
  // on the same database; its output file then holds the whole key.
  ASSERT_EQ(wait_exit(spawn(dir, {"keys", "--token-db", db.string(), "add-relay-key", "--lifetime", "1h"},
                            dir / "key.out")),
            0);
  std::string key = read_file(dir / "key.out");
  // The key is the first line of the output without its line end; a stray newline would become
  // part of the hex sent to the relay.
  key = key.substr(0, key.find('\n'));
  const std::string key_hex = GoPeer::hex(key);

  const int port = free_udp_port();
  const pid_t pid = spawn(dir,
                          {"--listen", "127.0.0.1", "--port", std::to_string(port), "--token-db", db.string(),
                           "--metrics", "127.0.0.1:0"},
                          dir / "relayd.out");
  ASSERT_GT(pid, 0);
  std::string pin;
  int metrics_port = 0;
  // Up to 1500 reads 20 ms apart, about 30 seconds. The loop stops at the first read with a PIN,
  // so the metrics line has to be in the output by then; otherwise metrics_port stays 0 and the
  // check below stops the test.
  for (int i = 0; i < 1500 && pin.empty(); ++i) {
    std::istringstream lines(read_file(dir / "relayd.out"));
    for (std::string line; std::getline(lines, line);) {
      const std::string at = "vemlo-relayd: metrics at http://127.0.0.1:";
      // atoi stops at the first character that is not a digit, so whatever follows the port on the
      // line does no harm.
      if (line.rfind(at, 0) == 0) metrics_port = std::atoi(line.c_str() + at.size());
      if (line.rfind("PIN ", 0) == 0) pin = line.substr(4);
    }
    if (pin.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(pin.size(), 64u);
  ASSERT_GT(metrics_port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  // Taken before any peer connects. An absent series does not compare equal to 0, so the checks on
  // it also prove that the exporter lists its counters before their first event.
  const std::string before = scrape(metrics_port);
  // /healthz beside them: serving, and nothing of a cluster without one.
  const std::string health = scrape(metrics_port, "/healthz");
  EXPECT_EQ(value(health, "vemlo_relay_serving"), 1) << health;
  EXPECT_EQ(health.find("cluster"), std::string::npos) << health;
  EXPECT_EQ(before.find("vemlo_relay_cluster"), std::string::npos);
  EXPECT_EQ(value(before, "vemlo_relay_registered_hosts"), 0);
  EXPECT_EQ(value(before, "vemlo_relay_datagrams_forwarded_total"), 0);
  const auto started = value(before, "process_start_time_seconds");
  // The clock is cut to whole seconds and may lag the real time by almost one, hence the 1 second
  // of slack above. The lower bound of ten minutes rejects an uptime or a zero given in place of a
  // time since the epoch.
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  ASSERT_TRUE(started.has_value());
  EXPECT_LE(*started, now + 1);
  EXPECT_GT(*started, now - 600);

  {
    GoPeer host(GoPeer::client_args(addr, pin));
    ASSERT_EQ(host.read_line(10s).rfind("connected", 0), 0u);
    GoPeer client(GoPeer::client_args(addr, pin));
    ASSERT_EQ(client.read_line(10s).rfind("connected", 0), 0u);
    GoPeer stranger(GoPeer::client_args(addr, pin));
    ASSERT_EQ(stranger.read_line(10s).rfind("connected", 0), 0u);
    EXPECT_EQ(host.command("register 1 " + key_hex), "reply 01000000");
    // The third peer registers with the valid key too, so its datagrams are later dropped for not
    // belonging to the session and not for want of a key. It also makes the registered hosts two.
    EXPECT_EQ(stranger.command("register 3 " + key_hex), "reply 01000000");
    EXPECT_EQ(client.command("connect 1 " + key_hex), "reply 030000000000001000000000");
    // The host is told of the session on a stream of its own: the same 12 bytes the client got as
    // its reply, after 0000000c, which is 12.
    EXPECT_EQ(host.command("accept_uni 5s"), "uni 0000000c030000000000001000000000");
    {
      GoPeer refused(GoPeer::client_args(addr, pin));
      ASSERT_EQ(refused.read_line(10s).rfind("connected", 0), 0u);
      // A wrong key is answered with 05; only the start of the reply is compared, so the rest of
      // it may change.
      EXPECT_EQ(refused.command("register 4 " + GoPeer::hex(std::string("guess"))).rfind("reply 05", 0), 0u);
      GoPeer lost(GoPeer::client_args(addr, pin));
      ASSERT_EQ(lost.read_line(10s).rfind("connected", 0), 0u);
      EXPECT_EQ(lost.command("connect 99 " + key_hex), "reply 04000000");
      // This peer fails in the handshake, so it adds to the failed handshakes polled for below and
      // not to the completed ones.
      GoPeer wrong_alpn(GoPeer::client_args(addr, pin, {"-alpn", "other/1"}));
      EXPECT_EQ(wrong_alpn.read_line(10s).rfind("error", 0), 0u);
      // Closed explicitly: the relay sees the close at once rather than at its idle timeout.
      EXPECT_EQ(refused.command("close 0 done"), "ok");
      EXPECT_EQ(lost.command("close 0 done"), "ok");
    }

    // Two bytes of payload per datagram: 8 of prefix are not forwarded.
    EXPECT_GE(wait_for(metrics_port, "vemlo_relay_datagrams_forwarded_total", 1,
                       [&] { client.command("send 0000000010000000abcd"); }),
              1);
    // Both numbers come from one scrape, so the ratio holds however many sends were needed: 3
    // datagrams forwarded must mean 6 bytes. If the count is missing, -1 makes the right side -2
    // and the check fails.
    const std::string during = scrape(metrics_port);
    EXPECT_EQ(value(during, "vemlo_relay_forwarded_bytes_total"),
              2 * value(during, "vemlo_relay_datagrams_forwarded_total").value_or(-1));
    EXPECT_GE(wait_for(metrics_port, "vemlo_relay_datagrams_dropped_total{reason=\"shorter_than_prefix\"}", 1,
                       [&] { client.command("send 0102"); }),
              1);
    EXPECT_GE(wait_for(metrics_port, "vemlo_relay_datagrams_dropped_total{reason=\"unknown_session\"}", 1,
                       [&] { client.command("send 7777777777777777abcd"); }),
              1);
    EXPECT_GE(wait_for(metrics_port, "vemlo_relay_datagrams_dropped_total{reason=\"sender_not_member\"}", 1,
                       [&] { stranger.command("send 0000000010000000abcd"); }),
              1);
    EXPECT_GE(wait_for(metrics_port, "vemlo_relay_handshakes_total{outcome=\"failed\",class=\"tls\"}", 1, nullptr),
              1);

    const std::string after = scrape(metrics_port);
    // These can be exact because each control exchange ran once, unlike the repeated datagrams.
    // The five completed handshakes are host, client, stranger, refused and lost.
    const std::pair<std::string, double> exact[] = {
        {"vemlo_relay_registered_hosts", 2},
        {"vemlo_relay_active_sessions", 1},
        {"vemlo_relay_control_exchanges_total{result=\"registered\"}", 2},
        {"vemlo_relay_control_exchanges_total{result=\"key_rejected\"}", 1},
        {"vemlo_relay_control_exchanges_total{result=\"host_not_found\"}", 1},
        {"vemlo_relay_control_exchanges_total{result=\"session_created\"}", 1},
        {"vemlo_relay_handshakes_total{outcome=\"completed\"}", 5},
        {"vemlo_relay_datagrams_dropped_total{reason=\"send_failed\"}", 0},
        {"vemlo_relay_token_db_open_failures_total", 0},
    };
    for (const auto& [series, expected] : exact) EXPECT_EQ(value(after, series), expected) << series << "\n" << after;
    // Host, client and stranger are still connected; a peer that has just left may still be
    // counted, so only the lower bound is fixed.
    EXPECT_GE(value(after, "vemlo_relay_open_connections").value_or(-1), 3);
    EXPECT_NE(after.find("# TYPE vemlo_relay_datagrams_forwarded_total counter"), std::string::npos);

    // A database that cannot be opened any more is counted (and refuses).
    fs::rename(db, dir / "tokens.db.moved");
    // A directory in the file's place makes the open itself fail, where a path that is merely
    // absent might be created anew.
    fs::create_directory(db);
    // This peer connects after the exact counts were scraped, as its handshake would make the
    // completed ones six.
    GoPeer late(GoPeer::client_args(addr, pin));
    ASSERT_EQ(late.read_line(10s).rfind("connected", 0), 0u);
    EXPECT_EQ(late.command("register 5 " + key_hex).rfind("reply 05", 0), 0u);
    // One scrape without waiting: the failure must be counted by the time the refusal has reached
    // the peer.
    EXPECT_EQ(value(scrape(metrics_port), "vemlo_relay_token_db_open_failures_total"), 1);
    // Explicit closes again, so that the gauges below need not wait for idle timeouts.
    for (GoPeer* peer : {&host, &client, &stranger, &late}) EXPECT_EQ(peer->command("close 0 done"), "ok");
  }
  // Every peer gone: the gauges come back down.
  EXPECT_EQ(wait_down_to(metrics_port, "vemlo_relay_open_connections", 0), 0) << read_file(dir / "relayd.out");
  EXPECT_EQ(wait_down_to(metrics_port, "vemlo_relay_registered_hosts", 0), 0);
  EXPECT_EQ(wait_down_to(metrics_port, "vemlo_relay_active_sessions", 0), 0);

  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  std::error_code ec;
  // The error_code overload does not throw, so a failed clean-up leaves the result of the test
  // alone.
  fs::remove_all(dir, ec);
}

}  // namespace
