// The command line of zelk-setup. Kept free of the parser's headers so the
// program's entry point compiles in a moment.
#pragma once

namespace cmd {

// Parses the process's arguments and runs the chosen command's action. Ends
// the process with status 1 when the command line is rejected.
void Execute(int argc, char** argv);

}  // namespace cmd
