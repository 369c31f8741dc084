/*
 * Writes coloured console lines. Colour is a 24-bit foreground escape around the text, judged once
 * from NO_COLOR and TERM and cached. When colour is off, escapes already in the text are stripped.
 * Every write goes to standard output through writeAll, which finishes short writes, retries
 * interrupted ones and drops errors.
 */
#include "installer/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace installer {

const Color colorBrand{244, 91, 6};
const Color colorLabel{102, 102, 102};
const Color colorValue{0, 122, 255};
const Color colorDone{0, 193, 89};
const Color colorFailDetail{255, 59, 48};
const Color colorText{164, 164, 164};
const Color colorLink{0, 158, 255};
const Color colorSuccess{71, 203, 116};
const Color colorError{255, 94, 59};

namespace {

// colorEnabled fills this in on first use; resetColorJudgement sets it back to -1 so the
// environment is read again.
int judged = -1;  // -1 not judged yet, else 0/1

bool judgeColor() {
  const char* noColor = std::getenv("NO_COLOR");
  // Any non-empty NO_COLOR turns colour off, even "0".
  if (noColor != nullptr && *noColor != '\0') return false;
  const char* term = std::getenv("TERM");
  // An unset, empty or "dumb" TERM means no colour.
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

void writeAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // console errors never stop a run
    }
    // After a short write only the unwritten tail is retried.
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string stripColorSequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Removes only sequences of ESC, "[", digits or semicolons, then "m", such as "\x1b[1;31m";
    // any other escape stays in the text.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

bool colorEnabled() {
  if (judged < 0) judged = judgeColor() ? 1 : 0;
  return judged == 1;
}

void resetColorJudgement() { judged = -1; }

std::string colorize(const Color& c, std::string_view text) {
  if (!colorEnabled()) return stripColorSequences(text);
  char start[32];
  // For example, colorDone gives "\x1b[38;2;0;193;89m".
  std::snprintf(start, sizeof start, "\x1b[38;2;%d;%d;%dm", c.r, c.g, c.b);
  static constexpr std::string_view kReset = "\x1b[0m";
  std::string out = start;
  // A reset inside the text would end the colour early; continue it.
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(kReset, pos);
    if (hit == std::string_view::npos) break;
    // Copies up to and including the inner reset, then starts the colour again: "a", reset, "b"
    // becomes start, "a", reset, start, "b", reset.
    out.append(text.substr(pos, hit + kReset.size() - pos));
    out += start;
    pos = hit + kReset.size();
  }
  out.append(text.substr(pos));
  out += kReset;
  return out;
}

void printColored(const Color& c, std::string_view text) { writeAll(colorize(c, text)); }

void printlnColored(const Color& c, const std::vector<ConsoleOperand>& operands) {
  std::string text;
  for (size_t i = 0; i < operands.size(); ++i) {
    // Operands are joined by single spaces into one line, which is coloured as a whole and written
    // with its newline in a single writeAll.
    if (i > 0) text += ' ';
    text += operands[i].text();
  }
  std::string line = colorize(c, text);
  line += '\n';
  writeAll(line);
}

void printNewline() { writeAll("\n"); }

void printStep(std::string_view text) { printColored(colorText, text); }
void printDone() { printlnColored(colorDone, "✓ DONE"); }
void printSkipped() { printlnColored(colorDone, "✓ SKIPPED"); }
void printErrorHead() { printlnColored(colorError, "✗ ERROR"); }
void printDetail(std::string_view line) { printlnColored(colorFailDetail, line); }
void printDetail(std::string_view label, const utilz::Error& err) {
  printlnColored(colorFailDetail, label, err);
}

void printSeparator(int width) {
  std::string line;
  // Each "─" takes several bytes in UTF-8, so width counts characters, not bytes.
  for (int i = 0; i < width; ++i) line += "─";
  printlnColored(colorText, line);
}

}  // namespace installer
