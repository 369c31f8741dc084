/*
 * Writes and reads RFC 3339 date-times in UTC. rfc3339Nanos splits a time point into whole seconds
 * and a nanosecond remainder, formats the calendar fields with appendDateTime, and appends a
 * nine-digit fraction and "Z". parseRFC3339 reads the same shape back, takes a shorter fraction or
 * none, and checks the calendar fields and the clock's range before it builds the time point.
 */
#include "core/rfc3339.h"

#include <cstdio>
#include <ctime>

namespace loglib::detail {

void appendDateTime(std::string& out, int year, int month, int day, int hour, int minute, int second) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  out.append(buf, static_cast<std::size_t>(n));
}

void appendZoneOffset(std::string& out, std::int64_t offsetSeconds) {
  if (offsetSeconds == 0) {
    out += 'Z';
    return;
  }
  // Only hours and minutes are written, so an offset of -19800 gives "-05:30"; seconds under a
  // whole minute do not appear.
  const std::int64_t a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', static_cast<int>(a / 3600),
                              static_cast<int>(a / 60 % 60));
  out.append(buf, static_cast<std::size_t>(n));
}

std::string rfc3339Nanos(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, not truncation toward zero, keeps ns in [0, 1e9) before the epoch: -0.25 s gives second
  // -1 and ns 750000000.
  const auto secs = floor<seconds>(t);
  const auto ns = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out;
  appendDateTime(out, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lldZ", static_cast<long long>(ns));
  out += frac;
  return out;
}

bool parseRFC3339(const std::string& s, std::chrono::system_clock::time_point& out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  // %n stores how many characters the six fields took, so the rest of the text can be checked, and
  // it does not count toward the 6.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6) return false;
  std::string rest = s.substr(static_cast<std::size_t>(used));
  long long ns = 0;
  if (!rest.empty() && rest[0] == '.') {
    std::size_t i = 1;
    int digits = 0;
    // The loop stops after nine digits and leaves any further digits in rest, where the check
    // against "Z" rejects them.
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && digits < 9) {
      ns = ns * 10 + (rest[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0) return false;
    // Scales to nanoseconds: ".5" reads as 5 with one digit and becomes 500000000.
    for (; digits < 9; ++digits) ns *= 10;
    rest = rest.substr(i);
  }
  if (rest != "Z") return false;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A second of 60 is allowed for a leap second, and the sum below carries it into the next
  // minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return false;
  // The clock counts nanoseconds in 64 bits (the years 1678 to 2261 whole);
  // a time outside would overflow it.
  const seconds whole = sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{sec};
  // One second under the clock's maximum leaves room for the fraction of under a second added
  // below.
  constexpr seconds kLimit = duration_cast<seconds>(system_clock::duration::max()) - seconds{1};
  if (whole > kLimit || whole < -kLimit) return false;
  out = system_clock::time_point{duration_cast<system_clock::duration>(whole) + nanoseconds{ns}};
  return true;
}

}  // namespace loglib::detail
