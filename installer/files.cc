#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "console/console.h"
#include "copy_engine.h"
#include "installed_files.h"
#include "service.h"
#include "service_unit.h"
#include "signature.h"
#include "step.h"
#include "unit_file.h"
#include "utilz/durable_file.h"
#include "utilz/files_dirs.h"
#include "utilz/format.h"
#include "utilz/posix.h"
#include "zelk_version.h"

namespace installer {

namespace {

// Exact text: console transcripts.
// An error block's detail lines, followed by what the user needs to know to
// carry on: whether the file at path is still the previous version or the
// new one (replaced: its rename happened, only the folder's flush failed).
// No flow stops the service for the copy, so there is none to restart.
std::vector<failDetail> withRecovery(std::initializer_list<failDetail> details, std::string_view path, bool replaced) {
  std::vector<failDetail> all(details);
  if (replaced) {
    all.emplace_back("⊙ The new version is in place, but may not survive a power cut:", path);
  } else if (utilz::FileExists(std::string(path))) {
    all.emplace_back("⊙ The previous version is still in place:", path);
  }
  return all;
}

// copyLocalFile's work once the source is open.
// Exact text: stored logs.
utilz::Error copyOpenLocalFile(int srcFd, const std::string& source, const std::string& destinationPath, mode_t mode,
                               bool* replaced) {
  stepScope step(stepLevel::trace, kSvc, "copyLocalFile",
                 [&](loglib::LogEntry e) { return std::move(e).Str("src", source).Str("dst", destinationPath); });
  struct stat st {};
  if (::fstat(srcFd, &st) != 0) {
    utilz::Error err = utilz::ErrnoError("stat " + source);
    step.error().Tag("open_source").Error(err).Comment("Error opening source file %s", source).Write();
    return err;
  }
  // Copying a file onto itself would replace it with what it already holds.
  if (isSameFile(destinationPath, st)) {
    step.info()
        .Str("src", source)
        .Str("dst", destinationPath)
        .Comment("Source and destination are the same file, nothing to copy")
        .Write();
    return {};
  }
  return replaceWithCopy(step, srcFd, 0, static_cast<std::uint64_t>(st.st_size), source, destinationPath, mode, {},
                         "Error copying file content", replaced);
}

// Removes one file of the uninstaller, what names it ("binary",
// "signature"); a file already gone is no error.
// Exact text: console transcripts and stored logs.
utilz::Error removeUninstallerPart(const stepScope& step, const std::string& path, const char* what) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  const utilz::Error cause = utilz::ErrnoError(utilz::Sprintf("remove %s", path));
  step.error().Error(cause).Comment("Failed to remove uninstaller %s", what).Write();
  return utilz::Errorf("failed to remove uninstaller %s: %v", what, cause);
}

}  // namespace

utilz::Error ensureFolderExists(const std::string& path) {
  // Exact text: stored logs.
  constexpr char kFn[] = "ensureFolderExists";
  stepScope step(stepLevel::trace, kSvc, kFn, [&](loglib::LogEntry e) { return std::move(e).Str("dir", path); });
  if (utilz::DirExists(path)) return {};
  step.info().Tag("mkdir").Comment("Creating directory %s", path).Write();
  if (utilz::Error err = utilz::MkdirAll(path, 0755); !err.ok()) {
    step.error().Error(err).Comment("Error creating directory %s", path).Write();
    return err;
  }
  step.info().Comment("Directory %s created successfully", path).Write();
  return {};
}

void ensureAppFolders() {
  // Exact text: console transcripts and stored logs.
  stepScope step(stepLevel::info, kSvc, "ensureAppFolders");
  printStep("» Ensuring necessary directories exist... ");
  struct role {
    const char* path;
    const char* ensuring;
    const char* failed;
    const char* detail;
  };
  static constexpr role kRoles[] = {
      {zelk::kBaseFolder, "Ensuring base folder exist", "Failed to ensure base folder exists",
       "⊙ Failed to ensure base folder exists:"},
      {zelk::kBinFolder, "Ensuring bin folder exists", "Failed to ensure bin folder exists",
       "⊙ Failed to ensure bin folder exists:"},
      {zelk::kDataFolder, "Ensuring data folder exists", "Failed to ensure data folder exists",
       "⊙ Failed to ensure data folder exists:"},
  };
  for (const role& r : kRoles) {
    step.debug().Comment("%s", r.ensuring).Write();
    if (utilz::Error err = ensureFolderExists(r.path); !err.ok()) {
      failStep(step.error().Error(err).Comment("%s", r.failed), {{r.detail, err}});
    }
  }
  printDone();
  step.info().Comment("All necessary directories ensured successfully").Write();
}

void installFiles(const PayloadTree& payload) {
  // Exact text: console transcripts and stored logs.
  stepScope step(stepLevel::info, kSvc, "installFiles", "Installing ZELK files from embedded filesystem");
  // Folders others could write to would let them swap the files after the
  // copy.
  if (utilz::Error err = secureInstalledFolders(); !err.ok()) {
    failStep(step.error().Error(err).Comment("Error securing the installation folders"),
             withRecovery({"⊙ Unable to secure the installation folders", {"⊙ Reason:", err}}, {}, false));
  }
  const installedFile& eula = installedEula();
  step.debug().Str("file", "zelk-eula.pdf").Str("destination", eula.path).Comment("Copying ZELK EULA file").Write();
  bool replaced = false;
  if (utilz::Error err = copyFileWithProgress(payload, eula.payloadName, eula.path, eula.mode, &replaced); !err.ok()) {
    failStep(step.error().Str("file", "zelk-eula.pdf").Error(err).Comment("Error copying ZELK EULA file"),
             withRecovery({"⊙ Unable to install file: zelk-eula.pdf", {"⊙ Reason:", err}}, eula.path, replaced));
  }
  const installedFile& daemon = installedDaemon();
  step.debug().Str("file", "zelkd").Str("destination", daemon.path).Comment("Copying ZELK daemon binary").Write();
  // The bits come with the copy: the daemon is never in place without them.
  if (utilz::Error err = copyFileWithProgress(payload, daemon.payloadName, daemon.path, daemon.mode, &replaced);
      !err.ok()) {
    failStep(step.error().Str("file", "zelkd").Error(err).Comment("Error copying ZELK daemon binary"),
             withRecovery({{"⊙ Unable to install file:", "zelkd"}, {"⊙ Reason:", err}}, daemon.path, replaced));
  }
  step.info().Comment("All ZELK files installed successfully").Write();
}

utilz::Error copyFileWithProgress(const PayloadTree& payload, std::string_view name, const std::string& destinationPath,
                                  mode_t mode, bool* replaced) {
  if (replaced != nullptr) *replaced = false;
  // Exact text: console transcripts and stored logs.
  constexpr char kFn[] = "copyFileWithProgress";
  stepScope step(stepLevel::trace, kSvc, kFn,
                 [&](loglib::LogEntry e) { return std::move(e).Str("src", name).Str("dst", destinationPath); });
  auto file = payload.Open(name);
  if (!file.ok()) {
    step.error().Tag("open_source").Error(file.error()).Comment("Error opening source file %s", name).Write();
    return file.error();
  }
  struct stat st {};
  if (::fstat(payload.fd(), &st) != 0) {
    utilz::Error err = utilz::ErrnoError(utilz::Sprintf("stat %s", name));
    step.error().Tag("stat_source").Error(err).Comment("Error getting source file info").Write();
    return err;
  }
  if (isSameFile(destinationPath, st)) {
    utilz::Error err = utilz::Error::New(utilz::Sprintf("copy %s: %s is the setup itself", name, destinationPath));
    step.error()
        .Tag("create_destination")
        .Error(err)
        .Comment("Error creating destination file %s", destinationPath)
        .Write();
    return err;
  }
  return replaceWithCopy(step, payload.fd(), file.value().offset, file.value().size, std::string(name), destinationPath,
                         mode, name, "Error copying file", replaced);
}

utilz::Error copyLocalFile(const std::string& source, const std::string& destinationPath, mode_t mode, bool* replaced) {
  // Exact text: stored logs.
  if (replaced != nullptr) *replaced = false;
  const utilz::UniqueFd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.valid()) {
    utilz::Error err = utilz::ErrnoError("open " + source);
    stepScope step(stepLevel::trace, kSvc, "copyLocalFile",
                   [&](loglib::LogEntry e) { return std::move(e).Str("src", source).Str("dst", destinationPath); });
    step.error().Tag("open_source").Error(err).Comment("Error opening source file %s", source).Write();
    return err;
  }
  return copyOpenLocalFile(src.get(), source, destinationPath, mode, replaced);
}

utilz::Error copyLocalFile(const OpenExecutable& source, const std::string& destinationPath, mode_t mode,
                           bool* replaced) {
  if (replaced != nullptr) *replaced = false;
  return copyOpenLocalFile(source.fd.get(), source.path, destinationPath, mode, replaced);
}

// Exact text: console transcripts and stored logs.
utilz::Error secureInstalledFolders() {
  stepScope step(stepLevel::trace, kSvc, "secureInstalledFolders");
  for (const folderDrift& d : driftedFolders()) {
    const mode_t want = d.own ? 0755 : d.mode & ~mode_t{022};
    const gid_t gid = d.own ? 0 : d.gid;
    if ((d.uid != 0 || d.gid != gid) && ::chown(d.path.c_str(), 0, gid) != 0) {
      return utilz::ErrnoError("chown " + d.path);
    }
    // After the owner: a change of owner may clear the set-id bits.
    if (::chmod(d.path.c_str(), want) != 0) return utilz::ErrnoError("chmod " + d.path);
    const std::string was = modeText(d.mode, d.uid, d.gid), now = modeText(want, 0, gid);
    step.info().Str("folder", d.path).Str("was", was).Str("now", now).Comment("Folder owner and mode mended").Write();
    if (!d.own) printlnColored(colorError, "⚠", d.path, "was", was + "; it is now", now + ".");
  }
  return {};
}

utilz::Error sysChmodPlusX(const std::string& path) {
  stepScope step(stepLevel::trace, kSvc, "sysChmodPlusX",
                 [&](loglib::LogEntry e) { return std::move(e).Str("file", path); });
  if (::chmod(path.c_str(), 0755) != 0) return utilz::ErrnoError("chmod " + path);
  return {};
}

void installUninstaller() {
  // Exact text: console transcripts and stored logs.
  stepScope step(stepLevel::info, kSvc, "installUninstaller", "Installing uninstaller script");
  printStep("» Configuring uninstaller... ");
  auto self = RunningExecutable();
  if (!self.ok()) {
    failStep(step.error().Error(self.error()).Comment("Failed to get executable path"),
             {{"⊙ Failed to get executable path:", self.error()}});
  }
  const OpenExecutable& exe = *self.value();
  if (utilz::Error err = utilz::MkdirAll(utilz::DirOf(installedUninstaller().path), 0755); !err.ok()) {
    failStep(step.error().Error(err).Comment("Failed to create uninstaller directory"),
             {{"⊙ Failed to create uninstaller directory:", err}});
  }
  // The very bytes that were checked at the start, not whatever lies beside
  // the executable by now.
  const installedFile& sigFile = installedUninstallerSignature();
  const installedFile& copy = installedUninstaller();
  bool replaced = false;
  utilz::Result<std::string> sig = checkedSignature();
  utilz::Error err = sig.ok() ? utilz::ReplaceFileContents(sigFile.path, kTempTag, sig.value(), sigFile.mode,
                                                           utilz::kRootOwner, &replaced)
                              : sig.error();
  if (!err.ok()) {
    failStep(step.error().Error(err).Comment("Failed to copy uninstaller signature"),
             withRecovery({{"⊙ Failed to copy uninstaller signature:", err}}, sigFile.path, replaced));
  }
  // An update or repair run from the uninstaller itself has nothing to
  // copy, only its owner and mode to mend.
  struct stat self_st {};
  if (::fstat(exe.fd.get(), &self_st) == 0 && isSameFile(copy.path, self_st)) {
    if (::fchown(exe.fd.get(), 0, 0) != 0 || ::fchmod(exe.fd.get(), copy.mode) != 0) {
      err = utilz::ErrnoError("set owner and mode of " + copy.path);
      failStep(step.error().Error(err).Comment("Failed to copy uninstaller binary"),
               {{"⊙ Failed to copy uninstaller binary:", err}});
    }
    step.info().Comment("The running setup is the uninstaller, nothing to copy").Write();
    printDone();
    return;
  }
  if (err = copyLocalFile(exe, copy.path, copy.mode, &replaced); !err.ok()) {
    failStep(step.error().Error(err).Comment("Failed to copy uninstaller binary"),
             withRecovery({{"⊙ Failed to copy uninstaller binary:", err}}, copy.path, replaced));
  }
  step.info().Comment("Uninstaller binary installed successfully").Write();
  printDone();
}

void removeInstallationFiles() {
  // Exact text: console transcripts and stored logs.
  stepScope step(stepLevel::info, kSvc, "removeInstallationFiles", "Removing installation files");
  printStep("» Removing installation files... ");
  struct role {
    const char* path;
    const char* failed;
    const char* detail;
  };
  static constexpr role kRoles[] = {
      {zelk::kBinFolder, "Failed to remove binaries directory", "⊙ Failed to remove binaries directory:"},
      {zelk::kDataFolder, "Failed to remove data directory", "⊙ Failed to remove data directory:"},
      {zelk::kBaseFolder, "Failed to remove base directory", "⊙ Failed to remove base directory:"},
  };
  for (const role& r : kRoles) {
    std::error_code ec;
    std::filesystem::remove_all(r.path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      const utilz::Error err =
          utilz::Error::FromErrno(ec.value(), utilz::Sprintf("remove %s: %s", r.path, ec.message()));
      failStep(step.error().Error(err).Comment("%s", r.failed), {{r.detail, err}});
    }
  }
  // The maker's folder above the base folder goes too when nothing else is
  // left in it; anything another product keeps there stays.
  const std::string vendor = utilz::DirOf(zelk::kBaseFolder);
  if (::rmdir(vendor.c_str()) == 0) {
    step.info().Comment("Removed the empty folder %s", vendor).Write();
  } else if (errno != ENOENT) {
    step.info().Error(utilz::ErrnoError("rmdir " + vendor)).Comment("Kept the folder %s", vendor).Write();
  }
  step.info().Comment("Installation files removed successfully").Write();
  printDone();
}

void removeLeftoverTemporaries() {
  // Exact text: stored logs.
  auto remove = [](const std::string& path, const char* tag) {
    if (utilz::Error err = utilz::RemoveTemporariesOf(path, tag); !err.ok()) {
      logger()
          .Inf()
          .Svc(kSvc)
          .Fn("removeLeftoverTemporaries")
          .Error(err)
          .Comment("Cannot remove the temporary of an earlier run")
          .Write();
    }
  };
  for (const installedFile& f : installedFiles()) remove(f.path, kTempTag);
  // Those of a killed "zelkd svc install"; one run by hand at this moment
  // would lose its temporary and fail, never leave half a unit.
  remove(expectedUnitPath(), zelkd::kUnitTempTag);
  remove(zelkd::ServiceConfig{}.socketUnitPath(), zelkd::kUnitTempTag);
}

void removeUninstallerIfExists() {
  // Exact text: console transcripts and stored logs.
  stepScope step(stepLevel::info, kSvc, "removeUninstallerIfExists", "Removing uninstaller binary if it exists");
  // A cut-short run may have removed the copy and left its signature.
  if (!utilz::FileExists(installedUninstaller().path) && !utilz::FileExists(installedUninstallerSignature().path)) {
    step.info().Comment("No uninstaller binary found, skipping removal").Write();
    return;
  }
  printStep("» Removing uninstaller... ");
  if (utilz::Error err = sysRemoveUninstaller(); !err.ok()) {
    step.error().Error(err).Comment("Failed to remove uninstaller binary").Write();
    printErrorHead();
    printDetail("⊙ Failed to remove uninstaller binary:", err);
    printDetail("⊙ This is not critical, but you may want to remove this file manually:");
    printlnColored(colorFailDetail, "  ⋮ ", installedUninstaller().path);
    return;
  }
  printDone();
  step.info().Comment("Uninstaller binary removed successfully").Write();
}

utilz::Error sysRemoveUninstaller() {
  stepScope step(stepLevel::trace, kSvc, "sysRemoveUninstaller");
  // Exact text: stored logs.
  step.debug().Comment("Directly removing uninstaller on Linux").Write();
  if (utilz::Error err = removeUninstallerPart(step, installedUninstaller().path, "binary"); !err.ok()) return err;
  if (utilz::Error err = removeUninstallerPart(step, installedUninstallerSignature().path, "signature"); !err.ok())
    return err;
  step.debug().Comment("Uninstaller removed successfully").Write();
  return {};
}

}  // namespace installer
