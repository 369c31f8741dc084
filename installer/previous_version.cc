#include "previous_version.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "copy_engine.h"
#include "installed_files.h"
#include "os_linux.h"
#include "step.h"
#include "utilz/durable_file.h"
#include "utilz/posix.h"
#include "zelk_version.h"

namespace installer {

namespace {

const std::string kBase = zelk::kBaseFolder;
const std::string kUnitDir = "/etc/systemd/system";

// The files kept by a second name.
std::vector<std::string> linkedFiles() { return {installedDaemon().path, installedEula().path}; }

// One fixed name per file, whichever run kept it: the next run must find it.
std::string keptName(const std::string& path) {
  return utilz::DirOf(path) + "/." + utilz::BaseOf(path) + "." + kPreviousTag;
}

// The units, kept as copies in the base folder; an empty copy stands for
// a unit that was not there.
struct keptUnit {
  std::string unit, path, copy;
};
std::vector<keptUnit> keptUnits() {
  std::vector<keptUnit> units;
  for (const char* suffix : {".service", ".socket"}) {
    const std::string unit = std::string(zelk::kServiceName) + suffix;
    units.push_back({unit, kUnitDir + "/" + unit, keptName(kBase + "/" + unit)});
  }
  return units;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The unit's text, empty when it is not there.
utilz::Result<std::string> unitText(const std::string& path) {
  if (!exists(path)) return std::string();
  return utilz::ReadRegularFileHead(path, 64 * 1024);
}

}  // namespace

// Exact text: stored logs.
utilz::Result<bool> keepPreviousVersion() {
  stepScope step(stepLevel::trace, kSvc, "keepPreviousVersion");
  for (const std::string& path : linkedFiles()) {
    const std::string kept = keptName(path);
    if (exists(kept) || !exists(path)) continue;
    if (::link(path.c_str(), kept.c_str()) != 0) return utilz::ErrnoError("keep " + path + " as " + kept);
  }
  for (const keptUnit& u : keptUnits()) {
    // A killed run's half-written copy; this run holds the lock.
    (void)utilz::RemoveTemporariesOf(u.copy, kTempTag);  // best-effort: a stale one only takes room
    if (exists(u.copy)) continue;
    auto text = unitText(u.path);
    if (!text.ok()) return utilz::Errorf("keep %s: %w", u.path, text.error());
    if (utilz::Error err = utilz::ReplaceFileContents(u.copy, kTempTag, text.value(), 0600, utilz::kRootOwner);
        !err.ok()) {
      return utilz::Errorf("keep %s: %w", u.path, err);
    }
  }
  if (utilz::Error err = utilz::FsyncDir(kBase); !err.ok()) return err;
  const bool kept = exists(keptName(installedDaemon().path));
  step.debug().Bool("kept", kept).Comment("Previous version kept until the new one serves").Write();
  return kept;
}

// Exact text: stored logs and console transcripts (the error texts).
utilz::Error putBackPreviousVersion() {
  stepScope step(stepLevel::trace, kSvc, "putBackPreviousVersion");
  // The units first: the files' renames are what tells a next run that
  // the revert is done.
  bool reload = false;
  for (const keptUnit& u : keptUnits()) {
    if (!exists(u.copy)) continue;
    auto before = utilz::ReadRegularFileHead(u.copy, 64 * 1024);
    if (!before.ok()) return utilz::Errorf("put back %s: %w", u.path, before.error());
    auto now = unitText(u.path);
    if (now.ok() && now.value() == before.value()) continue;
    reload = true;
    if (before.value().empty()) {
      // A unit the previous version did not have; a socket left listening
      // would hold the port that the previous daemon binds itself.
      (void)sysStopService(u.unit);  // best-effort: it may not run
      if (::unlink(u.path.c_str()) != 0 && errno != ENOENT) return utilz::ErrnoError("remove " + u.path);
      for (const char* wants : {"multi-user.target.wants", "sockets.target.wants"}) {
        (void)::unlink((kUnitDir + "/" + wants + "/" + u.unit).c_str());  // best-effort: enabled or not
      }
    } else if (utilz::Error err = utilz::ReplaceFileContents(u.path, kTempTag, before.value(), 0644, utilz::kRootOwner);
               !err.ok()) {
      return utilz::Errorf("put back %s: %w", u.path, err);
    }
  }
  if (reload) {
    if (utilz::Error err = sysDaemonReload(); !err.ok()) return err;
  }
  for (const std::string& path : linkedFiles()) {
    const std::string kept = keptName(path);
    if (!exists(kept)) continue;
    if (::rename(kept.c_str(), path.c_str()) != 0) return utilz::ErrnoError("put back " + path);
  }
  if (utilz::Error err = utilz::FsyncDir(kBase); !err.ok()) return err;
  for (const keptUnit& u : keptUnits()) (void)::unlink(u.copy.c_str());  // best-effort: a later run drops them
  step.debug().Comment("Previous version put back").Write();
  return {};
}

// Exact text: console transcripts and stored logs.
bool keepPreviousVersionStep() {
  stepScope step(stepLevel::info, kSvc, "keepPreviousVersionStep", "Keeping the previous version");
  auto kept = keepPreviousVersion();
  if (!kept.ok()) {
    printStep("» Keeping the previous version... ");
    failStep(step.error().Error(kept.error()).Comment("Unable to keep the previous version"),
             {{"⊙ Unable to keep the previous version:", kept.error()},
              "⊙ Nothing was changed; the previous version still serves"});
  }
  return kept.value();
}

// Exact text: stored logs.
void dropPreviousVersion() {
  stepScope step(stepLevel::trace, kSvc, "dropPreviousVersion");
  // The daemon's kept name last: while it is there, the rest may be kept.
  std::vector<std::string> names;
  for (const keptUnit& u : keptUnits()) names.push_back(u.copy);
  const std::vector<std::string> linked = linkedFiles();
  for (auto it = linked.rbegin(); it != linked.rend(); ++it) names.push_back(keptName(*it));
  for (const std::string& name : names) {
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
      step.info().Error(utilz::ErrnoError("remove " + name)).Comment("Cannot drop the previous version").Write();
    }
  }
  (void)utilz::FsyncDir(kBase);  // best-effort: a kept file that comes back is dropped by the next run
}

}  // namespace installer
