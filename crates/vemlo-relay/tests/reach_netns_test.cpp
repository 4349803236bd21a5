// Reachability from the Internet, in a little Internet of namespaces made by
// tests/reach/reach_netns.sh: vemlo-relayd in a LAN behind a router running
// Debian's miniupnpd (UPnP and NAT-PMP, nftables NAT), quic-go peers and
// coturn (STUN with RFC 5780, two addresses) on the WAN side, and a LAN with
// no gateway at all. Needs root (CI runs as root); skipped with a message
// where namespaces cannot be made. The namespaces are made once for the
// whole binary and removed at its end, whatever happened.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "go_peer.h"
#include "relayd_process.h"
#include "vemlo/net/identity.h"
#include "vemlo/test/timing.h"

using namespace std::chrono_literals;

namespace {

using vemlo::relay::test::read_text;
using vemlo::relay::test::spawn_relayd;
using vemlo::relay::test::TempDir;
using vemlo::test::eventually;
using vemlo::test::GoPeer;
using vemlo::test::patience;

const std::string TAG = std::to_string(::getpid());
const std::string LAN = "vr-" + TAG + "-lan";
const std::string ROUTER = "vr-" + TAG + "-rtr";
const std::string WAN = "vr-" + TAG + "-wan";
const std::string LONELY = "vr-" + TAG + "-one";

// The calling thread in another network namespace while it lives; what it
// starts (posix_spawn) is born there.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = fd >= 0 && home_ >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~InNamespace() {
    if (entered_) (void)::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  bool entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

int shell(const std::string& command) { return std::system(command.c_str()); }

std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class Reach : public ::testing::Test {
 protected:
  static inline TempDir* files = nullptr;
  static inline std::string skip_reason;
  static inline std::string router_mode = "both";  // what the router's miniupnpd speaks

  static std::string script() { return VEMLO_REACH_NETNS_SCRIPT; }
  static std::string net(const std::string& what) {
    return script() + " " + what + " " + TAG + " " + files->path.string() + " >>" +
           (files->path / "netns.log").string() + " 2>&1";
  }

  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_reason = "needs root to make network namespaces";
      return;
    }
    for (const char* tool : {"miniupnpd", "turnserver", "nft", "ip"}) {
      if (shell(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0) {
        skip_reason = std::string(tool) + " is not installed (tools/setup.sh test)";
        return;
      }
    }
    files = new TempDir();
    if (shell(net("up")) != 0) {
      skip_reason = "cannot make the namespaces: " + read_text(files->path / "netns.log");
      (void)shell(net("down"));
    }
  }
  static void TearDownTestSuite() {
    if (files) {
      (void)shell(net("down"));
      delete files;
      files = nullptr;
    }
  }
  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
  }

  // miniupnpd restarted to speak "upnp", "natpmp" or "both", unless it does.
  static bool router(const std::string& mode) {
    if (router_mode == mode) return true;
    router_mode = mode;
    return shell(net("router-restart") + " " + mode) == 0;
  }

  // The router's nftables rules, where miniupnpd's mappings show.
  static std::string router_rules() { return shell_output("ip netns exec " + ROUTER + " nft list table inet filter"); }
  static bool forwarded(int port) {
    return router_rules().find("dport " + std::to_string(port) + " ") != std::string::npos;
  }
  static long counter(const std::string& name) {
    const std::string out = shell_output("ip netns exec " + ROUTER + " nft list counter inet filter " + name);
    const auto at = out.find("packets ");
    return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 8);
  }
};

// vemlo-relayd started inside a namespace, its output in a file.
struct Relayd {
  TempDir dir;
  pid_t pid = -1;
  std::filesystem::path output = dir.path / "stdout";
  std::string pin;

  Relayd(const std::string& ns, std::vector<std::string> args) {
    InNamespace in(ns);
    if (!in.entered()) return;
    pid = spawn_relayd(dir.path, std::move(args), output, dir.path / "stderr");
  }
  ~Relayd() {
    if (pid > 0) stop();
  }
  std::string text() const { return read_text(output); }
  bool says(const std::string& line, std::chrono::milliseconds typical = 2s) const {
    return eventually([&] { return text().find(line) != std::string::npos; }, patience(typical));
  }
  void serving() {
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(says("PIN ", 500ms)) << text();
    auto identity = vemlo::net::load_or_create_identity(dir.path / "vemlo-relay-identity.key");
    ASSERT_TRUE(identity.ok());
    pin = vemlo::net::fingerprint_hex(*identity);
  }
  int stop() {
    ::kill(pid, SIGTERM);
    const int status = vemlo::relay::test::wait_exit(pid, patience(2s));
    pid = -1;
    return status;
  }
};

// GET /metrics from 127.0.0.1:`port` inside `ns`.
std::string scrape(const std::string& ns, int port) {
  InNamespace in(ns);
  return vemlo::relay::test::http_get(port);
}

// A quic-go peer dialling `addr` from inside `ns`.
std::unique_ptr<GoPeer> peer_in(const std::string& ns, const std::string& addr, const std::string& pin) {
  InNamespace in(ns);
  return std::make_unique<GoPeer>(GoPeer::client_args(addr, pin));
}

// A host and a client meet through the relay at `addr` and exchange a
// datagram both ways.
void meet(const std::string& ns, const std::string& addr, const std::string& pin, int host_id) {
  auto host = peer_in(ns, addr, pin);
  ASSERT_EQ(host->read_line(10s).rfind("connected " + pin, 0), 0u) << addr;
  auto client = peer_in(ns, addr, pin);
  ASSERT_EQ(client->read_line(10s).rfind("connected", 0), 0u);
  const std::string id = std::to_string(host_id);
  EXPECT_EQ(host->command("register " + id + " -"), "reply 01000000");
  const std::string session = client->command("connect " + id + " -");
  ASSERT_EQ(session.rfind("reply 03", 0), 0u) << session;
  // The session id, little-endian in the reply, leads each datagram
  // big-endian.
  std::string sid;
  for (int i = 7; i >= 0; --i) sid += session.substr(14 + 2 * i, 2);
  EXPECT_EQ(host->command("accept_uni 5s"), "uni 0000000c" + session.substr(6));
  for (auto [from, to, payload] : {std::tuple{host.get(), client.get(), std::string("686f7374")},
                                   std::tuple{client.get(), host.get(), std::string("636c69656e74")}}) {
    std::string got;
    for (int i = 0; i < 20 && got.rfind("dgram", 0) != 0; ++i) {
      EXPECT_EQ(from->command("send " + sid + payload), "ok");
      got = to->command("recv 300ms");
    }
    EXPECT_EQ(got, "dgram " + payload);
  }
}

// The whole life of a mapping: made by UPnP, the public address found from
// the router and from STUN, strangers' packets confirmed to get in, peers on
// the WAN side meeting through the router's address and the mapped port,
// renewals keeping it past its lease, the router restarted with only NAT-PMP
// (mapped again by it), and the mapping removed when the relay stops.
TEST_F(Reach, MappedServedFromTheWanRenewedRemadeAndRemoved) {
  const int port = 17879;
  Relayd relayd(LAN, {"--port", std::to_string(port), "--map-port", "--map-lease", "4", "--stun", "198.18.0.3:3478",
                      "--metrics", "127.0.0.1:0"});
  ASSERT_NO_FATAL_FAILURE(relayd.serving());
  const std::string p = std::to_string(port);
  EXPECT_TRUE(relayd.says("port mapping: UDP " + p + " mapped by UPnP-IGD to external port " + p + " of 198.18.0.1"))
      << relayd.text();
  EXPECT_TRUE(relayd.says("public address: 198.18.0.1:" + p + " (as the router reports it through UPnP-IGD)"));
  EXPECT_TRUE(relayd.says("public address: 198.18.0.1:" + p + " (seen by STUN 198.18.0.3:3478; the router agrees)"))
      << relayd.text();
  EXPECT_TRUE(relayd.says("reachability: reachable from the Internet")) << relayd.text();
  EXPECT_TRUE(forwarded(port)) << router_rules();
  // The same, as metrics.
  {
    const std::string text = relayd.text();
    const auto at = text.find("metrics at http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string metrics = scrape(LAN, std::atoi(text.c_str() + at + 28));
    for (const std::string& line :
         {std::string("vemlo_relay_port_mapping_state{state=\"mapped\"} 1"),
          std::string("vemlo_relay_port_mapping_protocol{protocol=\"upnp\"} 1"),
          "vemlo_relay_port_mapping_external_port " + p, std::string("vemlo_relay_reachability{verdict=\"reachable\"} 1"),
          std::string("vemlo_relay_nat_obstacle{obstacle=\"none\"} 1"),
          "vemlo_relay_public_address_info{address=\"198.18.0.1\",port=\"" + p + "\"} 1"}) {
      EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
    }
  }
  // The counters that show the option off sends nothing do see it on.
  EXPECT_GT(counter("to_gateway"), 0);
  EXPECT_GT(counter("to_stun"), 0);

  meet(WAN, "198.18.0.1:" + p, relayd.pin, 1);

  // Renewed at half of its 4 s lease, twice: past the lease, still there.
  EXPECT_TRUE(relayd.says("renewed 2 times", 4s)) << relayd.text();
  EXPECT_TRUE(forwarded(port)) << router_rules();

  // The router restarts, this time with NAT-PMP alone: its mappings are
  // gone, and the relay's next renewal makes a new one.
  ASSERT_TRUE(router("natpmp")) << read_text(files->path / "netns.log");
  EXPECT_TRUE(relayd.says("mapped by NAT-PMP to external port " + p, 4s)) << relayd.text();
  EXPECT_TRUE(eventually([&] { return forwarded(port); }, patience(1s))) << router_rules();
  meet(WAN, "198.18.0.1:" + p, relayd.pin, 2);

  // A stop removes the mapping, and is not held up by it.
  EXPECT_EQ(relayd.stop(), 0);
  EXPECT_FALSE(forwarded(port)) << router_rules();
}

// A port the router's rules do not allow: refused, said so, and the relay
// still serves its own LAN. (UPnP alone: miniupnpd answers a refused NAT-PMP
// request only after trying every other external port, logging each.)
TEST_F(Reach, RefusedMappingIsReportedAndTheLanStillServed) {
  ASSERT_TRUE(router("upnp"));
  const int port = 5000;  // below the 10000-65535 that miniupnpd allows
  Relayd relayd(LAN, {"--port", std::to_string(port), "--map-port"});
  ASSERT_NO_FATAL_FAILURE(relayd.serving());
  EXPECT_TRUE(relayd.says("gateway refused it")) << relayd.text();
  EXPECT_TRUE(relayd.says("forward UDP/5000 to this machine on the router by hand")) << relayd.text();
  EXPECT_FALSE(forwarded(port));
  meet(ROUTER, "10.77.0.10:5000", relayd.pin, 3);
  EXPECT_EQ(relayd.stop(), 0);
}

// No gateway at all: said within seconds, STUN unanswered, nothing hangs.
TEST_F(Reach, NoGatewayIsReportedAndNothingHangs) {
  Relayd relayd(LONELY, {"--port", "17880", "--map-port", "--stun", "198.18.0.3:3478"});
  ASSERT_NO_FATAL_FAILURE(relayd.serving());
  EXPECT_TRUE(relayd.says("port mapping: no UPnP-IGD or NAT-PMP gateway answered")) << relayd.text();
  EXPECT_TRUE(relayd.says("forward UDP/17880 to this machine on the router by hand"));
  EXPECT_NE(relayd.text().find("public address: unknown"), std::string::npos);
  EXPECT_EQ(relayd.stop(), 0);
}

// Without --map-port and --stun the relay sends nothing to the gateway and
// nothing to a STUN server, while it serves.
TEST_F(Reach, OffSendsNothingToGatewayOrStun) {
  (void)shell("ip netns exec " + ROUTER + " nft reset counters table inet filter >/dev/null");
  Relayd relayd(LAN, {"--port", "17881"});
  ASSERT_NO_FATAL_FAILURE(relayd.serving());
  meet(ROUTER, "10.77.0.10:17881", relayd.pin, 4);
  EXPECT_EQ(relayd.text().find("port mapping"), std::string::npos);
  EXPECT_EQ(relayd.stop(), 0);
  EXPECT_EQ(counter("to_gateway"), 0);
  EXPECT_EQ(counter("to_stun"), 0);
}

#ifdef VEMLO_GUI_PATH
// The control panel on a private X server, run inside the LAN namespace.
class Panel {
 public:
  // `settings`: the settings file's content in the panel's fresh directory.
  Panel(const std::string& ns, const std::string& settings) {
    display_ = ":" + std::to_string(100 + ::getpid() % 800);
    xvfb_ = spawn({"Xvfb", display_, "-screen", "0", "1024x960x24", "-nolisten", "tcp"}, {}, dir_.path / "xvfb.log",
                  dir_.path);
    if (!eventually([&] { return shell("DISPLAY=" + display_ + " xdpyinfo >/dev/null 2>&1") == 0; }, patience(2s))) {
      return;
    }
    std::ofstream(dir_.path / "vemlo-relay-gui.json", std::ios::binary) << settings;
    InNamespace in(ns);
    if (in.entered()) {
      program_ = spawn({VEMLO_GUI_PATH}, {"DISPLAY=" + display_, "LIBGL_ALWAYS_SOFTWARE=1", "NO_COLOR=1"},
                       dir_.path / "program.log", dir_.path);
    }
  }
  ~Panel() {
    for (pid_t pid : {program_, xvfb_}) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  bool started() const { return program_ > 0; }
  std::filesystem::path dir() const { return dir_.path; }
  std::string x(const std::string& command) const { return shell_output("DISPLAY=" + display_ + " " + command); }
  // The panel window's size, "WIDTHxHEIGHT", once it is mapped.
  std::string window_size() const {
    const std::string tree = x("xwininfo -root -tree 2>/dev/null");
    const auto at = tree.find("\"Vemlo Röle Sunucusu\"");
    if (at == std::string::npos) return {};
    const auto colon = tree.find(": (", at);
    const auto size = tree.find(")  ", colon);
    if (colon == std::string::npos || size == std::string::npos) return {};
    const auto end = tree.find('+', size);
    return tree.substr(size + 3, end - size - 3);
  }
  // Clicks the title bar's close dot, found by its colour in the top rows.
  bool click_close() const {
    const std::string pixels = x("xwd -root -silent | convert xwd:- -crop 720x40+0+0 txt:- 2>/dev/null");
    long sx = 0, sy = 0, n = 0;
    std::size_t line = 0;
    while (line < pixels.size()) {
      const std::size_t end = pixels.find('\n', line);
      const std::string row = pixels.substr(line, end == std::string::npos ? std::string::npos : end - line);
      int px = 0, py = 0, r = 0, g = 0, b = 0;
      if (std::sscanf(row.c_str(), "%d,%d: (%d,%d,%d", &px, &py, &r, &g, &b) == 5 && r == 74 && g == 40 && b == 34) {
        sx += px;
        sy += py;
        ++n;
      }
      if (end == std::string::npos) break;
      line = end + 1;
    }
    if (n == 0) return false;
    return shell("DISPLAY=" + display_ + " xdotool mousemove " + std::to_string(sx / n) + " " +
                 std::to_string(sy / n) + " click 1") == 0;
  }
  // The program's exit status once it ended, -2 if it did not in time.
  int wait_exit(std::chrono::milliseconds limit) {
    const int status = vemlo::relay::test::wait_exit(program_, limit);
    program_ = -1;
    return status;
  }

 private:
  static pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env,
                     const std::filesystem::path& out, const std::filesystem::path& cwd = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("DISPLAY=")) continue;
      environment.emplace_back(*e);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  TempDir dir_;
  std::string display_;
  pid_t xvfb_ = -1;
  pid_t program_ = -1;
};

// The panel with "İnternetten erişimi otomatik aç" on: the router forwards
// its port, a WAN peer reaches it there, the window is the taller one for
// the İnternet adresi row, the settings keep the fifth line, and closing the
// window removes the mapping.
TEST_F(Reach, PanelWithInternetOnMapsServesTheWanAndRemovesOnClose) {
  if (shell("command -v Xvfb xdotool xwd convert xwininfo xdpyinfo >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs Xvfb, xdotool, xwd, xwininfo, xdpyinfo and convert (tools/setup.sh test)";
  }
  const int port = 17890;
  const std::string settings =
      "{\n  \"port\": " + std::to_string(port) + ",\n  \"autostart\": true,\n  \"internet\": true\n}";
  Panel panel(LAN, settings);
  ASSERT_TRUE(panel.started());
  EXPECT_TRUE(eventually([&] { return forwarded(port); }, patience(3s))) << router_rules();
  EXPECT_TRUE(eventually([&] { return panel.window_size() == "720x900"; }, patience(2s))) << panel.window_size();
  EXPECT_EQ(read_text(panel.dir() / "vemlo-relay-gui.json"), settings);
  auto identity = vemlo::net::load_or_create_identity(panel.dir() / "vemlo-relay-identity.key");
  ASSERT_TRUE(identity.ok());
  meet(WAN, "198.18.0.1:" + std::to_string(port), vemlo::net::fingerprint_hex(*identity), 5);

  ASSERT_TRUE(panel.click_close());
  EXPECT_EQ(panel.wait_exit(patience(2s)), 0);
  EXPECT_FALSE(forwarded(port)) << router_rules();
}

// The panel with the choice off (the old four-line settings file): the relay
// serves the LAN, nothing goes to the router, and the file keeps its form.
TEST_F(Reach, PanelWithInternetOffSendsNothing) {
  if (shell("command -v Xvfb xdpyinfo >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs Xvfb and xdpyinfo";
  (void)shell("ip netns exec " + ROUTER + " nft reset counters table inet filter >/dev/null");
  const std::string settings = "{\n  \"port\": 17891,\n  \"autostart\": true\n}";
  Panel panel(LAN, settings);
  ASSERT_TRUE(panel.started());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(panel.dir() / "vemlo-relay-identity.key"); },
                         patience(2s)));
  auto identity = vemlo::net::load_or_create_identity(panel.dir() / "vemlo-relay-identity.key");
  ASSERT_TRUE(identity.ok());
  meet(ROUTER, "10.77.0.10:17891", vemlo::net::fingerprint_hex(*identity), 6);
  EXPECT_TRUE(eventually([&] { return panel.window_size() == "720x760"; }, patience(1s))) << panel.window_size();
  EXPECT_EQ(read_text(panel.dir() / "vemlo-relay-gui.json"), settings);
  EXPECT_EQ(counter("to_gateway"), 0);
  EXPECT_EQ(counter("to_stun"), 0);
}
#endif

}  // namespace
