// Function names for the "func" and "fromFunc" fields.
#pragma once

#include <string>
#include <string_view>

namespace loglib::detail {

// Reduces a compiler's function signature to its qualified name:
// "void ns::f(int) const" gives "ns::f".
std::string qualifiedName(std::string_view sig);

// The last element of a qualified name: trailing "/" removed, then the part
// after the last "/", then the part after the last "::". An empty name gives
// ".", a name of only "/" gives "/".
std::string shortFuncName(std::string_view name);

}  // namespace loglib::detail
