// The relay service's event logger.
//
// Every event of the relay service goes through this one logger, named
// "vemlo_relay": the name is the events' target, and the text is their single
// message field. It writes to the sinks that the program installed on spdlog's
// default logger before the first relay event, so the program's one output
// receives relay events without further setup.
//
// Ownership and process-wide state: the logger is the one deliberate
// process-wide object of the relay service. Logging is process-wide by nature
// (one output per program, shared by every relay run and connection); the
// logger lives in spdlog's registry and in a reference that is never
// released, so a detached relay thread can log until the process is gone.
// Threads: relay_log() may be called from any thread; the first call creates
// the logger exactly once. The logger itself is thread-safe as long as its
// sinks are (the program's sink must be a *_mt sink).
// Errors: none. If a logger named "vemlo_relay" is already registered when the
// relay first logs, that logger is used as it is.
#pragma once

#include <string_view>

#include <spdlog/logger.h>

namespace vemlo::relay {

inline constexpr std::string_view LOG_TARGET = "vemlo_relay";

spdlog::logger& relay_log();

}  // namespace vemlo::relay
