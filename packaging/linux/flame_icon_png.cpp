// Writes the control panel's flame icon as PNG files for the desktop's icon
// theme, from the same pixels the program gives its window:
//
//   vemlo_flame_icon_png <output-dir> <size>...
//
// makes <output-dir>/<size>x<size>/apps/vemlo-relay-gui.png for every size.
// The images are made at build time so the repository holds no binary image
// that could drift from the picture the program paints.
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ui/flame_icon.h"

namespace {

bool write_png(const std::filesystem::path& file, int size) {
  const std::vector<std::uint8_t> pixels = vemlo::ui::flame_icon_pixels(size);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  // 8-bit RGBA, not premultiplied, rows top to bottom: exactly the layout
  // flame_icon_pixels returns.
  image.format = PNG_FORMAT_RGBA;
  // Written under a temporary name and renamed, so an interrupted build
  // never leaves a truncated icon that looks up to date.
  const std::filesystem::path partial = file.string() + ".partial";
  if (png_image_write_to_file(&image, partial.c_str(), 0, pixels.data(), 0, nullptr) == 0) {
    std::fprintf(stderr, "vemlo_flame_icon_png: %s: %s\n", partial.c_str(), image.message);
    png_image_free(&image);
    return false;
  }
  std::error_code error;
  std::filesystem::rename(partial, file, error);
  if (error) {
    std::fprintf(stderr, "vemlo_flame_icon_png: %s: %s\n", file.c_str(), error.message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vemlo_flame_icon_png <output-dir> <size>...\n");
    return EXIT_FAILURE;
  }
  const std::filesystem::path out = argv[1];
  for (int i = 2; i < argc; ++i) {
    char* end = nullptr;
    const long size = std::strtol(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0' || size < 1 || size > 4096) {
      std::fprintf(stderr, "vemlo_flame_icon_png: bad size \"%s\"\n", argv[i]);
      return EXIT_FAILURE;
    }
    const std::string edge = std::to_string(size);
    const std::filesystem::path dir = out / (edge + "x" + edge) / "apps";
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
      std::fprintf(stderr, "vemlo_flame_icon_png: %s: %s\n", dir.c_str(), error.message().c_str());
      return EXIT_FAILURE;
    }
    if (!write_png(dir / "vemlo-relay-gui.png", static_cast<int>(size))) return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
