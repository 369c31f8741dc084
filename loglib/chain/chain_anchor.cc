/*
 * Turns chain anchors into compact JSON objects with a fixed key order and reads them back. The
 * input can be a single JSON array or JSON Lines with one anchor object per line. Both read paths
 * pass each object to anchorFrom, which checks each key's type and returns the first failure.
 * ParseChainAnchors adds the 1-based element or line number to that failure.
 */
#include <nlohmann/json.hpp>

#include "core/rfc3339.h"
#include "loglib/chain.h"
#include "utilz/format.h"

namespace loglib {

std::string ChainAnchorJSON(const ChainAnchor& a) {
  // Exact text: stored anchors and the verifier.
  nlohmann::ordered_json j;
  // ordered_json keeps keys in insertion order, so the stored text always lists them in this
  // order.
  j["ChainID"] = a.ChainID;
  j["Seq"] = a.Seq;
  j["LineCount"] = a.LineCount;
  j["ChainMAC"] = a.ChainMAC;
  j["First"] = detail::rfc3339Nanos(a.First);
  j["Last"] = detail::rfc3339Nanos(a.Last);
  j["Final"] = a.Final;
  // A width of -1 gives one compact line with no indentation, and the replace handler writes
  // invalid UTF-8 in a string as replacement characters instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Exact text: the keys, as in ChainAnchorJSON, and the errors, which the
// verifier reports.
utilz::Result<ChainAnchor> anchorFrom(const nlohmann::json& j) {
  // A top-level array, string or number is rejected here, before any key lookup.
  if (!j.is_object()) return utilz::Error::New("not a JSON object");
  ChainAnchor a;
  auto text = [&](const char* key, std::string& out) -> utilz::Error {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return utilz::Errorf("%s must be a text", key);
    out = it->get<std::string>();
    return {};
  };
  auto number = [&](const char* key, std::uint64_t& out) -> utilz::Error {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return utilz::Errorf("%s must be an unsigned number", key);
    out = it->get<std::uint64_t>();
    return {};
  };
  auto time = [&](const char* key, std::chrono::system_clock::time_point& out) -> utilz::Error {
    const auto it = j.find(key);
    if (it == j.end()) return {};  // times are informative; the verifier does not need them
    if (!it->is_string() || !detail::parseRFC3339(it->get<std::string>(), out)) {
      return utilz::Errorf("%s must be an RFC 3339 UTC time", key);
    }
    return {};
  };
  // Each helper in the list runs before the loop starts, but errors are checked in list order. So
  // when both ChainID and Seq are bad, only the ChainID error is returned.
  for (utilz::Error e : {text("ChainID", a.ChainID), number("Seq", a.Seq), number("LineCount", a.LineCount),
                         text("ChainMAC", a.ChainMAC), time("First", a.First), time("Last", a.Last)}) {
    if (!e.ok()) return e;
  }
  // A missing Final keeps the ChainAnchor default, while a present Final must be a JSON boolean.
  if (const auto it = j.find("Final"); it != j.end()) {
    if (!it->is_boolean()) return utilz::Error::New("Final must be true or false");
    a.Final = it->get<bool>();
  }
  return a;
}

}  // namespace

utilz::Result<std::vector<ChainAnchor>> ParseChainAnchors(std::string_view text) {
  std::vector<ChainAnchor> out;
  std::size_t first = text.find_first_not_of(" \t\r\n");
  // Leading blanks are skipped, and only a '[' selects array mode. Any other text, including empty
  // or all-blank text, is read as lines, and empty text gives an empty vector.
  if (first != std::string_view::npos && text[first] == '[') {
    // With exceptions off, bad JSON comes back as a discarded value instead of throwing.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return utilz::Error::New("anchors: not a valid JSON array");
    for (std::size_t i = 0; i < j.size(); ++i) {
      auto a = anchorFrom(j[i]);
      if (!a.ok()) return utilz::Errorf("anchors: element %d: %w", static_cast<int>(i + 1), a.error());
      out.push_back(std::move(a).value());
    }
    return out;
  }
  std::size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // When there is no line feed, the rest of the text is this line and the loop ends after it.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Blank lines, including a lone carriage return, are skipped but still counted, so reported
    // numbers match the file's own lines.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) return utilz::Errorf("anchors: line %d: not valid JSON", static_cast<int>(lineNo));
    auto a = anchorFrom(j);
    if (!a.ok()) return utilz::Errorf("anchors: line %d: %w", static_cast<int>(lineNo), a.error());
    out.push_back(std::move(a).value());
  }
  return out;
}

}  // namespace loglib
