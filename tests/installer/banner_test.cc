// The banner that opens every run.
#include "console/banner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "console_capture.h"
#include "zelk_version.h"

namespace {

using consoletest::captureStdout;
using consoletest::kColorOff;
using consoletest::kColorOn;
using consoletest::ScopedEnv;

// Splits on line feeds with getline, so a final line feed adds no empty row while an empty line
// inside the text does: "a\nb" gives {"a", "b"}, "a\n" gives {"a"} and "a\n\nb" gives {"a", "",
// "b"}.
std::vector<std::string> rows(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string row; std::getline(in, row);) out.push_back(row);
  return out;
}

// The art is the small font's lettering: equal rows of the font's strokes,
// no line break at either end, the font's blank descender row kept.
TEST(BannerTest, ArtIsTheFontsLettering) {
  const std::string_view art = installer::kBannerArt;
  ASSERT_FALSE(art.empty());
  EXPECT_NE(art.front(), '\n');
  EXPECT_NE(art.back(), '\n');
  const std::vector<std::string> r = rows(art);
  // Four lettered rows plus the all-blank row checked below; because rows() drops only a final
  // line feed, a blank last row still counts here.
  ASSERT_EQ(r.size(), 5u);
  for (const std::string& row : r) {
    SCOPED_TRACE(row);
    // Every row must be as wide as the first, so the art prints as a rectangle with no ragged
    // right edge.
    EXPECT_EQ(row.size(), r[0].size());
    EXPECT_EQ(row.find_first_not_of(" _|/\\()',`<>-V"), std::string::npos);
  }
  // The fifth row holds only spaces.
  EXPECT_EQ(r[4].find_first_not_of(' '), std::string::npos);
  // The exclamation mark closes every lettered row.
  EXPECT_EQ(r[0].substr(r[0].size() - 4), "___ ");
  EXPECT_EQ(r[3].substr(r[3].size() - 3), "(_)");
}

// With NO_COLOR the banner has no escape bytes; the expected text also fixes the operating system
// and architecture as linux and amd64.
TEST(BannerTest, PlainText) {
  ScopedEnv env(kColorOff);
  const std::string out = captureStdout([] { installer::printBanner(installer::kNewInstallation); });
  EXPECT_EQ(out, std::string(installer::kBannerArt) + "\n\n» Version: " + zelk::kPackagedVersion +
                     " • Operating System: linux • Architecture: amd64\n"
                     "» Install type: new installation\n\n");
}

// Raw integers are cast to installType, so 6 and values outside the named ones, such as -1 and 99,
// must all print "unknown".
TEST(BannerTest, InstallTypeLabels) {
  struct Case {
    int type;
    const char* label;
  };
  const Case cases[] = {{0, "new installation"}, {1, "update"},  {2, "repair"},   {3, "upgrade"}, {4, "uninstallation"},
                        {5, "verification"},     {6, "unknown"}, {-1, "unknown"}, {99, "unknown"}};
  ScopedEnv env(kColorOff);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string out = captureStdout([&] { installer::printBanner(static_cast<installer::installType>(c.type)); });
    // Matching the line feed before and the blank line after makes the label the whole value that
    // ends the banner, so "update" would not match a longer label.
    EXPECT_NE(out.find("\n» Install type: " + std::string(c.label) + "\n\n"), std::string::npos) << out;
  }
}

TEST(BannerTest, Colours) {
  ScopedEnv env(kColorOn);
  const std::string out = captureStdout([] { installer::printBanner(installer::kRepair); });
  // ANSI 24-bit foreground sequences, ESC[38;2;R;G;Bm; each label and each value is wrapped on its
  // own and closed by its own reset, and the install type uses a colour of its own rather than the
  // value colour.
  const std::string label = "\x1b[38;2;102;102;102m";
  const std::string value = "\x1b[38;2;0;122;255m";
  const std::string reset = "\x1b[0m";
  EXPECT_EQ(out,
            "\x1b[38;2;244;91;6m" + std::string(installer::kBannerArt) + reset + "\n" +   // art
                "\n" +                                                                    //
                label + "» Version: " + reset + value + zelk::kPackagedVersion + reset +  //
                label + " • Operating System: " + reset + value + "linux" + reset +       //
                label + " • Architecture: " + reset + value + "amd64" + reset + "\n" +    //
                label + "» Install type: " + reset + "\x1b[38;2;0;193;89mrepair" + reset + "\n\n");
}

}  // namespace
