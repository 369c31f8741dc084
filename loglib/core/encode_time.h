// The line format's time values: RFC 3339 text in quotes.
#pragma once

#include <chrono>
#include <string>

namespace loglib::detail {

// RFC 3339 in quotes, at most three fraction digits, "Z" for offset 0.
void appendTime(std::string& out, std::chrono::system_clock::time_point tp, std::chrono::seconds offset);

}  // namespace loglib::detail
