/*
 * Runs the benchmark's sections and returns what they measured as json, with an "error" entry for
 * many of the ways a section can fail to start. The usual path starts a server as a child process,
 * reads its READY line into a Server, builds a Bed of connections with traffic running through it,
 * and runs trials against it. Figures per datagram, connection or cycle come from subtracting two
 * cumulative samples of CPU time or counters and dividing by the work done between them. The
 * connection-heavy sections use a ClientPool and coroutine workers that draw indices from a shared
 * atomic counter. Teardown order matters: connections close before their run time shuts down, and
 * the server process ends last. Locals are declared server first and bed after it, so an early
 * return keeps that order too.
 */
#include "sections.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "cgreport.h"
#include "initial_flood.h"
#include "common.h"
#include "experiment.h"
#include "loadgen.h"
#include "vemlo/net/identity.h"
#include "vemlo/relay/cluster/etcd_client.h"

namespace vemlo::bench {

using namespace std::chrono_literals;
using asio::ip::udp;
using nlohmann::json;

namespace {

// The attribute lets the compiler check the arguments against the format: 1 is the position of the
// format string, 2 that of the first variadic argument. A newline is appended here, so callers
// pass none.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// Port 0 lets the system pick a free port at each bind, so this one constant can serve several
// endpoints at once.
const udp::endpoint LOOPBACK_ANY_PORT(asio::ip::make_address_v4("127.0.0.1"), 0);

// ----------------------------------------------------------- the servers

struct Server {
  Child child;
  udp::endpoint address;
  std::array<std::uint8_t, 32> pin{};
  pid_t pid = -1;  // of the server itself (under valgrind: the tool's process, the same pid)

  // Sends the "stats" command and parses the STATS line that answers it. Nothing comes back when
  // no such line arrives within the timeout, which run_soak takes as the relay having stopped
  // answering.
  std::optional<KeyValues> stats(std::chrono::milliseconds timeout = 5s) {
    auto line = child.ask("stats", "STATS", timeout);
    if (!line) return std::nullopt;
    return parse_key_values(*line);
  }
  // The values are running totals of the server process, so a caller takes one sample before and
  // one after its work and subtracts. The context switches are not filled in here; run_crossnode
  // reads "vcsw" itself because it needs them.
  std::optional<CpuSample> cpu() {
    auto kv = stats();
    if (!kv) return std::nullopt;
    CpuSample s;
    s.run_ns = kv->u("cpu_ns");
    s.user_us = kv->u("user_us");
    s.system_us = kv->u("system_us");
    return s;
  }
  // The probe holds a pointer to this Server, so the object must stay where it is while the probe
  // is in use. Moving the Server after calling probe() would leave the probe asking the old
  // object.
  CpuProbe probe() {
    return [this] { return cpu(); };
  }
  // No placement is asked for here. setup_pairs_worker sets first_dcid_byte on its own copies of
  // the target when a section wants its pairs on particular endpoints.
  RelayTarget target() const { return RelayTarget{address, pin, std::nullopt}; }
};

// Reads two hex digits per byte: a text beginning "0aff" gives out[0] = 10 and out[1] = 255. A
// text that is not exactly 64 characters long is refused before anything is written to `out`.
bool parse_pin(const std::string& hex, std::array<std::uint8_t, 32>& out) {
  if (hex.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return true;
}

// `n` client-only endpoints on loopback; nothing if any bind fails.
std::optional<std::vector<quic::Endpoint>> bind_client_endpoints(quic::Runtime& rt, int n) {
  // One failed bind drops the endpoints bound so far together with the vector, so a caller gets
  // the full number or nothing.
  std::vector<quic::Endpoint> out;
  for (int e = 0; e < n; ++e) {
    auto ep = quic::Endpoint::bind(rt, LOOPBACK_ANY_PORT, std::nullopt);
    if (!ep) return std::nullopt;
    out.push_back(*ep);
  }
  return out;
}

// The generator's QUIC clients for the connection-heavy sections: one run
// time per generator thread, each with its own I/O thread, and the endpoints
// dealt out over them. A client's half of a handshake (the certificate check
// and the key exchange) costs more than the relay's, and a run time does all
// of its endpoints' packet work on one thread, so a single run time would
// hold the generator to one core. Tasks run on their endpoint's executor, as
// the relay's handlers do, so an exchange is never handed between threads.
class ClientPool {
 public:
  // Endpoint e goes to run time e modulo their number: with 4 threads and 8 endpoints, run time 0
  // has endpoints 0 and 4. A thread count of 0 is raised to 1. `endpoints` must be at least 1,
  // since endpoint() divides by the number of endpoints. On a failed step the local pool is
  // destroyed, which shuts down the run times already made.
  static std::optional<ClientPool> create(unsigned threads, std::size_t endpoints) {
    ClientPool pool;
    for (unsigned t = 0; t < std::max(1u, threads); ++t) {
      auto rt = quic::Runtime::create(1);
      if (!rt) return std::nullopt;
      pool.runtimes_.push_back(std::move(*rt));
    }
    for (std::size_t e = 0; e < endpoints; ++e) {
      auto ep = quic::Endpoint::bind(*pool.runtimes_[e % pool.runtimes_.size()], LOOPBACK_ANY_PORT, std::nullopt);
      if (!ep) return std::nullopt;
      pool.endpoints_.push_back(*ep);
    }
    return pool;
  }
  ClientPool(ClientPool&&) = default;
  ClientPool& operator=(ClientPool&&) = default;
  // A pool that was moved from has empty vectors, so its destructor shuts nothing down. After an
  // explicit shutdown() the destructor calls shutdown on the same run times a second time, because
  // runtimes_ is not cleared.
  ~ClientPool() { shutdown(); }

  // The endpoint of task `w`; a task keeps to one.
  const quic::Endpoint& endpoint(std::size_t w) const { return endpoints_[w % endpoints_.size()]; }
  // Runs `task` on the endpoint of task `w` and blocks until it ends.
  template <class T>
  T block_on(std::size_t w, asio::awaitable<T> task) {
    // The calling thread waits in get(), which also rethrows what the task threw. It must not be
    // called from a thread of the pool: a run time has one I/O thread, and if that thread waited
    // here the task it waits for could not run.
    return asio::co_spawn(endpoint(w).executor(), std::move(task), asio::use_future).get();
  }
  void shutdown() {
    // The endpoint handles go first, while the run times they were bound on are still working.
    endpoints_.clear();
    for (auto& rt : runtimes_) rt->shutdown();
  }

 private:
  ClientPool() = default;
  // Declared before endpoints_ and therefore destroyed after it, so an endpoint handle does not
  // outlive the run time it belongs to.
  std::vector<std::unique_ptr<quic::Runtime>> runtimes_;
  std::vector<quic::Endpoint> endpoints_;
};

// Brings up a child that announces itself with a READY line and turns that line into a Server. The
// relay prints READY after its listener is up and its identity is loaded, so a returned Server can
// be connected to at once.
std::optional<Server> start_server(std::vector<std::string> argv, std::chrono::milliseconds ready_timeout,
                                   const std::string& stderr_path) {
  auto child = Child::spawn(argv, stderr_path);
  if (!child) return std::nullopt;
  auto ready = child->read_line_starting("READY", ready_timeout);
  if (!ready) return std::nullopt;
  const KeyValues kv = parse_key_values(*ready);
  Server s;
  // Taken before the child is moved into the Server on the next line.
  s.pid = child->pid();
  s.child = std::move(*child);
  s.address = udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(kv.u("port")));
  // A READY line without a pin is accepted, and the field is then left as it was. A pin that is
  // present but does not have 64 digits fails the whole start.
  if (kv.has("pin") && !parse_pin(kv.s("pin"), s.pin)) return std::nullopt;
  return s;
}

// `metrics`: the relay counts as with vemlo-relayd --metrics, for the
// sections that read what crossed between its endpoints.
std::optional<Server> start_relay(const Options& o, const std::string& name, const std::string& callgrind_out = {},
                                  bool metrics = false) {
  // The directory is emptied at each start, so the relay finds no identity file and makes a new
  // one, and its logs hold this run alone. Two relays alive at the same time must therefore have
  // different names. run_throughput rebuilds this path to read stderr.log, so both places have to
  // agree.
  const std::string dir = o.out_dir + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::vector<std::string> argv;
  if (!callgrind_out.empty()) {
    // Collection runs from the start; cg-zero and cg-dump frame the forwarding.
    argv = {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + callgrind_out};
  } else if (const char* wrapper = std::getenv("VEMLO_BENCH_RELAY_WRAPPER"); wrapper && *wrapper) {
    // A tool to run the relay under, words split at spaces (a heap profiler,
    // say: "valgrind --tool=massif --massif-out-file=/tmp/relay.massif").
    std::istringstream words(wrapper);
    // Splitting at white space knows no quotes, so an argument of the wrapper cannot contain a
    // space.
    for (std::string w; words >> w;) argv.push_back(w);
  }
  // Comes after the words of a tool, if there is one: the first element is the program that gets
  // started, and the tool takes the relay and its options as its own trailing arguments.
  argv.push_back(o.bin_dir + "/vemlo_bench_relay");
  // The relay's parser takes the word after an option as its value and ignores an option that ends
  // the command line, hence "--metrics" with 1 or 0 and not a bare flag.
  argv.insert(argv.end(), {"--dir", dir, "--max-seconds", "900", "--threads", std::to_string(o.relay_threads),
                           "--endpoints", std::to_string(o.relay_endpoints), "--metrics", metrics ? "1" : "0"});
  // Under callgrind the relay runs many times slower, start-up included, so its READY line gets
  // 120 s instead of 20 s.
  return start_server(argv, callgrind_out.empty() ? 20s : 120s, dir + "/stderr.log");
}

std::optional<Server> start_forwarder(const Options& o) {
  return start_server({o.bin_dir + "/vemlo_bench_forwarder", "--max-seconds", "900"}, 10s,
                      o.out_dir + "/forwarder.stderr.log");
}

// ------------------------------------------------------- QUIC pairs set-up

struct PairConns {
  quic::Connection host;
  quic::Connection client;
  std::uint64_t session = 0;
};

// Where a pair's two connections land on a relay with several endpoints:
// where their random ids put them, as with real peers; pair i wholly on
// endpoint i mod 2; or its host there and its client on the other one.
enum class Placement { Random, Within, Across };

// Hosts register at `host_relay`, clients connect at `client_relay`: the
// same relay, or two nodes of a cluster.
asio::awaitable<void> setup_pairs_worker(quic::Endpoint hosts, quic::Endpoint clients, RelayTarget host_relay,
                                         RelayTarget client_relay,
                                         std::shared_ptr<std::vector<std::optional<PairConns>>> out,
                                         std::shared_ptr<std::atomic<std::size_t>> next, std::uint64_t first_host_id,
                                         GuardSlot guard, Placement placement) {
  // Two nodes of a cluster have different addresses. When both roles use one relay the addresses
  // are equal, and a client that fails is then not tried again, as there is no directory to wait
  // for.
  const bool across_nodes = host_relay.address != client_relay.address;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // The shared counter gives each index to one worker, so the slots of `out` are written without
    // a lock; the vector has its full size before the first worker starts. A worker ends when it
    // draws an index past the last slot.
    const std::size_t i = next->fetch_add(1);
    if (i >= out->size()) co_return;
    RelayTarget host_at = host_relay, client_at = client_relay;
    // With Within, pair 3 gets byte 1 for host and client. With Across, its host gets 3 % 2 = 1
    // and its client (3 + 1) % 2 = 0. The values are 0 and 1, so a forced placement is meant for a
    // relay with two endpoints.
    if (placement != Placement::Random) {
      host_at.first_dcid_byte = static_cast<std::uint8_t>(i % 2);
      client_at.first_dcid_byte = static_cast<std::uint8_t>((i + (placement == Placement::Across ? 1 : 0)) % 2);
    }
    auto h = connect_host(hosts, host_at, first_host_id + i, guard);
    auto host = co_await std::move(h);
    // The slot stays empty, and setup_pairs later turns one empty slot into a failure of the whole
    // set-up.
    if (!host) continue;
    auto c = connect_client(clients, client_at, first_host_id + i, guard);
    auto client = co_await std::move(c);
    // A host on another node reaches this node's copy of the directory a
    // moment after it registered (etcd's watch): ask again for a while.
    for (int again = 0; !client && across_nodes && again < 100; ++again) {
      // With 100 rounds of 30 ms the pauses alone add up to 3 s, on top of the time the attempts
      // take. The error code is ignored, since a pause cut short merely leads to an earlier
      // attempt.
      pause.expires_after(30ms);
      std::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto retry = connect_client(clients, client_at, first_host_id + i, guard);
      client = co_await std::move(retry);
    }
    if (!client) {
      // The pair is given up, so its host is closed too and does not stay registered without a
      // client.
      host->close(0, "bench");
      continue;
    }
    (*out)[i] = PairConns{*host, client->first, client->second};
  }
}

// `pairs` host-client pairs through the relay, hosts on one endpoint and
// clients on the other; nothing when any pair failed.
std::optional<std::vector<PairConns>> setup_pairs(quic::Runtime& rt, quic::Endpoint& hosts, quic::Endpoint& clients,
                                                  const RelayTarget& host_relay, const RelayTarget& client_relay,
                                                  std::size_t pairs, Placement placement = Placement::Random) {
  auto out = std::make_shared<std::vector<std::optional<PairConns>>>(pairs);
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<std::future<void>> workers;
  StuckGuard guard(16, 10s);
  // Up to 16 workers, and no more than there are pairs: 1 pair gets one worker, 64 pairs get 16
  // that share the indices. The guard above is made for 16 slots and worker w uses slot w, so the
  // two numbers have to change together.
  for (std::size_t w = 0; w < std::min<std::size_t>(pairs, 16); ++w) {
    workers.push_back(asio::co_spawn(rt.executor(),
                                     setup_pairs_worker(hosts, clients, host_relay, client_relay, out, next, 5000,
                                                        GuardSlot{&guard, w},
                                                        placement),
                                     asio::use_future));
  }
  // The 60 s apply to each future in turn, not to the set-up as a whole. A worker that is not
  // finished by then fails the set-up.
  for (auto& w : workers) {
    if (w.wait_for(60s) != std::future_status::ready) return std::nullopt;
  }
  std::vector<PairConns> result;
  for (auto& p : *out) {
    // A partial result would not do: the warm-up expects exactly two flows per pair, and the
    // sections report the number of pairs they asked for.
    if (!p) return std::nullopt;
    result.push_back(std::move(*p));
  }
  return result;
}

// A bed: the run time, the two sides and the traffic between them.
struct Bed {
  std::unique_ptr<quic::Runtime> rt;
  std::unique_ptr<Side> hosts;
  std::unique_ptr<Side> clients;
  std::unique_ptr<Traffic> traffic;
  std::size_t pairs = 0;
  // Stays 0 for a baseline bed, whose raw sockets have no QUIC connection to ask.
  std::size_t max_datagram = 0;  // smallest over the connections (QUIC)

  Bed() = default;
  // Declared because the destructor below would otherwise suppress the moves, and a Bed is
  // returned by value inside an optional. Moving passes on the pointers, so the sides and the
  // traffic stay at their addresses.
  Bed(Bed&&) = default;
  Bed& operator=(Bed&&) = default;
  std::vector<Side*> sides() { return {hosts.get(), clients.get()}; }
  // The traffic stops before the sides it sends on. The run time is kept through the pause because
  // the close packets leave on its threads. Then the objects go in reverse order of dependence:
  // the traffic, the two sides it was built on, and the run time last. Calling it again, as the
  // destructor does after an explicit finish(), finds null pointers and costs just the pause.
  void finish() {
    if (traffic) traffic->stop();
    if (hosts) hosts->stop();
    if (clients) clients->stop();
    std::this_thread::sleep_for(100ms);  // let the closes leave
    if (rt) rt->shutdown();
    traffic.reset();
    hosts.reset();
    clients.reset();
    rt.reset();
  }
  ~Bed() { finish(); }
};

// Hosts at `host_relay`, clients at `client_relay`.
std::optional<Bed> relay_bed_at(const Options& o, const RelayTarget& host_relay, const RelayTarget& client_relay,
                                std::size_t pairs, Placement placement = Placement::Random) {
  // An early return destroys this bed, whose finish() shuts down whatever had been set up by then;
  // the members not yet made are null and skipped.
  Bed bed;
  auto rt = quic::Runtime::create(o.generator_threads);
  if (!rt) return std::nullopt;
  bed.rt = std::move(*rt);
  auto host_ep = quic::Endpoint::bind(*bed.rt, LOOPBACK_ANY_PORT, std::nullopt);
  auto client_ep = quic::Endpoint::bind(*bed.rt, LOOPBACK_ANY_PORT, std::nullopt);
  if (!host_ep || !client_ep) return std::nullopt;
  auto conns = setup_pairs(*bed.rt, *host_ep, *client_ep, host_relay, client_relay, pairs, placement);
  if (!conns) {
    say("  pair set-up failed");
    return std::nullopt;
  }
  auto hosts = std::make_unique<QuicSide>(*host_ep);
  auto clients = std::make_unique<QuicSide>(*client_ep);
  // Starts at the largest value so that the first connection's size replaces it. With sizes 1400
  // and 1252 the bed reports 1252, the size that fits on both connections.
  bed.max_datagram = SIZE_MAX;
  for (auto& p : *conns) {
    // Path MTU discovery must have raised each path before 1208-byte
    // datagrams (prefix and payload) fit.
    for (auto* c : {&p.host, &p.client}) {
      // The connections are asked one after another, each with a limit of 3 s. The wait blocks
      // this thread, which is not one of the run time's own.
      const std::size_t size =
          bed.rt->block_on(await_datagram_size(*c, PREFIX_BYTES + PAYLOAD_BYTES, 3000ms));
      bed.max_datagram = std::min(bed.max_datagram, size);
    }
    // Host and client of a pair are added under the same session number, and both sides are filled
    // before the traffic is built on them and started.
    hosts->add(p.host, p.session);
    clients->add(p.client, p.session);
  }
  bed.pairs = pairs;
  bed.hosts = std::move(hosts);
  bed.clients = std::move(clients);
  bed.traffic = std::make_unique<Traffic>(*bed.hosts, *bed.clients);
  bed.traffic->start();
  // Each pair carries one flow in each direction, so 8 pairs must show 16 flows. A flow that stays
  // silent is reported, but the bed is still returned and the trials then show the loss.
  if (!warm_up(*bed.traffic, 2 * pairs, 1, 5000ms)) {
    say("  warm-up: only %llu of %zu flows delivered", static_cast<unsigned long long>(bed.traffic->flows_with_traffic()),
        2 * pairs);
  }
  return bed;
}

std::optional<Bed> relay_bed(const Options& o, Server& relay, std::size_t pairs,
                             Placement placement = Placement::Random) {
  // One target for both roles, so setup_pairs_worker sees equal addresses and does not retry
  // clients.
  return relay_bed_at(o, relay.target(), relay.target(), pairs, placement);
}

// The comparison case: the same Traffic over raw UDP sockets through the forwarder, with no QUIC
// handshakes. The last argument of the two sides, 0 for hosts and 1 for clients, tells the roles
// apart.
std::optional<Bed> baseline_bed(const Options& o, Server& forwarder, std::size_t pairs) {
  Bed bed;
  auto rt = quic::Runtime::create(o.generator_threads);
  if (!rt) return std::nullopt;
  bed.rt = std::move(*rt);
  auto hosts = std::make_unique<RawSide>(bed.rt->executor(), forwarder.address, 0);
  auto clients = std::make_unique<RawSide>(bed.rt->executor(), forwarder.address, 1);
  // Host and client of pair i use the same number: pair 2 is 0x10000002 on both sides. The numbers
  // are added before register_all() runs on either side.
  for (std::size_t i = 0; i < pairs; ++i) {
    hosts->add(0x10000000 + i);
    clients->add(0x10000000 + i);
  }
  hosts->register_all();
  clients->register_all();
  bed.pairs = pairs;
  bed.hosts = std::move(hosts);
  bed.clients = std::move(clients);
  bed.traffic = std::make_unique<Traffic>(*bed.hosts, *bed.clients);
  bed.traffic->start();
  if (!warm_up(*bed.traffic, 2 * pairs, 1, 3000ms)) say("  baseline warm-up incomplete");
  return bed;
}

// The last lines a server wrote to its standard error (why it died).
std::string tail_file(const std::string& path, std::size_t lines) {
  std::ifstream in(path);
  std::vector<std::string> all;
  std::string line;
  while (std::getline(in, line)) all.push_back(line);
  std::string out;
  // With 8 lines in the file and 5 wanted the loop starts at index 3. A shorter file is returned
  // whole, and a file that cannot be opened gives an empty string. The comparison comes first
  // because the sizes are unsigned and the difference would wrap.
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

std::string fmt_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f s", s);
  return buf;
}

json load_json() {
  const Load l = machine_load();
  return {{"load_1min", l.one_minute}, {"processors", l.processors}, {"uptime", l.uptime_text}};
}

// Waits until the relay's counts satisfy `done`; the last counts seen.
KeyValues wait_counts(Server& relay, const std::function<bool(const KeyValues&)>& done,
                      std::chrono::milliseconds limit) {
  // The counts are asked for before the clock is checked, so there is at least one attempt even
  // with a very short limit. The result does not say whether `done` was met, so a caller that
  // needs to know tests it again. A relay that does not answer can hold up a round for the 5 s of
  // stats(), which may carry the wait past the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  KeyValues last;
  for (;;) {
    if (auto kv = relay.stats()) {
      last = *kv;
      if (done(last)) return last;
    }
    if (std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(100ms);
  }
}

json counts_json(const KeyValues& kv) {
  return {{"hosts", kv.u("hosts")}, {"sessions", kv.u("sessions")}, {"connections", kv.u("conns")}};
}

// Callgrind writes a file for a requested dump and another when the program ends, and names the
// cause in a "desc: Trigger:" header line. This picks the file whose cause contains `trigger`;
// with "forwarding" that is the dump the relay makes on cg-dump. An empty string means no such
// file.
std::string find_dump(const std::string& dir, const std::string& prefix, const std::string& trigger) {
  std::error_code ec;
  // With the error code a directory that cannot be read gives an empty loop instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream in(e.path());
    std::string line;
    // The trigger is in the header, so reading stops after 40 lines and the long cost tables are
    // not scanned.
    for (int i = 0; i < 40 && std::getline(in, line); ++i) {
      if (line.rfind("desc: Trigger:", 0) == 0 && line.find(trigger) != std::string::npos) return e.path().string();
    }
  }
  return {};
}

}  // namespace

// ------------------------------------------------------------ transport

nlohmann::json run_transport(const Options& o) {
  say("transport: one loopback connection, 1200-byte datagrams");
  auto child = Child::spawn({o.bin_dir + "/vemlo_bench_transport", "--trial-seconds", std::to_string(o.trial_seconds)});
  if (!child) return {{"error", "could not start vemlo_bench_transport"}};
  auto line = child->read_line_starting("RESULT ", 180s);
  child->finish(5s);
  if (!line) return {{"error", "no result from vemlo_bench_transport"}};
  // The 7 characters of "RESULT " are cut off and the rest is parsed with exceptions turned off,
  // so malformed text gives a discarded json value and does not throw.
  return json::parse(line->substr(7), nullptr, false);
}

nlohmann::json run_transport_profile(const Options& o) {
  say("transport profile: callgrind, 20000 datagrams at 4000/s");
  const std::string prefix = "callgrind.transport";
  // Dumps of an earlier run have the same prefix and trigger, and find_dump returns the first
  // match it meets, so they must be gone before the new run.
  for (const auto& e : std::filesystem::directory_iterator(o.out_dir)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(e.path());
  }
  // Valgrind replaces %p with the process id, hence the search by prefix afterwards. At 4000 per
  // second the 20000 datagrams take 5 s.
  auto child = Child::spawn({"valgrind", "--tool=callgrind", "--callgrind-out-file=" + o.out_dir + "/" + prefix + ".%p",
                             o.bin_dir + "/vemlo_bench_transport", "--fixed", "20000", "--rate", "4000"},
                            o.out_dir + "/transport.callgrind.log");
  if (!child) return {{"error", "could not start valgrind"}};
  auto line = child->read_line_starting("RESULT ", 240s);
  // The child is finished before the directory is searched, so its dumps are written by the time
  // they are read.
  child->finish(30s);
  if (!line) return {{"error", "no result under callgrind"}};
  json result = json::parse(line->substr(7), nullptr, false);
  const std::string dump = find_dump(o.out_dir, prefix, "transport");
  auto profile = dump.empty() ? std::nullopt : read_callgrind(dump);
  if (!profile) return {{"error", "no callgrind dump"}, {"result", result}};
  // The number of datagrams that arrived is the unit of the profile: costs are given per delivered
  // datagram, not per datagram sent.
  const double delivered = result["fixed"]["delivered"].get<double>();
  json j = profile_json(*profile, delivered, 30);
  j["dump"] = dump;
  j["run"] = result;
  j["text"] = profile_text(*profile, delivered, 20, "datagram");
  return j;
}

// ----------------------------------------------------------- throughput

nlohmann::json run_throughput(const Options& o, bool relay, std::size_t pairs) {
  const char* what = relay ? "relay" : "baseline";
  say("throughput: %s, %zu pair(s)", what, pairs);
  json j{{"target", what}, {"pairs", pairs}, {"load_before", load_json()}};
  // The number of pairs is part of the directory name, so a run with 64 pairs does not wipe the
  // logs of the run with 1 pair.
  auto server = relay ? start_relay(o, "relay-throughput-" + std::to_string(pairs)) : start_forwarder(o);
  if (!server) return {{"error", std::string("could not start the ") + what}};
  auto bed = relay ? relay_bed(o, *server, pairs) : baseline_bed(o, *server, pairs);
  if (!bed) return {{"error", "set-up failed"}};
  if (relay) j["max_datagram_size"] = bed->max_datagram;
  TrialSettings settings;
  settings.seconds = o.trial_seconds;
  settings.generator_threads = o.generator_threads;
  std::uint32_t trial = 10;
  SearchResult s = search_max_rate(*bed->traffic, bed->sides(), server->probe(), relay ? 20000 : 40000, 1'600'000,
                                   settings, trial, std::string(what) + " " + std::to_string(pairs) + "p");
  j["search"] = s.to_json();
  bed->finish();
  // One trial that lost the server is enough. The end of its standard error is then put into the
  // result, since the figures alone would not show why it went away.
  const bool lost = std::any_of(s.trials.begin(), s.trials.end(), [](const TrialResult& r) { return r.server_lost; });
  if (lost) {
    j["server_lost"] = tail_file(relay ? o.out_dir + "/relay-throughput-" + std::to_string(pairs) + "/stderr.log"
                                       : o.out_dir + "/forwarder.stderr.log",
                                 5);
    say("  the %s stopped answering: %s", what, j["server_lost"].get<std::string>().c_str());
  }
  // Read after the bed has closed its connections, so this is the memory the server still holds
  // then, not its peak under load. The entry is left out when the server no longer answers.
  if (auto kv = server->stats()) j["server_rss_kib"] = kv->u("rss_kib");
  server->child.finish(10s);
  j["load_after"] = load_json();
  return j;
}

// -------------------------------------------------------------- latency

nlohmann::json run_latency(const Options& o, bool relay) {
  const char* what = relay ? "relay" : "baseline";
  say("latency: %s, ping-pong of %zu", what, o.ping_count);
  auto server = relay ? start_relay(o, "relay-latency") : start_forwarder(o);
  if (!server) return {{"error", std::string("could not start the ") + what}};
  auto bed = relay ? relay_bed(o, *server, 1) : baseline_bed(o, *server, 1);
  if (!bed) return {{"error", "set-up failed"}};
  auto* clients = bed->clients.get();
  // The ping-pong runs as a coroutine on the clients' executor while this thread waits for it, 60
  // s at the longest. With a single pair no other session competes for the server.
  auto ping = asio::co_spawn(clients->executor(), bed->traffic->ping_pong(o.ping_count, 1000us, 200ms, 30s),
                             asio::use_future);
  if (ping.wait_for(60s) != std::future_status::ready) return {{"error", "ping-pong did not finish"}};
  Traffic::PingResult r = ping.get();
  bed->finish();
  server->child.finish(10s);
  // The 100th percentile is the largest sample. Lost pings are reported as a count of their own,
  // next to the number of round trips the percentiles rest on.
  return {{"target", what},
          {"samples", r.rtt_us.size()},
          {"lost", r.lost},
          {"p50_us", percentile(r.rtt_us, 50)},
          {"p99_us", percentile(r.rtt_us, 99)},
          {"p999_us", percentile(r.rtt_us, 99.9)},
          {"max_us", percentile(r.rtt_us, 100)}};
}

// ---------------------------------------------------------------- scale

namespace {

struct ScaleState {
  // Resized before the workers start and then written one index per worker, so it needs no lock.
  std::vector<std::optional<quic::Connection>> conns;  // hosts first, then clients
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failures{0};
  // A plain number is enough: run_setup adds to it on the calling thread, and the workers do not
  // touch it.
  std::uint64_t no_reply = 0;  // exchanges the guard closed after 10 s without a reply
  // Held by its own shared pointer because the detached counting tasks take a copy of it and are
  // not tied to the lifetime of this struct.
  std::shared_ptr<std::atomic<std::uint64_t>> announcements = std::make_shared<std::atomic<std::uint64_t>>(0);
};

asio::awaitable<void> scale_worker(std::shared_ptr<ScaleState> st, quic::Endpoint ep, RelayTarget relay,
                                   std::size_t begin, std::size_t end, bool hosts, std::uint64_t first_host_id,
                                   GuardSlot guard) {
  for (;;) {
    const std::size_t i = st->next.fetch_add(1);
    if (i >= end) co_return;
    // The position within the range picks the host. With 10000 connections, client index 5001 has
    // begin 5000 and asks for host 1000001, the one that index 1 registered. Both phases must use
    // the same first id and ranges of equal length, which gives each client a host of its own. A
    // host that failed to register also costs the client that asks for it.
    const std::uint64_t host_id = first_host_id + (i - begin);
    if (hosts) {
      auto op = connect_host(ep, relay, host_id, guard);
      auto conn = co_await std::move(op);
      if (!conn) {
        st->failures.fetch_add(1);
        continue;
      }
      // The task runs detached on the connection's own executor and counts the announcements the
      // relay sends to this host; nobody waits for its end.
      asio::co_spawn(conn->executor(), count_announcements(*conn, st->announcements), asio::detached);
      st->conns[i] = *conn;
    } else {
      auto op = connect_client(ep, relay, host_id, guard);
      auto conn = co_await std::move(op);
      if (!conn) {
        st->failures.fetch_add(1);
        continue;
      }
      st->conns[i] = conn->first;
    }
  }
}

// Runs `workers` set-up tasks over [begin, end); false when they overran.
bool run_setup(ClientPool& pool, std::shared_ptr<ScaleState> st, const RelayTarget& relay, std::size_t begin,
               std::size_t end, bool hosts, std::size_t workers, std::chrono::seconds limit) {
  // Must be set before the workers start. After the host phase of 10000 connections the counter
  // stands at 5064, because each of the 64 workers drew one index past the end; without the reset
  // the client phase would skip its first 64 clients.
  st->next = begin;
  std::vector<std::future<void>> fs;
  StuckGuard guard(workers, 10s);
  for (std::size_t w = 0; w < workers; ++w) {
    fs.push_back(asio::co_spawn(pool.endpoint(w).executor(),
                                scale_worker(st, pool.endpoint(w), relay, begin, end, hosts, 1'000'000,
                                             GuardSlot{&guard, w}),
                                asio::use_future));
  }
  // One deadline for all workers together: the later waits get what the earlier ones left over.
  // After an overrun the loop still visits the remaining futures but returns from them at once
  // unless they are done.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool done = true;
  for (auto& f : fs) {
    if (f.wait_until(deadline) != std::future_status::ready) done = false;
  }
  st->no_reply += guard.closed();
  return done;
}

}  // namespace

nlohmann::json run_scale(const Options& o) {
  // Rounded down to an even number, as half are hosts and half are clients: 10001 becomes 10000.
  const std::size_t n = o.scale_connections - o.scale_connections % 2;
  say("scale: %zu connections (%zu hosts, %zu clients in sessions), held %.0f s", n, n / 2, n / 2, o.hold_seconds);
  json j{{"connections", n}, {"load_before", load_json()}};
  auto relay = start_relay(o, "relay-scale");
  if (!relay) return {{"error", "could not start the relay"}};
  std::this_thread::sleep_for(300ms);
  // The memory of the relay before its first connection, from which the growth per connection is
  // worked out later.
  auto fresh = relay->stats();
  auto pool = ClientPool::create(o.generator_threads, 8);
  if (!fresh || !pool) return {{"error", "relay stats or client endpoints"}};
  auto st = std::make_shared<ScaleState>();
  st->conns.resize(n);

  const auto g0 = self_cpu();
  const auto r0 = relay->cpu();
  const std::uint64_t t0 = now_ns();
  const bool hosts_done = run_setup(*pool, st, relay->target(), 0, n / 2, true, 64, 120s);
  const std::uint64_t t_hosts = now_ns();
  // The clients start after the hosts have finished in time, since a client asks for a host that
  // must already be registered. When the host phase overran, this phase is skipped and the set-up
  // counts as not completed.
  const bool clients_done = hosts_done && run_setup(*pool, st, relay->target(), n / 2, n, false, 64, 120s);
  const std::uint64_t t1 = now_ns();
  const auto g1 = self_cpu();
  const auto r1 = relay->cpu();
  const double setup_s = static_cast<double>(t1 - t0) / 1e9;
  std::size_t connected = 0;
  for (auto& c : st->conns) connected += c ? 1 : 0;
  // Run time divided by wall time gives cores: 3 s of CPU in a set-up of 2 s is 1.5. The same
  // difference over the connected count gives the cost of one connection. Where a CPU sample is
  // missing or nothing connected, the figure is 0 and nothing is divided by zero.
  j["setup"] = {{"seconds", setup_s},
                {"hosts_seconds", static_cast<double>(t_hosts - t0) / 1e9},
                {"completed", hosts_done && clients_done},
                {"connected", connected},
                {"failures", st->failures.load()},
                {"closed_without_reply", st->no_reply},
                {"per_second", static_cast<double>(connected) / setup_s},
                {"relay_cores", r0 && r1 ? static_cast<double>(r1->run_ns - r0->run_ns) / 1e9 / setup_s : 0},
                {"relay_cpu_us_per_connection",
                 r0 && r1 && connected ? static_cast<double>(r1->run_ns - r0->run_ns) / 1e3 / static_cast<double>(connected) : 0},
                {"generator_cores", static_cast<double>(g1.run_ns - g0.run_ns) / 1e9 / setup_s}};
  say("  set up %zu connections in %.2f s (%.0f/s), %zu failures (%llu without a reply in 10 s)", connected, setup_s,
      static_cast<double>(connected) / setup_s, st->failures.load(), static_cast<unsigned long long>(st->no_reply));

  // Let the set-up's last packets settle, then hold everything idle.
  std::this_thread::sleep_for(1s);
  // The order of the samples frames the idle time tightly: this query for the counts comes before
  // the first CPU sample and its counterpart after the last one, so their cost stays outside the
  // measured window.
  const auto before = relay->stats();
  const auto h0 = relay->cpu();
  const auto gh0 = self_cpu();
  const std::uint64_t th0 = now_ns();
  say("  holding idle for %.0f s", o.hold_seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.hold_seconds));
  const std::uint64_t th1 = now_ns();
  const auto h1 = relay->cpu();
  const auto gh1 = self_cpu();
  const auto after = relay->stats();
  const double hold_s = static_cast<double>(th1 - th0) / 1e9;
  if (before && after && h0 && h1) {
    // Converted to double before subtracting, because the memory may also have shrunk and an
    // unsigned difference would wrap. A rise from 20000 to 120000 KiB over 10000 connections is 10
    // KiB for each.
    const double rss_delta = static_cast<double>(after->u("rss_kib")) - static_cast<double>(fresh->u("rss_kib"));
    j["hold"] = {{"seconds", hold_s},
                 {"relay_rss_kib_fresh", fresh->u("rss_kib")},
                 {"relay_rss_kib_held", after->u("rss_kib")},
                 {"relay_kib_per_connection", connected ? rss_delta / static_cast<double>(connected) : 0},
                 {"relay_idle_core_share", static_cast<double>(h1->run_ns - h0->run_ns) / 1e9 / hold_s},
                 {"relay_idle_system_share",
                  (h1->user_us - h0->user_us) + (h1->system_us - h0->system_us) > 0
                      ? static_cast<double>(h1->system_us - h0->system_us) /
                            static_cast<double>((h1->user_us - h0->user_us) + (h1->system_us - h0->system_us))
                      : 0},
                 {"generator_idle_core_share", static_cast<double>(gh1.run_ns - gh0.run_ns) / 1e9 / hold_s},
                 {"counts_before", counts_json(*before)},
                 {"counts_after", counts_json(*after)},
                 {"announcements_received", st->announcements->load()}};
  }

  // Close everything; the relay's counts must return to zero. The closes go
  // out in steps: all 10,000 at once outran the relay's socket buffer, and a
  // close it drops leaves its connection to the 30 s idle timeout. Should the
  // socket still drop some, the wait runs past that timeout, so that what is
  // left at the end is a leak and not a lost packet.
  const UdpCounters udp_before_close = udp_counters();
  constexpr std::size_t close_step = 500;
  for (std::size_t i = 0; i < st->conns.size(); ++i) {
    if (st->conns[i]) st->conns[i]->close(0, "bench done");
    // A pause after every 500 indices: 10000 connections are closed in 20 steps, which adds about
    // half a second.
    if ((i + 1) % close_step == 0) std::this_thread::sleep_for(25ms);
  }
  auto all_gone = [](const KeyValues& kv) { return kv.u("hosts") == 0 && kv.u("sessions") == 0 && kv.u("conns") == 0; };
  KeyValues end = wait_counts(*relay, all_gone, 15s);
  const std::uint64_t close_drops = udp_counters().receive_buffer_errors - udp_before_close.receive_buffer_errors;
  // The second wait happens when counts are left over and the receive buffers did drop packets in
  // between. Together the waits allow 35 s, more than the 30 s idle timeout. Without drops the
  // counts after 15 s stand as the result.
  if (!all_gone(end) && close_drops > 0) end = wait_counts(*relay, all_gone, 20s);
  j["after_close"] = counts_json(end);
  j["after_close"]["receive_buffer_drops"] = close_drops;
  // The connection handles are let go before the run times behind them are shut down.
  st->conns.clear();
  pool->shutdown();
  relay->child.finish(20s);
  j["load_after"] = load_json();
  return j;
}

// ---------------------------------------------------------------- churn

namespace {

struct ChurnState {
  // Filled before the first worker starts and then only read, so the workers share it without a
  // lock.
  std::vector<std::uint64_t> host_ids;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> cycles{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint64_t> started{0};
  std::mutex reasons_mutex;
  std::map<std::string, std::uint64_t> failure_reasons;  // guarded by reasons_mutex

  // The total is atomic, so it can be read without the mutex; the map of messages needs it,
  // because workers on different threads may fail at the same moment.
  void fail(const std::string& reason) {
    failures.fetch_add(1);
    std::lock_guard lock(reasons_mutex);
    ++failure_reasons[reason];
  }
  // Takes the lock too, as a worker that overran its wait may still be adding a reason while the
  // map is copied.
  json reasons() {
    std::lock_guard lock(reasons_mutex);
    json j = json::object();
    for (const auto& [reason, n] : failure_reasons) j[reason] = n;
    return j;
  }
};

asio::awaitable<void> churn_worker(std::shared_ptr<ChurnState> st, quic::Endpoint ep, RelayTarget relay,
                                   std::size_t w, GuardSlot guard) {
  std::size_t k = w;
  while (!st->stop.load()) {
    st->started.fetch_add(1);
    const std::uint64_t host = st->host_ids[k % st->host_ids.size()];
    // The step of 7 shares no factor with the 8 or 4 hosts in use, so a worker visits them all:
    // with 8 hosts worker 0 goes 0, 7, 6, 5 and so on. With a multiple of 7 hosts a worker would
    // stay on a single one.
    k += 7;
    auto op = connect_client(ep, relay, host, guard);
    auto conn = co_await std::move(op);
    if (!conn) {
      st->fail(conn.error().message);
      continue;
    }
    // A cycle ends for the worker with its own close and does not wait for the relay to drop the
    // session. That is why the sections wait for the relay's session count afterwards.
    conn->first.close(0, "bench done");
    st->cycles.fetch_add(1);
  }
}

}  // namespace

nlohmann::json run_churn(const Options& o) {
  say("churn: session cycles for %.0f s", o.churn_seconds);
  json j{{"load_before", load_json()}};
  auto relay = start_relay(o, "relay-churn");
  auto pool = ClientPool::create(o.generator_threads, 4);
  if (!relay || !pool) return {{"error", "could not start"}};
  auto st = std::make_shared<ChurnState>();
  auto announcements = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<quic::Connection> hosts;
  for (std::uint64_t h = 0; h < 8; ++h) {
    // Registered one after another before the window opens, so the hosts are there for the first
    // cycle and their handshakes are not in the rate. No guard is passed here.
    auto conn = pool->block_on(h, connect_host(pool->endpoint(h), relay->target(), 2'000'000 + h));
    if (!conn) return {{"error", "host registration: " + conn.error().message}};
    asio::co_spawn(conn->executor(), count_announcements(*conn, announcements), asio::detached);
    hosts.push_back(*conn);
    st->host_ids.push_back(2'000'000 + h);
  }
  const auto g0 = self_cpu();
  const auto r0 = relay->cpu();
  const std::uint64_t t0 = now_ns();
  std::vector<std::future<void>> workers;
  StuckGuard guard(o.churn_workers, 10s);
  for (std::size_t w = 0; w < o.churn_workers; ++w) {
    workers.push_back(asio::co_spawn(pool->endpoint(w).executor(),
                                     churn_worker(st, pool->endpoint(w), relay->target(), w, GuardSlot{&guard, w}),
                                     asio::use_future));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.churn_seconds));
  // The workers look at this flag between two cycles, so a cycle that has begun is carried
  // through.
  st->stop = true;
  // The rate counts the cycles finished within the window; the ones in
  // flight then finish (or are closed by the guard) before the counts.
  const std::uint64_t t1 = now_ns();
  const std::uint64_t cycles = st->cycles.load();
  for (auto& w : workers) w.wait_for(15s);
  const auto g1 = self_cpu();
  const auto r1 = relay->cpu();
  const double secs = static_cast<double>(t1 - t0) / 1e9;
  say("  %llu cycles in %.2f s (%.0f/s), %llu failures (%llu without a reply in 10 s)",
      static_cast<unsigned long long>(cycles), secs, static_cast<double>(cycles) / secs,
      static_cast<unsigned long long>(st->failures.load()), static_cast<unsigned long long>(guard.closed()));
  // Sessions go when their clients' connections have closed; the hosts stay.
  const KeyValues mid = wait_counts(
      *relay, [&](const KeyValues& kv) { return kv.u("sessions") == 0 && kv.u("conns") == hosts.size(); }, 15s);
  // Closed in a second step, after the wait for zero sessions with the hosts still connected. A
  // session that remains in the first counts therefore did not end with its client, and one that
  // remains later did not end with its host.
  for (auto& h : hosts) h.close(0, "bench done");
  const KeyValues end = wait_counts(
      *relay, [](const KeyValues& kv) { return kv.u("hosts") == 0 && kv.u("sessions") == 0 && kv.u("conns") == 0; },
      15s);
  j.update({{"seconds", secs},
            {"cycles", cycles},
            {"failures", st->failures.load()},
            {"failure_reasons", st->reasons()},
            {"closed_without_reply", guard.closed()},
            {"per_second", static_cast<double>(cycles) / secs},
            {"announcements_received", announcements->load()},
            {"relay_cores", r0 && r1 ? static_cast<double>(r1->run_ns - r0->run_ns) / 1e9 / secs : 0},
            {"relay_cpu_us_per_cycle",
             r0 && r1 && cycles ? static_cast<double>(r1->run_ns - r0->run_ns) / 1e3 / static_cast<double>(cycles) : 0},
            {"generator_cores", static_cast<double>(g1.run_ns - g0.run_ns) / 1e9 / secs},
            {"after_clients_closed", counts_json(mid)},
            {"after_all_closed", counts_json(end)}});
  hosts.clear();
  pool->shutdown();
  relay->child.finish(10s);
  j["load_after"] = load_json();
  return j;
}

// ---------------------------------------------------------------- flood

namespace {

// Loopback sources of the flood: `addresses` distinct 127.1.x.y addresses
// with `ports` sockets each, so both the per-address bound and the bound on
// handshakes in progress come into play.
struct FloodSources {
  // Declared before the sockets and thus destroyed after them, as they were opened on this
  // context.
  asio::io_context io;
  std::vector<udp::socket> sockets;
  std::vector<std::vector<std::uint8_t>> packets;

  bool open(int addresses, int ports) {
    for (int a = 0; a < addresses; ++a) {
      const auto ip = asio::ip::make_address_v4(0x7f010000u + static_cast<unsigned>(a) + 1);
      for (int p = 0; p < ports; ++p) {
        std::error_code ec;
        udp::socket sock(io);
        sock.open(udp::v4(), ec);
        if (!ec) sock.bind(udp::endpoint(ip, 0), ec);
        // Needed by drain(), which reads a socket until it would block. On a blocking socket it
        // would hang at the first empty one.
        if (!ec) sock.non_blocking(true, ec);
        if (ec) return false;
        sockets.push_back(std::move(sock));
      }
    }
    return true;
  }
  // One Initial per packet, each from the next socket in turn.
  void prepare(std::size_t n, const udp::endpoint& relay) {
    test::InitialFactory factory;
    for (std::size_t i = 0; i < n; ++i) {
      // The packet is built for the local address of socket i modulo their number, so it has to be
      // sent from that same socket. The flood thread repeats the calculation; with 256 sockets
      // packet 256 is again from socket 0.
      const auto local = sockets[i % sockets.size()].local_endpoint();
      packets.push_back(factory.make(local.data(), static_cast<socklen_t>(local.size()), relay.data(),
                                     static_cast<socklen_t>(relay.size())));
    }
  }
  // What came back: Retry packets and anything else (a handshake started).
  void drain(std::uint64_t& retries, std::uint64_t& others) {
    std::array<std::uint8_t, 2048> buf;
    for (auto& sock : sockets) {
      for (;;) {
        std::error_code ec;
        udp::endpoint from;
        const std::size_t n = sock.receive_from(asio::buffer(buf), from, 0, ec);
        // A socket with nothing left reports "would block", which ends its loop; another error
        // ends it the same way.
        if (ec) break;
        // Long header with type Retry; the fixed bit may be greased.
        if (n > 0 && (buf[0] & 0xb0) == 0xb0) {
          // In QUIC version 1 the mask keeps the header form bit 0x80 and the two type bits 0x30
          // and leaves out the fixed bit 0x40. First bytes 0xf0 and 0xb0 both count as Retry,
          // while an Initial with 0xc0 gives 0x80 and falls under the other answers.
          ++retries;
        } else {
          ++others;
        }
      }
    }
  }
};

// Registers `count` hosts one after another; the time each took, in ms.
std::vector<double> timed_registrations(quic::Runtime& rt, quic::Endpoint ep, const RelayTarget& relay,
                                        std::uint64_t first_id, int count) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t t0 = now_ns();
    auto conn = rt.block_on(connect_host(ep, relay, first_id + static_cast<std::uint64_t>(i)));
    // A failed registration leaves no entry, so the result can be shorter than `count`, and
    // callers divide by its size. The time runs until the host is registered; the close is not in
    // it.
    if (!conn) continue;
    ms.push_back(static_cast<double>(now_ns() - t0) / 1e6);
    conn->close(0, "bench done");
  }
  return ms;
}

}  // namespace

nlohmann::json run_flood(const Options& o) {
  constexpr std::size_t flood_packets = 30000;
  constexpr int handshakes = 200;
  say("flood: %zu client Initials that never answer, from 64 loopback addresses", flood_packets);
  json j{{"load_before", load_json()}};
  auto relay = start_relay(o, "relay-flood");
  auto rt = quic::Runtime::create(1);
  if (!relay || !rt) return {{"error", "could not start"}};
  auto eps = bind_client_endpoints(**rt, 1);
  if (!eps) return {{"error", "bind"}};

  // What one real registration (handshake, exchange, close) costs the
  // relay, for comparison.
  const auto h0 = relay->cpu();
  const auto quiet = timed_registrations(**rt, (*eps)[0], relay->target(), 3'000'000, handshakes);
  const auto h1 = relay->cpu();
  // Lets the connections of the comparison go first, so that they neither count towards the peak
  // nor cost the relay CPU during the flood.
  wait_counts(*relay, [](const KeyValues& kv) { return kv.u("conns") == 0; }, 15s);

  FloodSources sources;
  if (!sources.open(64, 4)) return {{"error", "flood sockets"}};
  const std::uint64_t g0 = now_ns();
  // Building the packets is done ahead and timed separately, so that the flood itself is as fast
  // as sending allows.
  sources.prepare(flood_packets, relay->address);
  const double prepare_s = static_cast<double>(now_ns() - g0) / 1e9;

  // The flood runs on its own thread; real peers register meanwhile.
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> sent{0};
  const auto f0 = relay->cpu();
  const std::uint64_t t0 = now_ns();
  // Captures the locals by reference. There is no return between here and the join, so they
  // outlive the thread.
  std::thread flooder([&] {
    for (std::size_t i = 0; i < sources.packets.size(); ++i) {
      std::error_code ec;
      sources.sockets[i % sources.sockets.size()].send_to(asio::buffer(sources.packets[i]), relay->address, 0, ec);
      // Counts what the local socket accepted, which is not yet what the relay received.
      if (!ec) sent.fetch_add(1);
    }
    done = true;
  });
  std::vector<double> during;
  std::size_t peak_conns = 0;
  while (!done.load()) {
    // One registration per round, with the number of successes so far as its id, so an id is used
    // again after a failure. The connection count is read between registrations; the peak is thus
    // the highest value sampled, and short spikes can fall between two samples.
    auto one = timed_registrations(**rt, (*eps)[0], relay->target(), 4'000'000 + during.size(), 1);
    during.insert(during.end(), one.begin(), one.end());
    if (auto kv = relay->stats()) peak_conns = std::max<std::size_t>(peak_conns, kv->u("conns"));
  }
  flooder.join();
  const std::uint64_t t1 = now_ns();
  const auto f1 = relay->cpu();
  std::uint64_t retries = 0, others = 0;
  // Gives answers still on their way time to reach the sockets before they are read out.
  std::this_thread::sleep_for(500ms);
  sources.drain(retries, others);
  const double secs = static_cast<double>(t1 - t0) / 1e9;
  // Microseconds of relay CPU for one real registration, from the quiet phase: 200 registrations
  // that took 100 ms of run time make 500. The value next to it does the same per flood packet, so
  // the two can be compared.
  const double handshake_us =
      h0 && h1 && !quiet.empty() ? static_cast<double>(h1->run_ns - h0->run_ns) / 1e3 / static_cast<double>(quiet.size())
                                 : 0;
  const double flood_us = f0 && f1 && sent.load() ? static_cast<double>(f1->run_ns - f0->run_ns) / 1e3 /
                                                        static_cast<double>(sent.load())
                                                  : 0;
  say("  %llu sent in %.2f s (%.0f/s): %llu Retry, %llu other answers; relay %.1f us per packet, %.0f us per "
      "registration; %zu registrations during it, median %.1f ms",
      static_cast<unsigned long long>(sent.load()), secs, static_cast<double>(sent.load()) / secs,
      static_cast<unsigned long long>(retries), static_cast<unsigned long long>(others), flood_us, handshake_us,
      during.size(), percentile(during, 50));
  j.update({{"packets", flood_packets},
            {"prepare_seconds", prepare_s},
            {"sent", sent.load()},
            {"seconds", secs},
            {"sent_per_second", static_cast<double>(sent.load()) / secs},
            {"retries_received", retries},
            {"other_answers_received", others},
            {"absorbed_per_second", static_cast<double>(retries + others) / secs},
            {"relay_cores", f0 && f1 ? static_cast<double>(f1->run_ns - f0->run_ns) / 1e9 / secs : 0},
            {"relay_cpu_us_per_packet", flood_us},
            {"relay_cpu_us_per_registration", handshake_us},
            {"peak_connections", peak_conns},
            {"register_ms_quiet_p50", percentile(quiet, 50)},
            {"register_ms_during_p50", percentile(during, 50)},
            {"register_ms_during_max", percentile(during, 100)},
            {"registrations_during", during.size()}});
  (*rt)->shutdown();
  relay->child.finish(10s);
  j["load_after"] = load_json();
  return j;
}

// ----------------------------------------------------------------- soak

nlohmann::json run_soak(const Options& o) {
  constexpr std::size_t idle_connections = 2000;  // half hosts, half clients in sessions
  constexpr std::size_t pairs = 8;
  constexpr double rate = 20000;  // datagrams/s over all pairs, both ways
  constexpr std::size_t churn_workers = 4;
  const double total_s = o.soak_seconds;
  // A run of 600 s leaves out the first 60 s, one of 100 s the first 20 s.
  const double warm_s = std::min(60.0, total_s / 5);  // allocators and tables settle first
  // About 40 samples per run, but not closer together than 5 s: 600 s gives one every 15 s, and
  // 100 s one every 5 s.
  const auto interval = std::chrono::duration<double>(std::max(5.0, total_s / 40));
  say("soak: %.0f s of mixed load: %zu idle connections, %zu pairs forwarding %.0f datagrams/s, %zu churn workers",
      total_s, idle_connections, pairs, rate, churn_workers);
  json j{{"seconds_planned", total_s},
         {"idle_connections", idle_connections},
         {"pairs", pairs},
         {"rate_per_second", rate},
         {"churn_workers", churn_workers},
         {"load_before", load_json()}};
  // Troubles that still leave something to measure are collected here and the run goes on; those
  // without which the load cannot exist return at once.
  json errors = json::array();
  auto relay = start_relay(o, "relay-soak");
  if (!relay) return {{"error", "could not start the relay"}};
  std::this_thread::sleep_for(300ms);
  const auto fresh = relay->stats();
  auto pool = ClientPool::create(o.generator_threads, 4);
  if (!fresh || !pool) return {{"error", "relay stats or client endpoints"}};
  j["relay_rss_kib_fresh"] = fresh->u("rss_kib");

  // The idle population, held for the whole run.
  auto idle = std::make_shared<ScaleState>();
  idle->conns.resize(idle_connections);
  // When the hosts overran, the clients are not attempted, because || takes the first failure as
  // its answer.
  if (!run_setup(*pool, idle, relay->target(), 0, idle_connections / 2, true, 32, 120s) ||
      !run_setup(*pool, idle, relay->target(), idle_connections / 2, idle_connections, false, 32, 120s)) {
    errors.push_back("idle set-up overran");
  }
  if (idle->failures.load() > 0) errors.push_back("idle set-up failures: " + std::to_string(idle->failures.load()));

  // Forwarding pairs, with a run time of their own.
  auto bed = relay_bed(o, *relay, pairs);
  if (!bed) return {{"error", "forwarding pairs set-up failed"}};
  constexpr std::uint32_t trial = 9;
  bed->traffic->set_rate(rate, trial);

  // Session churn against a few hosts.
  auto churn = std::make_shared<ChurnState>();
  auto announcements = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<quic::Connection> churn_hosts;
  // Three groups of hosts share this relay and need separate ids: the idle ones from 1000000, the
  // forwarding pairs from 5000 and these from 3000000.
  for (std::uint64_t h = 0; h < 4; ++h) {
    auto conn = pool->block_on(h, connect_host(pool->endpoint(h), relay->target(), 3'000'000 + h));
    if (!conn) return {{"error", "churn host registration: " + conn.error().message}};
    asio::co_spawn(conn->executor(), count_announcements(*conn, announcements), asio::detached);
    churn_hosts.push_back(*conn);
    churn->host_ids.push_back(3'000'000 + h);
  }
  StuckGuard guard(churn_workers, 10s);
  std::vector<std::future<void>> workers;
  for (std::size_t w = 0; w < churn_workers; ++w) {
    workers.push_back(asio::co_spawn(pool->endpoint(w).executor(),
                                     churn_worker(churn, pool->endpoint(w), relay->target(), w, GuardSlot{&guard, w}),
                                     asio::use_future));
  }

  // Samples until the time is up or the relay stops answering.
  json samples = json::array();
  const std::uint64_t t0 = now_ns();
  // Taken after the warm-up and the churn set-up, so the totals below are those of the sampled
  // time.
  const auto c0 = bed->traffic->counts();
  auto elapsed = [&] { return static_cast<double>(now_ns() - t0) / 1e9; };
  while (elapsed() < total_s) {
    // The last sleep is shortened to end with the run: at 98 s of 100 it lasts 2 s even when the
    // interval is 5 s. If the time runs out in between, the negative value returns at once.
    std::this_thread::sleep_for(std::min(interval, std::chrono::duration<double>(total_s - elapsed())));
    const auto kv = relay->stats();
    if (!kv) {
      errors.push_back("relay stopped answering at " + fmt_seconds(elapsed()));
      break;
    }
    const auto c = bed->traffic->counts();
    json sample{{"t", elapsed()},
                {"rss_kib", kv->u("rss_kib")},
                {"hosts", kv->u("hosts")},
                {"sessions", kv->u("sessions")},
                {"connections", kv->u("conns")},
                {"sent", c.sent - c0.sent},
                {"received", c.received - c0.received},
                {"churn_cycles", churn->cycles.load()},
                {"churn_failures", churn->failures.load()}};
    say("  %6.0f s  rss %7llu KiB  hosts %5llu  sessions %5llu  conns %5llu  forwarded %llu/%llu  cycles %llu "
        "(failed %llu)",
        elapsed(), static_cast<unsigned long long>(kv->u("rss_kib")), static_cast<unsigned long long>(kv->u("hosts")),
        static_cast<unsigned long long>(kv->u("sessions")), static_cast<unsigned long long>(kv->u("conns")),
        static_cast<unsigned long long>(c.received - c0.received), static_cast<unsigned long long>(c.sent - c0.sent),
        static_cast<unsigned long long>(churn->cycles.load()),
        static_cast<unsigned long long>(churn->failures.load()));
    samples.push_back(std::move(sample));
  }
  const double ran_s = elapsed();

  // Wind down: churn first, then the traffic (in-flight datagrams arrive).
  churn->stop = true;
  // Waiting here lets the cycles in progress finish, so that they do not show up as failures or as
  // sessions left over.
  for (auto& w : workers) w.wait_for(15s);
  bed->traffic->set_rate(0, trial);
  std::this_thread::sleep_for(1s);
  const auto c1 = bed->traffic->counts();
  const std::uint64_t sent = c1.sent - c0.sent, received = c1.received - c0.received;
  std::uint64_t send_errors = 0;
  // Read before bed->finish(), which destroys the two sides and their counters with them.
  for (Side* side : bed->sides()) send_errors += side->send_errors.load();
  bed->finish();
  for (auto& h : churn_hosts) h.close(0, "bench done");
  churn_hosts.clear();
  for (auto& c : idle->conns) {
    if (c) c->close(0, "bench done");
  }
  const KeyValues end = wait_counts(
      *relay, [](const KeyValues& kv) { return kv.u("hosts") == 0 && kv.u("sessions") == 0 && kv.u("conns") == 0; },
      20s);
  // The counts are unsigned, so their sum is zero exactly when all three are.
  if (end.u("hosts") + end.u("sessions") + end.u("conns") != 0) errors.push_back("counts did not return to zero");
  idle->conns.clear();
  pool->shutdown();
  const int relay_status = relay->child.finish(20s);
  // A relay that served the whole run but did not end with status 0 is still reported as an error.
  if (relay_status != 0) errors.push_back("relay exit status " + std::to_string(relay_status));
  if (churn->failures.load() > 0) {
    errors.push_back("churn failures: " + std::to_string(churn->failures.load()) + " " + churn->reasons().dump());
  }
  if (guard.closed() > 0) errors.push_back("exchanges without a reply: " + std::to_string(guard.closed()));
  if (send_errors > 0) errors.push_back("datagrams the generator could not send: " + std::to_string(send_errors));

  // Drift: the least-squares slope of resident memory over the samples
  // after the warm-up, and the change from the first of them to the last.
  std::vector<std::pair<double, double>> warm;
  for (const auto& s : samples) {
    if (s["t"].get<double>() >= warm_s) warm.emplace_back(s["t"].get<double>(), s["rss_kib"].get<double>());
  }
  json drift;
  // A slope needs two points. With fewer, for instance when the relay stopped during the warm-up,
  // the drift stays null in the result.
  if (warm.size() >= 2) {
    double mt = 0, mr = 0;
    for (auto [t, r] : warm) {
      mt += t;
      mr += r;
    }
    mt /= static_cast<double>(warm.size());
    mr /= static_cast<double>(warm.size());
    double num = 0, den = 0;
    // Covariance over variance of the time, in KiB per second, multiplied by 60 further down. The
    // points (60, 1000), (120, 1010) and (180, 1020) have means 120 and 1010, num 1200 and den
    // 7200: 1/6 KiB per second, or 10 KiB per minute.
    for (auto [t, r] : warm) {
      num += (t - mt) * (r - mr);
      den += (t - mt) * (t - mt);
    }
    double peak = 0;
    for (auto [t, r] : warm) peak = std::max(peak, r);
    drift = {{"from_s", warm.front().first},
             {"rss_kib_first", warm.front().second},
             {"rss_kib_last", warm.back().second},
             {"rss_kib_peak", peak},
             {"change_kib", warm.back().second - warm.front().second},
             {"slope_kib_per_minute", den > 0 ? num / den * 60 : 0}};
  }
  // Datagrams in flight at the first snapshot arrive inside the window
  // without having been sent in it, so "received" may exceed "sent" by a few.
  const double loss = sent && received < sent ? 1.0 - static_cast<double>(received) / static_cast<double>(sent) : 0;
  j.update({{"seconds", ran_s},
            {"samples", samples},
            {"drift", drift},
            {"forwarded", {{"sent", sent}, {"received", received}, {"loss", loss}}},
            {"churn", {{"cycles", churn->cycles.load()}, {"failures", churn->failures.load()},
                       {"per_second", static_cast<double>(churn->cycles.load()) / ran_s}}},
            {"after_close", counts_json(end)},
            {"errors", errors},
            {"load_after", load_json()}});
  return j;
}

// -------------------------------------------------------- relay profile

nlohmann::json run_relay_profile(const Options& o) {
  say("relay profile: callgrind on the forwarding path (1 pair, 2000 datagrams/s for 5 s)");
  const std::string prefix = "callgrind.relay";
  // Without this a dump of an earlier run could be the one find_dump returns, as prefix and
  // trigger are the same.
  for (const auto& e : std::filesystem::directory_iterator(o.out_dir)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(e.path());
  }
  auto relay = start_relay(o, "relay-profile", o.out_dir + "/" + prefix + ".%p");
  if (!relay) return {{"error", "could not start the relay under callgrind"}};
  auto bed = relay_bed(o, *relay, 1);
  if (!bed) return {{"error", "set-up failed"}};
  const auto c0 = bed->traffic->counts();
  // Sets the costs collected so far to zero, so start-up, the handshakes and the warm-up are not
  // in the profile. It comes before the rate is set, so the first measured datagram is included.
  relay->child.ask("cg-zero", "OK", 30s);
  bed->traffic->set_rate(2000, 77);
  std::this_thread::sleep_for(5s);
  bed->traffic->set_rate(0, 77);
  // Datagrams still under way are forwarded before the dump, and so appear both in the costs and
  // in the received count.
  std::this_thread::sleep_for(1s);
  // Asked before the bed closes, which keeps the closing of the connections out of the profile.
  // The relay labels this dump "forwarding", the word find_dump looks for below; the two must stay
  // the same.
  relay->child.ask("cg-dump", "OK", 60s);
  const auto c1 = bed->traffic->counts();
  bed->finish();
  relay->child.finish(60s);
  // At 2000 per second for 5 s about 10000 are expected. The costs are divided by those that
  // arrived, so a loss does not make a datagram look cheaper.
  const double forwarded = static_cast<double>(c1.received - c0.received);
  const std::string dump = find_dump(o.out_dir, prefix, "forwarding");
  auto profile = dump.empty() ? std::nullopt : read_callgrind(dump);
  if (!profile) return {{"error", "no callgrind dump"}};
  json j = profile_json(*profile, forwarded, 30);
  j["dump"] = dump;
  j["sent"] = c1.sent - c0.sent;
  j["forwarded"] = c1.received - c0.received;
  j["text"] = profile_text(*profile, forwarded, 25, "datagram");
  return j;
}

}  // namespace vemlo::bench

namespace vemlo::bench {

namespace {

// The first entry counts all system calls and the named ones break that total down, so a call that
// is not listed shows up in the total alone. The last two are no system calls but are reported per
// datagram in the same way.
const char* const CENSUS_EVENTS[] = {
    "raw_syscalls:sys_enter",        "syscalls:sys_enter_recvmmsg",     "syscalls:sys_enter_sendmmsg",
    "syscalls:sys_enter_sendmsg",    "syscalls:sys_enter_sendto",       "syscalls:sys_enter_epoll_wait",
    "syscalls:sys_enter_epoll_pwait", "syscalls:sys_enter_epoll_ctl",   "syscalls:sys_enter_futex",
    "syscalls:sys_enter_write",      "syscalls:sys_enter_read",         "syscalls:sys_enter_timerfd_settime",
    "syscalls:sys_enter_poll",       "context-switches",                "cpu-migrations"};

// perf stat on `pid` for `seconds`; event -> count. Empty when perf is missing
// or its tracepoints are not readable.
std::map<std::string, double> perf_count(pid_t pid, double seconds, const std::string& out_file) {
  std::string events;
  for (const char* e : CENSUS_EVENTS) events += std::string(events.empty() ? "" : ",") + e;
  // Attaches to the running server by its pid; the "sleep" that perf starts sets how long it
  // counts. The -x option makes the output comma-separated, and -o puts it into a file apart from
  // the messages.
  auto child = Child::spawn({"perf", "stat", "-x", ",", "-o", out_file, "-e", events, "-p", std::to_string(pid), "--",
                             "sleep", std::to_string(seconds)});
  std::map<std::string, double> counts;
  if (!child) return counts;
  // The planned time plus 10 s, in milliseconds: 13000 for a window of 3 s.
  child->finish(std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 10000));
  std::ifstream in(out_file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // count,unit,event,...
    auto c1 = line.find(',');
    // A comma that was not found is passed on as npos, so one test after the third search covers
    // all of them. In "1234,,syscalls:sys_enter_sendmmsg,..." the unit is empty: the commas are at
    // 4 and 5, and the event starts at 6.
    auto c2 = c1 == std::string::npos ? c1 : line.find(',', c1 + 1);
    auto c3 = c2 == std::string::npos ? c2 : line.find(',', c2 + 1);
    if (c3 == std::string::npos) continue;
    const std::string count = line.substr(0, c1);
    const std::string event = line.substr(c2 + 1, c3 - c2 - 1);
    // For an event it could not count, perf writes a text such as "<not supported>" in place of a
    // number. Such an event is left out of the map and not reported as zero.
    if (count.empty() || !std::isdigit(static_cast<unsigned char>(count[0]))) continue;
    counts[event] = std::strtod(count.c_str(), nullptr);
  }
  return counts;
}

}  // namespace

nlohmann::json run_syscall_census(const Options& o, bool relay, double rate) {
  const char* what = relay ? "relay" : "baseline";
  say("system calls: %s, 1 pair at %.0f datagrams/s", what, rate);
  auto server = relay ? start_relay(o, "relay-census") : start_forwarder(o);
  if (!server) return {{"error", std::string("could not start the ") + what}};
  auto bed = relay ? relay_bed(o, *server, 1) : baseline_bed(o, *server, 1);
  if (!bed) return {{"error", "set-up failed"}};
  bed->traffic->set_rate(rate, 90);
  // The rate settles before the first count is taken, so the change of load is not in the window.
  std::this_thread::sleep_for(500ms);
  const auto c0 = bed->traffic->counts();
  const double seconds = 3;
  const auto counts = perf_count(server->pid, seconds, o.out_dir + "/perf-" + what + ".csv");
  const auto c1 = bed->traffic->counts();
  bed->traffic->set_rate(0, 90);
  bed->finish();
  server->child.finish(10s);
  // The perf window and the counting window are the same length but not the
  // same instants; received datagrams over the window are the unit.
  const double forwarded = static_cast<double>(c1.received - c0.received);
  json j{{"target", what}, {"rate", rate}, {"forwarded", forwarded}};
  if (counts.empty() || forwarded <= 0) {
    j["error"] = "perf stat gave nothing (is linux-perf installed and are tracepoints readable?)";
    return j;
  }
  json per = json::object();
  for (const auto& [event, n] : counts) {
    std::string key = event;
    // The prefix is 19 characters long, so "syscalls:sys_enter_sendmmsg" becomes "sendmmsg". The
    // raw event starts with "raw_" and passes this test unchanged to the next line.
    if (key.rfind("syscalls:sys_enter_", 0) == 0) key = key.substr(19);
    if (key == "raw_syscalls:sys_enter") key = "all system calls";
    // Values below 1 show batching: 6000 sendmmsg calls for 30000 forwarded datagrams are 0.2 per
    // datagram.
    per[key] = n / forwarded;
  }
  j["per_forwarded_datagram"] = per;
  return j;
}

}  // namespace vemlo::bench

// ------------------------------------------------- endpoints, moderate rates

namespace vemlo::bench {

namespace {

// One trial at `rate` with what the relay's stats say around it: each
// packet thread's share of the relay's packet work and the share of the
// forwarded datagrams that crossed between endpoints.
json measured_trial(Server& relay, Bed& bed, const Options& o, double rate, unsigned endpoints,
                    std::uint32_t trial_id) {
  auto before = relay.stats();
  TrialSettings settings;
  // Twice the usual trial length and at least 2 s, so that the shares rest on more packet work.
  settings.seconds = std::max(2.0, o.trial_seconds * 2);
  settings.generator_threads = o.generator_threads;
  const TrialResult r = run_trial(*bed.traffic, bed.sides(), relay.probe(), rate, settings, trial_id);
  auto after = relay.stats();
  json j = r.to_json();
  j["server_cpu_us_per_dgram"] = r.received ? r.server_cpu_s / static_cast<double>(r.received) * 1e6 : NAN;
  if (before && after) {
    std::vector<double> io(endpoints);
    double io_total = 0;
    for (unsigned i = 0; i < endpoints; ++i) {
      const std::string key = "io_ns_" + std::to_string(i);
      // The relay reports the run time of its threads named vemlo-io-0, vemlo-io-1 and so on under
      // these keys. With 3 s on the first and 1 s on the second, the shares are 0.75 and 0.25.
      io[i] = static_cast<double>(after->u(key) - before->u(key));
      io_total += io[i];
    }
    json shares = json::array();
    for (double t : io) shares.push_back(io_total > 0 ? t / io_total : NAN);
    j["thread_shares"] = shares;
    const double forwarded = static_cast<double>(after->u("forwarded") - before->u("forwarded"));
    const double crossed = static_cast<double>(after->u("crossed") - before->u("crossed"));
    // The two counters come from the relay's metrics, so the relay must have been started with
    // them on, as run_endpoints does. NAN stands for "not known" and is written as null when the
    // json is dumped.
    j["crossed_share"] = forwarded > 0 ? crossed / forwarded : NAN;
  }
  return j;
}

}  // namespace

nlohmann::json run_endpoints(const Options& o) {
  json j;
  std::uint32_t trial = 500;
  double across_rate = 0;
  // Each endpoint count at its own best rate carries a different load per
  // thread, and so different batches; the CPU of the same work is compared
  // at the rate one endpoint carried.
  std::map<std::size_t, double> one_endpoint_rate;
  // One endpoint has to come first: its best rates are stored during that pass and used again in
  // the pass with two.
  for (const unsigned endpoints : {1u, 2u}) {
    Options oe = o;
    oe.relay_endpoints = endpoints;
    for (const std::size_t pairs : {std::size_t{1}, std::size_t{64}}) {
      const std::string name = "e" + std::to_string(endpoints) + "_" + std::to_string(pairs);
      say("endpoints: %u endpoint(s), %zu pair(s)", endpoints, pairs);
      auto server = start_relay(oe, "relay-endpoints-" + name, {}, true);
      if (!server) {
        j[name] = {{"error", "could not start the relay"}};
        // A configuration that fails is noted under its own name and the others still run.
        continue;
      }
      auto bed = relay_bed(oe, *server, pairs);
      if (!bed) {
        j[name] = {{"error", "set-up failed"}};
        continue;
      }
      TrialSettings settings;
      settings.seconds = o.trial_seconds;
      settings.generator_threads = o.generator_threads;
      SearchResult s = search_max_rate(*bed->traffic, bed->sides(), server->probe(), 20000, 1'600'000, settings, trial,
                                       "endpoints " + name);
      json row{{"search", s.to_json()}};
      // Without a best rate the search found none it accepts, and there is nothing to repeat; the
      // row then holds the search alone.
      if (s.best) {
        row["at_best"] = measured_trial(*server, *bed, o, s.best->offered, endpoints, ++trial);
        if (endpoints == 1) one_endpoint_rate[pairs] = s.best->offered;
        // 60 percent of the best rate with two endpoints, so that both placements below can carry
        // it: a best of 200000 gives 120000. If that search finds no rate, the value stays 0 and
        // the placement runs are skipped.
        if (endpoints == 2 && pairs == 64) across_rate = 0.6 * s.best->offered;
      }
      if (endpoints == 2 && one_endpoint_rate.contains(pairs)) {
        row["at_one_endpoint_rate"] = measured_trial(*server, *bed, o, one_endpoint_rate[pairs], endpoints, ++trial);
      }
      bed->finish();
      server->child.finish(10s);
      j[name] = row;
    }
  }
  // What crossing costs: the same rate with every session within one
  // endpoint, then with every session across two.
  if (across_rate > 0) {
    Options oe = o;
    oe.relay_endpoints = 2;
    for (const auto& [name, placement] : {std::pair{"within", Placement::Within}, std::pair{"across", Placement::Across}}) {
      say("endpoints: 2 endpoints, 64 pairs %s, %.0f dgrams/s", name, across_rate);
      auto server = start_relay(oe, std::string("relay-endpoints-") + name, {}, true);
      if (!server) continue;
      // The placement alternates between two endpoints, which matches the two this relay is
      // started with. With 64 pairs each endpoint gets 32 hosts.
      auto bed = relay_bed(oe, *server, 64, placement);
      if (!bed) continue;
      j[std::string("placed_") + name] = measured_trial(*server, *bed, o, across_rate, 2, ++trial);
      bed->finish();
      server->child.finish(10s);
    }
  }
  Options oe = o;
  oe.relay_endpoints = 2;
  // The scale section is run once more in full with two endpoints, and its whole result is nested
  // here.
  j["scale_e2"] = run_scale(oe);
  return j;
}

nlohmann::json run_moderate(const Options& o, double rate) {
  json j{{"rate", rate}};
  std::uint32_t trial = 700;
  TrialSettings settings;
  // Three times the usual trial length and at least 3 s. The rate is fixed, so relay and baseline
  // are compared at the same load and not each at its own limit.
  settings.seconds = std::max(3.0, o.trial_seconds * 3);
  settings.generator_threads = o.generator_threads;
  for (const std::size_t pairs : {std::size_t{8}, std::size_t{64}}) {
    for (const bool relay : {false, true}) {
      const std::string name = std::string(relay ? "relay_" : "baseline_") + std::to_string(pairs);
      say("moderate: %s at %.0f dgrams/s", name.c_str(), rate);
      auto server = relay ? start_relay(o, "relay-moderate-" + std::to_string(pairs)) : start_forwarder(o);
      // A combination that cannot be set up is left out of the result, so a reader has to expect
      // missing names.
      if (!server) continue;
      auto bed = relay ? relay_bed(o, *server, pairs) : baseline_bed(o, *server, pairs);
      if (!bed) continue;
      const TrialResult r = run_trial(*bed->traffic, bed->sides(), server->probe(), rate, settings, ++trial);
      json row = r.to_json();
      row["server_cpu_us_per_dgram"] = r.received ? r.server_cpu_s / static_cast<double>(r.received) * 1e6 : NAN;
      j[name] = row;
      bed->finish();
      server->child.finish(10s);
    }
  }
  return j;
}

// ------------------------------------------------------------ crossnode

namespace {

// A loopback TCP port that was free a moment ago.
int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 means failure to the caller; it stays so when the bind or the look-up of the chosen
  // port fails.
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    // The system keeps the port in network byte order, hence the conversion. The socket was never
    // connected, so closing it frees the port at once.
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A private single-member etcd from Debian's etcd-server on free loopback
// ports, its data in the results; stopped when dropped.
class EtcdServer {
 public:
  static std::optional<EtcdServer> start(const std::string& dir) {
    EtcdServer e;
    const int client_port = free_tcp_port(), peer_port = free_tcp_port();
    if (client_port == 0 || peer_port == 0) return std::nullopt;
    e.url_ = "http://127.0.0.1:" + std::to_string(client_port);
    const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The name "bench" appears twice and must be the same: etcd looks for its own name in the
    // --initial-cluster list and compares the peer address given there with the one it advertises.
    auto child = Child::spawn({"/usr/bin/etcd", "--name", "bench", "--data-dir", dir + "/data", "--listen-client-urls",
                               e.url_, "--advertise-client-urls", e.url_, "--listen-peer-urls", peer,
                               "--initial-advertise-peer-urls", peer, "--initial-cluster", "bench=" + peer},
                              dir + "/etcd.log");
    if (!child) return std::nullopt;
    e.child_ = std::move(*child);
    relay::cluster::EtcdClient probe({{e.url_}, 500ms, 200ms});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // A successful read shows that etcd serves requests, which an open port alone would not. The
    // tries go on for up to 20 s with a pause of 100 ms between them.
    while (!probe.range("probe").ok()) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
    return e;
  }
  EtcdServer(EtcdServer&&) = default;
  EtcdServer& operator=(EtcdServer&&) = default;
  ~EtcdServer() {
    // Etcd reads no commands, so it is asked to stop by a signal. The test matters because kill()
    // with 0 or -1 addresses a process group or nearly every process of the user.
    if (child_.pid() > 0) ::kill(child_.pid(), SIGTERM);
    child_.finish(5s);
  }
  const std::string& url() const { return url_; }

 private:
  EtcdServer() = default;
  Child child_;
  std::string url_;
};

// One node of the bench's cluster: vemlo_bench_relay --cluster. Every node
// runs with the identity of `identity_from` (a node's directory) when given,
// as an operator copies it.
std::optional<Server> start_node(const Options& o, const std::string& name, const std::string& etcd_url,
                                 const std::string& node, const std::string& identity_from) {
  const std::string dir = o.out_dir + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The file must be in place before the node starts, as the relay creates an identity of its own
  // when it finds none. It exists in the other node's directory once that node has printed READY.
  if (!identity_from.empty()) {
    std::error_code ec;
    std::filesystem::copy_file(identity_from + "/" + std::string(net::IDENTITY_FILE_NAME),
                               dir + "/" + std::string(net::IDENTITY_FILE_NAME), ec);
    if (ec) return std::nullopt;
  }
  return start_server({o.bin_dir + "/vemlo_bench_relay", "--dir", dir, "--max-seconds", "900", "--threads",
                       std::to_string(o.relay_threads), "--endpoints", "1", "--cluster", etcd_url, "--node", node},
                      20s, dir + "/stderr.log");
}

}  // namespace

nlohmann::json run_crossnode(const Options& o) {
  say("crossnode: two relay nodes on a private etcd, hosts on node B and clients on node A");
  json j{{"load_before", load_json()}};
  auto etcd = EtcdServer::start(o.out_dir + "/crossnode-etcd");
  if (!etcd) return {{"error", "could not start etcd (/usr/bin/etcd, etcd-server)"}};
  auto a = start_node(o, "crossnode-a", etcd->url(), "a", {});
  // Node b waits for node a, whose identity it copies. If a did not start, b is not tried and the
  // check below reports both together.
  auto b = a ? start_node(o, "crossnode-b", etcd->url(), "b", o.out_dir + "/crossnode-a") : std::nullopt;
  if (!a || !b) return {{"error", "could not start the two nodes"}};
  if (a->pin != b->pin) return {{"error", "the nodes present different identities"}};
  auto reachable = [](const KeyValues& kv) { return kv.u("reachable") == 1; };
  // wait_counts returns the last counts whether or not the condition was met, so the condition is
  // tested once more on what it returned.
  if (!reachable(wait_counts(*a, reachable, 10s)) || !reachable(wait_counts(*b, reachable, 10s))) {
    return {{"error", "the nodes did not reach etcd"}};
  }

  // Both nodes' CPU, summed for the trial; each node's samples kept for its
  // share (run_trial samples once before and once after).
  // The voluntary context switches are the wake-ups, which at these rates
  // cost a node more than its packet work.
  std::vector<std::pair<CpuSample, CpuSample>> samples;
  const auto node_cpu = [](Server& node) -> std::optional<CpuSample> {
    auto kv = node.stats();
    if (!kv) return std::nullopt;
    CpuSample c;
    c.run_ns = kv->u("cpu_ns");
    c.user_us = kv->u("user_us");
    c.system_us = kv->u("system_us");
    c.voluntary_switches = kv->u("vcsw");
    return c;
  };
  const CpuProbe both = [&]() -> std::optional<CpuSample> {
    auto x = node_cpu(*a);
    auto y = node_cpu(*b);
    if (!x || !y) return std::nullopt;
    // Stored when both nodes answered, so the two halves of an entry belong to the same moment. If
    // one is silent, nothing is stored and the trial gets no sample.
    samples.emplace_back(*x, *y);
    CpuSample sum;
    sum.run_ns = x->run_ns + y->run_ns;
    sum.user_us = x->user_us + y->user_us;
    sum.system_us = x->system_us + y->system_us;
    return sum;
  };

  // 3 s trials (1.5 s with --quick): eight of them and two ping-pongs keep
  // the section near 40 s.
  TrialSettings settings;
  settings.seconds = std::max(1.5, o.trial_seconds * 3);
  settings.generator_threads = o.generator_threads;
  std::uint32_t trial = 800;
  for (const std::size_t pairs : {std::size_t{1}, std::size_t{8}}) {
    for (const bool across : {false, true}) {
      const std::string where = across ? "cross" : "same";
      const std::string name = where + "_" + std::to_string(pairs);
      say("crossnode: %s, %zu pair(s)", across ? "hosts on B, clients on A" : "hosts and clients on A", pairs);
      // The clients connect at node A in both cases; just the hosts move. The difference between
      // "same" and "cross" is therefore the way between the nodes.
      auto bed = relay_bed_at(o, across ? b->target() : a->target(), a->target(), pairs);
      if (!bed) {
        j[name] = {{"error", "set-up failed"}};
        continue;
      }
      j[name]["max_datagram_size"] = bed->max_datagram;
      for (const double rate : CROSSNODE_RATES) {
        // Leaves the samples of this trial alone in the list, so the last two entries below are
        // its beginning and its end.
        samples.clear();
        const TrialResult r = run_trial(*bed->traffic, bed->sides(), both, rate, settings, ++trial);
        json row = r.to_json();
        const double received = static_cast<double>(r.received);
        row["server_cpu_us_per_dgram"] = r.received ? r.server_cpu_s / received * 1e6 : NAN;
        if (samples.size() >= 2 && r.received) {
          const auto& [a0, b0] = samples[samples.size() - 2];
          const auto& [a1, b1] = samples.back();
          // Nanoseconds to microseconds, then per datagram: 50 ms of run time for 10000 received
          // datagrams is 5 us. The wake-ups below are divided the same way without the factor.
          row["node_a_cpu_us_per_dgram"] = static_cast<double>(a1.run_ns - a0.run_ns) / 1e3 / received;
          row["node_b_cpu_us_per_dgram"] = static_cast<double>(b1.run_ns - b0.run_ns) / 1e3 / received;
          row["node_a_wakeups_per_dgram"] =
              static_cast<double>(a1.voluntary_switches - a0.voluntary_switches) / received;
          row["node_b_wakeups_per_dgram"] =
              static_cast<double>(b1.voluntary_switches - b0.voluntary_switches) / received;
        }
        // The figures per node are missing from the row when a sample failed; value() then
        // supplies NAN for the printout.
        say("  %-8s %6.0f/s: delivered %8.0f/s  loss %5.2f%%  CPU us per dgram %.2f (A %.2f, B %.2f)"
            "  wake-ups per dgram A %.2f, B %.2f",
            name.c_str(), rate, r.delivered_per_s, r.loss * 100, row["server_cpu_us_per_dgram"].get<double>(),
            row.value("node_a_cpu_us_per_dgram", NAN), row.value("node_b_cpu_us_per_dgram", NAN),
            row.value("node_a_wakeups_per_dgram", NAN), row.value("node_b_wakeups_per_dgram", NAN));
        j[name][std::to_string(static_cast<long>(rate))] = row;
      }
      // Latency is measured with the single pair, where no other session stands in the way, on the
      // bed that just ran the trials.
      if (pairs == 1) {
        auto ping = asio::co_spawn(bed->clients->executor(),
                                   bed->traffic->ping_pong(o.ping_count, 1000us, 200ms, 30s), asio::use_future);
        if (ping.wait_for(60s) == std::future_status::ready) {
          const Traffic::PingResult p = ping.get();
          j["latency_" + where] = {{"samples", p.rtt_us.size()},
                                   {"lost", p.lost},
                                   {"p50_us", percentile(p.rtt_us, 50)},
                                   {"p99_us", percentile(p.rtt_us, 99)},
                                   {"p999_us", percentile(p.rtt_us, 99.9)},
                                   {"max_us", percentile(p.rtt_us, 100)}};
          say("  latency %s: p50 %.0f us, p99 %.0f us, %llu lost", where.c_str(), percentile(p.rtt_us, 50),
              percentile(p.rtt_us, 99), static_cast<unsigned long long>(p.lost));
        } else {
          j["latency_" + where] = {{"error", "ping-pong did not finish"}};
        }
      }
      bed->finish();
      // Closing either end cleans both nodes.
      auto no_sessions = [](const KeyValues& kv) { return kv.u("sessions") == 0; };
      // Two numbers in braces become a json array: node A's sessions first, then node B's. Both
      // should be 0 within 5 s of the bed's closing.
      j[name]["sessions_after_close"] = {wait_counts(*a, no_sessions, 5s).u("sessions"),
                                         wait_counts(*b, no_sessions, 5s).u("sessions")};
    }
  }
  // Asked while node A still runs; once it has been told to stop there is nobody to answer.
  if (auto kv = a->stats()) j["links_a"] = kv->u("links");
  // Both nodes end before the etcd object leaves its scope. On its way out a node revokes its
  // lease, and for that etcd must still be running.
  a->child.finish(10s);
  b->child.finish(10s);
  j["load_after"] = load_json();
  return j;
}

}  // namespace vemlo::bench
