// Whether the terminal environment asks for colour output.
#pragma once

namespace installer {

// Judges colour support from the environment that describes the terminal,
// never from whether standard output is one, first rule that applies:
//   NO_COLOR non-empty                         -> no colour
//   FORCE_COLOR non-empty, not "0" or "false"  -> colour
//   COLORTERM non-empty                        -> colour
//   TERM_PROGRAM non-empty                     -> colour
//   TERM unset, empty or "dumb"                -> no colour
//   TERM in the terminal description database  -> colour when it has colours
//   TERM unknown to the database               -> colour when its name says so
//                                                 ("color", "256", "direct")
// Reads the database quietly: never prints and never ends the process.
bool colorSupportedByEnvironment();

}  // namespace installer
