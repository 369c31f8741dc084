// What the run's log says about the run as a whole, for the operator who
// reads it afterwards: the options it was given, the answer to its question,
// and, as its last line, how it ended and with which exit status.
#pragma once

#include <initializer_list>
#include <string_view>

#include "installer/settings.h"

namespace installer {

// Logs the switches of the command that runs (under fn, the action's name,
// which the last line carries too) and the names of the text options given;
// their values stay out of the log, as one of them is a password.
void logRunOptions(std::string_view fn, std::initializer_list<BoolSetting> switches, bool textOptions = false);

// Logs the answer to the run's question ("eula" or "confirmation"):
// "accepted", "declined", "accepted by --silent", "not asked", ...
void logAnswer(std::string_view question, std::string_view answer);

// What the last line says when the run returns normally: "completed" unless
// set otherwise ("declined", "matches", ...).
void setRunOutcome(std::string_view outcome);

// The last line: outcome and exit status. Written once; a later call does
// nothing.
void logRunEnd(int exitStatus, std::string_view outcome = {});

}  // namespace installer
