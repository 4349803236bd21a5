// A screenshot as 8-bit RGB pixels: read from the portable pixmap that
// ImageMagick's import writes, kept as PNG when a test fails.
//
// A plain value; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemlo::gui::e2e {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  friend bool operator==(Rgb, Rgb) = default;
};

std::string to_string(Rgb c);

class ScreenImage {
 public:
  // A binary portable pixmap (P6) with 8-bit samples; nothing when the bytes
  // are not one.
  static std::optional<ScreenImage> from_ppm(std::string_view bytes);

  int width() const { return width_; }
  int height() const { return height_; }
  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }
  // The pixel at column x, row y; black outside the image.
  Rgb at(int x, int y) const;

  // Writes the image as an RGB PNG; false on failure.
  bool write_png(const std::filesystem::path& file) const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> rgb_;
};

}  // namespace vemlo::gui::e2e
