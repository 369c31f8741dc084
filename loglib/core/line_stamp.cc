/*
 * Formats and parses the "YYYY-MM-DD hh:mm:ss[.mmm]" stamp. Writing goes through a per-thread
 * cache of the seconds text, so strftime runs once per second and zone on each thread and only the
 * milliseconds are formatted for every line; parsing checks the exact shape, then each field's
 * range, before converting through mktime or timegm.
 */
#include "core/line_stamp.h"

#include <climits>
#include <cstdint>
#include <ctime>

#include "core/civil_time.h"

namespace loglib::detail {

namespace {

struct StampCache {
  std::int64_t second = INT64_MIN;
  bool local = false;
  // 19 bytes of text plus the terminating NUL that strftime writes.
  char text[20] = {};
};
thread_local StampCache tlsStamp;

// "YYYY-MM-DD hh:mm:ss" of the second, 19 bytes.
const char* secondsText(std::int64_t sec, bool local) {
  StampCache& c = tlsStamp;
  if (c.second != sec || c.local != local) {
    std::strftime(c.text, sizeof c.text, "%Y-%m-%d %H:%M:%S", &civilTime(sec, local));
    c.second = sec;
    c.local = local;
  }
  return c.text;
}

int daysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

int stampDigits(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
  return v;
}

}  // namespace

void appendStamp(std::string& out, std::chrono::system_clock::time_point t, bool local) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ms / 1000;
  int milli = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so a moment before the epoch must borrow: -1 ms gives sec 0
  // and milli -1, corrected to sec -1 and milli 999.
  if (milli < 0) {
    milli += 1000;
    --sec;
  }
  out.append(secondsText(sec, local), 19);
  const char frac[4] = {'.', static_cast<char>('0' + milli / 100), static_cast<char>('0' + milli / 10 % 10),
                        static_cast<char>('0' + milli % 10)};
  out.append(frac, 4);
}

void appendStampSeconds(std::string& out, std::chrono::system_clock::time_point t, bool local) {
  const std::int64_t sec = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  out.append(secondsText(sec, local), 19);
}

bool hasStampShape(std::string_view s, std::string_view shape) {
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

std::optional<std::chrono::system_clock::time_point> parseStamp(std::string_view s, bool withMillis, bool local) {
  if (!hasStampShape(s, withMillis ? "dddd-dd-dd dd:dd:dd.ddd" : "dddd-dd-dd dd:dd:dd")) return std::nullopt;
  std::tm tm{};
  tm.tm_year = stampDigits(s, 0, 4) - 1900;
  tm.tm_mon = stampDigits(s, 5, 2) - 1;
  tm.tm_mday = stampDigits(s, 8, 2);
  tm.tm_hour = stampDigits(s, 11, 2);
  tm.tm_min = stampDigits(s, 14, 2);
  tm.tm_sec = stampDigits(s, 17, 2);
  // The shape check only proves digits, so ranges are checked here: February 29 of a non-leap year
  // or hour 24 is rejected rather than normalized by the conversion.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > daysInMonth(tm.tm_year + 1900, tm.tm_mon + 1) ||
      tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) {
    return std::nullopt;
  }
  // Lets mktime decide whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  const std::time_t t = local ? std::mktime(&tm) : ::timegm(&tm);
  auto tp = std::chrono::system_clock::from_time_t(t);
  if (withMillis) tp += std::chrono::milliseconds(stampDigits(s, 20, 3));
  return tp;
}

}  // namespace loglib::detail
