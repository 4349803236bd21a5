#include "app/event_log.h"

#include <cstdint>

namespace vemlo::gui {

namespace {

// Needs 0..99: a value of 100 would put ':' in the tens place.
void append_two_digits(std::string& out, std::int64_t value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

std::string clock_text(std::chrono::system_clock::time_point now) {
  std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds < 0) seconds = 0;
  // At 21:00:00 UTC, 75600 + 10800 = 86400 wraps to 0, giving "00:00:00".
  const std::int64_t of_day = (seconds + CLOCK_OFFSET.count()) % 86400;
  std::string text;
  text.reserve(8);
  append_two_digits(text, of_day / 3600);
  text += ':';
  append_two_digits(text, of_day % 3600 / 60);
  text += ':';
  append_two_digits(text, of_day % 60);
  return text;
}

std::string log_line(std::string_view clock, std::string_view message) {
  std::string line;
  line.reserve(clock.size() + message.size() + 3);
  line += '[';
  line += clock;
  line += "] ";
  line += message;
  return line;
}

void append_log_line(EventLog& log, std::string line) {
  log.push_back(std::move(line));
  while (log.size() > LOG_CAPACITY) log.pop_front();
}

LogTone log_tone(std::string_view line) {
  if (line.find("HATA") != std::string_view::npos) return LogTone::Alert;
  // A refused key is someone at the door without one: worth the eye.
  if (line.find("reddedildi") != std::string_view::npos) return LogTone::Alert;
  if (line.find("▲") != std::string_view::npos) return LogTone::Good;
  if (line.find("çalışıyor") != std::string_view::npos) return LogTone::Good;
  return LogTone::Muted;
}

}  // namespace vemlo::gui
