// Encoders of the JSON line: every value kind appends its bytes to a buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace loglib::detail {

// A text value in double quotes with the line format's escapes.
// Invalid UTF-8 becomes U+FFFD.
void appendText(std::string& out, std::string_view s);
// ',' and the key in double quotes with a text value's escapes, then ':';
// a key without special bytes is copied as it is.
void appendKey(std::string& out, std::string_view key);
void appendInt(std::string& out, std::int64_t v);
void appendUint(std::string& out, std::uint64_t v);
// The float rule: "NaN", "+Inf", "-Inf" quoted; integral doubles up to 2^53
// as integers; else the shortest round-trip digits, exponent form below 1e-6
// and from 1e21 (1e-7, 1.5e+21), plain decimal padded with zeros between.
void appendDouble(std::string& out, double v);
void appendFloat(std::string& out, float v);
// Milliseconds, with "." and six digits of nanoseconds when a rest exists.
void appendDurationMillis(std::string& out, std::chrono::nanoseconds d);
// Duration text without quotes: 0s, 800ns, 12µs, 1.5ms, 2m0s, 1h2m3.5s.
void appendDurationText(std::string& out, std::chrono::nanoseconds d);
// RFC 3339 in quotes, at most three fraction digits, "Z" for offset 0.
void appendTime(std::string& out, std::chrono::system_clock::time_point tp, std::chrono::seconds offset);
void appendHex(std::string& out, std::string_view bytes);

}  // namespace loglib::detail
