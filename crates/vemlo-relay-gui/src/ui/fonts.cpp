#include "ui/fonts.h"

#include <array>
#include <cassert>
#include <cstddef>

#include "ui/icons.h"

// Defined by the sources generated at build time from the Debian font files.
namespace vemlo::ui::embedded {
extern const unsigned char dejavu_sans[];
extern const std::size_t dejavu_sans_size;
extern const unsigned char dejavu_sans_bold[];
extern const std::size_t dejavu_sans_bold_size;
extern const unsigned char dejavu_sans_mono[];
extern const std::size_t dejavu_sans_mono_size;
extern const unsigned char dejavu_sans_mono_bold[];
extern const std::size_t dejavu_sans_mono_bold_size;
extern const unsigned char fork_awesome[];
extern const std::size_t fork_awesome_size;
}  // namespace vemlo::ui::embedded

namespace vemlo::ui {
namespace {

// Text glyphs: Latin with everything Turkish needs, the punctuation and
// symbols the window writes (· – — … → ■ ▲ ▶ ▼), and U+FFFD for anything
// else a system error message may bring.
constexpr ImWchar TEXT_RANGES[] = {
    0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
    0x2010, 0x2027,  // dashes, quotation marks, bullet, ellipsis
    0x2030, 0x203A,  // per mille, primes, angle quotation marks
    0x20AC, 0x20AC,  // euro sign
    0x2190, 0x2195,  // arrows
    0x25A0, 0x25A1,  // squares
    0x25B2, 0x25BC,  // triangles
    0xFFFD, 0xFFFD,  // replacement character
    0,
};

constexpr ImWchar ICON_RANGES[] = {
    static_cast<ImWchar>(icons::LOCK_CP),   static_cast<ImWchar>(icons::LOCK_CP),
    static_cast<ImWchar>(icons::FLAME_CP),  static_cast<ImWchar>(icons::FLAME_CP),
    static_cast<ImWchar>(icons::SERVER_CP), static_cast<ImWchar>(icons::SERVER_CP),
    static_cast<ImWchar>(icons::COPY_CP),   static_cast<ImWchar>(icons::COPY_CP),
    0,
};

struct Wanted {
  Face face;
  float size;
};

// Every face and size (points) the panels use.
constexpr std::array<Wanted, 14> WANTED{{
    {Face::Proportional, 11.5f},
    {Face::Proportional, 12.0f},
    {Face::Proportional, BODY_SIZE},
    {Face::Proportional, 13.0f},
    {Face::Proportional, 15.0f},
    {Face::Proportional, 24.0f},
    {Face::ProportionalBold, BODY_SIZE},
    {Face::ProportionalBold, 14.0f},
    {Face::ProportionalBold, 15.0f},
    {Face::ProportionalBold, 22.0f},
    {Face::Monospace, MONOSPACE_SIZE},
    {Face::Monospace, 14.0f},
    {Face::MonospaceBold, 13.0f},
    {Face::MonospaceBold, 24.0f},
}};

struct FontData {
  const unsigned char* bytes;
  std::size_t size;
};

FontData data_of(Face face) {
  using namespace embedded;
  switch (face) {
    case Face::Proportional: return {dejavu_sans, dejavu_sans_size};
    case Face::ProportionalBold: return {dejavu_sans_bold, dejavu_sans_bold_size};
    case Face::Monospace: return {dejavu_sans_mono, dejavu_sans_mono_size};
    case Face::MonospaceBold: return {dejavu_sans_mono_bold, dejavu_sans_mono_bold_size};
  }
  return {dejavu_sans, dejavu_sans_size};
}

// ImGui takes a mutable pointer but only reads the data when the atlas does
// not own it.
void* font_bytes(const unsigned char* bytes) {
  return const_cast<unsigned char*>(bytes);
}

}  // namespace

void FontSet::build(float pixels_per_point, float units_per_point) {
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas& atlas = *io.Fonts;
  atlas.Clear();
  entries_.clear();

  for (const Wanted& w : WANTED) {
    const float pixels = w.size * pixels_per_point;
    const FontData data = data_of(w.face);

    ImFontConfig text;
    text.FontDataOwnedByAtlas = false;
    text.OversampleH = 2;
    ImFont* font = atlas.AddFontFromMemoryTTF(font_bytes(data.bytes), static_cast<int>(data.size),
                                              pixels, &text, TEXT_RANGES);

    if (w.face == Face::Proportional) {
      // Fork Awesome draws its icons about 0.86 em tall from the baseline up;
      // a slightly smaller size, nudged down, centres them on DejaVu's
      // lower-case letters like the surrounding text.
      ImFontConfig icon;
      icon.FontDataOwnedByAtlas = false;
      icon.MergeMode = true;
      icon.PixelSnapH = true;
      icon.OversampleH = 2;
      icon.GlyphOffset = ImVec2(0.0f, pixels * 0.04f);
      // Some of its outlines reach past their advance; a little room after
      // each icon keeps the following space visible.
      icon.GlyphExtraSpacing = ImVec2(pixels * 0.12f, 0.0f);
      atlas.AddFontFromMemoryTTF(font_bytes(embedded::fork_awesome),
                                 static_cast<int>(embedded::fork_awesome_size), pixels * 0.92f,
                                 &icon, ICON_RANGES);
    }
    entries_.push_back(Entry{w.face, w.size, font});
  }
  atlas.Build();
  // Glyphs are rasterised in pixels; layout works in ImGui units.
  io.FontGlobalScale = units_per_point / pixels_per_point;
  io.FontDefault = get(Face::Proportional, BODY_SIZE);
}

ImFont* FontSet::get(Face face, float size_points) const {
  for (const Entry& e : entries_) {
    if (e.face == face && e.size == size_points) return e.font;
  }
  assert(false && "font size not in the build list");
  return entries_.empty() ? nullptr : entries_.front().font;
}

}  // namespace vemlo::ui
