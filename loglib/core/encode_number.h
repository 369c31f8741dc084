// The line format's numbers: integers as they are, floating point by the
// float rule.
#pragma once

#include <cstdint>
#include <string>

namespace loglib::detail {

void appendInt(std::string& out, std::int64_t v);
void appendUint(std::string& out, std::uint64_t v);
// The float rule: "NaN", "+Inf", "-Inf" quoted; integral doubles up to 2^53
// as integers; else the shortest round-trip digits, exponent form below 1e-6
// and from 1e21 (1e-7, 1.5e+21), plain decimal padded with zeros between.
void appendDouble(std::string& out, double v);
void appendFloat(std::string& out, float v);
// Whether d holds a 32-bit float value whose own shortest text is shorter,
// as a float widened on its way into a JSON record does (0.1f reads as
// 0.10000000149011612).
bool widenedFloat(double d);

}  // namespace loglib::detail
