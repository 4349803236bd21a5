/*
 * Compares a screenshot with positions and colours learnt from the panel's layout. Those positions
 * are relative to the window, so the window's origin is added at each pixel read. A check returns
 * an empty string when it passes and a description of what it saw otherwise, which lets all_of()
 * combine several into one message. Text is judged by blending, since antialiased glyph pixels lie
 * between background and text colour.
 */
#include "screen_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vemlo::gui::e2e {
namespace {

// How far a pixel is blended from the background towards the text colour
// (0: background, 1: text colour), and how far it is off that blend line.
struct Blend {
  double coverage;
  double off;
};

// Projects the pixel's offset from the background onto the line to the text colour. With
// background (0,0,0) and text (200,100,0), the pixel (100,50,30) has coverage 0.5 and is off by
// 30, its largest channel error. Equal text and background give coverage 0, so such a glyph counts
// as having no ink.
Blend blend(Rgb pixel, Rgb background, Rgb text) {
  const double d[3] = {double(text.r) - background.r, double(text.g) - background.g,
                       double(text.b) - background.b};
  const double p[3] = {double(pixel.r) - background.r, double(pixel.g) - background.g,
                       double(pixel.b) - background.b};
  const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  const double coverage = dd > 0.0 ? (p[0] * d[0] + p[1] * d[1] + p[2] * d[2]) / dd : 0.0;
  double off = 0.0;
  for (int k = 0; k < 3; ++k) off = std::max(off, std::fabs(p[k] - coverage * d[k]));
  return Blend{coverage, off};
}

bool close_to(Rgb a, Rgb b, int tolerance) {
  return std::abs(int(a.r) - int(b.r)) <= tolerance && std::abs(int(a.g) - int(b.g)) <= tolerance &&
         std::abs(int(a.b) - int(b.b)) <= tolerance;
}

// Tests the pixel's centre against a half-open range: a rectangle from 10 to 12 holds pixels 10
// and 11, and touching rectangles never share a pixel when `grow` is 0.
bool centre_in(int x, int y, const RectF& r, float grow) {
  const float cx = float(x) + 0.5f;
  const float cy = float(y) + 0.5f;
  return cx >= r.x0 - grow && cx < r.x1 + grow && cy >= r.y0 - grow && cy < r.y1 + grow;
}

// Glyph pixels: at least this coverage at a glyph's strongest pixel (a
// one-pixel stroke between two pixel rows, like the en dash at 13 points,
// reaches a little under a half)...
constexpr double INKED = 0.35;
// ...and pixels with some ink lie on the line from background to text colour.
constexpr double SOME_INK = 0.25;
constexpr double OFF_LINE = 20.0;
// Around the glyphs: background within this per channel.
constexpr int BACKGROUND_TOLERANCE = 3;
// Wider than the one pixel left unchecked around each glyph, so a ring of background around the
// text is still examined.
constexpr float MARGIN = 2.0f;

}  // namespace

Rgb rgb(ui::Rgba colour) { return Rgb{colour.r, colour.g, colour.b}; }

std::string all_of(std::initializer_list<std::string> problems) {
  std::string out;
  for (const std::string& p : problems) {
    if (!p.empty()) out += (out.empty() ? "" : "\n  ") + p;
  }
  return out;
}

// Checks the pixels whose centres lie in the disc; the loops cover a slightly larger square and
// the distance test trims it.
std::string check_colour(const ScreenImage& image, Origin origin, float x, float y, float radius,
                         Rgb expected, int tolerance) {
  std::string problems;
  int checked = 0;
  for (int py = int(std::floor(y - radius)); py <= int(std::ceil(y + radius)); ++py) {
    for (int px = int(std::floor(x - radius)); px <= int(std::ceil(x + radius)); ++px) {
      const float dx = float(px) + 0.5f - x;
      const float dy = float(py) + 0.5f - y;
      if (dx * dx + dy * dy > radius * radius) continue;
      ++checked;
      const Rgb seen = image.at(origin.x + px, origin.y + py);
      // Stops adding pixels once the list is long, to keep the message readable; one recorded
      // mismatch is enough to fail.
      if (!close_to(seen, expected, tolerance) && problems.size() < 400) {
        problems += " (" + std::to_string(px) + "," + std::to_string(py) + ")=" + to_string(seen);
      }
    }
  }
  // A radius of 0.3 around a pixel corner reaches no centre, the nearest being about 0.7 away.
  // That is reported, because a check that looked at nothing must not pass.
  if (checked == 0) return "no pixel within the radius";
  if (problems.empty()) return {};
  return "expected " + to_string(expected) + " around (" + std::to_string(x) + "," + std::to_string(y) +
         "), saw" + problems;
}

std::string check_ink(const ScreenImage& image, Origin origin, const Ink& ink, Rgb background) {
  const Rgb colour = rgb(ink.colour);
  std::string problems;
  auto note = [&](const std::string& text) {
    if (problems.size() < 600) problems += "; " + text;
  };

  for (std::size_t g = 0; g < ink.glyphs.size(); ++g) {
    const RectF& r = ink.glyphs[g];
    // Starts below any accepted coverage, so a glyph rectangle that contains no pixel centre is
    // reported as well.
    double strongest = -1.0;
    for (int y = int(std::floor(r.y0)); y <= int(std::ceil(r.y1)); ++y) {
      for (int x = int(std::floor(r.x0)); x <= int(std::ceil(r.x1)); ++x) {
        if (!centre_in(x, y, r, 0.0f)) continue;
        const Blend b = blend(image.at(origin.x + x, origin.y + y), background, colour);
        strongest = std::max(strongest, b.coverage);
        // Fainter pixels are exempt, as their colour is mostly background.
        if (b.coverage >= SOME_INK && b.off > OFF_LINE) {
          note("pixel (" + std::to_string(x) + "," + std::to_string(y) + ") is " +
               to_string(image.at(origin.x + x, origin.y + y)) + ", not a shade of " + to_string(colour));
        }
      }
    }
    if (strongest < INKED) {
      note("glyph " + std::to_string(g) + " at (" + std::to_string(int(r.x0)) + "," + std::to_string(int(r.y0)) +
           ") has no ink (strongest " + std::to_string(strongest) + ")");
    }
  }

  const RectF& b = ink.bounds;
  for (int y = int(std::floor(b.y0 - MARGIN)); y < int(std::ceil(b.y1 + MARGIN)); ++y) {
    for (int x = int(std::floor(b.x0 - MARGIN)); x < int(std::ceil(b.x1 + MARGIN)); ++x) {
      // Grown by one pixel because antialiased edges may spill just past a glyph's rectangle.
      const bool on_glyph = std::any_of(ink.glyphs.begin(), ink.glyphs.end(),
                                        [&](const RectF& r) { return centre_in(x, y, r, 1.0f); });
      if (on_glyph) continue;
      const Rgb seen = image.at(origin.x + x, origin.y + y);
      if (!close_to(seen, background, BACKGROUND_TOLERANCE)) {
        note("pixel (" + std::to_string(x) + "," + std::to_string(y) + ") beside the glyphs is " + to_string(seen) +
             ", not the background " + to_string(background));
      }
    }
  }
  if (problems.empty()) return {};
  // Each note starts with "; ", so dropping one character leaves the space after the colon.
  return "\"" + ink.text + "\" in " + to_string(colour) + ":" + problems.substr(1);
}

}  // namespace vemlo::gui::e2e
