// zelk-logverify's command line and report, apart from the process.
#pragma once

#include <cstdio>

namespace zelk {

// Runs zelk-logverify with argv (argv[0] the program's name): the report on
// out, usage complaints on err; the exit status (0 verified, 1 a fault,
// 2 usage).
int LogVerifyMain(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace zelk
