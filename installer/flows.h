// The flows: the fixed sequences of steps that an install or uninstall run
// hands over to, and the hooks between them. A failing step ends the run
// through fail(), so a flow either reaches its closing text or stops at that
// step, leaving the machine as the step left it.
#pragma once

namespace installer {

// Hooks between the steps of the flows.
void postInstall();
void preUpdate();
void postUpdate();
void preUninstall();

}  // namespace installer
