// The service's unit file as this setup's daemon writes it, and how the
// installed one differs from it.
#pragma once

#include <string>

namespace installer {

// Where "zelkd svc install" puts the unit.
std::string expectedUnitPath();

// What differs between the installed unit files (the service's, then its
// socket's) and those this setup's daemon writes (their text, regular files
// of root's with mode 0644), in words; empty when nothing does.
std::string unitFileDrift();

}  // namespace installer
