#include <cmath>
#include <cstdint>

#include "core/encode_number.h"
#include "loglib/generic.h"

namespace loglib::detail {

std::string printedForm(const nlohmann::json& j) {
  // Compact output; invalid UTF-8 is replaced instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

void appendJSONText(std::string& out, const std::string& s, bool html, bool replaceInvalid) {
  // With the strict handler, invalid UTF-8 makes dump throw a nlohmann type_error, which reaches
  // the caller.
  const std::string quoted = nlohmann::json(s).dump(
      -1, ' ', false,
      replaceInvalid ? nlohmann::json::error_handler_t::replace : nlohmann::json::error_handler_t::strict);
  if (!html) {
    out += quoted;
    return;
  }
  // The escaping can run on the already quoted text because dump leaves <, > and & as they are.
  for (char c : quoted) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
}

}  // namespace

bool appendJSON(std::string& out, const nlohmann::json& j, bool html, bool replaceInvalid) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::string: appendJSONText(out, j.get_ref<const std::string&>(), html, replaceInvalid); return true;
    case T::number_integer: appendInt(out, j.get<std::int64_t>()); return true;
    case T::number_unsigned: appendUint(out, j.get<std::uint64_t>()); return true;
    case T::number_float: {
      const double d = j.get<double>();
      // On false, out keeps whatever was appended before the failing value.
      if (!std::isfinite(d)) return false;
      // A double that holds a widened float prints with the float's shorter digits, so 0.1f gives
      // 0.1 instead of 0.10000000149011612.
      if (widenedFloat(d)) {
        appendFloat(out, static_cast<float>(d));
      } else {
        appendDouble(out, d);
      }
      return true;
    }
    case T::object: {
      out += '{';
      bool first = true;
      // Keys come in the object's iteration order, which for nlohmann::json's default std::map is
      // sorted.
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ',';
        first = false;
        appendJSONText(out, k, html, replaceInvalid);
        out += ':';
        if (!appendJSON(out, v, html, replaceInvalid)) return false;
      }
      out += '}';
      return true;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ',';
        first = false;
        if (!appendJSON(out, v, html, replaceInvalid)) return false;
      }
      out += ']';
      return true;
    }
    default:  // null, booleans, binary
      out += j.dump();
      return true;
  }
}

}  // namespace loglib::detail
