// The two actions of the command line.
#pragma once

namespace installer {

// The action of "install": opens the run's log, classifies the machine and
// hands over to the matching installation flow. Ends the process with exit
// status 1 itself when a step fails.
void DoInstall();

// The action of "uninstall".
void DoUninstall();

}  // namespace installer
