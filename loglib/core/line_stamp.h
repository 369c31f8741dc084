// The time stamp of a log line, "YYYY-MM-DD hh:mm:ss.mmm" in UTC or local
// time: written at the head of every line and chain start line, read back by
// the cleaner; its seconds part also dates the W3C lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace loglib::detail {

// Appends "YYYY-MM-DD hh:mm:ss.mmm" for the moment; the seconds part is
// formatted once per second and thread.
void appendStamp(std::string& out, std::chrono::system_clock::time_point t, bool local);
// Appends "YYYY-MM-DD hh:mm:ss", the second the moment falls in.
void appendStampSeconds(std::string& out, std::chrono::system_clock::time_point t, bool local);

// Reads "YYYY-MM-DD hh:mm:ss" followed by ".mmm" when withMillis, exactly.
std::optional<std::chrono::system_clock::time_point> parseStamp(std::string_view s, bool withMillis, bool local);

// Whether s has the shape: each 'd' of shape a decimal digit of s, every
// other byte equal.
bool hasStampShape(std::string_view s, std::string_view shape);

}  // namespace loglib::detail
