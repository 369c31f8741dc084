// The line format's durations: milliseconds as a number, or a text for
// people.
#pragma once

#include <chrono>
#include <string>

namespace loglib::detail {

// Milliseconds, with "." and six digits of nanoseconds when a rest exists.
void appendDurationMillis(std::string& out, std::chrono::nanoseconds d);
// Duration text without quotes: 0s, 800ns, 12µs, 1.5ms, 2m0s, 1h2m3.5s.
void appendDurationText(std::string& out, std::chrono::nanoseconds d);

}  // namespace loglib::detail
