#include "vemlo/relay/log.h"

#include <exception>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace vemlo::relay {
namespace {

std::shared_ptr<spdlog::logger> make_relay_logger() {
  const std::string name(LOG_TARGET);
  if (auto existing = spdlog::get(name)) return existing;

  // Share the default logger's sinks (not a copy of them), so the output the
  // program installed at start-up is the one that receives relay events. Its
  // formatter is left alone: registry-driven initialisation would overwrite
  // the formatter of those shared sinks.
  auto logger = std::make_shared<spdlog::logger>(name);
  if (auto fallback = spdlog::default_logger()) {
    logger->sinks() = fallback->sinks();
    logger->set_level(fallback->level());
    logger->flush_on(fallback->flush_level());
  }
  try {
    spdlog::register_logger(logger);
  } catch (const std::exception&) {
    // Someone registered the name between our lookup and now: use theirs.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

}  // namespace

spdlog::logger& relay_log() {
  // Created once, thread-safe, on first use, and never destroyed: the relay
  // thread is detached, so its workers may still log while exit-time
  // destructors run (spdlog's registry among them). This one reference keeps
  // the logger and its sinks alive until the process is gone.
  static const auto* const logger = new std::shared_ptr<spdlog::logger>(make_relay_logger());
  return **logger;
}

}  // namespace vemlo::relay
