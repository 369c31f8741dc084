// RFC 3339 date-times, "YYYY-MM-DDThh:mm:ss" with a fraction and a zone: the
// line format's time values, the syslog stamp and the chain anchor's times.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace loglib::detail {

// Appends "YYYY-MM-DDThh:mm:ss" of the calendar fields.
void appendDateTime(std::string& out, int year, int month, int day, int hour, int minute, int second);
// Appends "Z" for offset 0, else "+hh:mm" or "-hh:mm".
void appendZoneOffset(std::string& out, std::int64_t offsetSeconds);

// "YYYY-MM-DDThh:mm:ss.nnnnnnnnnZ": nine fraction digits, UTC.
std::string rfc3339Nanos(std::chrono::system_clock::time_point t);
// Reads the UTC form above; fractions of any length up to 9 digits, or none.
// False for a time the clock cannot hold (before 1678 or after 2261).
bool parseRFC3339(const std::string& s, std::chrono::system_clock::time_point& out);

}  // namespace loglib::detail
