#include "files/daily_rotation.h"

#include <ctime>

#include "core/civil_time.h"
#include "files/rotating_file.h"

namespace loglib::detail {

void DailyRotation::check() {
  if (!live.load(std::memory_order_relaxed)) return;
  const std::int64_t key = dailyRotateKey(clock ? clock() : std::chrono::system_clock::now(), local);
  std::int64_t seen = currentDay.load();
  // One change of date, one rotation: only the writer whose swap wins rotates.
  // Only forward: a writer that read the clock before midnight must not swap
  // the day back and rotate a second time.
  if (key > seen && currentDay.compare_exchange_strong(seen, key)) (void)writer->Rotate();  // retried
}

std::int64_t dailyRotateKey(std::chrono::system_clock::time_point t, bool local) {
  const std::int64_t sec =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch())
          .count();
  const std::tm& tm = civilTime(sec, local);
  return static_cast<std::int64_t>(tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

}  // namespace loglib::detail
