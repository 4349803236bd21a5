// vemlo_bench_transport: 1200-byte datagrams over one loopback QUIC
// connection of our transport, client to server, in one process with each
// end on a run time (and thread) of its own.
//
// Default: finds the highest rate the connection delivers with at most 1%
// loss, then measures each end's CPU at that rate and its kernel share.
// With --fixed N: sends N datagrams at --rate R between callgrind markers
// (for the instruction profile; the markers do nothing outside valgrind).
// Prints one line "RESULT {json}"; progress goes to standard error.
#include <sys/syscall.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <string>
#include <thread>

#include "common.h"
#include "experiment.h"
#include "loadgen.h"
#include "vemlo/net/identity.h"
#include "vemlo/net/server_config.h"
#include "vemlo/quic/endpoint.h"

namespace {

using namespace vemlo;
using namespace vemlo::bench;
using namespace std::chrono_literals;
using asio::ip::udp;

asio::awaitable<pid_t> current_tid() { co_return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The thread that handles an endpoint's packets (its run time's I/O thread,
// not a worker): the one whose CPU each end's figures are about.
pid_t packet_thread_of(const quic::Endpoint& endpoint) {
  return asio::co_spawn(endpoint.executor(), current_tid(), asio::use_future).get();
}

asio::awaitable<Result<quic::Connection>> accept_one(quic::Endpoint endpoint) {
  auto accept = endpoint.accept();
  auto incoming = co_await std::move(accept);
  if (!incoming) co_return Error("endpoint closed");
  auto handshake = incoming->handshake();
  auto conn = co_await std::move(handshake);
  co_return conn;
}

std::optional<CpuSample> thread_sample(pid_t tid) {
  static const double us_per_tick = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& t : self_threads()) {
    if (t.tid != tid) continue;
    CpuSample s;
    s.run_ns = t.run_ns;
    s.user_us = static_cast<std::uint64_t>(static_cast<double>(t.user_ticks) * us_per_tick);
    s.system_us = static_cast<std::uint64_t>(static_cast<double>(t.system_ticks) * us_per_tick);
    return s;
  }
  return std::nullopt;
}

nlohmann::json end_json(const CpuSample& a, const CpuSample& b, double wall) {
  const double run = static_cast<double>(b.run_ns - a.run_ns) / 1e9;
  const double user = static_cast<double>(b.user_us - a.user_us);
  const double sys = static_cast<double>(b.system_us - a.system_us);
  return {{"cpu_s", run}, {"cores", run / wall}, {"system_share", user + sys > 0 ? sys / (user + sys) : 0}};
}

int fail(const std::string& why) {
  std::fprintf(stderr, "vemlo_bench_transport: %s\n", why.c_str());
  std::printf("RESULT {\"error\": \"%s\"}\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t fixed = 0;
  double fixed_rate = 20000;
  TrialSettings settings;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--fixed") fixed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--rate") fixed_rate = std::strtod(argv[++i], nullptr);
    else if (a == "--trial-seconds") settings.seconds = std::strtod(argv[++i], nullptr);
  }

  auto identity = net::generate_identity();
  if (!identity) return fail("identity: " + identity.error().message);
  auto server_config = net::build_server_config(*identity);
  if (!server_config) return fail("server config: " + server_config.error().message);

  auto server_rt = quic::Runtime::create(1);
  auto client_rt = quic::Runtime::create(1);
  if (!server_rt || !client_rt) return fail("run time");
  const udp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  auto server_ep = quic::Endpoint::bind(**server_rt, loopback, *server_config);
  auto client_ep = quic::Endpoint::bind(**client_rt, loopback, std::nullopt);
  if (!server_ep || !client_ep) return fail("bind");

  auto accepted = asio::co_spawn((*server_rt)->executor(), accept_one(*server_ep), asio::use_future);
  quic::ClientConfig client_config;
  client_config.pinned_sha256 = identity->fingerprint;
  auto client_conn = (*client_rt)->block_on(client_ep->connect(server_ep->local_endpoint(), client_config));
  if (!client_conn) return fail("connect: " + client_conn.error().message);
  if (accepted.wait_for(5s) != std::future_status::ready) return fail("no incoming connection");
  auto server_conn = accepted.get();
  if (!server_conn) return fail("handshake: " + server_conn.error().message);

  // 1200 bytes do not fit the initial path MTU; wait for discovery.
  const std::size_t max_size =
      (*client_rt)->block_on(await_datagram_size(*client_conn, PAYLOAD_BYTES, 3000ms));
  if (max_size < PAYLOAD_BYTES) return fail("path never carried a 1200-byte datagram: max " + std::to_string(max_size));

  const pid_t server_tid = packet_thread_of(*server_ep);
  const pid_t client_tid = packet_thread_of(*client_ep);

  QuicSide receiver(*server_ep, false), sender(*client_ep, false);
  receiver.add(*server_conn, 0);
  sender.add(*client_conn, 0);
  std::vector<Side*> sides{&receiver, &sender};
  nlohmann::json result;
  result["max_datagram_size"] = max_size;
  result["payload_bytes"] = PAYLOAD_BYTES;
  {
    Traffic traffic(receiver, sender);
    traffic.start(true);
    std::uint32_t trial = 1;
    if (!warm_up(traffic, 1, trial, 3000ms)) return fail("warm-up: nothing delivered");
    CpuProbe server_probe = [server_tid] { return thread_sample(server_tid); };

    if (fixed > 0) {
      const auto c0 = traffic.counts();
      CALLGRIND_ZERO_STATS;
      traffic.set_rate(fixed_rate, ++trial);
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      while (traffic.counts().sent - c0.sent < fixed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      traffic.set_rate(0, trial);
      std::this_thread::sleep_for(500ms);
      CALLGRIND_DUMP_STATS_AT("transport");
      const auto c1 = traffic.counts();
      result["fixed"] = {{"sent", c1.sent - c0.sent}, {"delivered", c1.received - c0.received}, {"rate", fixed_rate}};
    } else {
      settings.generator_threads = 1;
      SearchResult search =
          search_max_rate(traffic, sides, server_probe, 20000, 1'600'000, settings, trial, "transport");
      result["search"] = search.to_json();
      if (search.best) {
        // Each end's CPU at the best rate, over a trial of its own.
        const auto s0 = thread_sample(server_tid), c0 = thread_sample(client_tid);
        const std::uint64_t t0 = now_ns();
        TrialSettings measure = settings;
        measure.seconds = 2;
        TrialResult m = run_trial(traffic, sides, server_probe, search.best->offered, measure, ++trial);
        const double wall = static_cast<double>(now_ns() - t0) / 1e9;
        const auto s1 = thread_sample(server_tid), c1 = thread_sample(client_tid);
        result["measure"] = m.to_json();
        if (s0 && s1 && c0 && c1) {
          result["receiver"] = end_json(*s0, *s1, wall);
          result["sender"] = end_json(*c0, *c1, wall);
        }
      }
    }
    traffic.stop();
    receiver.stop();
    sender.stop();
    std::this_thread::sleep_for(50ms);
  }
  (*client_rt)->shutdown();
  (*server_rt)->shutdown();
  std::printf("RESULT %s\n", result.dump().c_str());
  std::fflush(stdout);
  return 0;
}
