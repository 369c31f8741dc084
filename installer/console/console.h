// What the setup shows the user: the palette, coloured output and the line
// kinds that every step uses. Everything goes to standard output; write
// errors are ignored, since showing progress must never stop a run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"

namespace installer {

struct Color {
  std::uint8_t r, g, b;
};

extern const Color colorBrand;
extern const Color colorLabel;
extern const Color colorValue;
extern const Color colorDone;
extern const Color colorFailDetail;
extern const Color colorText;
extern const Color colorLink;
extern const Color colorSuccess;
extern const Color colorError;

// One operand of a printed line: a text or an error's message.
class ConsoleOperand {
 public:
  ConsoleOperand(std::string_view s) : text_(s) {}               // NOLINT: implicit by design
  ConsoleOperand(const std::string& s) : text_(s) {}             // NOLINT
  ConsoleOperand(const char* s) : text_(s) {}                    // NOLINT
  ConsoleOperand(const utilz::Error& e) : text_(e.message()) {}  // NOLINT
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// Whether colour sequences are written; judged once from the terminal
// environment (see color_support.h), never from whether standard output is
// a terminal.
bool colorEnabled();
// Re-reads the environment (tests change it).
void resetColorJudgement();

// Writes the text in the colour, without a line break.
void printColored(const Color& c, std::string_view text);
// Writes the operands joined by one space in the colour, then the line break
// after the colour's reset.
void printlnColored(const Color& c, const std::vector<ConsoleOperand>& operands);
template <typename... Args>
void printlnColored(const Color& c, const Args&... operands) {
  printlnColored(c, std::vector<ConsoleOperand>{ConsoleOperand(operands)...});
}
// A plain line break.
void printNewline();
// Writes the text as it is, whatever the colour judgement (the progress bar
// brings its own fixed colours).
void printRaw(std::string_view text);

// The colour sequences around a text, as written when colour is on; with
// colour off, the text with any colour sequences of its own removed.
std::string colorize(const Color& c, std::string_view text);

// The prompt style: bold white in the basic terminal codes, for questions.
// Follows the same colour rules as the palette.
std::string promptStyled(std::string_view text);
void printPrompt(std::string_view text);

// Line kinds. Callers pass the whole text, symbols included, so the line
// reads in the code as it reads on the console.
// A step line "» <text>... " in colorText, no line break; completed by one
// of the next.
void printStep(std::string_view text);
void printDone();       // "✓ DONE" in colorDone, line break
void printSkipped();    // "✓ SKIPPED" in colorDone, line break
void printErrorHead();  // "✗ ERROR" in colorError, line break
// Completes a step line whose sub-steps follow: "▷" in colorDone, line break.
void printSubStepMarker();
// A sub-step line "  ⋮ <text>... " in colorLabel, no line break; completed
// by printDone.
void printSubStep(std::string_view text);
// A detail line "⊙ ..." in colorFailDetail; with an error, label and error
// text joined by one space, and a line "⊙ <detail>" with the error's detail
// (a failed command's own words) when it has one.
void printDetail(std::string_view line);
void printDetail(std::string_view label, const utilz::Error& err);
// The separator under a completed flow is one column wider.
inline constexpr int kCompletedSeparatorWidth = 79;
// 78 (or, for a completed flow, kCompletedSeparatorWidth) "─" in colorText,
// then a line break.
void printSeparator(int width = 78);
// The end of a completed flow: an empty line, the text in colorSuccess, an
// empty line and the completed flow's separator.
void printFlowCompleted(std::string_view text);

}  // namespace installer
