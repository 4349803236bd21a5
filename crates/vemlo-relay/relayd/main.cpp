// vemlo-relayd: the relay without a window, for servers and benchmarks.
//
// Runs in its current directory (same identity file as the control panel),
// prints the address and PIN, logs relay events to standard output, and on
// SIGINT or SIGTERM closes every connection with code 0 and "durduruldu".
#include <signal.h>

#include <spdlog/spdlog.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "vemlo/net/identity.h"
#include "vemlo/relay/runner.h"

namespace {

constexpr std::string_view USAGE = "usage: vemlo-relayd [--port N] [--token-db PATH]\n";

int usage_error(const std::string& why) {
  std::fprintf(stderr, "vemlo-relayd: %s\n%s", why.c_str(), USAGE.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = vemlo::relay::DEFAULT_PORT;
  vemlo::relay::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE.data(), stdout);
      return 0;
    }
    if ((arg == "--port" || arg == "--token-db") && i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
    if (arg == "--port") {
      std::string_view v = argv[++i];
      unsigned value = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
      if (ec != std::errc() || end != v.data() + v.size() || value < 1 || value > 65535) {
        return usage_error("invalid port: " + std::string(v));
      }
      port = static_cast<std::uint16_t>(value);
    } else if (arg == "--token-db") {
      options.token_db = std::filesystem::path(argv[++i]);
    } else {
      return usage_error("unknown argument: " + std::string(arg));
    }
  }

  // Signals are taken synchronously by a thread of their own, so the stop
  // runs as ordinary code, not in a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto [sender, receiver] = vemlo::relay::make_report_channel();
  std::thread relay(vemlo::relay::run_relay, std::move(sender),
                    asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), options);

  auto report = receiver.receive();
  if (!report || std::holds_alternative<vemlo::relay::Failed>(*report)) {
    std::fprintf(stderr, "vemlo-relayd: %s\n",
                 report ? std::get<vemlo::relay::Failed>(*report).message.c_str() : "relay thread ended");
    relay.join();
    return 1;
  }
  vemlo::relay::RelayHandle handle = std::get<vemlo::relay::Ready>(*report).handle;
  if (auto identity = vemlo::net::load_or_create_identity(options.identity_path)) {
    std::printf("vemlo-relayd: UDP port %u on every IPv4 interface\nPIN %s\n", port,
                vemlo::net::fingerprint_hex(*identity).c_str());
    std::fflush(stdout);
  }

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  handle.stop();
  handle = {};
  relay.join();
  return 0;
}
