/*
 * Turns a line that parses as an object into a console line: time, a three-letter level, an
 * optional caller, '>', key=value pairs, the message and the stack, with ANSI colors on request. A
 * line that fails to parse goes to the sink unchanged.
 */
#include "core/console_writer.h"

#include "utilz/format.h"

namespace loglib::detail {

namespace {

const char* levelAbbrev(std::string_view level, const char*& color) {
  struct Row {
    std::string_view level;
    const char* abbrev;
    const char* color;
  };
  // Exact text: console transcripts.
  static constexpr Row kRows[] = {{"trace", "TRC", "35"}, {"debug", "DBG", "33"}, {"info", "INF", "32"},
                                  {"warn", "WRN", "31"},  {"error", "ERR", "31"}, {"fatal", "FTL", "31"},
                                  {"panic", "PNC", "31"}};
  for (const Row& r : kRows) {
    if (r.level == level) {
      color = r.color;
      return r.abbrev;
    }
  }
  color = "90";
  return "???";
}

}  // namespace

std::string formatConsoleLine(const ParsedLine& p, bool color) {
  static constexpr std::string_view kReset = "\x1b[0m";
  std::string s;
  const char* levelColor = nullptr;
  const char* abbrev = levelAbbrev(p.level, levelColor);
  if (color) {
    s += "\x1b[90m";
    s += p.time;
    s += kReset;
    s += ' ';
    s += "\x1b[";
    s += levelColor;
    s += 'm';
    s += abbrev;
    s += kReset;
    s += ' ';
  } else {
    s += p.time;
    s += ' ';
    s += abbrev;
    s += ' ';
  }
  if (!p.caller.empty()) {
    s += p.caller;
    s += ' ';
  }
  s += color ? "\x1b[36m>\x1b[0m" : ">";
  for (const auto& pair : p.pairs) {
    // Text values are quoted; any other value goes out exactly as parsed.
    const std::string value = pair.isText ? utilz::Quote(pair.value) : pair.value;
    if (!color) {
      s += ' ';
      s += pair.key;
      s += '=';
      s += value;
    } else if (pair.key == "error" && !(pair.value == "null" && !pair.isText)) {
      s += " \x1b[31m";
      s += pair.key;
      s += '=';
      s += value;
      s += kReset;
    } else {
      s += " \x1b[36m";
      s += pair.key;
      s += "=\x1b[90m";
      s += value;
      s += kReset;
    }
  }
  if (color) s += kReset;
  s += ' ';
  s += p.message;
  // At most one newline is added; an empty message still leaves a space before it.
  if (s.back() != '\n') s += '\n';
  if (!p.stack.empty()) {
    s += p.stack;
    if (s.back() != '\n') s += '\n';
  }
  return s;
}

utilz::Result<std::size_t> ConsoleWriter::WriteEntry(const Entry& entry) {
  ParsedLine p;
  std::string_view line = entry.line;
  // Only the parser sees the line without its newline; the fallback writes entry.line with it
  // intact.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  utilz::Error e;
  if (parseLine(line, p)) {
    e = sink_->Write(formatConsoleLine(p, color_));
  } else {
    e = sink_->Write(entry.line);  // not a JSON object: shown as it came
  }
  if (!e.ok()) return e;
  // Success reports the size of the incoming line, not the length of the formatted text.
  return entry.line.size();
}

utilz::Error ConsoleWriter::Close() {
  if (auto* c = dynamic_cast<Closer*>(sink_.get()); c != nullptr) return c->Close();
  return {};
}

}  // namespace loglib::detail
