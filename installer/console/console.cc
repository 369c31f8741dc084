/*
 * Turns palette colours and prompt text into terminal sequences and writes console lines to
 * standard output. The coloured printers build their text through colorize or promptStyled, which
 * ask colorEnabled; that judgement is kept in an atomic and read again only after
 * resetColorJudgement. With colour off, styled also drops the caller's own colour sequences, so
 * plain output carries none. The line-kind helpers fix the palette colour for each kind of line.
 */
#include "console.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "color_support.h"
#include "utilz/hex.h"
#include "utilz/posix.h"

namespace installer {

namespace {

constexpr int hexDigit(char c) {
  const unsigned char v = utilz::HexValue(c);
  if (v > 15) throw "not a hexadecimal digit";  // a compile error in a constant
  return v;
}

// "#RRGGBB"; evaluated while compiling, so a wrong text does not build.
consteval Color hexColor(const char (&hex)[8]) {
  if (hex[0] != '#') throw "colour must begin with #";
  // Each byte takes the digit at i as its high half and the next digit as its low half: "A4" gives
  // 10 * 16 + 4 = 164.
  auto byte = [&](int i) { return static_cast<std::uint8_t>(hexDigit(hex[i]) * 16 + hexDigit(hex[i + 1])); };
  return Color{byte(1), byte(3), byte(5)};
}

}  // namespace

// Exact text: console transcripts.
const Color colorBrand = hexColor("#F45B06");
const Color colorLabel = hexColor("#666666");
const Color colorValue = hexColor("#007AFF");
const Color colorDone = hexColor("#00C159");
const Color colorFailDetail = hexColor("#FF3B30");
const Color colorText = hexColor("#A4A4A4");
const Color colorLink = hexColor("#009EFF");
const Color colorSuccess = hexColor("#47CB74");
const Color colorError = hexColor("#FF5E3B");

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kPromptStart = "\x1b[37;1m";

// -1 not judged yet, else 0/1.
std::atomic<int> judged{-1};

// Removes ESC "[" digits-and-semicolons "m"; other escapes stay.
std::string stripColorSequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only sequences closed by "m" are removed: "\x1b[1;31mhi" gives "hi", while "\x1b[2J" reaches
    // "J" and is copied unchanged.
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

std::string styled(std::string_view start, std::string_view text) {
  // With colour off, no start sequence or reset is written either.
  if (!colorEnabled()) return stripColorSequences(text);
  std::string out(start);
  // A reset inside the text would end the colour early; continue it.
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(kReset, pos);
    if (hit == std::string_view::npos) break;
    // Each reset is kept and the start sequence written right after it: with start S, "a<reset>b"
    // becomes S "a<reset>" S "b" <reset>.
    out.append(text.substr(pos, hit + kReset.size() - pos));
    out += start;
    pos = hit + kReset.size();
  }
  out.append(text.substr(pos));
  out += kReset;
  return out;
}

std::string startSequence(const Color& c) {
  return "\x1b[38;2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b) + "m";
}

}  // namespace

bool colorEnabled() {
  int v = judged.load();
  // The first call judges. Two threads that both still see -1 each judge and store, and with an
  // unchanged environment they store the same value.
  if (v < 0) {
    v = colorSupportedByEnvironment() ? 1 : 0;
    judged.store(v);
  }
  return v == 1;
}

// The next colorEnabled call reads the environment again.
void resetColorJudgement() { judged.store(-1); }

std::string colorize(const Color& c, std::string_view text) { return styled(startSequence(c), text); }

std::string promptStyled(std::string_view text) { return styled(kPromptStart, text); }

void printPrompt(std::string_view text) { printRaw(promptStyled(text)); }

void printColored(const Color& c, std::string_view text) { printRaw(colorize(c, text)); }

void printlnColored(const Color& c, const std::vector<ConsoleOperand>& operands) {
  std::string text;
  for (size_t i = 0; i < operands.size(); ++i) {
    // An empty operand list gives an empty line: only the colour's start and reset, then the
    // break.
    if (i > 0) text += ' ';
    text += operands[i].text();
  }
  std::string line = colorize(c, text);
  line += '\n';
  printRaw(line);
}

void printRaw(std::string_view text) {
  // Console errors never stop a run.
  (void)utilz::WriteAll(STDOUT_FILENO, text);  // best-effort
}

void printNewline() { printRaw("\n"); }

// Exact text: console transcripts.
void printStep(std::string_view text) { printColored(colorText, text); }
void printDone() { printlnColored(colorDone, "✓ DONE"); }
void printSkipped() { printlnColored(colorDone, "✓ SKIPPED"); }
void printErrorHead() { printlnColored(colorError, "✗ ERROR"); }
void printSubStepMarker() { printlnColored(colorDone, "▷"); }
void printSubStep(std::string_view text) { printColored(colorLabel, text); }
void printDetail(std::string_view line) { printlnColored(colorFailDetail, line); }
void printDetail(std::string_view label, const utilz::Error& err) {
  printlnColored(colorFailDetail, label, err);
  // The first line always joins the label and the error's message. The second line appears only
  // when the error has a detail.
  if (!err.detail().empty()) printlnColored(colorFailDetail, "⊙", err.detail());
}

void printSeparator(int width) {
  std::string line;
  // Each "─" is several bytes in UTF-8 but one column, so width counts columns. A width of zero or
  // less gives an empty line.
  for (int i = 0; i < width; ++i) line += "─";
  printlnColored(colorText, line);
}

void printFlowCompleted(std::string_view text) {
  printNewline();
  printlnColored(colorSuccess, text);
  printNewline();
  printSeparator(kCompletedSeparatorWidth);
}

}  // namespace installer
