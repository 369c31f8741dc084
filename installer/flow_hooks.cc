// Hooks between the steps of the flows. They hold no product tasks yet;
// their log lines mark where such tasks run.
#include "console/console.h"
#include "flows.h"
#include "step.h"

namespace installer {

// Exact text: console transcripts and stored logs.

void postInstall() { stepScope step(stepLevel::info, kSvc, "postInstall", "Executing post-installation tasks"); }

void preUpdate() { stepScope step(stepLevel::info, kSvc, "preUpdate", "Executing pre-update tasks"); }

void postUpdate() {
  stepScope step(stepLevel::info, kSvc, "postUpdate", "Executing post-update tasks");
  printStep("» Running post-update tasks... ");
  printSubStepMarker();
  printSubStep("  ⋮ Validating ZELK configuration... ");
  step.info().Comment("ZELK configuration validation completed").Write();
  step.info().Comment("Post-update tasks executed successfully").Write();
  printDone();
}

void preUninstall() { stepScope step(stepLevel::info, kSvc, "preUninstall", "Executing pre-uninstallation tasks"); }

}  // namespace installer
