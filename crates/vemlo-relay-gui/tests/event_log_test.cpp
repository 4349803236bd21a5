// The event log's clock, line format, capacity and line tones.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "app/event_log.h"
#include "app/relay_app.h"
#include "app/supervision.h"

namespace vemlo::gui {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// system_clock may tick more coarsely than a nanosecond, and then the conversion is not implicit,
// hence the cast. It rounds toward zero, which loses nothing for the whole seconds and
// milliseconds used here.
system_clock::time_point at(std::chrono::nanoseconds since_epoch) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_epoch));
}

struct ClockCase {
  std::chrono::nanoseconds since_epoch;
  const char* text;
};

class ClockText : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockText, IsUtcPlusThree) { EXPECT_EQ(clock_text(at(GetParam().since_epoch)), GetParam().text); }

// Without the clamp at the epoch, -1s would read 02:59:59, and the case of 30 times 365 days and 5
// seconds before it 02:59:55. The cases at 20:59:59 and 21:00:00 UTC sit on either side of
// midnight in UTC+3, where the hour has to wrap from 23 to 00.
INSTANTIATE_TEST_SUITE_P(
    Instants, ClockText,
    ::testing::Values(ClockCase{0s, "03:00:00"},                       // the epoch
                      ClockCase{-1s, "03:00:00"},                      // before 1970 counts as the epoch
                      ClockCase{-400ms, "03:00:00"},
                      ClockCase{-86400s * 365 * 30 - 5s, "03:00:00"},
                      ClockCase{1714599005s, "00:30:05"},              // 2024-05-01 21:30:05 UTC
                      ClockCase{1714599005s + 999ms, "00:30:05"},      // the fraction is dropped
                      ClockCase{1714597199s, "23:59:59"},              // 20:59:59 UTC
                      ClockCase{1714597200s, "00:00:00"},              // 21:00:00 UTC
                      ClockCase{1714521600s + 9h + 7min + 3s, "12:07:03"},  // 09:07:03 UTC
                      ClockCase{4102401600s, "15:00:00"}));             // 2099-12-31 12:00:00 UTC

// Sets (or, with nothing, removes) TZ and makes the C library read it again.
void set_time_zone(const std::optional<std::string>& zone) {
#ifdef _WIN32
  ::_putenv_s("TZ", zone ? zone->c_str() : "");
  ::_tzset();
#else
  // Removing the variable differs from setting it to an empty string, which POSIX systems commonly
  // take as UTC, so an absent zone needs its own branch.
  if (zone) {
    ::setenv("TZ", zone->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
#endif
}

TEST(ClockText, IgnoresTheMachineTimeZone) {
  const char* old = std::getenv("TZ");
  // The text is copied because changing TZ can invalidate the pointer getenv returned. An empty
  // optional records that TZ was not set at all.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // Local time would show up here: under UTC0 the instant would read 21:30:05, and under <+14>-14,
  // which lies 14 hours east, 11:30:05. Europe/Istanbul is itself at UTC+3 and could not reveal
  // the mistake alone.
  for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "<+14>-14", "Europe/Istanbul", "PST8PDT"}) {
    set_time_zone(zone);
    EXPECT_EQ(clock_text(at(1714599005s)), "00:30:05") << zone;
  }
  // The loop uses EXPECT, not ASSERT, so a mismatch still reaches this line and later tests in the
  // process get the old zone back.
  set_time_zone(saved);
}

TEST(EventLog, LineFormatAndCapacity) {
  RelayApp app;
  app.services.clock = [] { return at(1714599005s); };
  push_log(app, "röle durduruldu");
  ASSERT_EQ(app.log.size(), 1u);
  EXPECT_EQ(app.log.front(), "[00:30:05] röle durduruldu");

  app.log.clear();
  // Exactly 300 lines fill the log without dropping one, so m1 is still in front. The clear above
  // keeps the earlier line out of this count.
  for (int i = 1; i <= 300; ++i) push_log(app, "m" + std::to_string(i));
  ASSERT_EQ(app.log.size(), LOG_CAPACITY);
  EXPECT_EQ(app.log.front(), "[00:30:05] m1");
  // The 301st line pushes out the first one, and so on.
  push_log(app, "m301");
  push_log(app, "m302");
  // The literal 300, together with the LOG_CAPACITY check above, pins the constant's value. After
  // 302 pushes, m1 and m2 are gone.
  ASSERT_EQ(app.log.size(), 300u);
  EXPECT_EQ(app.log.front(), "[00:30:05] m3");
  EXPECT_EQ(app.log.back(), "[00:30:05] m302");
}

TEST(EventLog, ClockIsReadForEveryLine) {
  RelayApp app;
  auto now = at(0s);
  // The clock captures the variable by reference, so assigning to it moves the time for the next
  // push while the line already stored keeps its old stamp.
  app.services.clock = [&now] { return now; };
  push_log(app, "a");
  now = at(1714599005s);
  push_log(app, "b");
  EXPECT_EQ(app.log, (EventLog{"[03:00:00] a", "[00:30:05] b"}));
}

struct ToneCase {
  const char* line;
  LogTone tone;
};

class LineTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(LineTone, FollowsTheFirstMatchingKey) { EXPECT_EQ(log_tone(GetParam().line), GetParam().tone); }

// The second line holds both HATA and keys that give Good, so it shows that HATA wins. Matching is
// case-sensitive: "hata" falls through to Muted, as does a line with no key or no text.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineTone,
    ::testing::Values(ToneCase{"[00:30:05] HATA: relay endpoint", LogTone::Alert},
                      ToneCase{"[00:30:05] HATA: röle çalışıyor ▲", LogTone::Alert},
                      ToneCase{"[00:30:05] ▲ oturum açıldı · aktif: 1", LogTone::Good},
                      ToneCase{"[00:30:05] röle çalışıyor · 0.0.0.0:7879", LogTone::Good},
                      ToneCase{"[00:30:05] ▼ oturum kapandı · aktif: 0", LogTone::Muted},
                      ToneCase{"[00:30:05] host kaydoldu · kayıtlı: 1", LogTone::Muted},
                      ToneCase{"[00:30:05] hata: lower case", LogTone::Muted},
                      ToneCase{"", LogTone::Muted}));

}  // namespace
}  // namespace vemlo::gui
