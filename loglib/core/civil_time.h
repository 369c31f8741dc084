// Calendar fields of a second since the epoch, in UTC or local time.
#pragma once

#include <cstdint>
#include <ctime>

namespace loglib::detail {

// Each thread keeps the last second it converted: line stamps and the daily
// rotation ask for the same second over and over, and the conversion (local
// time above all) is costly.
const std::tm& civilTime(std::int64_t second, bool local);

}  // namespace loglib::detail
