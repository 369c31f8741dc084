#include "core/json_line.h"

#include <cstdint>

#include "utilz/hex.h"

namespace loglib::detail {

namespace {

// A cursor over the line; eat, peek and value skip white space before looking, so separators may
// be padded.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skipSpace() {
    while (i_ < s_.size() && space(s_[i_])) ++i_;
  }
  bool eat(char c) {
    skipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    skipSpace();
    return i_ < s_.size() && s_[i_] == c;
  }
  // The raw text of one JSON value, quotes and brackets included.
  bool value(std::string_view& raw) {
    skipSpace();
    const std::size_t start = i_;
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '"') {
      if (!skipString()) return false;
    } else if (s_[i_] == '{' || s_[i_] == '[') {
      // Nesting is counted across both bracket kinds, and strings are skipped whole, so a bracket
      // or quote inside one does not count; an object or array the line leaves open fails.
      int depth = 0;
      while (i_ < s_.size()) {
        const char c = s_[i_];
        if (c == '"') {
          if (!skipString()) return false;
          continue;
        }
        ++i_;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) break;
      }
      if (depth != 0) return false;
    } else {
      // A number, true, false or null ends at any white space, not only a
      // blank: a tab or line feed after it is not part of its text.
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && !space(s_[i_])) ++i_;
    }
    raw = s_.substr(start, i_ - start);
    // An empty value, as when a comma or closing brace follows the colon directly, counts as none,
    // which also lets parseLine read raw.front() without a check.
    return !raw.empty();
  }

 private:
  // Starts on the opening quote; a backslash always consumes the next byte, so an escaped quote
  // never ends the string. False when the line ends first.
  bool skipString() {
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '\\') {
        ++i_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Encodes a code point as one to four UTF-8 bytes; for example 0xE9 gives 0xC3 0xA9.
void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Reads exactly four hex digits starting at at into v, failing when fewer remain or HexValue marks
// one invalid with 0xff.
bool hex4(std::string_view s, std::size_t at, std::uint32_t& v) {
  if (at + 4 > s.size()) return false;
  v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const unsigned char d = utilz::HexValue(s[i]);
    if (d == 0xff) return false;
    v = v << 4 | d;
  }
  return true;
}

// The text of a quoted JSON string (quotes included in raw).
bool unescape(std::string_view raw, std::string& out) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  out.clear();
  const std::string_view s = raw.substr(1, raw.size() - 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(s, i + 1, cp)) return false;
        i += 4;
        // A high surrogate followed by an escaped low one is joined: 0xD83D and 0xDE00 give
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (cp >= 0xd800 && cp < 0xdc00 && i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          std::uint32_t lo = 0;
          if (hex4(s, i + 3, lo) && lo >= 0xdc00 && lo < 0xe000) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            i += 6;
          }
        }
        if (cp >= 0xd800 && cp < 0xe000) cp = 0xfffd;  // a lone surrogate
        appendUTF8(out, cp);
        break;
      }
      default: return false;
    }
  }
  return true;
}

}  // namespace

bool parseLine(std::string_view line, ParsedLine& out) {
  Scanner sc(line);
  if (!sc.eat('{')) return false;
  bool haveTime = false, haveLevel = false, haveMessage = false, haveCaller = false, haveCallerFunc = false,
       haveStack = false;
  if (sc.eat('}')) return true;
  for (;;) {
    std::string_view rawKey, rawValue;
    std::string key;
    if (!sc.peek('"') || !sc.value(rawKey) || !unescape(rawKey, key)) return false;
    if (!sc.eat(':') || !sc.value(rawValue)) return false;
    // Values other than strings keep their JSON text, and isText records which kind it was, so a
    // writer can tell the string "1" from the number 1.
    const bool isText = rawValue.front() == '"';
    std::string value;
    if (isText) {
      if (!unescape(rawValue, value)) return false;
    } else {
      value = std::string(rawValue);
    }
    // True only when this key is the named special and the first of its kind; a repeat returns
    // false and so falls through to the pairs. "message", "msg" and "_msg" share one flag, so only
    // the first of the three is taken.
    auto special = [&](std::string_view name, bool& have, std::string& into) {
      if (key != name || have) return false;
      have = true;
      into = value;
      return true;
    };
    // Exact text: the logger's field names.
    if (!special("time", haveTime, out.time) && !special("level", haveLevel, out.level) &&
        !special("message", haveMessage, out.message) && !special("msg", haveMessage, out.message) &&
        !special("_msg", haveMessage, out.message) && !special("caller", haveCaller, out.caller) &&
        !special("callerfunc", haveCallerFunc, out.callerFunc) && !special("stack", haveStack, out.stack)) {
      out.pairs.push_back({std::move(key), std::move(value), isText});
    }
    if (sc.eat(',')) continue;
    if (sc.eat('}')) return true;
    return false;
  }
}

}  // namespace loglib::detail
