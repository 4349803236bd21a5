// The control panel as a person uses it: the real program, started in a
// fresh directory on a private X display (Xvfb, with openbox managing the
// window), driven only by pointer and keyboard events (xdotool), and judged
// by what a person would see and get: the screen (import), the clipboard
// (xclip), the files the program writes, and an independent QUIC peer
// (quic-go) that registers as a host with the relay the window starts.
//
// Where to click and where to look comes from the program's own layout code
// run headless (layout_map.h), never from positions written here. The only
// numbers taken from the layout's description are the heights of the two
// bars, to pick a background pixel inside each.
//
// When a check fails, the screenshots the test took, the program's output
// and the X servers' logs are kept under e2e-artifacts/ in the test's working
// directory, and their paths are printed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/access_keys.h"
#include "app/supervision.h"
#include "child_process.h"
#include "go_peer.h"
#include "layout_map.h"
#include "platform/local_ip.h"
#include "screen_checks.h"
#include "ui/theme.h"
#include "vemlo/net/identity.h"
#include "vemlo/relay/protocol.h"
#include "vemlo/test/owner_only.h"
#include "vemlo/test/timing.h"
#include "x_session.h"

namespace vemlo::gui::e2e {
namespace {

using test::GoPeer;

constexpr const char* PROGRAM = VEMLO_GUI_PROGRAM;
constexpr const char* RELAYD = VEMLO_RELAYD_PROGRAM;
constexpr const char* WINDOW_TITLE = "Vemlo Röle Sunucusu";
constexpr const char* SETTINGS_FILE = "vemlo-relay-gui.json";
constexpr const char* IDENTITY_FILE = "vemlo-relay-identity.key";
constexpr const char* AUTOSTART_FILE = "VemloRelay.desktop";
constexpr const char* INVALID_PORT_NOTICE = "Geçersiz port (1–65535).";
constexpr const char* TOKEN_DB_FILE = "vemlo-relay-tokens.db";
constexpr const char* REGISTERED_REPLY = "reply 01000000";
constexpr const char* ISSUED_CAPTION =
    "Yeni anahtar · yalnız şimdi gösterilir: kopyala ve kullanıcıya ver, listede ilk karakterleri kalır";

// Heights of the title bar and the status bar, in points.
constexpr int TITLE_BAR_HEIGHT = 38;
constexpr int STATUS_BAR_HEIGHT = 32;

// A UDP port free on every address right now, found by binding port 0.
int free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// Polls `condition` until it holds or `timeout` (scaled for this build and
// machine) passes.
bool eventually(std::chrono::milliseconds timeout, const std::function<bool()>& condition) {
  const auto deadline = SteadyClock::now() + vemlo::test::slack(timeout);
  while (true) {
    if (condition()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The PIN of an identity file: its certificate's fingerprint.
std::optional<std::string> pin_of(const std::filesystem::path& identity_file) {
  const auto bytes = read_file(identity_file);
  if (!bytes) return std::nullopt;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  auto identity = net::parse_identity(std::span<const std::uint8_t>(data, bytes->size()));
  if (!identity) return std::nullopt;
  return net::fingerprint_hex(*identity);
}

std::string local_address() {
  return platform::detect_local_ip().value_or(std::string(LOCAL_IP_FALLBACK));
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vemlo-gui-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ---- the layout, as the scenario needs it ----------------------------------

struct StateLook {
  RectF dot;       // the state dot's filled disc
  Ink word;        // the state word
  Ink status;      // the status bar's relay word
  Ink sessions;    // the active-session count
  Ink hosts;       // the registered-host count
};

struct PanelMap {
  std::string local_ip;  // as the panel shows it
  Box port_field;
  Box start;
  Box stop;
  Box copy_address;
  Box copy_pin;
  Box autostart;
  Box internet;          // "İnternetten erişimi otomatik aç (UPnP / NAT-PMP)"
  RectF internet_box;    // its square
  Box close;
  Ink port_note;         // the share card's manual port-forward note
  StateLook stopped;
  StateLook running;
  Ink notice;            // the invalid-port notice
  Ink typed_address;     // the status bar's address with "abc" in the port field
  Ink emptied_address;   // ... with an empty port field
};

std::optional<Ink> only(std::vector<Ink> found) {
  if (found.size() != 1) return std::nullopt;
  return std::move(found.front());
}

// The state row and counters of the panel as it is drawn now. The dot is
// the filled shape of its colour left of and above the port field.
std::optional<StateLook> look_of(HeadlessPanel& panel, const Box& port_field, ui::Rgba dot_colour,
                                 std::string_view word, ui::Rgba status_colour, std::string_view status,
                                 std::string_view sessions, std::string_view hosts) {
  const RectF above{0.0f, float(TITLE_BAR_HEIGHT), float(port_field.x0), float(port_field.y0)};
  const auto dot = panel.find_shape(dot_colour, above);
  auto state_word = only(panel.find_text(ui::Face::ProportionalBold, 15.0f, ui::TEXT, word));
  auto status_word = only(panel.find_text(ui::Face::Monospace, 12.0f, status_colour, status));
  auto counts = [&](std::string_view digits) {
    return panel.find_text(ui::Face::MonospaceBold, 24.0f, ui::ACCENT, digits);
  };
  std::vector<Ink> session_counts = counts(sessions);
  std::vector<Ink> host_counts = counts(hosts);
  if (!dot || !state_word || !status_word || session_counts.empty() || host_counts.empty()) return std::nullopt;
  // The sessions count comes first in the row, the hosts count after it.
  auto by_x = [](const Ink& a, const Ink& b) { return a.bounds.x0 < b.bounds.x0; };
  std::sort(session_counts.begin(), session_counts.end(), by_x);
  std::sort(host_counts.begin(), host_counts.end(), by_x);
  return StateLook{*dot, std::move(*state_word), std::move(*status_word), session_counts.front(),
                   host_counts.back()};
}

// Everything the scenario clicks and looks at, for a panel whose port field
// holds `port`, on this machine (whose local address the status bar shows).
// Fails the test when the layout does not show something.
std::optional<PanelMap> map_panel(const std::string& port) {
  PanelMap map;
  HeadlessPanel panel(port);
  const std::string ip = panel.app().local_ip;
  map.local_ip = ip;
  auto item = [&](std::string_view where, std::vector<std::string_view> path, Box& box) {
    const auto found = panel.find_item(where, path);
    if (!found) ADD_FAILURE() << "the layout has no item " << path.back() << " in " << where;
    if (found) box = *found;
    return found.has_value();
  };
  bool ok = item("central", {"##port"}, map.port_field) && item("central", {"start"}, map.start) &&
            item("central", {"Röle adresi", "copy"}, map.copy_address) &&
            item("central", {"Röle parmak izi (PIN)", "copy"}, map.copy_pin) &&
            item("central", {"autostart"}, map.autostart) && item("central", {"internet"}, map.internet) &&
            item("title_bar", {"##close"}, map.close);
  if (!ok) return std::nullopt;
  const auto square = panel.find_shape(ui::WIDGET_BG, RectF{float(map.internet.x0), float(map.internet.y0),
                                                            float(map.internet.x1 + 1), float(map.internet.y1 + 1)});
  auto note = only(panel.find_text(ui::Face::Proportional, 11.5f, ui::TEXT_DIM,
                                   "İnternetten erişim için bu makineye UDP/" + port +
                                       " yönlendirmesi (port-forward) gerekir."));
  if (!square || !note) {
    ADD_FAILURE() << "the Internet access checkbox or the port-forward note is not drawn";
    return std::nullopt;
  }
  map.internet_box = *square;
  map.port_note = std::move(*note);

  auto stopped = look_of(panel, map.port_field, ui::TEXT_DIM, "Durduruldu", ui::TEXT_MUTED, "röle: durdu", "0", "0");
  if (!stopped) {
    ADD_FAILURE() << "the stopped panel lacks its state row, status word or counters";
    return std::nullopt;
  }
  map.stopped = std::move(*stopped);

  panel.show_running(1);
  if (!item("central", {"stop"}, map.stop)) return std::nullopt;
  auto running =
      look_of(panel, map.port_field, ui::OK_GREEN, "Çalışıyor", ui::OK_GREEN, "röle: yayında", "0", "1");
  if (!running) {
    ADD_FAILURE() << "the running panel lacks its state row, status word or counters";
    return std::nullopt;
  }
  map.running = std::move(*running);
  panel.app().relay.reset();

  panel.app().port_text = "";
  panel.frame();
  auto emptied = only(panel.find_text(ui::Face::Monospace, 12.0f, ui::TEXT_DIM, ip + ":"));
  panel.app().port_text = "abc";
  panel.frame();
  auto typed = only(panel.find_text(ui::Face::Monospace, 12.0f, ui::TEXT_DIM, ip + ":abc"));
  gui::start_relay(panel.app());
  panel.frame();
  auto notice = only(panel.find_text(ui::Face::Proportional, 13.0f, ui::ACCENT, INVALID_PORT_NOTICE));
  if (!emptied || !typed || !notice) {
    ADD_FAILURE() << "the status bar address or the invalid-port notice is not drawn";
    return std::nullopt;
  }
  map.emptied_address = std::move(*emptied);
  map.typed_address = std::move(*typed);
  map.notice = std::move(*notice);
  return map;
}

// ---- the layout with access keys --------------------------------------------

struct KeysMap {
  Box keys_checkbox;   // "Anahtar denetimi", right of the autostart checkbox
  Box key_card;        // "Anahtarlar", which shows the key card
  Box issue_30_days;   // the relay key lifetime "30 gün"
  Box copy_issued;     // the new secret's copy button
  Box issued_done;     // "tamam" under the issuing rows
  Box revoke_first;    // "iptal et" of relay key #1 in the list
  Box start;
  Box stop;
  RectF running_dot;   // the green state dot
  Ink access_open;     // the header's access line while every key is accepted
  Ink access_keyed;    // ... while keys are checked
  Ink refusals;        // the refused-key count at 1
  Ink refusal_line;    // the log's newest line: the wrong key's refusal
  Ink note_open;       // the share card's port-forward note
  Ink issued_caption;  // over the new secret
};

// The panel as the keys scenario sees it at each step: stopped with keys
// off, then keys on with the key card, a key issued, the list, and a running
// relay that refused one host's key. Fails the test when something is not
// drawn.
std::optional<KeysMap> map_keys_panel(const std::string& port) {
  KeysMap map;
  HeadlessPanel panel(port);
  auto item = [&](std::string_view where, std::vector<std::string_view> path, Box& box) {
    const auto found = panel.find_item(where, path);
    if (!found) ADD_FAILURE() << "the layout has no item " << path.back() << " in " << where;
    if (found) box = *found;
    return found.has_value();
  };
  auto text = [&](ui::Face face, float size, ui::Rgba colour, std::string_view words, Ink& ink, bool last = false) {
    auto found = panel.find_text(face, size, colour, words);
    if (found.empty() || (!last && found.size() != 1)) {
      ADD_FAILURE() << "\"" << words << "\" is drawn " << found.size() << " times";
      return false;
    }
    ink = std::move(found.back());
    return true;
  };
  Box autostart;
  if (!item("central", {"keys"}, map.keys_checkbox) || !item("central", {"start"}, map.start) ||
      !item("central", {"autostart"}, autostart)) {
    return std::nullopt;
  }
  // The checkbox shares the autostart checkbox's line, right of it: the
  // card keeps its height and nothing under it moves.
  EXPECT_EQ(map.keys_checkbox.y0, autostart.y0);
  EXPECT_EQ(map.keys_checkbox.y1, autostart.y1);
  EXPECT_GT(map.keys_checkbox.x0, autostart.x1);
  if (!text(ui::Face::Monospace, 12.0f, ui::TEXT_DIM, gui::access_text(false), map.access_open)) return std::nullopt;
  const gui::ShareNote note = gui::share_note(port, false, false);
  if (!text(ui::Face::Proportional, 11.5f, ui::TEXT_DIM, note.text, map.note_open)) return std::nullopt;

  gui::change_key_checking(panel.app(), true);
  if (!panel.app().keys) {
    ADD_FAILURE() << "key checking does not turn on: " << panel.app().notice.value_or("");
    return std::nullopt;
  }
  panel.frame();
  if (!text(ui::Face::Monospace, 12.0f, ui::TEXT_DIM, gui::access_text(true), map.access_keyed)) return std::nullopt;
  if (!item("central", {"key_card"}, map.key_card)) return std::nullopt;
  gui::show_key_panel(panel.app(), true);
  panel.frame();
  if (!item("central", {"issue_2"}, map.issue_30_days)) return std::nullopt;
  gui::issue_relay_key(panel.app(), gui::LIFETIME_CHOICES[2].seconds);
  panel.frame();
  if (!item("central", {"issued", "copy"}, map.copy_issued) || !item("central", {"issued_done"}, map.issued_done) ||
      !text(ui::Face::Proportional, 12.0f, ui::ACCENT, ISSUED_CAPTION, map.issued_caption)) {
    return std::nullopt;
  }
  panel.app().key_panel.issued.reset();
  panel.frame();
  if (!item("keys_list", {"relay-key-1", "revoke"}, map.revoke_first)) return std::nullopt;

  // Running, one host registered, one refused: the refusal's line is the
  // log's newest, at the bottom of the well, whatever came before it.
  panel.show_running(1);
  Box port_field;
  if (!item("central", {"stop"}, map.stop) || !item("central", {"##port"}, port_field)) return std::nullopt;
  const auto dot = panel.find_shape(ui::OK_GREEN, RectF{0.0f, float(TITLE_BAR_HEIGHT), float(port_field.x0),
                                                        float(port_field.y0)});
  if (!dot) {
    ADD_FAILURE() << "no green state dot";
    return std::nullopt;
  }
  map.running_dot = *dot;
  for (int i = 0; i < 6; ++i) gui::push_log(panel.app(), "host kaydoldu · kayıtlı: 1");
  panel.app().relay->registry->refusals().note({relay::RefusedRequest::Register, 8});
  panel.frame();
  panel.frame();
  const std::string refusal = gui::refusal_message({relay::RefusedRequest::Register, 8});
  if (!text(ui::Face::Monospace, 12.0f, ui::ACCENT, refusal, map.refusal_line, true)) return std::nullopt;
  // The third counter; the other two show 0 and 1.
  std::vector<Ink> ones = panel.find_text(ui::Face::MonospaceBold, 24.0f, ui::ACCENT, "1");
  if (ones.size() != 2) {
    ADD_FAILURE() << "expected the host count and the refusal count at 1, found " << ones.size();
    return std::nullopt;
  }
  std::sort(ones.begin(), ones.end(), [](const Ink& a, const Ink& b) { return a.bounds.x0 < b.bounds.x0; });
  map.refusals = ones.back();
  return map;
}

// ---- what the screen must show ---------------------------------------------

std::string shows_state(const ScreenImage& image, Origin o, const StateLook& look, ui::Rgba dot_colour) {
  const Rgb card = rgb(ui::CARD_BG);
  const float cx = look.dot.centre_x();
  const float cy = look.dot.centre_y();
  return all_of({
      // The dot's middle in its colour, card background around it.
      check_colour(image, o, cx, cy, 3.0f, rgb(dot_colour)),
      check_colour(image, o, cx - 8.0f, cy, 0.8f, card),
      check_colour(image, o, cx + 8.0f, cy, 0.8f, card),
      check_colour(image, o, cx, cy - 8.0f, 0.8f, card),
      check_colour(image, o, cx, cy + 8.0f, 0.8f, card),
      check_ink(image, o, look.word, card),
      check_ink(image, o, look.status, rgb(ui::BAR_BG)),
      check_ink(image, o, look.sessions, card),
      check_ink(image, o, look.hosts, card),
  });
}

// The three backgrounds: the title bar below its row of names, the status
// bar above its texts, the central area's margin left of the cards.
std::string shows_backgrounds(const ScreenImage& image, Origin o, const StateLook& look) {
  const float middle = HeadlessPanel::WIDTH / 2.0f;
  return all_of({
      check_colour(image, o, middle, float(TITLE_BAR_HEIGHT) - 6.0f, 2.0f, rgb(ui::BAR_BG)),
      check_colour(image, o, middle, HeadlessPanel::HEIGHT - float(STATUS_BAR_HEIGHT) + 5.0f, 2.0f,
                   rgb(ui::BAR_BG)),
      check_colour(image, o, 4.0f, look.dot.centre_y(), 2.0f, rgb(ui::PANEL_BG)),
  });
}

// A focused text field is outlined in ACCENT (its resting and hovered
// outlines are BORDER and a translucent ACCENT), on a pixel row just above
// its box.
std::string shows_focus_outline(const ScreenImage& image, Origin o, const Box& field) {
  std::string problem;
  for (int y = field.y0 - 3; y <= field.y0; ++y) {
    problem = all_of({
        check_colour(image, o, float(field.centre_x() - 20) + 0.5f, float(y) + 0.5f, 0.5f, rgb(ui::ACCENT), 3),
        check_colour(image, o, float(field.centre_x()) + 0.5f, float(y) + 0.5f, 0.5f, rgb(ui::ACCENT), 3),
        check_colour(image, o, float(field.centre_x() + 20) + 0.5f, float(y) + 0.5f, 0.5f, rgb(ui::ACCENT), 3),
    });
    if (problem.empty()) return {};
  }
  return "no focus outline above the field: " + problem;
}

// ---- the tests ---------------------------------------------------------------

// The map itself, headless: the controls are found, with the sizes the
// layout gives them, in the order a person reads them.
TEST(LayoutMap, FindsTheControlsWithTheirSizesInReadingOrder) {
  const auto mapped = map_panel("17879");
  ASSERT_TRUE(mapped.has_value());
  const PanelMap& map = *mapped;
  for (const auto& [name, box] : std::vector<std::pair<const char*, Box>>{
           {"port field", map.port_field}, {"start", map.start}, {"stop", map.stop},
           {"copy address", map.copy_address}, {"copy PIN", map.copy_pin},
           {"autostart", map.autostart}, {"internet", map.internet}, {"close", map.close}}) {
    std::printf("%-13s %s\n", name, to_string(box).c_str());
  }
  std::printf("%-13s centre (%.1f, %.1f)\n", "state dot", map.stopped.dot.centre_x(), map.stopped.dot.centre_y());

  // Start and stop share one 150 x 38 cell, right of the 90-wide port field.
  EXPECT_EQ(map.start.width(), 150);
  EXPECT_EQ(map.start.height(), 38);
  EXPECT_EQ(map.stop, map.start);
  EXPECT_EQ(map.port_field.width(), 90);
  EXPECT_LT(map.port_field.x1, map.start.x0);
  // The dot is a disc of radius 5.5 in the same row band as the state word.
  EXPECT_NEAR(map.stopped.dot.x1 - map.stopped.dot.x0, 10.0f, 1.5f);
  EXPECT_NEAR(map.running.dot.centre_x(), map.stopped.dot.centre_x(), 0.01f);
  EXPECT_GT(map.stopped.dot.centre_y(), map.stopped.word.bounds.y0);
  EXPECT_LT(map.stopped.dot.centre_y(), map.stopped.word.bounds.y1);
  // Top to bottom: state row, controls, notice, counters, checkbox, share card.
  EXPECT_LT(map.stopped.word.bounds.y1, map.start.y0);
  EXPECT_LT(map.start.y1, map.notice.bounds.y0);
  EXPECT_LT(map.stopped.sessions.bounds.y1, map.autostart.y0);
  // The Internet access checkbox under the autostart one, at its left edge.
  EXPECT_LT(map.autostart.y1, map.internet.y0);
  EXPECT_EQ(map.internet.x0, map.autostart.x0);
  EXPECT_LT(map.internet.y1, map.copy_address.y0);
  EXPECT_LT(map.autostart.y1, map.copy_address.y0);
  EXPECT_LT(map.copy_address.y1, map.copy_pin.y0);
  // The copy buttons line up at the right edge of their wells.
  EXPECT_EQ(map.copy_address.x0, map.copy_pin.x0);
  EXPECT_EQ(map.copy_address.x1, map.copy_pin.x1);
  EXPECT_GT(map.copy_address.x0, int(HeadlessPanel::WIDTH) / 2);
  // The close dot: 13 x 13, last in the title bar.
  EXPECT_EQ(map.close.width(), 13);
  EXPECT_EQ(map.close.height(), 13);
  EXPECT_LT(map.close.y1, TITLE_BAR_HEIGHT);
  EXPECT_GT(map.close.x0, int(HeadlessPanel::WIDTH) - 40);
  // At the window's size, with the Internet access choice off, the column
  // holds everything down to the share card's note above the status bar
  // (the log card under it is cut off there, as it was before the choice).
  EXPECT_LT(map.port_note.bounds.y1, HeadlessPanel::HEIGHT - STATUS_BAR_HEIGHT);
  // The status bar's texts sit inside the status bar.
  EXPECT_GE(map.stopped.status.bounds.y0, HeadlessPanel::HEIGHT - STATUS_BAR_HEIGHT);
  EXPECT_GE(map.typed_address.bounds.y0, HeadlessPanel::HEIGHT - STATUS_BAR_HEIGHT);
}

class ControlPanelUnderX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    artifacts_ = std::filesystem::current_path() / "e2e-artifacts" / info->name();
    std::error_code ignored;
    std::filesystem::remove_all(artifacts_, ignored);
    logs_ = temp_.path() / "logs";
    work_ = temp_.path() / "work";
    config_home_ = temp_.path() / "config";
    for (const auto& dir : {logs_, work_, config_home_}) std::filesystem::create_directories(dir);
  }

  void TearDown() override {
    if (program_) program_->stop();
    // Wine's server for the prefix goes before the prefix does.
    if (wine_started_ && x_) run({"wineserver", "-k"}, x_->environment(wine_environment()), vemlo::test::slack(30s));
    // VEMLO_E2E_KEEP keeps them after a pass too, to look at the window.
    if (HasFailure() || std::getenv("VEMLO_E2E_KEEP") != nullptr) keep_artifacts();
  }

  // Screenshots until `check` passes on one (empty answer) or `timeout`
  // (scaled for this build and machine) passes; the last problem otherwise.
  // The last screenshot is kept under `name` for a failure report.
  std::string screen_shows(const std::string& name, std::chrono::milliseconds timeout,
                           const std::function<std::string(const ScreenImage&)>& check) {
    const auto deadline = SteadyClock::now() + vemlo::test::slack(timeout);
    std::string problem = "no screenshot taken";
    do {
      std::string error;
      auto image = x_->screenshot(&error);
      if (!image) {
        problem = error;
        continue;
      }
      problem = check(*image);
      shots_.insert_or_assign(name, std::move(*image));
      if (problem.empty()) return {};
    } while (SteadyClock::now() < deadline);
    return problem;
  }

  // Clicks the middle of the box; empty when xdotool did it, else why not.
  std::string click(const Box& box) {
    const RunResult done = x_->click(origin_.x + box.centre_x(), origin_.y + box.centre_y());
    return done.ok() ? std::string() : "xdotool: " + done.describe();
  }

  std::optional<nlohmann::json> settings() {
    const auto text = read_file(work_ / SETTINGS_FILE);
    if (!text) return std::nullopt;
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return json;
  }

  void keep_artifacts() {
    std::error_code error;
    std::filesystem::create_directories(artifacts_, error);
    std::vector<std::filesystem::path> kept;
    for (const auto& [name, image] : shots_) {
      const auto file = artifacts_ / (name + ".png");
      if (image.write_png(file)) kept.push_back(file);
    }
    for (const auto& file : {logs_ / "program.log", logs_ / "xvfb.log", logs_ / "openbox.log",
                             work_ / SETTINGS_FILE}) {
      if (!std::filesystem::exists(file)) continue;
      const auto copy = artifacts_ / file.filename();
      std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing, error);
      if (!error) kept.push_back(copy);
    }
    std::printf("Kept for diagnosis:\n");
    for (const auto& file : kept) std::printf("  %s\n", file.c_str());
    std::fflush(stdout);
  }

  // How a scenario starts the program and finds its autostart registration.
  struct Launch {
    std::vector<std::string> argv;
    std::string window_class;
    std::map<std::string, std::optional<std::string>> environment;
    // The registration's text, or nothing when there is none.
    std::function<std::optional<std::string>()> registration;
    // What is wrong with a registration's text; empty when nothing.
    std::function<std::string(const std::string&)> registration_problem;
  };
  void run_scenario(const Launch& launch);
  // Access keys from the window; `posix_modes`: the token database's mode is
  // checked as a POSIX file (not for the Windows program under Wine).
  void run_keys_scenario(const Launch& launch, bool posix_modes);
  // Starts the program in the fresh working directory (holding only the
  // settings `settings_text`) and waits for its window; fills origin_.
  void launch_program(const Launch& launch, const std::string& settings_text);

  // Wine in a prefix of the test's own, with its caches and menus inside the
  // temporary directory and no Mono or Gecko installers.
  std::map<std::string, std::optional<std::string>> wine_environment() const {
    const auto wine = temp_.path() / "wine";
    return {{"WINEPREFIX", (wine / "prefix").string()},
            {"WINEDEBUG", "-all"},
            {"WINEARCH", "win64"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"},
            {"XDG_CACHE_HOME", (wine / "cache").string()},
            {"XDG_DATA_HOME", (wine / "data").string()}};
  }

  // Creates the prefix on this session's display: a prefix whose first
  // process ran without the display keeps every window off the screen.
  std::string start_wine() {
    wine_started_ = true;
    // Wine makes the prefix folder itself only when its parent exists.
    std::filesystem::create_directories(temp_.path() / "wine" / "prefix");
    const RunResult boot = run({"wineboot", "-i"}, x_->environment(wine_environment()), vemlo::test::slack(180s));
    return boot.finished ? std::string() : "wineboot: " + boot.describe();
  }

  TempDir temp_;
  bool wine_started_ = false;
  std::filesystem::path artifacts_;
  std::filesystem::path logs_;
  std::filesystem::path work_;
  std::filesystem::path config_home_;
  std::unique_ptr<XSession> x_;
  std::unique_ptr<Child> program_;
  Origin origin_;
  std::map<std::string, ScreenImage> shots_;
};

// The scenario both programs go through; `launch` says how to start the
// program and where its autostart registration is.
void ControlPanelUnderX::run_scenario(const Launch& launch) {
  const int port_number = free_udp_port();
  ASSERT_NE(port_number, 0);
  const std::string port = std::to_string(port_number);
  const std::string ip = local_address();

  // Where to click and what to see, from the program's layout.
  const auto mapped = map_panel(port);
  ASSERT_TRUE(mapped.has_value());
  const PanelMap& map = *mapped;
  ASSERT_EQ(map.local_ip, ip);

  // A fresh working directory holding only the settings, with the free port;
  // the login autostart folder is under a private XDG_CONFIG_HOME.
  ASSERT_NO_FATAL_FAILURE(launch_program(launch, "{\"port\": " + port + ", \"autostart\": false}"));

  // Opening the window alone created the identity whose PIN the panel shows.
  ASSERT_TRUE(eventually(30s, [&] { return pin_of(work_ / IDENTITY_FILE).has_value(); }));
  const std::string pin = *pin_of(work_ / IDENTITY_FILE);
  ASSERT_EQ(pin.size(), 64u);

  {
    SCOPED_TRACE("the stopped window");
    EXPECT_EQ(screen_shows("01-stopped", 60s,
                           [&](const ScreenImage& image) {
                             return all_of({shows_state(image, origin_, map.stopped, ui::TEXT_DIM),
                                            shows_backgrounds(image, origin_, map.stopped)});
                           }),
              "");
    // The checks tell the states apart: the running look is not found here.
    EXPECT_NE(shows_state(shots_.at("01-stopped"), origin_, map.running, ui::OK_GREEN), "");
    // Internet access is off unless ticked: an empty box, and the note
    // asks for the port forward by hand.
    EXPECT_EQ(all_of({check_colour(shots_.at("01-stopped"), origin_, map.internet_box.centre_x(),
                                   map.internet_box.centre_y(), 4.0f, rgb(ui::WIDGET_BG)),
                      check_ink(shots_.at("01-stopped"), origin_, map.port_note, rgb(ui::CARD_BG))}),
              "");
  }

  std::unique_ptr<GoPeer> peer;
  {
    SCOPED_TRACE("start: the relay comes up and a quic-go host registers");
    ASSERT_EQ(click(map.start), "");
    ASSERT_EQ(screen_shows("02-running", 30s,
                           [&](const ScreenImage& image) {
                             return check_colour(image, origin_, map.running.dot.centre_x(),
                                                 map.running.dot.centre_y(), 3.0f, rgb(ui::OK_GREEN));
                           }),
              "");
    const auto saved = settings();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["port"], port_number);
    // The Internet access choice is off unless ticked: the saved file keeps
    // its four lines, with no "internet" key.
    EXPECT_FALSE(saved->contains("internet"));
    const std::string text = read_file(work_ / SETTINGS_FILE).value_or("");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;

    peer = std::make_unique<GoPeer>(GoPeer::client_args("127.0.0.1:" + port, pin, {"-timeout", "5s"}));
    const std::vector<std::string> hello = GoPeer::words(peer->read_line(vemlo::test::slack(15s)));
    ASSERT_GE(hello.size(), 2u) << "the peer did not connect";
    ASSERT_EQ(hello[0], "connected");
    EXPECT_EQ(hello[1], pin) << "the relay serves another identity than the one the window shows";
    ASSERT_EQ(peer->command("register 7 -"), "reply 01000000");
    const auto registered = SteadyClock::now();

    // The relay's events reach standard output, even from a Windows GUI
    // program, when it is redirected.
    EXPECT_TRUE(eventually(10s, [&] {
      return read_file(logs_ / "program.log").value_or("").find("host kaydoldu: 7") != std::string::npos;
    })) << "program output: " << read_file(logs_ / "program.log").value_or("(none)");

    // Within a second of the registration the window shows it, with the
    // green state and the host counted.
    const std::string problem = screen_shows("03-host-registered", 1s, [&](const ScreenImage& image) {
      return shows_state(image, origin_, map.running, ui::OK_GREEN);
    });
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - registered);
    EXPECT_EQ(problem, "") << "after " << waited.count() << " ms";
    std::printf("The registered host showed %lld ms after the registration.\n",
                static_cast<long long>(waited.count()));
    EXPECT_NE(shows_state(shots_.at("03-host-registered"), origin_, map.stopped, ui::TEXT_DIM), "");
    // Running, the choice still off: no mapping to report, the same note.
    EXPECT_EQ(check_ink(shots_.at("03-host-registered"), origin_, map.port_note, rgb(ui::CARD_BG)), "");
  }

  {
    SCOPED_TRACE("the copy buttons");
    ASSERT_EQ(click(map.copy_address), "");
    const std::string address = ip + ":" + port;
    EXPECT_TRUE(eventually(10s, [&] { return x_->clipboard() == address; }))
        << "clipboard: " << x_->clipboard().value_or("(nothing)") << ", expected " << address;
    ASSERT_EQ(click(map.copy_pin), "");
    EXPECT_TRUE(eventually(10s, [&] { return x_->clipboard() == pin; }))
        << "clipboard: " << x_->clipboard().value_or("(nothing)") << ", expected " << pin;
  }

  {
    SCOPED_TRACE("the autostart checkbox");
    ASSERT_EQ(click(map.autostart), "");
    std::optional<std::string> registered;
    ASSERT_TRUE(eventually(20s, [&] { return (registered = launch.registration()).has_value(); }))
        << "no autostart registration written";
    EXPECT_EQ(launch.registration_problem(*registered), "") << *registered;
    auto saved = settings();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["autostart"], true);

    ASSERT_EQ(click(map.autostart), "");
    EXPECT_TRUE(eventually(20s, [&] { return !launch.registration().has_value(); })) << "registration not removed";
    saved = settings();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["autostart"], false);
  }

  {
    SCOPED_TRACE("stop closes the host's connection");
    ASSERT_EQ(click(map.stop), "");
    EXPECT_EQ(peer->command("wait_closed " + std::to_string(vemlo::test::slack(5s).count()) + "ms",
                             vemlo::test::slack(10s)), "closed app 0 durduruldu");
    peer.reset();
    EXPECT_EQ(screen_shows("04-stopped-again", 20s,
                           [&](const ScreenImage& image) {
                             return shows_state(image, origin_, map.stopped, ui::TEXT_DIM);
                           }),
              "");
  }

  {
    SCOPED_TRACE("stop and start at once: the same port serves again");
    // A failed start shows the stopped look with a notice instead.
    const auto running = [&](const ScreenImage& image) {
      return check_colour(image, origin_, map.running.dot.centre_x(), map.running.dot.centre_y(), 3.0f,
                          rgb(ui::OK_GREEN));
    };
    ASSERT_EQ(click(map.start), "");
    ASSERT_EQ(screen_shows("04a-running-again", 30s, running), "");
    GoPeer first(GoPeer::client_args("127.0.0.1:" + port, pin, {"-timeout", "5s"}));
    ASSERT_EQ(GoPeer::words(first.read_line(vemlo::test::slack(15s))).at(0), "connected");
    // The second click follows the first as fast as the pointer goes.
    ASSERT_EQ(click(map.stop), "");
    ASSERT_EQ(click(map.start), "");
    EXPECT_EQ(first.command("wait_closed " + std::to_string(vemlo::test::slack(5s).count()) + "ms",
                            vemlo::test::slack(10s)), "closed app 0 durduruldu");
    ASSERT_EQ(screen_shows("04b-restarted", 30s, running), "");
    GoPeer second(GoPeer::client_args("127.0.0.1:" + port, pin, {"-timeout", "5s"}));
    ASSERT_EQ(GoPeer::words(second.read_line(vemlo::test::slack(15s))).at(0), "connected");
    EXPECT_EQ(second.command("register 8 -"), "reply 01000000");
    ASSERT_EQ(click(map.stop), "");
    EXPECT_EQ(screen_shows("04c-stopped", 20s,
                           [&](const ScreenImage& image) {
                             return shows_state(image, origin_, map.stopped, ui::TEXT_DIM);
                           }),
              "");
  }

  {
    SCOPED_TRACE("a mistyped port");
    ASSERT_EQ(click(map.port_field), "");
    // Typing starts once the field shows that it has the keyboard: ImGui
    // ignores the keys of the frame in which a field becomes active.
    ASSERT_EQ(screen_shows("05-port-focused", 10s,
                           [&](const ScreenImage& image) { return shows_focus_outline(image, origin_, map.port_field); }),
              "");
    // Select everything and delete it, with quick taps; the address in the
    // status bar then ends at the colon.
    ASSERT_TRUE(x_->tap("ctrl+a").ok());
    ASSERT_TRUE(x_->tap("BackSpace").ok());
    ASSERT_EQ(screen_shows("06-port-emptied", 10s,
                           [&](const ScreenImage& image) {
                             return check_ink(image, origin_, map.emptied_address, rgb(ui::BAR_BG));
                           }),
              "");
    ASSERT_TRUE(x_->type("abc").ok());
    ASSERT_EQ(screen_shows("07-port-abc", 10s,
                           [&](const ScreenImage& image) {
                             return check_ink(image, origin_, map.typed_address, rgb(ui::BAR_BG));
                           }),
              "");

    // No notice yet.
    EXPECT_NE(check_ink(shots_.at("07-port-abc"), origin_, map.notice, rgb(ui::CARD_BG)), "");

    const auto before = read_file(work_ / SETTINGS_FILE);
    ASSERT_EQ(click(map.start), "");
    EXPECT_EQ(screen_shows("08-invalid-port-notice", 10s,
                           [&](const ScreenImage& image) {
                             return all_of({check_ink(image, origin_, map.notice, rgb(ui::CARD_BG)),
                                            check_colour(image, origin_, map.stopped.dot.centre_x(),
                                                         map.stopped.dot.centre_y(), 3.0f, rgb(ui::TEXT_DIM)),
                                            check_ink(image, origin_, map.stopped.word, rgb(ui::CARD_BG))});
                           }),
              "");
    EXPECT_EQ(read_file(work_ / SETTINGS_FILE), before) << "an invalid port must not be saved";
  }

  {
    SCOPED_TRACE("the close dot ends the program");
    ASSERT_EQ(click(map.close), "");
    const auto status = program_->wait_for(vemlo::test::slack(20s));
    ASSERT_TRUE(status.has_value()) << "the program still runs after the close dot";
    EXPECT_EQ(wait_status_text(*status), "exit 0");
  }
}

void ControlPanelUnderX::launch_program(const Launch& launch, const std::string& settings_text) {
  write_file(work_ / SETTINGS_FILE, settings_text);
  ASSERT_TRUE(x_ != nullptr);
  SpawnOptions options;
  options.argv = launch.argv;
  options.cwd = work_;
  options.output = logs_ / "program.log";
  auto environment = launch.environment;
  environment.insert({{"XDG_CONFIG_HOME", config_home_.string()}, {"NO_COLOR", "1"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}});
  options.env = x_->environment(environment);
  program_ = std::make_unique<Child>(options);

  const auto window = x_->wait_for_window(launch.window_class, program_->pid(), vemlo::test::slack(60s));
  ASSERT_TRUE(window.has_value()) << "no window of class " << launch.window_class;
  EXPECT_EQ(x_->window_name(*window), WINDOW_TITLE);
  const auto geometry = x_->geometry(*window);
  ASSERT_TRUE(geometry.has_value());
  ASSERT_EQ(geometry->width, 720);
  ASSERT_EQ(geometry->height, 760);
  origin_ = Origin{geometry->x, geometry->y};
  ASSERT_TRUE(x_->activate(*window, vemlo::test::slack(20s))) << "the window does not take the focus";
}

// Access keys, as an operator turns them on and hands one out: the checkbox,
// the key card, a relay key issued and copied, a peer registering with it
// and another refused with a wrong key (its count and log line on screen),
// the key revoked and refused at the next request, and the checkbox off
// again: the settings back in their four lines, and no secret anywhere in
// the program's output.
void ControlPanelUnderX::run_keys_scenario(const Launch& launch, bool posix_modes) {
  const int port_number = free_udp_port();
  ASSERT_NE(port_number, 0);
  const std::string port = std::to_string(port_number);
  const auto mapped = map_keys_panel(port);
  ASSERT_TRUE(mapped.has_value());
  const KeysMap& map = *mapped;

  ASSERT_NO_FATAL_FAILURE(launch_program(launch, "{\"port\": " + port + ", \"autostart\": false}"));
  ASSERT_TRUE(eventually(30s, [&] { return pin_of(work_ / IDENTITY_FILE).has_value(); }));
  const std::string pin = *pin_of(work_ / IDENTITY_FILE);
  const Rgb card = rgb(ui::CARD_BG);

  {
    SCOPED_TRACE("off: every key accepted, no database");
    EXPECT_EQ(screen_shows("k01-keys-off", 60s,
                           [&](const ScreenImage& image) {
                             return all_of({check_ink(image, origin_, map.access_open, card),
                                            check_ink(image, origin_, map.note_open, card)});
                           }),
              "");
    EXPECT_FALSE(std::filesystem::exists(work_ / TOKEN_DB_FILE));
  }

  {
    SCOPED_TRACE("the checkbox turns key checking on");
    ASSERT_EQ(click(map.keys_checkbox), "");
    const std::string keyed = "{\n  \"port\": " + port + ",\n  \"autostart\": false,\n  \"keys\": true\n}";
    EXPECT_TRUE(eventually(10s, [&] { return read_file(work_ / SETTINGS_FILE) == keyed; }))
        << read_file(work_ / SETTINGS_FILE).value_or("(none)");
    ASSERT_TRUE(eventually(10s, [&] { return std::filesystem::exists(work_ / TOKEN_DB_FILE); }));
    if (posix_modes) vemlo::test::expect_owner_only(work_ / TOKEN_DB_FILE);
    EXPECT_EQ(screen_shows("k02-keys-on", 10s,
                           [&](const ScreenImage& image) { return check_ink(image, origin_, map.access_keyed, card); }),
              "");
  }

  std::string secret;
  {
    SCOPED_TRACE("the key card issues a relay key, shown once with its copy button");
    ASSERT_EQ(click(map.key_card), "");
    // The card is up when its first lifetime button answers the pointer; the
    // click on "30 gün" issues the key, the copy button then copies it.
    ASSERT_EQ(screen_shows("k03-key-card", 10s,
                           [&](const ScreenImage& image) {
                             return check_ink(image, origin_, map.access_keyed, card).empty() &&
                                            !check_ink(image, origin_, map.note_open, card).empty()
                                        ? std::string()
                                        : std::string("the share card is still shown");
                           }),
              "");
    ASSERT_EQ(click(map.issue_30_days), "");
    ASSERT_EQ(screen_shows("k04-key-issued", 10s,
                           [&](const ScreenImage& image) {
                             return check_ink(image, origin_, map.issued_caption, card);
                           }),
              "");
    ASSERT_EQ(click(map.copy_issued), "");
    EXPECT_TRUE(eventually(10s, [&] {
      secret = x_->clipboard().value_or("");
      return secret.size() == 43u;
    })) << "clipboard: " << secret;
    ASSERT_EQ(secret.size(), 43u);
    ASSERT_EQ(click(map.issued_done), "");
  }

  if (posix_modes) {
    SCOPED_TRACE("vemlo-relayd keys lists the window's key: one store for both");
    const RunResult listed =
        run({RELAYD, "keys", "--token-db", (work_ / TOKEN_DB_FILE).string(), "list"}, {}, vemlo::test::slack(20s));
    ASSERT_TRUE(listed.ok()) << listed.describe();
    EXPECT_NE(listed.out.find("relay-key"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" " + secret.substr(0, 6) + "..."), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find(secret), std::string::npos) << listed.out;
    vemlo::test::expect_owner_only(work_ / TOKEN_DB_FILE);
  }

  const std::string rejected_reply =
      "reply " + GoPeer::hex(relay::encode_message(relay::Rejected{std::string(relay::REJECT_REASON)}));
  auto register_with = [&](std::uint64_t host_id, std::string_view key) {
    GoPeer peer(GoPeer::client_args("127.0.0.1:" + port, pin, {"-timeout", "5s"}));
    const std::vector<std::string> hello = GoPeer::words(peer.read_line(vemlo::test::slack(15s)));
    if (hello.empty() || hello[0] != "connected") return std::string("not connected");
    return peer.command("register " + std::to_string(host_id) + " " + GoPeer::hex(key));
  };
  std::unique_ptr<GoPeer> host;
  {
    SCOPED_TRACE("the issued key registers a host, a wrong key is refused and shown");
    ASSERT_EQ(click(map.start), "");
    ASSERT_EQ(screen_shows("k05-running", 30s,
                           [&](const ScreenImage& image) {
                             return check_colour(image, origin_, map.running_dot.centre_x(),
                                                 map.running_dot.centre_y(), 3.0f, rgb(ui::OK_GREEN));
                           }),
              "");
    // The host stays connected, so it stays registered.
    host = std::make_unique<GoPeer>(GoPeer::client_args("127.0.0.1:" + port, pin, {"-timeout", "5s"}));
    const std::vector<std::string> hello = GoPeer::words(host->read_line(vemlo::test::slack(15s)));
    ASSERT_FALSE(hello.empty());
    ASSERT_EQ(hello[0], "connected");
    EXPECT_EQ(host->command("register 7 " + GoPeer::hex(secret)), REGISTERED_REPLY);
    EXPECT_EQ(register_with(8, "wrong-key"), rejected_reply);
    EXPECT_TRUE(eventually(10s, [&] {
      return read_file(logs_ / "program.log").value_or("").find("kayıt reddedildi (anahtar): host=8") !=
             std::string::npos;
    })) << read_file(logs_ / "program.log").value_or("(none)");
    EXPECT_EQ(screen_shows("k06-refused", 10s,
                           [&](const ScreenImage& image) {
                             return all_of({check_ink(image, origin_, map.refusals, card),
                                            check_ink(image, origin_, map.refusal_line, rgb(ui::WELL_BG))});
                           }),
              "");
  }

  {
    SCOPED_TRACE("revoked in the window, refused at the next request");
    ASSERT_EQ(click(map.revoke_first), "");
    EXPECT_TRUE(eventually(10s, [&] { return register_with(9, secret) == rejected_reply; }));
    host.reset();
    ASSERT_EQ(click(map.stop), "");
    EXPECT_TRUE(eventually(20s, [&] {
      return read_file(logs_ / "program.log").value_or("").find("kayıt reddedildi (anahtar): host=9") !=
             std::string::npos;
    }));
  }

  {
    SCOPED_TRACE("off again: the four-line settings, every key accepted");
    // The checkbox answers once the stopped state is drawn: the start
    // button back in its accent fill.
    ASSERT_EQ(screen_shows("k07-stopped", 20s,
                           [&](const ScreenImage& image) {
                             return check_colour(image, origin_, float(map.start.x0) + 6.0f,
                                                 float(map.start.centre_y()), 1.5f, rgb(ui::ACCENT));
                           }),
              "");
    ASSERT_EQ(click(map.keys_checkbox), "");
    const std::string four = "{\n  \"port\": " + port + ",\n  \"autostart\": false\n}";
    EXPECT_TRUE(eventually(10s, [&] { return read_file(work_ / SETTINGS_FILE) == four; }))
        << read_file(work_ / SETTINGS_FILE).value_or("(none)");
    EXPECT_EQ(screen_shows("k08-keys-off-again", 10s,
                           [&](const ScreenImage& image) {
                             return all_of({check_ink(image, origin_, map.access_open, card),
                                            check_ink(image, origin_, map.note_open, card)});
                           }),
              "");
  }

  {
    SCOPED_TRACE("nothing secret in the program's output");
    const std::string output = read_file(logs_ / "program.log").value_or("");
    EXPECT_EQ(output.find(secret), std::string::npos);
    EXPECT_EQ(output.find(secret.substr(0, 6)), std::string::npos);
    EXPECT_EQ(output.find("wrong-key"), std::string::npos);
  }
}

TEST_F(ControlPanelUnderX, StartCopyAutostartStopAndAMistypedPort) {
  x_ = XSession::start(logs_);
  const auto entry = config_home_ / "autostart" / AUTOSTART_FILE;
  Launch launch;
  launch.argv = {PROGRAM};
  launch.window_class = "vemlo-relay-gui";
  launch.registration = [entry] { return read_file(entry); };
  launch.registration_problem = [this](const std::string& text) -> std::string {
    const std::string program = std::filesystem::canonical(PROGRAM).string();
    if (text.find("\nExec=\"" + program + "\"\n") == std::string::npos) return "no Exec line for " + program;
    if (text.find("\nPath=" + std::filesystem::canonical(work_).string() + "\n") == std::string::npos) {
      return "no Path line for the working directory";
    }
    return {};
  };
  run_scenario(launch);
}

TEST_F(ControlPanelUnderX, AccessKeysIssuedInTheWindowAdmitOnlyTheirHolders) {
  x_ = XSession::start(logs_);
  Launch launch;
  launch.argv = {PROGRAM};
  launch.window_class = "vemlo-relay-gui";
  run_keys_scenario(launch, true);
}

// The Windows build of the same program under Wine, on the same display and
// with the same checks, when tools/windows.sh names it (VEMLO_GUI_WINDOWS_EXE).
// It runs from a folder whose name has a space, and its autostart value is
// read back from the registry with Wine's own reg tool.
TEST_F(ControlPanelUnderX, TheWindowsProgramUnderWine) {
  const char* exe = std::getenv("VEMLO_GUI_WINDOWS_EXE");
  if (exe == nullptr || exe[0] == '\0') GTEST_SKIP() << "VEMLO_GUI_WINDOWS_EXE names no Windows program";
  const std::filesystem::path installed = temp_.path() / "Vemlo Relay" / "vemlo-relay-gui.exe";
  std::filesystem::create_directories(installed.parent_path());
  std::filesystem::copy_file(exe, installed);

  x_ = XSession::start(logs_);
  ASSERT_EQ(start_wine(), "");
  Launch launch;
  launch.argv = {"wine", installed.string()};
  launch.window_class = "vemlo-relay-gui.exe";
  launch.environment = wine_environment();
  launch.registration = [this]() -> std::optional<std::string> {
    const RunResult query = run({"wine", "reg", "query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                 "/v", "VemloRelay"},
                                x_->environment(wine_environment()), vemlo::test::slack(30s));
    if (!query.ok() || query.out.find("VemloRelay") == std::string::npos) return std::nullopt;
    return query.out;
  };
  // Wine shows the Linux root as drive Z:.
  std::string windows_path = "Z:" + installed.string();
  std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
  launch.registration_problem = [windows_path](const std::string& text) -> std::string {
    const std::string line = "    VemloRelay    REG_SZ    \"" + windows_path + "\"\r\n";
    return text.find(line) == std::string::npos ? "no line: " + line : std::string();
  };
  run_scenario(launch);
}

// The keys scenario with the Windows program under Wine, when
// tools/windows.sh names it.
TEST_F(ControlPanelUnderX, AccessKeysWithTheWindowsProgramUnderWine) {
  const char* exe = std::getenv("VEMLO_GUI_WINDOWS_EXE");
  if (exe == nullptr || exe[0] == '\0') GTEST_SKIP() << "VEMLO_GUI_WINDOWS_EXE names no Windows program";
  const std::filesystem::path installed = temp_.path() / "Vemlo Relay" / "vemlo-relay-gui.exe";
  std::filesystem::create_directories(installed.parent_path());
  std::filesystem::copy_file(exe, installed);
  x_ = XSession::start(logs_);
  ASSERT_EQ(start_wine(), "");
  Launch launch;
  launch.argv = {"wine", installed.string()};
  launch.window_class = "vemlo-relay-gui.exe";
  launch.environment = wine_environment();
  run_keys_scenario(launch, false);
}

}  // namespace
}  // namespace vemlo::gui::e2e
