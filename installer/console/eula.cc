/*
 * Prints the EULA notice as a fixed series of coloured lines that must come in this order, since
 * each call writes straight to standard output.
 */
#include "eula.h"

#include "console.h"
#include "zelk_version.h"

namespace installer {

void printEULA() {
  // Exact text: console transcripts.
  printSeparator(78);
  printNewline();
  // The heading brings its own empty line.
  printColored(colorLabel, "» End User License Agreement (EULA):\n\n");
  printlnColored(colorText, "  You must read and accept all the terms of the EULA before installing");
  printlnColored(colorText, "  this software.");
  printNewline();
  // No line break here, so the link that follows in colorLink ends this same line.
  printColored(colorText, "  The full EULA is available at: ");
  printlnColored(colorLink, zelk::kEulaUrl);
  printNewline();
  printlnColored(colorText, "  By typing 'y' at the prompt below, you acknowledge that you have read");
  printlnColored(colorText, "  and accept ALL terms of the EULA.");
  printNewline();
  printlnColored(colorText, "  Installation will abort if you do not accept.");
  printNewline();
}

}  // namespace installer
