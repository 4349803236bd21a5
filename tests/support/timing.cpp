#include "vemlo/test/timing.h"

#include <cstdlib>
#include <string>
#include <thread>

namespace vemlo::test {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr double BUILD_SLOWDOWN = 10;
#elif defined(__SANITIZE_ADDRESS__)
constexpr double BUILD_SLOWDOWN = 3;
#else
constexpr double BUILD_SLOWDOWN = 1;
#endif

double machine_factor() {
  const char* text = std::getenv("VEMLO_TEST_TIME_SCALE");
  if (text == nullptr) return 1;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  return (end != text && value >= 1) ? value : 1;
}

std::chrono::milliseconds times(std::chrono::milliseconds d, double factor) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(static_cast<double>(d.count()) * factor));
}

}  // namespace

double time_scale() {
  static const double scale = BUILD_SLOWDOWN * machine_factor();
  return scale;
}

// Ten times the typical duration leaves room for a machine whose other cores
// are busy with a parallel build (twice to four times slower here), on top of
// the build's own slowdown.
std::chrono::milliseconds patience(std::chrono::milliseconds typical) { return times(typical, 10 * time_scale()); }

std::chrono::milliseconds slack(std::chrono::milliseconds margin) { return times(margin, time_scale()); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace vemlo::test
