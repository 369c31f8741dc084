// The EULA notice shown before a new installation.
#include "console/eula.h"

#include <gtest/gtest.h>

#include <string>

#include "console_capture.h"
#include "zelk_version.h"

namespace {

using consoletest::captureStdout;
using consoletest::kColorOff;
using consoletest::kColorOn;
using consoletest::ScopedEnv;

// Matches the default 78-character separator that opens the notice; built in a loop because the
// character is multibyte.
std::string separator() {
  std::string s;
  for (int i = 0; i < 78; ++i) s += "─";
  return s;
}

// printEULA is passed as the function itself, since it takes no arguments.
TEST(EulaTest, PlainText) {
  ScopedEnv env(kColorOff);
  EXPECT_EQ(captureStdout(installer::printEULA),
            separator() +
                "\n"
                "\n"
                "» End User License Agreement (EULA):\n"
                "\n"
                "  You must read and accept all the terms of the EULA before installing\n"
                "  this software.\n"
                "\n"
                "  The full EULA is available at: " +
                std::string(zelk::kEulaUrl) +
                "\n"
                "\n"
                "  By typing 'y' at the prompt below, you acknowledge that you have read\n"
                "  and accept ALL terms of the EULA.\n"
                "\n"
                "  Installation will abort if you do not accept.\n"
                "\n");
}

TEST(EulaTest, Colours) {
  ScopedEnv env(kColorOn);
  const std::string out = captureStdout(installer::printEULA);
  const std::string text = "\x1b[38;2;164;164;164m";
  const std::string reset = "\x1b[0m";
  // Only fragments are pinned in colour, each searched for anywhere in the output.
  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"separator opens it", text + separator() + reset + "\n\n"},
      {"heading in the label colour, its empty line inside",
       "\n\x1b[38;2;102;102;102m» End User License Agreement (EULA):\n\n" + reset + text},
      {"body in the text colour", text + "  and accept ALL terms of the EULA." + reset + "\n"},
      {"address in the link colour after the text",
       text + "  The full EULA is available at: " + reset + "\x1b[38;2;0;158;255m" + zelk::kEulaUrl + reset + "\n\n"},
      {"empty line closes it", text + "  Installation will abort if you do not accept." + reset + "\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
  // The last fragment must end the output and the first must begin it, so nothing is printed
  // around the notice.
  EXPECT_EQ(out.rfind(cases[4].want), out.size() - cases[4].want.size());
  EXPECT_EQ(out.find(cases[0].want), 0u);
}

}  // namespace
