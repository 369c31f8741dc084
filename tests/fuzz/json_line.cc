// The JSON-line reader that the console and W3C writers rewrite lines with,
// held against the JSON library: every object line the library reads, the
// reader reads the same way (the special keys at their first occurrence,
// every other key a pair in line order, texts unescaped, other values their
// JSON text). What it gives, the W3C writer turns into one line.
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "json_line.h"
#include "w3c_formatter.h"

namespace {

using nlohmann::json;

// The top-level members of an object as the library reads them, in order;
// nested values are only marked.
struct Members : nlohmann::json_sax<json> {
  struct Member {
    std::string key;
    bool isText = false;
    std::string text;  // a text value
    json value;        // a number, boolean or null
    bool nested = false;
  };
  std::vector<Member> members;
  int depth = 0;
  bool topIsObject = false;

  bool scalar(json v) {
    if (depth == 1) members.back().value = std::move(v);
    return true;
  }
  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override {
    if (depth == 1) {
      members.back().isText = true;
      members.back().text = v;
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (depth == 0) topIsObject = true;
    if (depth == 1) members.back().nested = true;
    ++depth;
    return true;
  }
  bool key(string_t& k) override {
    if (depth == 1) members.push_back({k});
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth == 1) members.back().nested = true;
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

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
  Special specials[] = {{{"time"}, &p.time},   {{"level"}, &p.level},           {{"message", "msg", "_msg"}, &p.message},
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

// One W3C line: CR LF at its end and nowhere else, no other control byte.
void checkW3CLine(const loglib::detail::ParsedLine& p) {
  const auto noon = std::chrono::system_clock::time_point{} + std::chrono::seconds(1735732800);
  const std::string line = loglib::detail::w3cLine(p, noon);
  FUZZ_CHECK(line.size() >= 2 && line.ends_with("\r\n"), "W3C line does not end in CR LF");
  for (std::size_t i = 0; i + 2 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    FUZZ_CHECK(!loglib::detail::isW3CControlByte(c), "W3C line has control byte %02x at %zu", c, i);
  }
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
  if (read) checkW3CLine(p);
  return 0;
}
