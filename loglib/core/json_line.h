// The JSON line read back: the console and W3C writers rewrite each line
// from its parts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace loglib::detail {

// A JSON line split into its parts; the special keys count at their first
// occurrence, every other key stays a pair in line order.
struct ParsedLine {
  struct Pair {
    std::string key;
    std::string value;  // unescaped text, or the JSON text of other values
    bool isText = false;
  };
  std::string time, level, message, caller, callerFunc, stack;
  std::vector<Pair> pairs;
};

// Splits a JSON object line; false when it is not one.
bool parseLine(std::string_view line, ParsedLine& out);

}  // namespace loglib::detail
