// The flows: the fixed sequences of steps that an install or uninstall run
// hands over to, and the hooks between them. A failing step ends the run
// through fail(), so a flow either reaches its closing text or stops at that
// step, leaving the machine as the step left it.
#pragma once

#include "console/install_type.h"
#include "installer/payload.h"

namespace installer {

class askedAhead;

// Whether the service runs may have been asked ahead (askServiceExists).
void doNewInstallation(const PayloadTree& payload, const askedAhead* running = nullptr);
// type is update or repair; only an update asks the installed daemon for
// its version first.
void doUpdateOrRepairInstallation(const PayloadTree& payload, installType type);
// Complete, though no classification selects it yet.
void doUpgradeInstallation(const PayloadTree& payload);
void doUninstall();

// What an update, a repair and an upgrade do once the service is stopped:
// the files, the service (registered again when it went missing), the
// post-update tasks and the uninstaller.
void replaceInstalledProduct(const PayloadTree& payload);

// Hooks between the steps of the flows.
void postInstall();
void preUpdate();
void postUpdate();
void preUninstall();

}  // namespace installer
