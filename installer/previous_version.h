// The previous version kept beside the new one during an update: its daemon
// and EULA under a second name (a hard link, so nothing is copied) and its
// unit files as copies, until the new daemon serves. Kept before the first
// file is replaced and dropped after the new daemon is confirmed, so a run
// killed anywhere leaves the last version that served within reach: the
// next run keeps what it finds kept, and a name not kept yet means that its
// file was never replaced.
#pragma once

#include "utilz/error.h"

namespace installer {

// The name tag of the kept files: ".<name>.zelk-setup-prev".
inline constexpr char kPreviousTag[] = "zelk-setup-prev";

// Keeps the installed daemon, EULA and units unless an earlier run kept
// them already. True when a previous daemon is kept (there is something to
// go back to).
utilz::Result<bool> keepPreviousVersion();

// Puts the kept version back in place of the new one (the files renamed
// back, the units rewritten and reloaded when they differ) and forgets it.
utilz::Error putBackPreviousVersion();

// Forgets the kept version once the new one serves; failures only logged.
void dropPreviousVersion();

// keepPreviousVersion as a step of the flows: prints nothing when it
// succeeds; its failure, before anything is replaced, ends the run.
bool keepPreviousVersionStep();

}  // namespace installer
