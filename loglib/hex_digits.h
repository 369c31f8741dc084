// The hex digits the library's encoders write, one table for each case.
#pragma once

namespace loglib::detail {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

}  // namespace loglib::detail
