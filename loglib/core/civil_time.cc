/*
 * Turns epoch seconds into calendar fields with gmtime_r or localtime_r, caching one result per
 * thread.
 */
#include "core/civil_time.h"

#include <climits>

namespace loglib::detail {

const std::tm& civilTime(std::int64_t second, bool local) {
  struct Cache {
    std::int64_t second = INT64_MIN;
    bool local = false;
    std::tm tm{};
  };
  thread_local Cache c;
  if (second != c.second || local != c.local) {
    const std::time_t tt = static_cast<std::time_t>(second);
    if (local) {
      localtime_r(&tt, &c.tm);
    } else {
      gmtime_r(&tt, &c.tm);
    }
    c.second = second;
    c.local = local;
  }
  // A later call on this thread for another second overwrites this reference.
  return c.tm;
}

}  // namespace loglib::detail
