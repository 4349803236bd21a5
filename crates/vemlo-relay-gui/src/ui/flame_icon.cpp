#include "ui/flame_icon.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vemlo::ui {
namespace {

struct Colour {
  double r, g, b;
};

Colour mix(Colour a, Colour b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return Colour{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// A flame outline: a round base of radius `radius` centred at (cx, cy) that
// narrows upwards into a tip at height `tip`, the tip bent sideways by `lean`.
// Coordinates are fractions of the icon's edge, y downwards.
struct Flame {
  double cx, cy, radius, tip, lean;

  bool contains(double x, double y) const {
    if (y < tip || y > cy + radius) return false;
    if (y >= cy) {
      const double dy = y - cy;
      return std::abs(x - cx) <= std::sqrt(radius * radius - dy * dy);
    }
    const double t = (y - tip) / (cy - tip);  // 0 at the tip, 1 at the base's widest
    const double half_width = radius * std::pow(std::sin(t * std::numbers::pi / 2.0), 1.35);
    const double centre = cx + lean * (1.0 - t) * (1.0 - t);
    return std::abs(x - centre) <= half_width;
  }
  // 0 at the tip, 1 at the bottom.
  double depth(double y) const { return (y - tip) / (cy + radius - tip); }
};

// Signed distance to a rounded square inset by `inset` with corner `radius`;
// negative inside.
double rounded_square_distance(double x, double y, double inset, double radius) {
  const double half = 0.5 - inset;
  const double qx = std::abs(x - 0.5) - (half - radius);
  const double qy = std::abs(y - 0.5) - (half - radius);
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

constexpr Flame OUTER{0.5, 0.635, 0.225, 0.135, 0.07};
constexpr Flame INNER{0.5, 0.715, 0.115, 0.395, -0.035};

constexpr Colour SQUARE_TOP{38, 41, 52};
constexpr Colour SQUARE_BOTTOM{15, 16, 21};
constexpr Colour OUTER_TIP{255, 92, 56};
constexpr Colour OUTER_BASE{255, 168, 62};
constexpr Colour INNER_TIP{255, 206, 84};
constexpr Colour INNER_BASE{255, 240, 168};

// Colour and coverage of one sample point.
struct Sample {
  Colour colour;
  double alpha;
};

Sample sample(double x, double y) {
  if (rounded_square_distance(x, y, 0.035, 0.2) > 0.0) return Sample{Colour{0, 0, 0}, 0.0};
  if (INNER.contains(x, y)) return Sample{mix(INNER_TIP, INNER_BASE, INNER.depth(y)), 1.0};
  if (OUTER.contains(x, y)) return Sample{mix(OUTER_TIP, OUTER_BASE, OUTER.depth(y)), 1.0};
  return Sample{mix(SQUARE_TOP, SQUARE_BOTTOM, y), 1.0};
}

std::uint8_t to_byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

std::vector<std::uint8_t> flame_icon_pixels(int size) {
  constexpr int GRID = 4;  // 4 x 4 samples per pixel
  const auto n = static_cast<std::size_t>(size);
  std::vector<std::uint8_t> pixels(n * n * 4);
  const double step = 1.0 / static_cast<double>(size);

  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < GRID; ++sy) {
        for (int sx = 0; sx < GRID; ++sx) {
          const double x = (px + (sx + 0.5) / GRID) * step;
          const double y = (py + (sy + 0.5) / GRID) * step;
          const Sample s = sample(x, y);
          r += s.colour.r * s.alpha;
          g += s.colour.g * s.alpha;
          b += s.colour.b * s.alpha;
          a += s.alpha;
        }
      }
      std::uint8_t* out = &pixels[(static_cast<std::size_t>(py) * n + static_cast<std::size_t>(px)) * 4];
      if (a > 0.0) {
        // Straight (not premultiplied) colour: the average of covered samples.
        out[0] = to_byte(r / a);
        out[1] = to_byte(g / a);
        out[2] = to_byte(b / a);
        out[3] = to_byte(255.0 * a / (GRID * GRID));
      }
    }
  }
  return pixels;
}

}  // namespace vemlo::ui
