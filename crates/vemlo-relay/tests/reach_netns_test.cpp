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
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "go_peer.h"
#ifdef VEMLO_GUI_PATH
#include "app/relay_app.h"
#include "layout_map.h"
#include "screen_checks.h"
#include "ui/panels.h"
#include "ui/theme.h"
#include "x_session.h"
#endif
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
namespace e2e = vemlo::gui::e2e;
namespace ui = vemlo::ui;

const std::string LAN_ADDRESS = "10.77.0.10";  // the panel's local address in the LAN namespace

// Where the panel's controls and texts are, from its own drawing code run
// headless (as the window tests find them): stopped with the choice off at
// the window's size, then running with a mapping made by UPnP at the taller
// size the choice gives the window.
struct InternetMap {
  e2e::Box start;
  e2e::Box internet;       // the checkbox
  e2e::RectF internet_box; // its square
  e2e::Box close;
  e2e::Ink manual_note;    // the port-forward note as it always was
  e2e::Box copy_internet;  // the İnternet adresi row's copy button
  e2e::Ink caption;        // "İnternet adresi"
  e2e::Ink address;        // the router's address and the mapped port, in the row's well
  e2e::Ink note;           // the note saying what the router did
};

std::optional<e2e::Ink> only(std::vector<e2e::Ink> found, const std::string& what) {
  if (found.size() != 1) {
    ADD_FAILURE() << what << " is drawn " << found.size() << " times";
    return std::nullopt;
  }
  return std::move(found.front());
}

bool find_item(e2e::HeadlessPanel& panel, std::string_view where, std::vector<std::string_view> path, e2e::Box& box) {
  const auto found = panel.find_item(where, path);
  if (!found) ADD_FAILURE() << "the layout has no item " << path.back() << " in " << where;
  if (found) box = *found;
  return found.has_value();
}

// The stopped panel with the choice off, at the window's size.
bool map_stopped(int port, InternetMap& map) {
  const std::string p = std::to_string(port);
  e2e::HeadlessPanel off(p);
  off.app().local_ip = LAN_ADDRESS;
  if (!find_item(off, "central", {"start"}, map.start) || !find_item(off, "central", {"internet"}, map.internet) ||
      !find_item(off, "title_bar", {"##close"}, map.close)) {
    return false;
  }
  const e2e::RectF within{float(map.internet.x0), float(map.internet.y0), float(map.internet.x1 + 1),
                          float(map.internet.y1 + 1)};
  const auto square = off.find_shape(ui::WIDGET_BG, within);
  if (!square) ADD_FAILURE() << "the checkbox has no square";
  auto manual = only(off.find_text(ui::Face::Proportional, 11.5f, ui::TEXT_DIM,
                                   "İnternetten erişim için bu makineye UDP/" + p +
                                       " yönlendirmesi (port-forward) gerekir."),
                     "the manual port-forward note");
  if (!square || !manual) return false;
  map.internet_box = *square;
  map.manual_note = std::move(*manual);
  return true;
}

// The running panel with the choice on and the port mapped by UPnP at the
// same external port of the router's `public_address`, at the taller size.
bool map_mapped(int port, const std::string& public_address, const std::string& note, InternetMap& map) {
  e2e::HeadlessPanel on(std::to_string(port), ui::WINDOW_HEIGHT_WITH_INTERNET);
  on.app().local_ip = LAN_ADDRESS;
  on.app().internet = true;
  on.show_running(0);
  using namespace vemlo::relay::reach;
  MappingFacts mapped;
  mapped.state = MapState::Mapped;
  mapped.protocol = MapProtocol::Upnp;
  mapped.internal_port = static_cast<std::uint16_t>(port);
  mapped.external_port = static_cast<std::uint16_t>(port);
  mapped.router_external = asio::ip::make_address_v4(public_address.substr(0, public_address.find(':')));
  on.app().internet_report = make_report(mapped, {});
  on.frame();
  auto caption = only(on.find_text(ui::Face::Proportional, ui::BODY_SIZE, ui::TEXT_MUTED, "İnternet adresi"),
                      "the İnternet adresi caption");
  auto address = only(on.find_text(ui::Face::Monospace, 14.0f, ui::TEXT, public_address), public_address);
  auto said = only(on.find_wrapped_text(ui::Face::Proportional, 11.5f, ui::ACCENT, note), "the note");
  if (!find_item(on, "central", {"İnternet adresi", "copy"}, map.copy_internet) || !caption || !address || !said) {
    return false;
  }
  // The taller window holds the row and the whole note above its status
  // bar (32 points).
  EXPECT_LT(said->bounds.y1, ui::WINDOW_HEIGHT_WITH_INTERNET - 32.0f);
  map.caption = std::move(*caption);
  map.address = std::move(*address);
  map.note = std::move(*said);
  return true;
}

// The control panel on a private X display (the window tests' session:
// Xvfb, openbox, xdotool, xclip, import), started inside a namespace, in a
// fresh directory holding only the settings. Screenshots are kept under
// reach-artifacts/<test>/ when the test fails, or always with
// VEMLO_E2E_KEEP set.
class Panel {
 public:
  Panel(const std::string& ns, const std::string& settings) {
    std::filesystem::create_directories(work());
    x_ = e2e::XSession::start(dir_.path, SCREEN_HEIGHT);
    std::ofstream(work() / "vemlo-relay-gui.json", std::ios::binary) << settings;
    InNamespace in(ns);
    if (!in.entered()) return;
    e2e::SpawnOptions options;
    options.argv = {VEMLO_GUI_PATH};
    options.cwd = work();
    options.output = dir_.path / "program.log";
    options.env = x_->environment({{"LIBGL_ALWAYS_SOFTWARE", "1"},
                                   {"NO_COLOR", "1"},
                                   {"XDG_CONFIG_HOME", (dir_.path / "config").string()}});
    program_ = std::make_unique<e2e::Child>(options);
  }
  ~Panel() {
    if (program_) program_->stop();
    if (::testing::Test::HasFailure() || std::getenv("VEMLO_E2E_KEEP") != nullptr) keep();
  }

  std::filesystem::path work() const { return dir_.path / "work"; }
  std::string settings() const { return read_text(work() / "vemlo-relay-gui.json"); }

  // The window, once it is mapped and `height` high; takes the focus.
  bool shown(float height) {
    if (!program_) return false;
    const auto window = x_->wait_for_window("vemlo-relay-gui", program_->pid(), patience(5s));
    if (!window) return false;
    window_ = *window;
    return has_height(height) && x_->activate(window_, patience(2s));
  }
  // The window's inside is `height` high, soon.
  bool has_height(float height) const {
    return eventually(
        [&] {
          const auto g = x_->geometry(window_);
          return g && g->width == int(e2e::HeadlessPanel::WIDTH) && g->height == int(height);
        },
        patience(2s));
  }
  std::string click(const e2e::Box& box) const {
    const auto g = x_->geometry(window_);
    if (!g) return "the window has no geometry";
    const e2e::RunResult done = x_->click(g->x + box.centre_x(), g->y + box.centre_y());
    return done.ok() ? std::string() : "xdotool: " + done.describe();
  }
  std::optional<std::string> clipboard() const { return x_->clipboard(); }

  // Screenshots until `check` finds nothing wrong on one; else its last
  // answer. The last one is kept under `name`.
  std::string shows(const std::string& name, std::chrono::milliseconds typical,
                    const std::function<std::string(const e2e::ScreenImage&, e2e::Origin)>& check) {
    const auto deadline = std::chrono::steady_clock::now() + patience(typical);
    std::string problem = "no screenshot taken";
    do {
      const auto g = x_->geometry(window_);
      std::string error;
      auto image = x_->screenshot(&error);
      if (!g || !image) {
        problem = g ? error : "the window has no geometry";
        continue;
      }
      problem = check(*image, e2e::Origin{g->x, g->y});
      shots_.insert_or_assign(name, std::move(*image));
      if (problem.empty()) return {};
    } while (std::chrono::steady_clock::now() < deadline);
    return problem;
  }

  // The program's wait status once it ended; nothing if it did not in time.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) { return program_->wait_for(limit); }

 private:
  static constexpr int SCREEN_HEIGHT = 1000;  // room for the taller window

  void keep() const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto to = std::filesystem::current_path() / "reach-artifacts" / (info ? info->name() : "panel");
    std::error_code error;
    std::filesystem::create_directories(to, error);
    std::printf("Kept:\n");
    for (const auto& [name, image] : shots_) {
      if (image.write_png(to / (name + ".png"))) std::printf("  %s\n", (to / (name + ".png")).c_str());
    }
    std::filesystem::copy_file(dir_.path / "program.log", to / "program.log",
                               std::filesystem::copy_options::overwrite_existing, error);
    std::fflush(stdout);
  }

  TempDir dir_;
  std::unique_ptr<e2e::XSession> x_;
  std::unique_ptr<e2e::Child> program_;
  std::string window_;
  std::map<std::string, e2e::ScreenImage> shots_;
};

bool has_x_tools() {
  return shell("command -v Xvfb openbox xdotool xclip xprop import >/dev/null 2>&1") == 0;
}

// "İnternetten erişimi otomatik aç" as an operator uses it, with the relay
// running from the saved settings: the router forwards the port by UPnP,
// the taller window's share card shows the router's address and the mapped
// port in the İnternet adresi row (copied by its button) and the note says
// the router opened it, and a WAN peer reaches the relay there. Unticked,
// the mapping goes and the window is as it always was; ticked again, mapped
// again; closing the window removes the mapping.
TEST_F(Reach, PanelShowsTheMappingServesTheWanAndRemovesItUntickedAndOnClose) {
  if (!has_x_tools()) GTEST_SKIP() << "needs Xvfb, openbox, xdotool, xclip, xprop and import (tools/setup.sh test)";
  // UPnP first: a router that speaks it as well as NAT-PMP maps by UPnP.
  ASSERT_TRUE(router_mode != "natpmp" || router("both"));
  const int port = 17890;
  const std::string p = std::to_string(port);
  const std::string public_address = "198.18.0.1:" + p;
  const std::string note = "Modem UDP/" + p +
                           " yönlendirmesini otomatik açtı (UPnP). Röle İnternete açık ve anahtar istemiyor: "
                           "adresi bulan herkes kullanabilir. Anahtar denetimini aç, kullanıcılara anahtar ver.";
  InternetMap map;
  ASSERT_TRUE(map_stopped(port, map));
  ASSERT_TRUE(map_mapped(port, public_address, note, map));
  const e2e::Rgb card = e2e::rgb(ui::CARD_BG);
  const e2e::Rgb well = e2e::rgb(ui::WELL_BG);
  const auto shows_mapping = [&](const e2e::ScreenImage& image, e2e::Origin o) {
    return e2e::all_of({e2e::check_ink(image, o, map.caption, card), e2e::check_ink(image, o, map.address, well),
                   e2e::check_ink(image, o, map.note, card)});
  };

  const std::string four = "{\n  \"port\": " + p + ",\n  \"autostart\": true\n}";
  const std::string five = "{\n  \"port\": " + p + ",\n  \"autostart\": true,\n  \"internet\": true\n}";
  Panel panel(LAN, five);
  ASSERT_TRUE(panel.shown(ui::WINDOW_HEIGHT_WITH_INTERNET));
  EXPECT_TRUE(eventually([&] { return forwarded(port); }, patience(3s))) << router_rules();
  EXPECT_EQ(panel.shows("01-mapped", 3s, shows_mapping), "");
  EXPECT_EQ(panel.settings(), five);
  ASSERT_EQ(panel.click(map.copy_internet), "");
  EXPECT_TRUE(eventually([&] { return panel.clipboard() == public_address; }, patience(1s)))
      << panel.clipboard().value_or("(nothing)");
  auto identity = vemlo::net::load_or_create_identity(panel.work() / "vemlo-relay-identity.key");
  ASSERT_TRUE(identity.ok());
  meet(WAN, public_address, vemlo::net::fingerprint_hex(*identity), 5);

  // Unticked: the mapping is removed, and the window, the note and the
  // settings are as without the option.
  ASSERT_EQ(panel.click(map.internet), "");
  EXPECT_TRUE(eventually([&] { return !forwarded(port); }, patience(2s))) << router_rules();
  EXPECT_TRUE(panel.has_height(ui::WINDOW_HEIGHT));
  EXPECT_EQ(panel.shows("02-unticked", 2s,
                        [&](const e2e::ScreenImage& image, e2e::Origin o) {
                          return e2e::all_of({e2e::check_ink(image, o, map.manual_note, card),
                                         e2e::check_colour(image, o, map.internet_box.centre_x(),
                                                           map.internet_box.centre_y(), 4.0f,
                                                           e2e::rgb(ui::WIDGET_BG))});
                        }),
            "");
  EXPECT_EQ(panel.settings(), four);

  // Ticked again: mapped again, shown again.
  ASSERT_EQ(panel.click(map.internet), "");
  EXPECT_TRUE(eventually([&] { return forwarded(port); }, patience(3s))) << router_rules();
  EXPECT_TRUE(panel.has_height(ui::WINDOW_HEIGHT_WITH_INTERNET));
  EXPECT_EQ(panel.shows("03-ticked-again", 3s, shows_mapping), "");
  EXPECT_EQ(panel.settings(), five);

  // The close dot ends the program, which removes the mapping first.
  ASSERT_EQ(panel.click(map.close), "");
  const auto status = panel.wait_exit(patience(2s));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(e2e::wait_status_text(*status), "exit 0");
  EXPECT_FALSE(forwarded(port)) << router_rules();
}

// The panel with the choice off (the old four-line settings file): the relay
// serves the LAN, nothing goes to the router, the checkbox is unticked, the
// note is the manual instruction, and the file keeps its form.
TEST_F(Reach, PanelWithInternetOffSendsNothing) {
  if (!has_x_tools()) GTEST_SKIP() << "needs Xvfb, openbox, xdotool, xclip, xprop and import (tools/setup.sh test)";
  (void)shell("ip netns exec " + ROUTER + " nft reset counters table inet filter >/dev/null");
  const int port = 17891;
  InternetMap map;
  ASSERT_TRUE(map_stopped(port, map));
  const std::string settings = "{\n  \"port\": 17891,\n  \"autostart\": true\n}";
  Panel panel(LAN, settings);
  ASSERT_TRUE(panel.shown(ui::WINDOW_HEIGHT));
  EXPECT_EQ(panel.shows("01-off", 2s,
                        [&](const e2e::ScreenImage& image, e2e::Origin o) {
                          return e2e::all_of({e2e::check_ink(image, o, map.manual_note, e2e::rgb(ui::CARD_BG)),
                                         e2e::check_colour(image, o, map.internet_box.centre_x(),
                                                           map.internet_box.centre_y(), 4.0f,
                                                           e2e::rgb(ui::WIDGET_BG))});
                        }),
            "");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(panel.work() / "vemlo-relay-identity.key"); },
                         patience(2s)));
  auto identity = vemlo::net::load_or_create_identity(panel.work() / "vemlo-relay-identity.key");
  ASSERT_TRUE(identity.ok());
  meet(ROUTER, LAN_ADDRESS + ":17891", vemlo::net::fingerprint_hex(*identity), 6);
  EXPECT_EQ(panel.settings(), settings);
  EXPECT_EQ(counter("to_gateway"), 0);
  EXPECT_EQ(counter("to_stun"), 0);
}
#endif

}  // namespace
