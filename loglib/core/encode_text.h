// The line format's texts and keys: double quotes, the format's escapes,
// invalid UTF-8 replaced.
#pragma once

#include <string>
#include <string_view>

namespace loglib::detail {

// A text value in double quotes with the line format's escapes.
// Invalid UTF-8 becomes U+FFFD.
void appendText(std::string& out, std::string_view s);
// ',' and the key in double quotes with a text value's escapes, then ':';
// a key without special bytes is copied as it is.
void appendKey(std::string& out, std::string_view key);

}  // namespace loglib::detail
