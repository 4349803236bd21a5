// Writes the control panel's flame icon as image files, from the same pixels
// the program gives its window:
//
//   vemlo_flame_icon_png <output-dir> <size>...
//       <output-dir>/<size>x<size>/apps/vemlo-relay-gui.png for every size,
//       for the Linux desktop's icon theme;
//   vemlo_flame_icon_png --ico <file> <size>...
//       one Windows icon file holding every size as a 32-bit PNG image, for
//       the Windows program's icon resource.
//
// The images are made at build time so the repository holds no binary image
// that could drift from the picture the program paints.
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ui/flame_icon.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The icon at `size` as PNG bytes: 8-bit RGBA, not premultiplied, rows top
// to bottom, exactly the layout flame_icon_pixels returns.
std::optional<Bytes> png_bytes(int size) {
  const Bytes pixels = vemlo::ui::flame_icon_pixels(size);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t length = 0;
  if (png_image_write_to_memory(&image, nullptr, &length, 0, pixels.data(), 0, nullptr) == 0) {
    std::fprintf(stderr, "vemlo_flame_icon_png: %d px: %s\n", size, image.message);
    png_image_free(&image);
    return std::nullopt;
  }
  Bytes out(length);
  if (png_image_write_to_memory(&image, out.data(), &length, 0, pixels.data(), 0, nullptr) == 0) {
    std::fprintf(stderr, "vemlo_flame_icon_png: %d px: %s\n", size, image.message);
    png_image_free(&image);
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

void put16(Bytes& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xff));
}

void put32(Bytes& out, std::size_t value) {
  put16(out, static_cast<unsigned>(value & 0xffff));
  put16(out, static_cast<unsigned>((value >> 16) & 0xffff));
}

// An .ico file: the directory (6 bytes), one 16-byte entry per image, then
// the PNG images in the entries' order. An edge of 256 is written as 0.
Bytes ico_file(const std::vector<int>& sizes, const std::vector<Bytes>& images) {
  Bytes out;
  put16(out, 0);  // reserved
  put16(out, 1);  // an icon, not a cursor
  put16(out, static_cast<unsigned>(sizes.size()));
  std::size_t offset = 6 + 16 * sizes.size();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto edge = static_cast<std::uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]);
    out.push_back(edge);  // width
    out.push_back(edge);  // height
    out.push_back(0);     // no palette
    out.push_back(0);     // reserved
    put16(out, 1);        // colour planes
    put16(out, 32);       // bits per pixel
    put32(out, images[i].size());
    put32(out, offset);
    offset += images[i].size();
  }
  for (const Bytes& image : images) out.insert(out.end(), image.begin(), image.end());
  return out;
}

// Written under a temporary name and renamed, so an interrupted build never
// leaves a truncated icon that looks up to date.
bool write_file(const std::filesystem::path& file, const Bytes& bytes) {
  const std::filesystem::path partial = file.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.good()) {
      std::fprintf(stderr, "vemlo_flame_icon_png: cannot write %s\n", partial.c_str());
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(partial, file, error);
  if (error) {
    std::fprintf(stderr, "vemlo_flame_icon_png: %s: %s\n", file.c_str(), error.message().c_str());
    return false;
  }
  return true;
}

std::optional<int> parse_size(const char* text) {
  char* end = nullptr;
  const long size = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || size < 1 || size > 4096) {
    std::fprintf(stderr, "vemlo_flame_icon_png: bad size \"%s\"\n", text);
    return std::nullopt;
  }
  return static_cast<int>(size);
}

int usage() {
  std::fprintf(stderr,
               "usage: vemlo_flame_icon_png <output-dir> <size>...\n"
               "       vemlo_flame_icon_png --ico <file> <size>...\n");
  return EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const bool ico = std::strcmp(argv[1], "--ico") == 0;
  if (ico && argc < 4) return usage();
  const std::filesystem::path out = argv[ico ? 2 : 1];

  std::vector<int> sizes;
  std::vector<Bytes> images;
  for (int i = ico ? 3 : 2; i < argc; ++i) {
    const auto size = parse_size(argv[i]);
    if (!size || (ico && *size > 256)) return usage();
    auto image = png_bytes(*size);
    if (!image) return EXIT_FAILURE;
    sizes.push_back(*size);
    images.push_back(std::move(*image));
  }

  if (ico) return write_file(out, ico_file(sizes, images)) ? EXIT_SUCCESS : EXIT_FAILURE;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string edge = std::to_string(sizes[i]);
    const std::filesystem::path dir = out / (edge + "x" + edge) / "apps";
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
      std::fprintf(stderr, "vemlo_flame_icon_png: %s: %s\n", dir.c_str(), error.message().c_str());
      return EXIT_FAILURE;
    }
    if (!write_file(dir / "vemlo-relay-gui.png", images[i])) return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
