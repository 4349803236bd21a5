/*
 * Parses a binary pixmap into tightly packed RGB bytes, rows from top to bottom, which pixel
 * lookup and PNG writing then share. The header reader moves one position through the bytes, and
 * the samples are copied from where it ends.
 */
#include "screen_image.h"

#include <png.h>

#include <cctype>

namespace vemlo::gui::e2e {
namespace {

// The next header field of a portable pixmap: a decimal number after white
// space and '#' comments.
std::optional<int> header_number(std::string_view bytes, std::size_t& pos) {
  while (pos < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[pos]);
    if (c == '#') {
      while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
    } else if (std::isspace(c) != 0) {
      ++pos;
    } else {
      break;
    }
  }
  long value = 0;
  const std::size_t start = pos;
  while (pos < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[pos])) != 0) {
    value = value * 10 + (bytes[pos] - '0');
    // Bounds the value before the next digit can overflow it, and keeps width * height * 3 within
    // a 64-bit size.
    if (value > 100000) return std::nullopt;
    ++pos;
  }
  // No digit here, as with a sign, a letter or the end of the bytes, means no number.
  if (pos == start) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::string to_string(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

std::optional<ScreenImage> ScreenImage::from_ppm(std::string_view bytes) {
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6') return std::nullopt;
  std::size_t pos = 2;
  // The three calls advance the same position, so their order must follow the header's: width,
  // height, maximum.
  const auto width = header_number(bytes, pos);
  const auto height = header_number(bytes, pos);
  const auto maxval = header_number(bytes, pos);
  if (!width || !height || !maxval || *maxval != 255 || *width <= 0 || *height <= 0) return std::nullopt;
  // Just one is skipped, since a first sample of 10 or 32 would look like white space too.
  ++pos;  // the single white-space character before the samples
  const std::size_t size = static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height) * 3;
  // Truncated samples are refused; bytes after the last sample are ignored.
  if (bytes.size() < pos + size) return std::nullopt;
  ScreenImage image;
  image.width_ = *width;
  image.height_ = *height;
  image.rgb_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                    bytes.begin() + static_cast<std::ptrdiff_t>(pos + size));
  return image;
}

Rgb ScreenImage::at(int x, int y) const {
  if (!contains(x, y)) return Rgb{};
  // Three bytes per pixel, row by row: at width 720, (5, 2) starts at (2 * 720 + 5) * 3 = 4335.
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                         static_cast<std::size_t>(x)) * 3;
  return Rgb{rgb_[i], rgb_[i + 1], rgb_[i + 2]};
}

bool ScreenImage::write_png(const std::filesystem::path& file) const {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width_);
  image.height = static_cast<png_uint_32>(height_);
  image.format = PNG_FORMAT_RGB;
  // The zero stride tells libpng that rows follow each other without padding, as they do in rgb_.
  const bool written = png_image_write_to_file(&image, file.c_str(), 0, rgb_.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return written;
}

}  // namespace vemlo::gui::e2e
