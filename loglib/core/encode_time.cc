/*
 * Writes a time point as quoted RFC 3339 text in the wall time of a fixed offset. The fraction is
 * truncated to milliseconds.
 */
#include "core/encode_time.h"

#include <cstdio>

#include "core/rfc3339.h"
#include "loglib/value.h"

namespace loglib::detail {

void appendTime(std::string& out, std::chrono::system_clock::time_point tp, std::chrono::seconds offset) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(tp);
  // floor keeps ms in 0..999, also for times before 1970; milliseconds are truncated, not rounded.
  const auto ms = duration_cast<milliseconds>(tp - secs).count();
  // Only the calendar fields are shifted by the offset; the offset itself is written after them.
  const auto local = secs + offset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{local - day};
  out += '"';
  appendDateTime(out, static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                 static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
                 static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  if (ms != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    std::size_t len = 4;
    while (frac[len - 1] == '0') --len;
    out.append(frac, len);
  }
  appendZoneOffset(out, offset.count());
  out += '"';
}

std::string encodeTime(std::chrono::system_clock::time_point tp, std::chrono::seconds offset) {
  std::string s;
  appendTime(s, tp, offset);
  return s;
}

}  // namespace loglib::detail
