/*
 * Turns parsed log lines into W3C extended log lines. A record with a message becomes a "# "
 * comment line carrying the time, level, key pairs and message; any other record becomes one row
 * of fixed fields in the column order the header announces. W3CWriter parses each entry and writes
 * through the RotatingFileWriter, whose onNewFile callback, set in getW3CFileWriter, puts the
 * header at the top of every file. Escaping keeps control bytes and separators from splitting
 * lines or columns.
 */
#include "files/w3c_formatter.h"

#include <cstdint>

#include "core/line_stamp.h"
#include "utilz/hex.h"

namespace loglib::detail {

namespace {

// "YYYY-MM-DD hh:mm:ss" in UTC.
std::string w3cStamp(std::chrono::system_clock::time_point t) {
  std::string s;
  appendStampSeconds(s, t, false);
  return s;
}

bool isUnicodeSpace(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the UTF-8 sequence s[at, at+n), or a value that is no
// space when the bytes do not form one.
std::uint32_t decode(std::string_view s, std::size_t at, std::size_t n) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  if (n == 1) return b(0) < 0x80 ? b(0) : 0xFFFFFFFF;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0xFFFFFFFF;
  }
  // Only 2- and 3-byte forms are decoded, because every code point isUnicodeSpace accepts lies
  // below 0x10000.
  if (n == 2 && (b(0) & 0xE0) == 0xC0) return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  if (n == 3 && (b(0) & 0xF0) == 0xE0) return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  return 0xFFFFFFFF;
}

std::size_t leadLength(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  // Continuation bytes and 4-byte leads give 0, which stops the leading trim.
  return 0;
}

// Without leading and trailing white space (Unicode's, as UTF-8).
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = leadLength(static_cast<unsigned char>(s.front()));
    if (n == 0 || n > s.size() || !isUnicodeSpace(decode(s, 0, n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t n = 1;
    while (n < 3 && n < s.size() && (static_cast<unsigned char>(s[s.size() - n]) & 0xC0) == 0x80) ++n;
    if (!isUnicodeSpace(decode(s, s.size() - n, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

// The value of the last pair with this key; empty when there is none.
std::string_view lastValue(const ParsedLine& p, std::string_view key) {
  // Searched from the end, so the last pair with the key wins.
  for (auto it = p.pairs.rbegin(); it != p.pairs.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return {};
}

}  // namespace

bool isW3CControlByte(unsigned char b) { return b < 0x20 || b == 0x7F; }

std::string w3cControlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isW3CControlByte(c)) {
      out += ch;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      utilz::AppendHexByte(out, c);
    }
  }
  return out;
}

std::string w3cFieldOrDash(std::string_view s) {
  if (s.empty()) return "-";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Unreserved characters stay, a space becomes '+', '/' stays, and anything else is
    // percent-escaped. Example: "a b/c" gives "a+b/c". Since columns are split on spaces, no raw
    // space can shift a column.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (keep) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else if (c == '/') {
      out += '/';  // the escape of "/" is undone: paths stay readable
    } else {
      out += '%';
      utilz::AppendHexByte(out, c, true);
    }
  }
  return out;
}

std::string w3cString(std::string_view s) {
  if (s.empty()) return "-";
  std::string out = "\"";
  // Control bytes are escaped first, then each quote is doubled: say "hi" becomes "say ""hi"""
  // inside the outer quotes.
  for (const char ch : w3cControlEscape(s)) {
    out += ch;
    if (ch == '"') out += '"';
  }
  out += '"';
  return out;
}

std::string w3cLine(const ParsedLine& p, std::chrono::system_clock::time_point now) {
  const std::string when = w3cStamp(now);
  if (!p.message.empty()) {
    std::string pairs;
    for (const auto& pair : p.pairs) {
      pairs += w3cControlEscape(pair.key);
      pairs += ':';
      if (pair.isText) {
        pairs += '"';
        pairs += w3cControlEscape(pair.value);
        pairs += '"';
      } else {
        pairs += w3cControlEscape(pair.value);
      }
      pairs += ' ';
    }
    // Also drops the space left after the last pair; without pairs the braces are omitted.
    const std::string_view trimmed = trimSpace(pairs);
    // Exact text: stored W3C logs.
    // The level is one word in every line the logger makes; a line from
    // elsewhere must not break the file's lines with it either.
    std::string line = "# " + when + " " + (p.level.empty() ? std::string("????") : w3cControlEscape(p.level));
    if (!trimmed.empty()) {
      line += " {";
      line += trimmed;
      line += '}';
    }
    line += " > ";
    line += w3cControlEscape(p.message);
    line += "\r\n";
    return line;
  }
  struct Field {
    std::string_view key;
    bool quoted;
  };
  // Exact text: the logger's field names, in the header's column order.
  static constexpr Field kFields[] = {
      {"clientIp", false},      {"username", false},      {"serverIp", false},        {"serverPort", false},
      {"method", false},        {"path", false},          {"queryString", false},     {"statusCode", false},
      {"srvToCliBytes", false}, {"cliToSrvBytes", false}, {"latencyMillisec", false}, {"userAgent", true},
      {"nodeId", false},        {"sessionId", false},     {"protocol", false},        {"service", false},
      {"latencyHuman", true},   {"comment", true},
  };
  // The stamp has a space between date and time, so it fills the header's separate date and time
  // columns.
  std::string line = when;
  for (const Field& f : kFields) {
    // A missing field comes back empty and is written as "-".
    const std::string_view v = lastValue(p, f.key);
    line += ' ';
    line += f.quoted ? w3cString(v) : w3cFieldOrDash(v);
  }
  line += "\r\n";
  return line;
}

utilz::Result<std::size_t> w3cFormatter(Writer& w, const ParsedLine& p) {
  const std::string line = w3cLine(p, std::chrono::system_clock::now());
  if (utilz::Error e = w.Write(line); !e.ok()) return e;
  return line.size();
}

std::string w3cHeader(std::string_view logName, std::chrono::system_clock::time_point now) {
  // Exact text: stored W3C logs.
  std::string h = "#";
  h += logName;
  h += "\r\n#Version: 1.0\r\n#Date: ";
  h += w3cStamp(now);
  h += "\r\n#Fields: date time c-ip cs-username s-ip s-port cs-method cs-uri-stem cs-uri-query sc-status sc-bytes "
       "cs-bytes time-taken cs(UserAgent) x-node x-session x-protocol x-sender x-latency-human x-comment\r\n";
  return h;
}

utilz::Result<std::size_t> W3CWriter::WriteEntry(const Entry& entry) {
  std::string_view line = entry.line;
  // Only one trailing '\n' is removed; a '\r' before it stays and is later escaped as "\r".
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  ParsedLine p;
  if (!parseLine(line, p)) {
    // Not a JSON object: kept as a comment, so the file stays readable.
    p = ParsedLine{};
    p.message = std::string(line);
  }
  auto r = w3cFormatter(*file_, p);
  if (!r.ok()) return r.error();
  // Reports the size of the entry, not of the formatted line.
  return entry.line.size();
}

utilz::Result<std::shared_ptr<RotatingFileWriter>> getW3CFileWriter(RotatingFileOptions options,
                                                                    const std::string& logName) {
  // logName is copied into the callback, and each file's header carries the time that file was
  // opened.
  options.onNewFile = [logName] { return w3cHeader(logName, std::chrono::system_clock::now()); };
  // Left unpublished, so the caller must call Publish or Discard.
  return RotatingFileWriter::OpenUnpublished(std::move(options));
}

}  // namespace loglib::detail
