// Generic values for log entries: maps, records with to_json and lists of
// them, written as JSON. Kept apart from the setters of plain values because
// the JSON library is slow to compile; include it only where such values are
// logged.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "loglib/value.h"

namespace loglib::detail {

std::string printedForm(const nlohmann::json& j);
// The JSON encoding of j with numbers as in the line (sorted keys come with
// nlohmann's objects). False when j holds a number JSON cannot carry (NaN,
// infinity); out then holds a partial text. With html, "<", ">" and "&" in
// texts become \u003c, \u003e and \u0026. Invalid UTF-8 in a text becomes
// U+FFFD with replaceInvalid, else it throws.
bool appendJSON(std::string& out, const nlohmann::json& j, bool html, bool replaceInvalid);

template <typename T>
struct genericEncoder {
  static_assert(std::is_constructible_v<nlohmann::json, const T&>, "loglib::Value: no encoding for this type");

  // As a value: its JSON with sorted keys, or its printed form as text.
  static genericEncoding Encode(const T& v) {
    nlohmann::json j;
    genericEncoding enc;
    try {
      j = v;
      enc.json = appendJSON(enc.text, j, false, false);
    } catch (const std::exception&) {
      enc.json = false;
    }
    if (!enc.json) enc.text = printedForm(j);
    return enc;
  }

  // As a record: its JSON (HTML-safe, invalid UTF-8 replaced), or nothing.
  static std::optional<std::string> EncodeStruct(const T& v) {
    try {
      const nlohmann::json j = v;
      std::string text;
      if (appendJSON(text, j, true, true)) return text;
    } catch (const std::exception&) {}
    return std::nullopt;
  }
};

}  // namespace loglib::detail
