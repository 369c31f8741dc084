// The JSON-line reader that the console and W3C writers rewrite lines with,
// held against the JSON library: every object line the library reads, the
// reader reads the same way (the special keys at their first occurrence,
// every other key a pair in line order, texts unescaped, other values their
// JSON text). What it gives, the W3C writer turns into one line.
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "core/json_line.h"
#include "files/w3c_formatter.h"
#include "fuzz_check.h"
#include "json_members.h"

namespace {

using fuzz::Members;
using nlohmann::json;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void checkValue(const Members::Member& m, const std::string& value, bool isText) {
  FUZZ_CHECK(isText == m.isText, "key %s: text or not", m.key.c_str());
  if (isText) {
    FUZZ_CHECK(value == m.text, "key %s: text differs", m.key.c_str());
    return;
  }
  // Any other value as its JSON text, nothing around it.
  FUZZ_CHECK(!value.empty() && !isSpace(value.front()) && !isSpace(value.back()), "key %s: value [%s] not bare",
             m.key.c_str(), value.c_str());
  const json again = json::parse(value, nullptr, false);
  FUZZ_CHECK(!again.is_discarded(), "key %s: value [%s] is not JSON", m.key.c_str(), value.c_str());
  if (m.nested) {
    FUZZ_CHECK(again.is_structured(), "key %s: nested value [%s]", m.key.c_str(), value.c_str());
  } else {
    FUZZ_CHECK(again == m.value, "key %s: value [%s] differs", m.key.c_str(), value.c_str());
  }
}

// The parsed line against the library's reading.
void checkAgainst(const Members& ref, const loglib::detail::ParsedLine& p) {
  struct Special {
    std::vector<std::string_view> keys;
    const std::string* into;
    bool seen = false;
  };
  Special specials[] = {
      {{"time"}, &p.time},     {{"level"}, &p.level},           {{"message", "msg", "_msg"}, &p.message},
      {{"caller"}, &p.caller}, {{"callerfunc"}, &p.callerFunc}, {{"stack"}, &p.stack}};
  std::size_t pair = 0;
  for (const auto& m : ref.members) {
    Special* special = nullptr;
    for (auto& s : specials) {
      for (auto k : s.keys) {
        if (k == m.key && !s.seen) special = &s;
      }
    }
    if (special != nullptr) {
      special->seen = true;
      // The special parts keep no kind; a text compares unescaped.
      if (m.isText) FUZZ_CHECK(*special->into == m.text, "special %s differs", m.key.c_str());
      continue;
    }
    FUZZ_CHECK(pair < p.pairs.size(), "pair %s missing", m.key.c_str());
    FUZZ_CHECK(p.pairs[pair].key == m.key, "pair %zu key differs", pair);
    checkValue(m, p.pairs[pair].value, p.pairs[pair].isText);
    ++pair;
  }
  FUZZ_CHECK(pair == p.pairs.size(), "%zu pairs too many", p.pairs.size() - pair);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  loglib::detail::ParsedLine p;
  const bool read = loglib::detail::parseLine(line, p);
  Members ref;
  const bool valid = json::sax_parse(line, &ref, json::input_format_t::json, true);
  if (valid && ref.topIsObject) {
    FUZZ_CHECK(read, "the reader refused a JSON object line");
    checkAgainst(ref, p);
  }
  if (read) fuzz::checkW3CLine(loglib::detail::w3cLine(p, fuzz::kNoon));
  return 0;
}
