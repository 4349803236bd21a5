// vemlo-relayd as an operator runs it: in an empty directory, serving
// independent quic-go peers, refusing bad arguments, stopping when asked.
// The same tests run the Windows program under Wine (relayd_process.h), where
// the stop request is Ctrl+C: Wine turns SIGINT into the console's
// CTRL_C_EVENT.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "go_peer.h"
#include "relayd_process.h"
#include "vemlo/net/identity.h"
#include "vemlo/test/timing.h"

using namespace std::chrono_literals;

namespace {

using vemlo::relay::test::free_udp_port;
using vemlo::relay::test::read_text;
using vemlo::relay::test::spawn_relayd;
using vemlo::relay::test::TempDir;

// The program ends within moments of its cause (bad arguments, a stop);
// under Wine, starting a program takes seconds.
int wait_exit(pid_t pid) {
  return vemlo::relay::test::wait_exit(pid, vemlo::test::patience(vemlo::relay::test::relayd_under_wine() ? 5s : 500ms));
}

// Sends `payload` on session 0x10 from `from` until `to` receives a datagram
// (the relay may drop one under load, as datagrams are unreliable); the
// quic-go peer's answer for what arrived.
std::string relay_datagram(vemlo::test::GoPeer& from, vemlo::test::GoPeer& to, const std::string& payload_hex) {
  std::string got;
  for (int i = 0; i < 20 && got.rfind("dgram", 0) != 0; ++i) {
    EXPECT_EQ(from.command("send 0000000010000000" + payload_hex), "ok");
    got = to.command("recv 300ms");
  }
  return got;
}

TEST(Relayd, RefusesBadArgumentsWithStatusTwo) {
  TempDir dir;
  for (std::vector<std::string> args : {std::vector<std::string>{"--port", "0"}, {"--port", "70000"},
                                        {"--port", "abc"}, {"--port"}, {"--bogus"}}) {
    EXPECT_EQ(wait_exit(spawn_relayd(dir.path, args)), 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

// vemlo-relayd started on a free port in an empty directory, serving.
struct ServingRelayd {
  TempDir dir;
  TempDir logs;
  int port = free_udp_port();
  pid_t pid = -1;
  std::string pin;

  // Fails the calling test when it does not come to serve.
  void start() {
    const auto output = logs.path / "stdout";
    pid = spawn_relayd(dir.path, {"--port", std::to_string(port)}, output);
    ASSERT_GT(pid, 0);
    // The PIN line comes once the relay serves.
    ASSERT_TRUE(vemlo::test::eventually([&] { return read_text(output).find("PIN ") != std::string::npos; },
                                        vemlo::test::patience(vemlo::relay::test::relayd_under_wine() ? 10s : 500ms)))
        << read_text(output);
    auto identity = vemlo::net::load_or_create_identity(dir.path / "vemlo-relay-identity.key");
    ASSERT_TRUE(identity.ok());
    pin = vemlo::net::fingerprint_hex(*identity);
  }
};

TEST(Relayd, ServesQuicGoPeersFromAnEmptyDirectoryAndStopsWhenAsked) {
  ServingRelayd relayd;
  ASSERT_NO_FATAL_FAILURE(relayd.start());
  const pid_t pid = relayd.pid;
  const std::string& pin = relayd.pin;
  const std::string addr = "127.0.0.1:" + std::to_string(relayd.port);

  {
    vemlo::test::GoPeer host(vemlo::test::GoPeer::client_args(addr, pin));
    ASSERT_EQ(host.read_line(10s).rfind("connected " + pin, 0), 0u);
    vemlo::test::GoPeer client(vemlo::test::GoPeer::client_args(addr, pin));
    ASSERT_EQ(client.read_line(10s).rfind("connected", 0), 0u);
    EXPECT_EQ(host.command("register 1 -"), "reply 01000000");
    EXPECT_EQ(client.command("connect 1 -"), "reply 030000000000001000000000");
    EXPECT_EQ(host.command("accept_uni 5s"), "uni 0000000c030000000000001000000000");

    // Every byte value, both ways, arrives exactly as sent.
    std::vector<std::uint8_t> every_byte(256);
    for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> reversed(every_byte.rbegin(), every_byte.rend());
    EXPECT_EQ(relay_datagram(client, host, vemlo::test::GoPeer::hex(every_byte)), "dgram " + vemlo::test::GoPeer::hex(every_byte));
    EXPECT_EQ(relay_datagram(host, client, vemlo::test::GoPeer::hex(reversed)), "dgram " + vemlo::test::GoPeer::hex(reversed));

    ::kill(pid, vemlo::relay::test::relayd_under_wine() ? SIGINT : SIGTERM);
    EXPECT_EQ(host.command("wait_closed 5s"), "closed app 0 durduruldu");
    EXPECT_EQ(wait_exit(pid), 0);
  }
}

// The program on its default wildcard address answers each peer from the
// address the peer reached: peers on connected sockets, which take packets
// from the dialled address alone, register, meet and exchange datagrams at
// the machine's second loopback address. Wine 8 ignores the source address
// the Windows program gives each send, so under it they dial the first one,
// which still runs the program's wildcard receive and send path.
TEST(Relayd, ServesPeersOnConnectedSocketsAtTheAddressTheyDialled) {
  ServingRelayd relayd;
  ASSERT_NO_FATAL_FAILURE(relayd.start());
  const std::string& pin = relayd.pin;
  const std::string addr =
      (vemlo::relay::test::relayd_under_wine() ? "127.0.0.1:" : "127.0.0.2:") + std::to_string(relayd.port);
  {
    vemlo::test::GoPeer host(vemlo::test::GoPeer::client_args(addr, pin, {"-connected"}));
    ASSERT_EQ(host.read_line(10s).rfind("connected " + pin, 0), 0u);
    vemlo::test::GoPeer client(vemlo::test::GoPeer::client_args(addr, pin, {"-connected"}));
    ASSERT_EQ(client.read_line(10s).rfind("connected", 0), 0u);
    EXPECT_EQ(host.command("register 1 -"), "reply 01000000");
    EXPECT_EQ(client.command("connect 1 -"), "reply 030000000000001000000000");
    EXPECT_EQ(host.command("accept_uni 5s"), "uni 0000000c030000000000001000000000");
    EXPECT_EQ(relay_datagram(client, host, "c0ffee"), "dgram c0ffee");
    EXPECT_EQ(relay_datagram(host, client, "beef"), "dgram beef");
  }
  ::kill(relayd.pid, vemlo::relay::test::relayd_under_wine() ? SIGINT : SIGTERM);
  EXPECT_EQ(wait_exit(relayd.pid), 0);
}

}  // namespace
