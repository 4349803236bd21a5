// vemlo-relayd as an operator drives it: the command-line conventions (help,
// version, exit statuses, hints), `keys` editing the token database of a
// running relay, and serving over IPv6 and dual stack. Peers are the
// independent quic-go client; all traffic stays on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
using vemlo::relay::test::TempDir;

std::string read_file(const fs::path& path) { return vemlo::relay::test::read_text(path); }

// The program started in `dir` with standard output and error going to files
// there, so a test reads them whenever it likes without pipes filling up.
struct Relayd {
  pid_t pid = -1;
  fs::path out;
  fs::path err;

  Relayd(const fs::path& dir, std::vector<std::string> args, const std::string& tag = "relayd")
      : out(dir / (tag + ".out")), err(dir / (tag + ".err")) {
    pid = vemlo::relay::test::spawn_relayd(dir, std::move(args), out, err);
  }
  ~Relayd() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Exit status, or -1 after a signal, or -2 when it did not end within the
  // (generous) deadline and was killed.
  int wait_exit(std::chrono::seconds deadline = 30s) {
    const int status = vemlo::relay::test::wait_exit(pid, deadline);
    pid = -1;
    return status;
  }

  // The PIN from the "PIN " line, waiting for it as long as the process lives.
  std::string wait_pin(std::chrono::seconds deadline = 30s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      std::istringstream lines(read_file(out));
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("PIN ", 0) == 0 && line.size() == 4 + 64) return line.substr(4);
      }
      if (int status = 0; ::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return {};
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  std::string stdout_text() const { return read_file(out); }
  std::string stderr_text() const { return read_file(err); }
};

// Whether this machine has an IPv6 loopback at all (some containers run
// with IPv6 disabled); the IPv6 tests skip, saying so, where it has none.
bool has_ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One short-lived run: status, standard output, standard error.
struct Ran {
  int status;
  std::string out;
  std::string err;
};
Ran run(const fs::path& dir, std::vector<std::string> args) {
  static int counter = 0;
  Relayd p(dir, std::move(args), "run" + std::to_string(counter++));
  const int status = p.wait_exit();
  return {status, p.stdout_text(), p.stderr_text()};
}

// Each control exchange needs a connection of its own: the relay answers one
// request per connection.
std::string request(const std::string& addr, const std::string& pin, const std::string& line) {
  GoPeer peer(GoPeer::client_args(addr, pin));
  const std::string first = peer.read_line(10s);
  if (first.rfind("connected " + pin, 0) != 0) return "no connection: " + first;
  return peer.command(line);
}

constexpr const char* REGISTERED = "reply 01000000";
// Tag 5, the Rejected variant, whatever its reason text.
constexpr const char* REJECTED_PREFIX = "reply 05000000";

TEST(RelaydConventions, HelpVersionAndExitStatuses) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_out;
    std::string in_err;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Exit status:", ""},
      {{"keys", "--help"}, 0, "add-relay-key", ""},
      {{"--version"}, 0, std::string("vemlo-relayd ") + VEMLO_VERSION + "\n", ""},
      {{"--port", "0"}, 2, "", "1 to 65535"},
      {{"--listen", "nowhere"}, 2, "", "IPv4 or IPv6 address"},
      {{"--bogus"}, 2, "", "see vemlo-relayd --help"},
      {{"keys", "list"}, 2, "", "--token-db PATH"},
      {{"keys", "--token-db", (dir.path / "absent" / "k.db").string(), "list"}, 1, "", "check the path"},
      {{"keys", "--token-db", (dir.path / "k.db").string(), "revoke", "relay-key", "7"}, 1, "", "list' shows the IDs"},
  };
  for (const Case& c : cases) {
    const Ran r = run(dir.path, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " ... " << c.args.back() << "\n" << r.err;
    EXPECT_NE(r.out.find(c.in_out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
  }
  // A 192.0.2.x address (documentation range) is not on this machine.
  const Ran unbindable = run(dir.path, {"--listen", "192.0.2.1", "--port", "7879"});
  EXPECT_EQ(unbindable.status, 1);
  EXPECT_NE(unbindable.err.find("check that --listen names an address"), std::string::npos) << unbindable.err;
}

TEST(RelaydKeys, ARunningRelayHonoursKeysAddedAndRevokedAndRefusesExpiredOnes) {
  TempDir dir;
  const std::string db = (dir.path / "tokens.db").string();
  const auto keys = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"keys", "--token-db", db});
    return run(dir.path, std::move(args));
  };

  // The keys command creates the database and both tables, owner-only.
  const Ran empty = keys({"list"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_NE(empty.out.find("no keys"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const int port = free_udp_port();
  Relayd relay(dir.path, {"--listen", "127.0.0.1", "--port", std::to_string(port), "--token-db", db});
  const std::string pin = relay.wait_pin();
  ASSERT_EQ(pin.size(), 64u) << relay.stderr_text();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const auto reg = [&](std::uint64_t host, const std::string& key) {
    return request(addr, pin, "register " + std::to_string(host) + " " + (key.empty() ? "-" : GoPeer::hex(key)));
  };

  // Added while the relay runs: accepted at the next request.
  const Ran added = keys({"add-relay-key", "--lifetime", "1h"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string key = added.out.substr(0, added.out.find('\n'));
  ASSERT_EQ(key.size(), 43u) << added.out;
  EXPECT_EQ(added.out, key + "\n");  // the secret alone on standard output
  EXPECT_NE(added.err.find("added relay-key 1"), std::string::npos) << added.err;
  EXPECT_EQ(reg(1, key), REGISTERED);

  const Ran device = keys({"add-device-token", "--note", "test phone"});
  ASSERT_EQ(device.status, 0) << device.err;
  const std::string token = device.out.substr(0, device.out.find('\n'));
  EXPECT_EQ(reg(2, token), REGISTERED);

  // list names both without ever printing a whole secret.
  const Ran listed = keys({"list"});
  ASSERT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out.find(key), std::string::npos);
  EXPECT_EQ(listed.out.find(token), std::string::npos);
  EXPECT_NE(listed.out.find(key.substr(0, 6) + "..."), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("test phone"), std::string::npos) << listed.out;

  // Revoked: refused at the next request; the other key is unaffected.
  const Ran revoked = keys({"revoke", "relay-key", "1"});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(reg(3, key).rfind(REJECTED_PREFIX, 0), 0u);
  EXPECT_EQ(reg(4, token), REGISTERED);
  ASSERT_EQ(keys({"revoke", "device-token", "1"}).status, 0);
  EXPECT_EQ(reg(5, token).rfind(REJECTED_PREFIX, 0), 0u);

  // Expired: a one-second key is dead once two seconds have passed.
  const Ran brief = keys({"add-relay-key", "--lifetime", "1s"});
  ASSERT_EQ(brief.status, 0) << brief.err;
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(reg(6, brief.out.substr(0, brief.out.find('\n'))).rfind(REJECTED_PREFIX, 0), 0u);
  EXPECT_NE(keys({"list"}).out.find("(expired)"), std::string::npos);

  // Unknown keys are refused as before; no secret reached the relay's output.
  EXPECT_EQ(reg(7, "guess").rfind(REJECTED_PREFIX, 0), 0u);
  ::kill(relay.pid, SIGTERM);
  EXPECT_EQ(relay.wait_exit(), 0);
  EXPECT_EQ(relay.stdout_text().find(key), std::string::npos);
  EXPECT_EQ(relay.stdout_text().find(token), std::string::npos);
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The whole exchange: register, connect, the host's announcement and a
// forwarded datagram, with the host and client on the given addresses.
void exchange(const std::string& host_addr, const std::string& client_addr, const std::string& pin) {
  GoPeer host(GoPeer::client_args(host_addr, pin));
  ASSERT_EQ(host.read_line(10s).rfind("connected " + pin, 0), 0u);
  GoPeer client(GoPeer::client_args(client_addr, pin));
  ASSERT_EQ(client.read_line(10s).rfind("connected " + pin, 0), 0u);
  EXPECT_EQ(host.command("register 1 -"), REGISTERED);
  EXPECT_EQ(client.command("connect 1 -"), "reply 030000000000001000000000");
  EXPECT_EQ(host.command("accept_uni 5s"), "uni 0000000c030000000000001000000000");
  // Datagrams are unreliable: resend until one arrives.
  std::string got;
  for (int i = 0; i < 20 && got.rfind("dgram", 0) != 0; ++i) {
    EXPECT_EQ(client.command("send 0000000010000000abcd"), "ok");
    got = host.command("recv 300ms");
  }
  EXPECT_EQ(got, "dgram abcd");
}

TEST(RelaydListen, ServesTheWholeExchangeOverIpv6Loopback) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  TempDir dir;
  const int port = free_udp_port();
  Relayd relay(dir.path, {"--listen", "::1", "--port", std::to_string(port)});
  const std::string pin = relay.wait_pin();
  ASSERT_EQ(pin.size(), 64u) << relay.stderr_text();
  EXPECT_NE(relay.stdout_text().find("UDP port " + std::to_string(port) + " on [::1]\n"), std::string::npos);
  const std::string v6 = "[::1]:" + std::to_string(port);
  exchange(v6, v6, pin);

  // A specific address binds only that one: IPv4 loopback gets no answer.
  GoPeer v4(GoPeer::client_args("127.0.0.1:" + std::to_string(port), pin, {"-timeout", "1s"}));
  EXPECT_NE(v4.read_line(10s).rfind("connected", 0), 0u);
  ::kill(relay.pid, SIGTERM);
  EXPECT_EQ(relay.wait_exit(), 0);
}

TEST(RelaydListen, DualStackJoinsAnIpv4HostAndAnIpv6Client) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  TempDir dir;
  const int port = free_udp_port();
  Relayd relay(dir.path, {"--listen", "[::]", "--port", std::to_string(port)});
  const std::string pin = relay.wait_pin();
  ASSERT_EQ(pin.size(), 64u) << relay.stderr_text();
  EXPECT_NE(relay.stdout_text().find("on every IPv4 and IPv6 interface\n"), std::string::npos);
  exchange("127.0.0.1:" + std::to_string(port), "[::1]:" + std::to_string(port), pin);
  ::kill(relay.pid, SIGTERM);
  EXPECT_EQ(relay.wait_exit(), 0);
}

}  // namespace
