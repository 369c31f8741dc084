#include "banner.h"

#include "console.h"
#include "zelk_version.h"

namespace installer {

// Exact text: console transcripts (the art and the lines below).
// Each row in its own literal: the rows keep the font's trailing blanks, and
// the last row is blank on purpose.
const std::string_view kBannerArt = R"(  ___           _              _          _______ _    _  ___ )"
                                    "\n"
                                    R"( / _ \ _  _ ___| |_ ____ _ _ _| |_ __ _  |_  / __| |  | |/ / |)"
                                    "\n"
                                    R"(| (_) | || / -_) \ V / _` | ' \  _/ _` |  / /| _|| |__| ' <|_|)"
                                    "\n"
                                    R"( \__\_\\_,_\___|_|\_/\__,_|_||_\__\__,_| /___|___|____|_|\_(_))"
                                    "\n"
                                    R"(                                                              )";

void printBanner(installType type) {
  printlnColored(colorBrand, kBannerArt);
  printNewline();
  printColored(colorLabel, "» Version: ");
  printColored(colorValue, zelk::kPackagedVersion);
  printColored(colorLabel, " • Operating System: ");
  printColored(colorValue, "linux");
  printColored(colorLabel, " • Architecture: ");
  printColored(colorValue, "amd64");
  printNewline();
  printColored(colorLabel, "» Install type: ");
  printColored(colorDone, String(type));
  printNewline();
  printNewline();
}

}  // namespace installer
