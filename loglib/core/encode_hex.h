// The line format's byte values: lowercase hex digits in quotes.
#pragma once

#include <string>
#include <string_view>

namespace loglib::detail {

void appendHex(std::string& out, std::string_view bytes);

}  // namespace loglib::detail
