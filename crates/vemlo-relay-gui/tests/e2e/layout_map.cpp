/*
 * Runs the panel's own drawing code on an ImGui context with no real window and reads positions
 * back from ImGui's state and draw lists. Each query draws the frames it needs through frame(), so
 * asking a question also advances the app by those frames. Items are located by moving a pretend
 * pointer and reading HoveredId; texts and shapes are located by comparing vertices of the last
 * rendered draw data. The pointer sweep is costly and is kept in the shared State until app() or
 * show_running() marks it stale. The context must exist before any query and outlive the app,
 * which the constructor and destructor arrange.
 */
#include "layout_map.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/relay_app.h"
#include "app/supervision.h"
#include "ui/panels.h"
#include "ui/widgets.h"
#include "ui/window_commands.h"
#include "vemlo/relay/runner.h"
#include "vemlo/relay/service.h"

namespace vemlo::gui::e2e {
namespace {

// Grid step of the pointer sweep, in pixels: finer than the smallest item
// (the 13-point window dots), coarse enough to stay within a few seconds.
constexpr int SWEEP_STEP = 6;
// Where a text is drawn alone to learn its glyphs.
constexpr float REFERENCE_ORIGIN = 100.0f;
// ...on a display this wide, so that no glyph of a long line is clipped away
// (ImGui leaves out the glyphs outside the display).
constexpr float REFERENCE_WIDTH = 4096.0f;
// Glyph positions of the same text at two origins differ by float rounding.
constexpr float SAME_POSITION = 0.05f;

// Window commands with no effect: drawing the title bar needs an implementation, and
// is_maximised() stays false so the panel is laid out as an unmaximised window.
class NoWindow final : public ui::WindowCommands {
 public:
  void close() override {}
  void minimise() override {}
  void set_maximised(bool) override {}
  bool is_maximised() const override { return false; }
  void start_drag() override {}
};

class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string;
    // afterwards it holds the name of the directory that was created.
    std::string pattern = (std::filesystem::temp_directory_path() / "vemlo-gui-layout-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A textured rectangle of the draw lists, as ImDrawList::PrimRectUV writes a
// glyph: four vertices, top-left, top-right, bottom-right, bottom-left.
struct TexturedRect {
  RectF pos;
  ImVec2 uv0;
  ImVec2 uv1;
  ImU32 colour;
};

// Exact comparison is meant for texture coordinates: drawing the same glyph again copies the same
// atlas values, whereas positions go through arithmetic and need near().
bool same(ImVec2 a, ImVec2 b) { return a.x == b.x && a.y == b.y; }

// Collects glyph-like rectangles from every draw list by looking at four consecutive vertices at a
// time. Solid fills are left out because ImGui gives their vertices the texture coordinate of its
// white pixel, passed in as `white`.
std::vector<TexturedRect> textured_rects(const ImDrawData& data, ImVec2 white) {
  std::vector<TexturedRect> out;
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImVector<ImDrawVert>& v = data.CmdLists[l]->VtxBuffer;
    for (int i = 0; i + 3 < v.Size; ++i) {
      const ImDrawVert& a = v[i];
      const ImDrawVert& b = v[i + 1];
      const ImDrawVert& c = v[i + 2];
      const ImDrawVert& d = v[i + 3];
      if (same(a.uv, white)) continue;
      // PrimRectUV writes the same floats to the corners that share an edge, so exact equality
      // recognises a rectangle. Empty or flipped ones are refused by the last two comparisons.
      const bool rect = a.pos.y == b.pos.y && b.pos.x == c.pos.x && c.pos.y == d.pos.y &&
                        d.pos.x == a.pos.x && a.uv.y == b.uv.y && b.uv.x == c.uv.x &&
                        c.uv.y == d.uv.y && d.uv.x == a.uv.x && a.col == b.col && a.col == c.col &&
                        a.col == d.col && a.pos.x < c.pos.x && a.pos.y < c.pos.y;
      if (!rect) continue;
      out.push_back(TexturedRect{RectF{a.pos.x, a.pos.y, c.pos.x, c.pos.y}, a.uv, c.uv, a.col});
      // With the loop's own increment this skips all four vertices of the match. After a mismatch
      // the window moves by one vertex only, so it falls back into step after shapes whose vertex
      // count is not a multiple of four.
      i += 3;
    }
  }
  return out;
}

bool near(float a, float b) { return std::fabs(a - b) <= SAME_POSITION; }

}  // namespace

std::string to_string(const Box& box) {
  return "[" + std::to_string(box.x0) + "," + std::to_string(box.y0) + " .. " + std::to_string(box.x1) +
         "," + std::to_string(box.y1) + "]";
}

// Members are destroyed in reverse order, so `dir`, declared first, is removed last, after
// everything that may still use files in it.
struct HeadlessPanel::State {
  ScratchDir dir;
  ImGuiContext* context = nullptr;
  ui::FontSet fonts;
  NoWindow window;
  std::optional<gui::RelayApp> app;
  // First pointer position of the sweep at which each item was hovered.
  std::map<ImGuiID, std::pair<int, int>> hovered_at;
  bool swept = false;
  float height = HEIGHT;
};

HeadlessPanel::HeadlessPanel(std::string port_text, float height) : state_(std::make_unique<State>()) {
  state_->height = height;
  state_->context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Without file names ImGui neither loads nor saves window settings, so an earlier run cannot
  // change the layout.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(WIDTH, height);
  // The program's clipboard is the system's; here copying goes nowhere.
  io.SetClipboardTextFn = [](void*, const char*) {};
  ui::install_style(state_->fonts, 1.0f, 1.0f);

  gui::AppServices services;
  services.directory = state_->dir.path();
  // Keeps autostart entries inside the scratch directory and away from the account that runs the
  // tests.
  services.autostart_place.dir = state_->dir.path() / "autostart";
  // Starts stay pending: the map never runs a relay.
  services.spawn_relay = [](relay::ReportSender sender, asio::ip::udp::endpoint, relay::RunOptions) {
    // The list is static, so the senders of all panels stay alive until the process ends instead
    // of being destroyed when the callback returns.
    static std::vector<relay::ReportSender> held;
    held.push_back(std::move(sender));
  };
  state_->app.emplace(gui::create_relay_app(std::move(services)));
  state_->app->port_text = std::move(port_text);
  // ImGui sizes and hit-tests windows with what it learnt on the previous frame, so a second frame
  // is drawn before anyone measures.
  frame();
  frame();
}

// The app goes first, while the ImGui context and its scratch directory still exist.
HeadlessPanel::~HeadlessPanel() {
  state_->app.reset();
  ImGui::DestroyContext(state_->context);
}

// The sweep is marked stale when the reference is handed out, not when something is changed
// through it. Call app() again for each change instead of keeping the reference across a
// find_item().
gui::RelayApp& HeadlessPanel::app() {
  state_->swept = false;  // the caller may change what is shown
  return *state_->app;
}

// Hosts get the ids 1 to `hosts`; zero leaves the registry empty. A relay shown earlier is
// replaced.
void HeadlessPanel::show_running(std::uint64_t hosts) {
  auto registry = std::make_shared<relay::RelayRegistry>();
  for (std::uint64_t id = 1; id <= hosts; ++id) registry->register_host(id, quic::Connection{});
  state_->app->relay.emplace(relay::RelayHandle{{}, std::move(registry), nullptr});
  state_->swept = false;
  frame();
  frame();
}

void HeadlessPanel::frame(std::optional<std::pair<int, int>> pointer) {
  ImGuiIO& io = ImGui::GetIO();
  // ImGui needs a positive time step; a fixed one makes animations advance equally on every run,
  // however slow the machine is.
  io.DeltaTime = 1.0f / 60.0f;
  // ImGui takes -FLT_MAX as "no mouse", so nothing is hovered in a frame without a pointer.
  io.MousePos = pointer ? ImVec2(static_cast<float>(pointer->first), static_cast<float>(pointer->second))
                        : ImVec2(-FLT_MAX, -FLT_MAX);
  ImGui::NewFrame();
  ui::apply_visuals(1.0f);
  gui::supervise_frame(*state_->app);
  const ui::Ui ui{state_->fonts, state_->window, 1.0f};
  ui::draw_window(ui, *state_->app);
  ImGui::Render();
}

std::optional<Box> HeadlessPanel::find_item(std::string_view panel,
                                            const std::vector<std::string_view>& id_path) {
  // The panels are ImGui child windows of the root window, named
  // "<root>/##<panel>_<hash>" (their own children add further "/" parts); an
  // item's ID hashes its path onto the panel window's own ID.
  frame();
  // For the panel "central" the marker is "/##central_". A window with another "/" after it is a
  // child of the panel, not the panel itself, and is passed over.
  const std::string marker = "/##" + std::string(panel) + "_";
  const ImGuiWindow* window = nullptr;
  for (const ImGuiWindow* w : GImGui->Windows) {
    const std::string_view name(w->Name);
    const auto at = name.find(marker);
    if (at != std::string_view::npos && name.find('/', at + 1) == std::string_view::npos) window = w;
  }
  if (window == nullptr) return std::nullopt;
  ImGuiID id = window->ID;
  // Each part is hashed with the ID so far as its seed, as nested PushID calls do, so the order of
  // the parts matters.
  for (std::string_view part : id_path) id = ImHashStr(part.data(), part.size(), id);

  const int width = static_cast<int>(WIDTH);
  const int height = static_cast<int>(state_->height);
  // One sweep serves all items until the state changes. At 720 x 760 it visits x = 3, 9, .. 717
  // and y = 3, 9, .. 759: 120 x 127 = 15240 frames.
  if (!state_->swept) {
    state_->hovered_at.clear();
    for (int y = SWEEP_STEP / 2; y < height; y += SWEEP_STEP) {
      for (int x = SWEEP_STEP / 2; x < width; x += SWEEP_STEP) {
        frame(std::pair{x, y});
        const ImGuiID hovered = GImGui->HoveredId;
        // try_emplace keeps the first hit, the topmost and then leftmost sweep point on the item.
        // ID 0 means that nothing is hovered.
        if (hovered != 0) state_->hovered_at.try_emplace(hovered, x, y);
      }
    }
    state_->swept = true;
  }
  const auto hit = state_->hovered_at.find(id);
  if (hit == state_->hovered_at.end()) return std::nullopt;
  const auto [hx, hy] = hit->second;

  // Positions outside the window count as not hovered, which also ends the doubling in reach() for
  // an item that touches the border.
  auto hovered = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= width || y >= height) return false;
    frame(std::pair{x, y});
    return GImGui->HoveredId == id;
  };
  // How far the item reaches from the hit in one direction: doubling steps
  // until the pointer leaves it, then halving back to the last pixel on it.
  auto reach = [&](int dx, int dy) {
    int inside = 0;
    int outside = 1;
    // `inside` is on the item and `outside` is off it once this loop ends. For an item reaching 10
    // pixels past the hit, 1, 2, 4 and 8 are on it and 16 is off; halving then tries 12 (off), 10
    // (on) and 11 (off) and returns 10. This relies on the item being unbroken along the line.
    while (hovered(hx + dx * outside, hy + dy * outside)) {
      inside = outside;
      outside *= 2;
    }
    while (outside - inside > 1) {
      const int middle = (inside + outside) / 2;
      if (hovered(hx + dx * middle, hy + dy * middle)) {
        inside = middle;
      } else {
        outside = middle;
      }
    }
    return inside;
  };
  // The extent is measured only along the hit's own row and column, which gives the whole box for
  // a rectangular item.
  const Box box{hx - reach(-1, 0), hy - reach(0, -1), hx + reach(1, 0), hy + reach(0, 1)};
  // Takes the pointer away again, so the last frame drawn has no hover highlight.
  frame();
  return box;
}

std::vector<Ink> HeadlessPanel::find_text(ui::Face face, float size, ui::Rgba colour, std::string_view text) {
  std::vector<Ink> found;
  for (Placement& p : placements(face, size, colour, text)) found.push_back(std::move(p.ink));
  return found;
}

std::vector<Ink> HeadlessPanel::find_wrapped_text(ui::Face face, float size, ui::Rgba colour,
                                                  std::string_view text) {
  // The words are views into `text`. Repeated spaces yield no empty words, and joined() puts
  // single spaces back between them.
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  auto joined = [&](std::size_t from, std::size_t to) {
    std::string line;
    for (std::size_t w = from; w < to; ++w) line += (w == from ? "" : " ") + std::string(words[w]);
    return line;
  };
  // The longest run of words from `from` on that is drawn as one line.
  auto line_from = [&](std::size_t from, std::size_t& to) {
    // Longest run first: five words wrapped as three and two fail as 0..5 and 0..4, then match as
    // 0..3. If not even one word is found, `to` ends equal to `from` and the result is empty.
    for (to = words.size(); to > from; --to) {
      std::vector<Placement> found = placements(face, size, colour, joined(from, to));
      if (!found.empty()) return found;
    }
    return std::vector<Placement>{};
  };

  std::vector<Ink> found;
  if (words.empty()) return found;
  std::size_t first_end = 0;
  // line_from() has set `first_end` before the body first runs. If it already covers all words,
  // the inner loop is skipped and the text is a single line.
  for (const Placement& first : line_from(0, first_end)) {
    Ink ink = first.ink;
    ink.text = std::string(text);
    float last_y = first.shift_y;
    bool whole = true;
    for (std::size_t from = first_end; from < words.size() && whole;) {
      // The next line: the same left edge, the nearest one below.
      std::size_t to = from;
      std::optional<Placement> next;
      for (Placement& p : line_from(from, to)) {
        // Shifts are measured from the common reference origin, so equal shift_x means the same
        // left edge even when the lines begin with glyphs of different side spacing.
        if (!near(p.shift_x, first.shift_x) || p.shift_y <= last_y) continue;
        if (!next || p.shift_y < next->shift_y) next = std::move(p);
      }
      if (!next) {
        whole = false;
        break;
      }
      ink.glyphs.insert(ink.glyphs.end(), next->ink.glyphs.begin(), next->ink.glyphs.end());
      ink.bounds = RectF{std::min(ink.bounds.x0, next->ink.bounds.x0), std::min(ink.bounds.y0, next->ink.bounds.y0),
                         std::max(ink.bounds.x1, next->ink.bounds.x1), std::max(ink.bounds.y1, next->ink.bounds.y1)};
      last_y = next->shift_y;
      from = to;
    }
    if (whole) found.push_back(std::move(ink));
  }
  return found;
}

// Draws the text alone to learn its glyphs and their spacing, then looks for the same
// constellation in the real window. Costs one reference frame and two panel frames per call.
std::vector<HeadlessPanel::Placement> HeadlessPanel::placements(ui::Face face, float size, ui::Rgba colour,
                                                                std::string_view text) {
  ImFont* font = state_->fonts.get(face, size);
  const ImU32 want = ui::to_imgui(colour);
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;

  // The text alone, in a window of its own, at a known origin.
  ImGuiIO& io = ImGui::GetIO();
  const ImVec2 display = io.DisplaySize;
  io.DisplaySize.x = REFERENCE_WIDTH;
  io.DeltaTime = 1.0f / 60.0f;
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##reference", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoInputs |
                   ImGuiWindowFlags_NoBackground);
  ImGui::SetCursorScreenPos(ImVec2(REFERENCE_ORIGIN, REFERENCE_ORIGIN));
  ui::label(font, colour, text);
  ImGui::End();
  ImGui::Render();
  // Must be restored before frame() runs, or the panel would be laid out at the reference width.
  io.DisplaySize = display;
  // Copied out now because the next frame reuses ImGui's draw data.
  std::vector<TexturedRect> reference = textured_rects(*ImGui::GetDrawData(), white);
  std::erase_if(reference, [&](const TexturedRect& r) { return r.colour != want; });

  // The window as it is; two frames bring its panels back after the
  // reference frame hid them.
  frame();
  frame();
  std::vector<TexturedRect> drawn = textured_rects(*ImGui::GetDrawData(), white);
  std::erase_if(drawn, [&](const TexturedRect& r) { return r.colour != want; });

  std::vector<Placement> found;
  // A text without visible glyphs, such as one of spaces only, has nothing to match and is found
  // nowhere.
  if (reference.empty()) return found;
  const TexturedRect& first = reference.front();
  for (const TexturedRect& candidate : drawn) {
    // Each drawn copy of the first glyph proposes a shift. With the reference glyph at x = 101 and
    // a copy at 251, dx is 150 and every other glyph must also sit 150 further right. Extra
    // neighbours are not looked at, so "Port" is also found at the start of "Port number".
    if (!same(candidate.uv0, first.uv0) || !same(candidate.uv1, first.uv1)) continue;
    const float dx = candidate.pos.x0 - first.pos.x0;
    const float dy = candidate.pos.y0 - first.pos.y0;
    Ink ink{std::string(text), colour, {}, RectF{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX}};
    bool all = true;
    for (const TexturedRect& r : reference) {
      const RectF moved{r.pos.x0 + dx, r.pos.y0 + dy, r.pos.x1 + dx, r.pos.y1 + dy};
      const bool present = std::any_of(drawn.begin(), drawn.end(), [&](const TexturedRect& d) {
        return same(d.uv0, r.uv0) && same(d.uv1, r.uv1) && near(d.pos.x0, moved.x0) &&
               near(d.pos.y0, moved.y0) && near(d.pos.x1, moved.x1) && near(d.pos.y1, moved.y1);
      });
      if (!present) {
        all = false;
        break;
      }
      ink.glyphs.push_back(moved);
      ink.bounds = RectF{std::min(ink.bounds.x0, moved.x0), std::min(ink.bounds.y0, moved.y0),
                         std::max(ink.bounds.x1, moved.x1), std::max(ink.bounds.y1, moved.y1)};
    }
    if (all) found.push_back(Placement{dx, dy, std::move(ink)});
  }
  std::sort(found.begin(), found.end(), [](const Placement& a, const Placement& b) {
    return std::pair(a.ink.bounds.y0, a.ink.bounds.x0) < std::pair(b.ink.bounds.y0, b.ink.bounds.x0);
  });
  return found;
}

// Works on single vertices, so several shapes of one colour inside `within` merge into one extent.
// The white-pixel test excludes glyphs of that colour, and the exact colour match excludes the
// transparent outer vertices that ImGui adds for antialiasing.
std::optional<RectF> HeadlessPanel::find_shape(ui::Rgba colour, const RectF& within) {
  frame();
  const ImU32 want = ui::to_imgui(colour);
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  const ImDrawData& data = *ImGui::GetDrawData();
  std::optional<RectF> extent;
  for (int l = 0; l < data.CmdListsCount; ++l) {
    for (const ImDrawVert& v : data.CmdLists[l]->VtxBuffer) {
      if (v.col != want || !same(v.uv, white)) continue;
      if (v.pos.x < within.x0 || v.pos.x > within.x1 || v.pos.y < within.y0 || v.pos.y > within.y1) continue;
      if (!extent) extent = RectF{v.pos.x, v.pos.y, v.pos.x, v.pos.y};
      extent = RectF{std::min(extent->x0, v.pos.x), std::min(extent->y0, v.pos.y),
                     std::max(extent->x1, v.pos.x), std::max(extent->y1, v.pos.y)};
    }
  }
  return extent;
}

}  // namespace vemlo::gui::e2e
