// The banner that opens every run.
#pragma once

#include <string_view>

#include "install_type.h"

namespace installer {

// "Quelvanta ZELK!" in the small lettering, one line per row of the font,
// rows joined by line breaks, no line break before the first or after the
// last row.
extern const std::string_view kBannerArt;

// The art in colorBrand, an empty line, the version, operating system and
// architecture line, the install type line (its label in colorDone; "unknown"
// for a value without a label), an empty line.
void printBanner(installType type);

}  // namespace installer
