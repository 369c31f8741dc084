// The actions of the command line.
#pragma once

namespace installer {

// The action of "install": opens the run's log, classifies the machine and
// hands over to the matching installation flow. Ends the process with exit
// status 1 itself when a step fails.
void DoInstall();

// The action of "uninstall".
void DoUninstall();

// The action of "verify": compares the installation with this setup and
// changes nothing. Ends the process with exit status 1 when anything
// differs; with the json setting, standard output is one JSON object.
void DoVerify();

}  // namespace installer
