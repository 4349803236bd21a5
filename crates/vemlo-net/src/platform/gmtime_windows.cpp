// gmtime_r for every date a 64-bit time_t can name, for the Windows build.
//
// GnuTLS writes certificate times through gmtime_r. On Windows that is the
// gnulib copy inside GnuTLS, which calls the C run time's _gmtime64: it
// stops at the year 3000, so the identity certificate (valid until 4096)
// could not be made. This definition comes first on every program's link
// line (an object, not an archive member), so GnuTLS's reference resolves
// here and gnulib's copy is never linked.
#include <chrono>
#include <ctime>

extern "C" std::tm* gmtime_r(const std::time_t* time, std::tm* out) {
  using namespace std::chrono;
  const sys_seconds at{seconds{*time}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  if (!date.ok()) return nullptr;
  const hh_mm_ss<seconds> clock{at - day};
  *out = std::tm{};
  out->tm_year = static_cast<int>(date.year()) - 1900;
  out->tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  out->tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  out->tm_hour = static_cast<int>(clock.hours().count());
  out->tm_min = static_cast<int>(clock.minutes().count());
  out->tm_sec = static_cast<int>(clock.seconds().count());
  out->tm_wday = static_cast<int>(weekday{day}.c_encoding());
  out->tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
  return out;
}
