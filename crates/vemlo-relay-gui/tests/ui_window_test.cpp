// The window drawn without a screen: ImGui frames run headless on a real
// RelayApp (files in a temporary directory), with pointer input fed to ImGui
// directly and the clipboard and window commands captured.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/relay_app.h"
#include "app/supervision.h"
#include "temp_dir.h"
#include "ui/flame_icon.h"
#include "ui/fonts.h"
#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/theme.h"
#include "ui/window_commands.h"

namespace vemlo::ui {
namespace {

using gui::test::TempDir;

// ---- fonts ----------------------------------------------------------------

// Code points of UTF-8 text (the texts here are well formed).
std::vector<char32_t> code_points(std::string_view text) {
  // ImTextCharFromUtf8 returns how many bytes it used, which moves `p` on: "·" is C2 B7, so it
  // advances by 2 and yields U+00B7.
  std::vector<char32_t> out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    unsigned int c = 0;
    p += ImTextCharFromUtf8(&c, p, end);
    out.push_back(c);
  }
  return out;
}

class FontsTest : public ::testing::Test {
 protected:
  // The context comes first because the fonts are built into the atlas its IO refers to. Clearing
  // IniFilename keeps ImGui from writing a settings file into the working directory.
  FontsTest() : context_(ImGui::CreateContext()) {
    ImGui::GetIO().IniFilename = nullptr;
    fonts_.build(1.0f, 1.0f);
  }
  ~FontsTest() override { ImGui::DestroyContext(context_); }

  void expect_covered(Face face, float size, std::string_view text) {
    // The lookup without fallback returns null for a missing glyph; the ordinary one would return
    // the replacement glyph and hide the gap.
    ImFont* font = fonts_.get(face, size);
    ASSERT_NE(font, nullptr);
    for (char32_t c : code_points(text)) {
      EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
          << "U+" << std::hex << static_cast<std::uint32_t>(c) << " missing in \"" << text
          << "\" (face " << static_cast<int>(face) << ", size " << size << ")";
    }
  }

  ImGuiContext* context_;
  FontSet fonts_;
};

TEST_F(FontsTest, EveryTextHasItsGlyphsInTheFaceItIsDrawnIn) {
  // Apart from the icons, the texts are copies of what the window shows, paired with the face and
  // size they are drawn in. A new or changed text is covered once it is added here too.
  expect_covered(Face::Proportional, 15.0f, icons::FLAME);
  expect_covered(Face::MonospaceBold, 13.0f, "vemlo·röle");
  expect_covered(Face::Monospace, 12.0f, "sunucusu");
  expect_covered(Face::Monospace, 12.0f, "röle: yayında röle: durdu makinenizin-ip:7879");
  expect_covered(Face::Proportional, 12.0f, icons::LOCK);
  expect_covered(Face::Monospace, 12.0f, " içerik E2EE · röle göremez");
  expect_covered(Face::Proportional, 24.0f, icons::SERVER);
  expect_covered(Face::ProportionalBold, 22.0f, "Vemlo Röle Sunucusu");
  expect_covered(Face::Proportional, 13.0f,
                 "Kendi özel rölen — kullanıcıların Vemlo bulutuna gerek kalmadan bu röle "
                 "üzerinden buluşur.");
  expect_covered(Face::ProportionalBold, 15.0f, "Çalışıyor Başlatılıyor… Durduruldu");
  expect_covered(Face::Monospace, 12.0f, "erişim: açık · ağ-içi güven");
  expect_covered(Face::Proportional, 13.0f, "Port");
  expect_covered(Face::ProportionalBold, BODY_SIZE, "▶  Röleyi Başlat");
  expect_covered(Face::Proportional, BODY_SIZE, "■  Röleyi Durdur");
  expect_covered(Face::Proportional, 13.0f,
                 "Geçersiz port (1–65535). Başlatılamadı: relay endpoint otomatik başlat "
                 "ayarlanamadı: ");
  expect_covered(Face::MonospaceBold, 24.0f, "0123456789");
  expect_covered(Face::Proportional, 12.0f, "aktif oturum kayıtlı host");
  expect_covered(Face::Proportional, BODY_SIZE, "Windows açılışında bu röleyi otomatik başlat");
  expect_covered(Face::Proportional, BODY_SIZE, "Oturum açılışında bu röleyi otomatik başlat");
  expect_covered(Face::ProportionalBold, 15.0f, "Kullanıcılara verilecekler");
  expect_covered(Face::Proportional, BODY_SIZE,
                 "Uygulamada 'Ortak sunucu' işaretini KALDIR → aşağıdaki adres ile PIN'i gir.");
  expect_covered(Face::Proportional, BODY_SIZE, "Röle adresi Röle parmak izi (PIN)");
  expect_covered(Face::Monospace, 14.0f, "0123456789abcdef.:makinenizin-ip kimlik hatası: ");
  expect_covered(Face::Proportional, BODY_SIZE, std::string(icons::COPY) + " kopyala");
  expect_covered(Face::Proportional, 11.5f,
                 "İnternetten erişim için bu makineye UDP/7879 yönlendirmesi (port-forward) "
                 "gerekir.");
  expect_covered(Face::ProportionalBold, 14.0f, "Canlı günlük");
  expect_covered(Face::Proportional, BODY_SIZE, "temizle");
  expect_covered(Face::Monospace, 12.0f,
                 "[00:30:05] hazır — başlatmak için 'Röleyi Başlat' röle çalışıyor · 0.0.0.0:7879 "
                 "HATA: röle iş parçacığı beklenmedik şekilde kapandı ▲ oturum açıldı · aktif: 1 "
                 "▼ oturum kapandı · aktif: 0 host kaydoldu · kayıtlı: 1 host ayrıldı röle "
                 "durduruldu");
  expect_covered(Face::Monospace, MONOSPACE_SIZE, "7879 +007879 abc");
}

TEST_F(FontsTest, IconsLiveInTheProportionalFaceOnly) {
  for (const char* icon : {icons::SERVER, icons::FLAME, icons::LOCK, icons::COPY}) {
    const auto c = static_cast<ImWchar>(code_points(icon).front());
    EXPECT_NE(fonts_.get(Face::Proportional, BODY_SIZE)->FindGlyphNoFallback(c), nullptr);
    // Text containing an icon therefore has to be drawn in the proportional face, or the icon
    // shows as the fallback glyph.
    EXPECT_EQ(fonts_.get(Face::Monospace, 12.0f)->FindGlyphNoFallback(c), nullptr);
    EXPECT_EQ(fonts_.get(Face::ProportionalBold, 15.0f)->FindGlyphNoFallback(c), nullptr);
  }
}

TEST_F(FontsTest, GlyphsAreRasterisedAtTheScreensDensity) {
  ImFont* at_one = fonts_.get(Face::Proportional, BODY_SIZE);
  EXPECT_FLOAT_EQ(at_one->FontSize, 12.5f);
  // Rebuilding can replace the font objects, so the face is fetched again instead of reusing
  // `at_one`. At density 2 the 12.5 point size becomes 25 pixels.
  fonts_.build(2.0f, 2.0f);
  EXPECT_FLOAT_EQ(fonts_.get(Face::Proportional, BODY_SIZE)->FontSize, 25.0f);
  EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 1.0f);
  // A window system that scales the framebuffer itself: layout in points,
  // glyphs still in pixels.
  fonts_.build(2.0f, 1.0f);
  // Glyphs of 25 pixels scaled by 0.5 take up 12.5 points in the layout, so the text keeps its
  // size and gains sharpness.
  EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 0.5f);
}

// ---- theme and icon -------------------------------------------------------

TEST(Theme, PerStateVisualsFollowThePalette) {
  const WidgetVisuals& rest = widget_visuals(WidgetState::Inactive);
  EXPECT_EQ(rest.rounding, 8.0f);
  EXPECT_EQ(rest.button_fill, WIDGET_BG);
  EXPECT_EQ(rest.border.colour, BORDER);
  EXPECT_EQ(rest.fg.colour, TEXT);
  EXPECT_EQ(rest.expansion, 0.0f);
  const WidgetVisuals& hovered = widget_visuals(WidgetState::Hovered);
  EXPECT_EQ(hovered.button_fill, WIDGET_HOVER_BG);
  // Hovering changes the button fill but leaves the box fill as it is at rest.
  EXPECT_EQ(hovered.box_fill, WIDGET_BG);
  // The colour is premultiplied: red 153 at alpha 153 stands for full red at 60 percent.
  EXPECT_EQ(hovered.border.colour, (Rgba{153, 64, 37, 153}));
  EXPECT_EQ(hovered.expansion, 1.0f);
  const WidgetVisuals& active = widget_visuals(WidgetState::Active);
  EXPECT_EQ(active.button_fill, (Rgba{64, 27, 15, 64}));
  EXPECT_EQ(active.border.colour, ACCENT);
  EXPECT_EQ(widget_visuals(WidgetState::NonInteractive).box_fill, CARD_BG);
}

TEST(Theme, PremultipliedAccentsBlendLikeTheirStraightForm) {
  // ImGui blends straight alpha: the accent's colour at the same alpha, as
  // far as the premultiplied bytes still tell it (61 became 21 of 89 parts).
  EXPECT_EQ(to_imgui(ACCENT_SELECTION), IM_COL32(255, 106, 60, 89));
  // Dividing the alpha back out: 27 * 255 / 64 = 107.6 gives 108, and 15 * 255 / 64 = 59.8 gives
  // 60. Rounding in the stored bytes is why green differs by 2 from the line above.
  EXPECT_EQ(to_imgui(ACCENT_PRESSED), IM_COL32(255, 108, 60, 64));
  EXPECT_EQ(to_imgui(PANEL_BG), IM_COL32(14, 15, 19, 255));
}

TEST(FlameIcon, IsARawRgbaSquareWithTransparentCorners) {
  const std::vector<std::uint8_t> px = flame_icon_pixels();
  // 256 * 256 pixels of 4 bytes each.
  ASSERT_EQ(px.size(), 262144u);
  // Rows run from the top with 4 bytes to a pixel: (30, 128) starts at (128 * 256 + 30) * 4 =
  // 131192, and index 3 from there is its alpha.
  auto at = [&](int x, int y) { return &px[static_cast<std::size_t>((y * 256 + x) * 4)]; };
  // The point (4, 4) lies inside the corner, so the square has to be rounded, not just missing its
  // outermost pixels.
  for (auto [x, y] : {std::pair{0, 0}, {255, 0}, {0, 255}, {255, 255}, {4, 4}}) {
    EXPECT_EQ(at(x, y)[3], 0) << x << "," << y;
  }
  // The dark square behind the flame, and the flame's body and core.
  EXPECT_EQ(at(30, 128)[3], 255);
  EXPECT_LT(at(30, 128)[0], 60);
  const std::uint8_t* body = at(128, 110);
  // Bounds instead of exact values leave room for shading: the body is full red with some green
  // and little blue, and the core has much more green.
  EXPECT_EQ(body[3], 255);
  EXPECT_EQ(body[0], 255);
  EXPECT_GT(body[1], 80);
  EXPECT_LT(body[2], 120);
  const std::uint8_t* core = at(128, 200);
  EXPECT_GT(core[1], 200);  // yellow
}

// ---- headless window ------------------------------------------------------

class FakeWindow final : public WindowCommands {
 public:
  void close() override { ++closes; }
  void minimise() override { ++minimises; }
  // The state is kept so that is_maximised() answers truthfully and a toggle can go both ways; the
  // calls are counted apart from it.
  void set_maximised(bool m) override {
    maximised = m;
    ++maximise_calls;
  }
  bool is_maximised() const override { return maximised; }
  void start_drag() override { ++drags; }

  int closes = 0;
  int minimises = 0;
  int maximise_calls = 0;
  int drags = 0;
  bool maximised = false;
};

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() : context_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    // There is no platform backend to supply a size, so it is set by hand before the first frame.
    io.DisplaySize = ImVec2(720.0f, 760.0f);
    // ImGui keeps this address and passes it back to the copy function as `user`. The destructor
    // ends the context while the member is still alive.
    io.ClipboardUserData = &clipboard_;
    io.SetClipboardTextFn = [](void* user, const char* text) {
      *static_cast<std::optional<std::string>*>(user) = std::string(text);
    };
    install_style(fonts_, 1.0f, 1.0f);
    services_.directory = dir_.path();
    services_.local_ip = [] { return std::optional<std::string>("192.168.1.20"); };
#ifdef _WIN32
    // A random key of its own keeps a run apart from the real autostart entry and from other runs;
    // the destructor deletes it.
    services_.autostart_place.run_key = L"Software\\VemloRelayTests\\Window-" + std::to_wstring(std::random_device()());
#else
    services_.autostart_place.dir = dir_ / "autostart";
#endif
    // Starts never report: the state stays Starting.
    services_.spawn_relay = [held = held_](relay::ReportSender sender, asio::ip::udp::endpoint,
                                            relay::RunOptions) {
      // Keeping the sender alive is what holds the state: a sender given up without a report
      // counts as a failed start. The size of the list is also the number of starts.
      held->push_back(std::move(sender));
    };
    app_.emplace(gui::create_relay_app(services_));
  }
  ~WindowTest() override {
    ImGui::DestroyContext(context_);
#ifdef _WIN32
    ::RegDeleteTreeW(HKEY_CURRENT_USER, services_.autostart_place.run_key.c_str());
#endif
  }

  // Whether the login autostart registration is there: the desktop entry, or
  // the Run key value.
  bool autostart_registered() const {
#ifdef _WIN32
    // No buffer is passed, so this asks just whether a string value of that name exists.
    return ::RegGetValueW(HKEY_CURRENT_USER, services_.autostart_place.run_key.c_str(), L"VemloRelay", RRF_RT_REG_SZ,
                          nullptr, nullptr, nullptr) == ERROR_SUCCESS;
#else
    return std::filesystem::exists(dir_ / "autostart" / "VemloRelay.desktop");
#endif
  }

  void frame() {
    ImGuiIO& io = ImGui::GetIO();
    // Time inside ImGui advances by this fixed step, so double-click timing depends on the number
    // of frames and not on the speed of the machine.
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    apply_visuals(1.0f);
    // Supervision runs before drawing, so the window shows the state as it is after this frame's
    // reports and counts.
    gui::supervise_frame(*app_);
    const Ui ui{fonts_, window_, 1.0f};
    draw_window(ui, *app_);
    ImGui::Render();
    // Every Begin, group, id and style push of the frame was closed.
    const ImGuiContext& g = *GImGui;
    // Read after Render, when the frame is over; anything left on a stack is a push or Begin
    // without its counterpart.
    EXPECT_EQ(g.CurrentWindowStack.Size, 0);
    EXPECT_EQ(g.ColorStack.Size, 0);
    EXPECT_EQ(g.StyleVarStack.Size, 0);
    EXPECT_EQ(g.FontStack.Size, 0);
    EXPECT_EQ(g.GroupStack.Size, 0);
  }

  // The pointer gets a frame of its own before the button goes down, so ImGui already knows what
  // is hovered when the press arrives.
  void press(ImVec2 pos, int button = 0) {
    ImGui::GetIO().MousePos = pos;
    frame();
    ImGui::GetIO().MouseDown[button] = true;
    frame();
  }
  // The first frame delivers the click to the widget; the second draws the window with whatever
  // the click changed.
  void release(int button = 0) {
    ImGui::GetIO().MouseDown[button] = false;
    frame();
    frame();
  }
  void click(ImVec2 pos) {
    press(pos);
    release();
  }

  // Clicks down a column until `done` holds; the y where it did, if any.
  template <typename Done>
  std::optional<float> click_down_column(float x, float from_y, float to_y, Done done) {
    // Finds a widget without knowing its exact place. The step of 3 hits anything taller than
    // that, but other widgets in the column are clicked on the way, so choose x and the range to
    // pass nothing that disturbs the test.
    for (float y = from_y; y < to_y; y += 3.0f) {
      click(ImVec2(x, y));
      if (done()) return y;
    }
    return std::nullopt;
  }

  TempDir dir_;
  std::shared_ptr<std::vector<relay::ReportSender>> held_ =
      std::make_shared<std::vector<relay::ReportSender>>();
  gui::AppServices services_;
  std::optional<gui::RelayApp> app_;
  ImGuiContext* context_;
  FontSet fonts_;
  FakeWindow window_;
  std::optional<std::string> clipboard_;
};

TEST_F(WindowTest, DrawsEveryStateBalancedAtEverySize) {
  frame();
  app_->notice = "Geçersiz port (1–65535).";
  // More lines than the card can show at once, together with an overlong identity text below, put
  // the layout under strain.
  for (int i = 0; i < 320; ++i) gui::push_log(*app_, "▲ oturum açıldı · aktif: " + std::to_string(i));
  app_->pin_text = "kimlik hatası: " + std::string(300, 'x');
  frame();
  gui::start_relay(*app_);
  frame();
  EXPECT_EQ(gui::relay_status(*app_), gui::RelayStatus::Starting);
  // From a small window through a large one down to a single pixel, where hardly any room is left
  // for the contents. The second frame lays out with sizes measured in the first.
  for (ImVec2 size : {ImVec2(560.0f, 600.0f), ImVec2(1600.0f, 1200.0f), ImVec2(1.0f, 1.0f)}) {
    ImGui::GetIO().DisplaySize = size;
    frame();
    frame();
  }
}

TEST_F(WindowTest, CopyButtonsPutExactlyTheShownValuesOnTheClipboard) {
  // The outer spaces must be missing from the copied address: what is copied is the text shown,
  // not the raw field.
  app_->port_text = "  7879 ";
  frame();
  // The copy buttons sit at the right edge of the share card's wells.
  const auto address_y = click_down_column(640.0f, 40.0f, 720.0f, [&] { return clipboard_.has_value(); });
  ASSERT_TRUE(address_y.has_value());
  EXPECT_EQ(clipboard_, "192.168.1.20:7879");
  clipboard_.reset();
  // Starts 30 pixels below the first hit, so the address button is not found again and the next
  // one down is the PIN's.
  const auto pin_y = click_down_column(640.0f, *address_y + 30.0f, 720.0f,
                                       [&] { return clipboard_.has_value(); });
  ASSERT_TRUE(pin_y.has_value());
  EXPECT_EQ(clipboard_, app_->pin_text);
  EXPECT_EQ(clipboard_->size(), 64u);
}

TEST_F(WindowTest, StartWithAnInvalidPortShowsTheNotice) {
  app_->port_text = "abc";
  frame();
  // The notice is unset at first, so its appearance shows that the start button was hit.
  ASSERT_TRUE(click_down_column(240.0f, 40.0f, 400.0f, [&] { return app_->notice.has_value(); }));
  EXPECT_EQ(app_->notice, "Geçersiz port (1–65535).");
  EXPECT_EQ(gui::relay_status(*app_), gui::RelayStatus::Stopped);

  app_->port_text = "7879";
  frame();
  ASSERT_TRUE(click_down_column(240.0f, 40.0f, 400.0f, [&] { return app_->starting; }));
  EXPECT_FALSE(app_->notice.has_value());
  // One sender held means one start was made; the refused attempt with "abc" did not reach the
  // spawner.
  EXPECT_EQ(held_->size(), 1u);
  // While starting, the start button is disabled: more clicks start nothing.
  ASSERT_FALSE(click_down_column(240.0f, 40.0f, 400.0f, [&] { return held_->size() > 1; }));
}

TEST_F(WindowTest, AutostartCheckboxWritesAndRemovesTheEntry) {
  frame();
  const auto y = click_down_column(40.0f, 250.0f, 450.0f, [&] { return app_->autostart; });
  ASSERT_TRUE(y.has_value());
  EXPECT_TRUE(autostart_registered());
  // The height found above is used again, so the same checkbox is clicked a second time and the
  // entry must go away.
  click(ImVec2(40.0f, *y));
  EXPECT_FALSE(app_->autostart);
  EXPECT_FALSE(autostart_registered());
}

TEST_F(WindowTest, ClearButtonEmptiesTheLog) {
  ImGui::GetIO().DisplaySize = ImVec2(720.0f, 1000.0f);  // room for the log card
  frame();
  // The line logged at creation, so there is something to clear.
  ASSERT_EQ(app_->log.size(), 1u);
  ASSERT_TRUE(click_down_column(660.0f, 600.0f, 800.0f, [&] { return app_->log.empty(); }));
}

TEST_F(WindowTest, TitleBarDragsAndToggles_DotsDoNot) {
  frame();
  // A press on the bar's text starts a window drag, with any button.
  press(ImVec2(100.0f, 10.0f));
  EXPECT_GT(window_.drags, 0);
  release();
  window_.drags = 0;
  // Button 1 is the right mouse button.
  press(ImVec2(300.0f, 30.0f), 1);
  EXPECT_GT(window_.drags, 0);
  release(1);

  // A double-click toggles maximised both ways.
  for (bool expected : {true, false}) {
    // A click takes four frames, so the two presses are 4/60 of a second apart, well within
    // ImGui's default double-click time of 0.3 seconds.
    click(ImVec2(300.0f, 10.0f));
    click(ImVec2(300.0f, 10.0f));
    EXPECT_EQ(window_.maximised, expected);
    // 30 frames make half a second, so the first click of the next round does not pair with the
    // last one of this round.
    for (int i = 0; i < 30; ++i) frame();  // past the double-click time
  }

  // Across the right end of the bar: each press either hits a dot or the
  // bar, never both.
  window_.drags = 0;
  int dot_presses = 0;
  for (float x = 620.0f; x < 720.0f; x += 1.0f) {
    // The sum over the three commands changes whichever dot is hit. The fake window just counts,
    // so a close does not end the sweep.
    const int before = window_.closes + window_.minimises + window_.maximise_calls;
    const int drags_before = window_.drags;
    click(ImVec2(x, 9.0f));
    // Without the pause, neighbouring presses on the bar would form double-clicks, and their
    // toggle would be mistaken for a hit on a dot.
    for (int i = 0; i < 30; ++i) frame();
    const bool dot = window_.closes + window_.minimises + window_.maximise_calls != before;
    if (dot) {
      ++dot_presses;
      EXPECT_EQ(window_.drags, drags_before) << "x=" << x;
    }
  }
  EXPECT_GT(window_.closes, 0);
  EXPECT_GT(window_.minimises, 0);
  // The two double-clicks above account for 2 calls, so more than 4 needs at least three from the
  // sweep.
  EXPECT_GT(window_.maximise_calls, 4);
  // The sweep moves by one pixel, so 30 hits mean that the three dots together span about 30
  // pixels, or 10 each on average.
  EXPECT_GE(dot_presses, 3 * 10);
}

}  // namespace
}  // namespace vemlo::ui
