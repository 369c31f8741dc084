// The coloured-output routine and the line kinds, byte for byte.
#include "console/console.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "console_capture.h"
#include "utilz/error.h"

namespace {

using consoletest::captureStdout;
using consoletest::kColorOff;
using consoletest::kColorOn;
using consoletest::ScopedEnv;

// Closes every coloured piece in the expected strings.
const std::string kReset = "\x1b[0m";

// colorize wraps the text in the colour's start sequence and one reset; each entry's components
// must come out as decimal numbers.
TEST(ConsoleTest, PaletteWritesItsComponentsInDecimal) {
  struct Case {
    const char* name;
    // A reference to the library's own palette object, so the test checks what the console really
    // uses.
    const installer::Color& color;
    const char* start;
  };
  const Case cases[] = {
      {"brand", installer::colorBrand, "\x1b[38;2;244;91;6m"},
      {"label", installer::colorLabel, "\x1b[38;2;102;102;102m"},
      {"value", installer::colorValue, "\x1b[38;2;0;122;255m"},
      {"done", installer::colorDone, "\x1b[38;2;0;193;89m"},
      {"fail detail", installer::colorFailDetail, "\x1b[38;2;255;59;48m"},
      {"text", installer::colorText, "\x1b[38;2;164;164;164m"},
      {"link", installer::colorLink, "\x1b[38;2;0;158;255m"},
      {"success", installer::colorSuccess, "\x1b[38;2;71;203;116m"},
      {"error", installer::colorError, "\x1b[38;2;255;94;59m"},
  };
  // One ScopedEnv for all cases is enough, because colorize takes no output and the judgement
  // stays on throughout.
  ScopedEnv env(kColorOn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(installer::colorize(c.color, "x"), std::string(c.start) + "x" + kReset);
  }
}

TEST(ConsoleTest, ColoredOutput) {
  const utilz::Error cause = utilz::Error::New("disk full");
  const std::string text = "\x1b[38;2;164;164;164m";
  const std::string done = "\x1b[38;2;0;193;89m";
  struct Case {
    const char* name;
    bool color;
    std::function<void()> print;
    std::string want;
  };
  // printlnColored joins its operands with one space each, an Error printing its message, and an
  // empty operand still gets its space ("a", "", "b" gives "a  b"). With colour on, each reset
  // inside the text reopens the colour: "a\x1b[0mb\x1b[0m" becomes text a reset text b reset text
  // reset. With colour off, only complete SGR sequences ending in m are stripped; ESC[2K and the
  // cut-off ESC[1; stay.
  const Case cases[] = {
      {"text in colour", true, [] { installer::printColored(installer::colorText, "» Step... "); },
       text + "» Step... " + kReset},
      {"text without colour", false, [] { installer::printColored(installer::colorText, "» Step... "); }, "» Step... "},
      {"line break after the reset", true, [] { installer::printlnColored(installer::colorDone, "✓ DONE"); },
       done + "✓ DONE" + kReset + "\n"},
      {"operands joined by one space", true,
       [&] { installer::printlnColored(installer::colorDone, "a", std::string("b c"), cause); },
       done + "a b c disk full" + kReset + "\n"},
      {"operands without colour", false,
       [&] { installer::printlnColored(installer::colorDone, "a", std::string("b c"), cause); }, "a b c disk full\n"},
      {"no operands", false, [] { installer::printlnColored(installer::colorDone); }, "\n"},
      {"empty operands keep their blanks", false, [] { installer::printlnColored(installer::colorDone, "a", "", "b"); },
       "a  b\n"},
      {"reset inside the text continues the colour", true,
       [] { installer::printColored(installer::colorText, "a\x1b[0mb\x1b[0m"); },
       text + "a" + kReset + text + "b" + kReset + text + kReset},
      {"own colour sequences stripped when off", false,
       [] { installer::printColored(installer::colorText, "\x1b[1;31mred\x1b[0m \x1b[38;2;1;2;3mrgb\x1b[m"); },
       "red rgb"},
      {"other escapes survive when off", false,
       [] { installer::printColored(installer::colorText, "\x1b[2Kline\x1b[1;"); }, "\x1b[2Kline\x1b[1;"},
      {"own colour sequences kept when on", true, [] { installer::printColored(installer::colorText, "\x1b[1mb"); },
       text + "\x1b[1mb" + kReset},
      {"prompt style", true, [] { installer::printPrompt("▶ Go? [y/N] "); }, "\x1b[37;1m▶ Go? [y/N] " + kReset},
      {"prompt style without colour", false, [] { installer::printPrompt("▶ Go? [y/N] "); }, "▶ Go? [y/N] "},
      {"empty line has no colour", true, [] { installer::printNewline(); }, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop, so each case gets a fresh judgement and the host's environment is
    // restored after it.
    ScopedEnv env(c.color ? kColorOn : kColorOff);
    EXPECT_EQ(captureStdout(c.print), c.want);
  }
}

// Each print function runs twice, once plain and once coloured, and must match both expected texts
// byte for byte.
TEST(ConsoleTest, LineKinds) {
  const utilz::Error cause = utilz::Error::New("permission denied");
  // The separator character is multibyte in UTF-8, so it is appended in a loop: 78 characters by
  // default, 79 when passed.
  std::string sep78, sep79;
  for (int i = 0; i < 78; ++i) sep78 += "─";
  sep79 = sep78 + "─";
  struct Case {
    const char* name;
    std::function<void()> print;
    std::string plain;
    std::string colored;
  };
  const Case cases[] = {
      {"step completed",
       [] {
         // printStep leaves the line open in the text colour; printDone closes it on the same line
         // with its own colour and a line feed.
         installer::printStep("» Doing it... ");
         installer::printDone();
       },
       "» Doing it... ✓ DONE\n", "\x1b[38;2;164;164;164m» Doing it... \x1b[0m\x1b[38;2;0;193;89m✓ DONE\x1b[0m\n"},
      {"step skipped",
       [] {
         installer::printStep("» Doing it... ");
         installer::printSkipped();
       },
       "» Doing it... ✓ SKIPPED\n", "\x1b[38;2;164;164;164m» Doing it... \x1b[0m\x1b[38;2;0;193;89m✓ SKIPPED\x1b[0m\n"},
      {"sub-steps",
       [] {
         installer::printStep("» Outer... ");
         // The marker ends the outer line with ▷ and a line feed; the sub-step that follows is
         // drawn in the label colour, not the text colour.
         installer::printSubStepMarker();
         installer::printSubStep("  ⋮ Inner... ");
         installer::printDone();
       },
       "» Outer... ▷\n  ⋮ Inner... ✓ DONE\n",
       "\x1b[38;2;164;164;164m» Outer... \x1b[0m\x1b[38;2;0;193;89m▷\x1b[0m\n"
       "\x1b[38;2;102;102;102m  ⋮ Inner... \x1b[0m\x1b[38;2;0;193;89m✓ DONE\x1b[0m\n"},
      {"error block",
       [&] {
         installer::printStep("» Doing it... ");
         // The error head closes the open step in the error colour; each detail line uses the
         // fail-detail colour and joins its operands with one space, as printlnColored does.
         installer::printErrorHead();
         installer::printDetail("⊙ Reason:", cause);
         installer::printDetail("⊙ Nothing was changed.");
       },
       "» Doing it... ✗ ERROR\n⊙ Reason: permission denied\n⊙ Nothing was changed.\n",
       "\x1b[38;2;164;164;164m» Doing it... \x1b[0m\x1b[38;2;255;94;59m✗ ERROR\x1b[0m\n"
       "\x1b[38;2;255;59;48m⊙ Reason: permission denied\x1b[0m\n"
       "\x1b[38;2;255;59;48m⊙ Nothing was changed.\x1b[0m\n"},
      {"separator", [] { installer::printSeparator(); }, sep78 + "\n", "\x1b[38;2;164;164;164m" + sep78 + "\x1b[0m\n"},
      {"closing separator", [] { installer::printSeparator(79); }, sep79 + "\n",
       "\x1b[38;2;164;164;164m" + sep79 + "\x1b[0m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ScopedEnv env(kColorOff);
      EXPECT_EQ(captureStdout(c.print), c.plain);
    }
    {
      ScopedEnv env(kColorOn);
      EXPECT_EQ(captureStdout(c.print), c.colored);
    }
  }
}

// The judgement is made once and kept until it is asked to look again.
TEST(ConsoleTest, ColourJudgementIsKept) {
  ScopedEnv env(kColorOn);
  ASSERT_TRUE(installer::colorEnabled());
  ::setenv("NO_COLOR", "1", 1);
  // Still true: the judgement made at the assert above is kept, not taken again from the changed
  // environment.
  EXPECT_TRUE(installer::colorEnabled());
  installer::resetColorJudgement();
  EXPECT_FALSE(installer::colorEnabled());
}

}  // namespace
