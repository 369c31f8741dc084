#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "console.h"
#include "progress_bar.h"
#include "step.h"
#include "utilz/files_dirs.h"
#include "utilz/format.h"
#include "utilz/posix.h"
#include "zelk_version.h"

namespace installer {

namespace {

constexpr char kSvc[] = "installer";
// Large enough that system calls vanish next to the copying, small enough
// that the bar moves several times a second on a slow disk.
constexpr std::uint64_t kChunk = 4 << 20;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The destination of a copy. It is opened without truncation and truncated
// only once it is known not to be the source itself, which the copy would
// otherwise wipe before reading it.
struct destination {
  utilz::UniqueFd fd;
  bool isSource = false;
};

utilz::Result<destination> openDestination(const std::string& path, const struct stat& source) {
  destination d;
  struct stat st {};
  // A running program cannot be opened for writing; find out first.
  if (::stat(path.c_str(), &st) == 0 && sameFile(st, source)) {
    d.isSource = true;
    return d;
  }
  d.fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!d.fd.valid()) return utilz::ErrnoError("open " + path);
  if (::fstat(d.fd.get(), &st) != 0) return utilz::ErrnoError("stat " + path);
  if (sameFile(st, source)) {
    d.fd.reset();
    d.isSource = true;
    return d;
  }
  if (::ftruncate(d.fd.get(), 0) != 0) return utilz::ErrnoError("truncate " + path);
  return d;
}

// Copies size bytes from src at offset to the current position of dst,
// in the kernel where the file systems allow it.
utilz::Error copyBytes(int src, std::uint64_t offset, std::uint64_t size, int dst, const std::string& srcName,
                       const std::string& dstName, progressBar* bar) {
  bool inKernel = true;
  std::unique_ptr<char[]> buf;
  for (std::uint64_t done = 0; done < size;) {
    const size_t want = static_cast<size_t>(std::min(size - done, kChunk));
    ssize_t n = -1;
    if (inKernel) {
      loff_t in = static_cast<loff_t>(offset + done);
      n = ::copy_file_range(src, &in, dst, nullptr, want, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
          inKernel = false;
          continue;
        }
        return utilz::ErrnoError(utilz::Sprintf("copy %s to %s", srcName, dstName));
      }
    } else {
      if (!buf) buf = std::make_unique_for_overwrite<char[]>(kChunk);
      do {
        n = ::pread(src, buf.get(), want, static_cast<off_t>(offset + done));
      } while (n < 0 && errno == EINTR);
      if (n < 0) return utilz::ErrnoError("read " + srcName);
      if (n > 0) {
        if (utilz::Error e = utilz::WriteAll(dst, {buf.get(), static_cast<size_t>(n)}); !e.ok()) {
          return utilz::Error::Wrap("write " + dstName, e);
        }
      }
    }
    if (n == 0) return utilz::Error::New(utilz::Sprintf("read %s: unexpected end of file", srcName));
    done += static_cast<std::uint64_t>(n);
    if (bar != nullptr) bar->add(static_cast<std::uint64_t>(n));
  }
  return {};
}

// copyLocalFile's work once the source is open.
utilz::Error copyOpenLocalFile(int srcFd, const std::string& source, const std::string& destinationPath) {
  stepScope step(stepLevel::trace, kSvc, "copyLocalFile",
                 [&](loglib::LogEntry e) { return std::move(e).Str("src", source).Str("dst", destinationPath); });
  struct stat st {};
  if (::fstat(srcFd, &st) != 0) {
    utilz::Error err = utilz::ErrnoError("stat " + source);
    step.error().Tag("open_source").Error(err).Comment("Error opening source file %s", source).Write();
    return err;
  }
  auto dst = openDestination(destinationPath, st);
  if (!dst.ok()) {
    step.error().Tag("create_destination").Error(dst.error())
        .Comment("Error creating destination file %s", destinationPath).Write();
    return dst.error();
  }
  if (dst.value().isSource) {
    step.info().Str("src", source).Str("dst", destinationPath)
        .Comment("Source and destination are the same file, nothing to copy").Write();
    return {};
  }
  utilz::Error err = copyBytes(srcFd, 0, static_cast<std::uint64_t>(st.st_size), dst.value().fd.get(), source,
                               destinationPath, nullptr);
  if (!err.ok()) step.error().Tag("copy").Error(err).Comment("Error copying file content").Write();
  return err;
}

}  // namespace

utilz::Error ensureFolderExists(const std::string& path) {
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

void installFiles(const payloadTree& payload) {
  stepScope step(stepLevel::info, kSvc, "installFiles", "Installing ZELK files from embedded filesystem");
  const std::string eula = std::string(zelk::kBaseFolder) + "/zelk-eula.pdf";
  step.debug().Str("file", "zelk-eula.pdf").Str("destination", eula).Comment("Copying ZELK EULA file").Write();
  if (utilz::Error err = copyFileWithProgress(payload, "zelk-eula.pdf", eula); !err.ok()) {
    failStep(step.error().Str("file", "zelk-eula.pdf").Error(err).Comment("Error copying ZELK EULA file"),
             {"⊙ Unable to install file: zelk-eula.pdf", {"⊙ Reason:", err}});
  }
  step.debug().Str("file", "zelkd").Str("destination", zelk::kDaemonPath).Comment("Copying ZELK daemon binary").Write();
  if (utilz::Error err = copyFileWithProgress(payload, "zelkd", zelk::kDaemonPath); !err.ok()) {
    failStep(step.error().Str("file", "zelkd").Error(err).Comment("Error copying ZELK daemon binary"),
             {{"⊙ Unable to install file:", "zelkd"}, {"⊙ Reason:", err}});
  }
  if (utilz::Error err = sysChmodPlusX(zelk::kDaemonPath); !err.ok()) {
    failStep(step.error().Str("file", "zelkd").Error(err)
                 .Comment("Error setting execute permission on ZELK daemon binary"),
             {{"⊙ Unable to set execute permission on:", "zelkd"}, {"⊙ Reason:", err}});
  }
  step.info().Comment("All ZELK files installed successfully").Write();
}

utilz::Error copyFileWithProgress(const payloadTree& payload, std::string_view name, const std::string& destinationPath) {
  constexpr char kFn[] = "copyFileWithProgress";
  stepScope step(stepLevel::trace, kSvc, kFn,
                 [&](loglib::LogEntry e) { return std::move(e).Str("src", name).Str("dst", destinationPath); });
  auto file = payload.open(name);
  if (!file.ok()) {
    step.error().Tag("open_source").Error(file.error())
        .Comment("Error opening source file %s", name).Write();
    return file.error();
  }
  struct stat st {};
  if (::fstat(payload.fd(), &st) != 0) {
    utilz::Error err = utilz::ErrnoError(utilz::Sprintf("stat %s", name));
    step.error().Tag("stat_source").Error(err).Comment("Error getting source file info").Write();
    return err;
  }
  auto dst = openDestination(destinationPath, st);
  if (dst.ok() && dst.value().isSource) {
    dst = utilz::Error::New(utilz::Sprintf("copy %s: %s is the setup itself", name, destinationPath));
  }
  if (!dst.ok()) {
    step.error().Tag("create_destination").Error(dst.error())
        .Comment("Error creating destination file %s", destinationPath).Write();
    return dst.error();
  }
  utilz::Error err;
  {
    progressBar bar(progressBar::copyDescription(name), file.value().size);
    err = copyBytes(payload.fd(), file.value().offset, file.value().size, dst.value().fd.get(),
                    std::string(name), destinationPath, &bar);
    bar.complete();
  }
  dst.value().fd.reset();  // a close error is not reported
  if (!err.ok()) {
    step.error().Tag("copy").Error(err).Comment("Error copying file").Write();
    return err;
  }
  return {};
}

utilz::Error copyLocalFile(const std::string& source, const std::string& destinationPath) {
  const utilz::UniqueFd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.valid()) {
    utilz::Error err = utilz::ErrnoError("open " + source);
    stepScope step(stepLevel::trace, kSvc, "copyLocalFile",
                   [&](loglib::LogEntry e) { return std::move(e).Str("src", source).Str("dst", destinationPath); });
    step.error().Tag("open_source").Error(err).Comment("Error opening source file %s", source).Write();
    return err;
  }
  return copyOpenLocalFile(src.get(), source, destinationPath);
}

utilz::Error copyLocalFile(const openExecutable& source, const std::string& destinationPath) {
  return copyOpenLocalFile(source.fd.get(), source.path, destinationPath);
}

utilz::Error sysChmodPlusX(const std::string& path) {
  stepScope step(stepLevel::trace, kSvc, "sysChmodPlusX", [&](loglib::LogEntry e) { return std::move(e).Str("file", path); });
  if (::chmod(path.c_str(), 0755) != 0) return utilz::ErrnoError("chmod " + path);
  return {};
}

void installUninstaller() {
  stepScope step(stepLevel::info, kSvc, "installUninstaller", "Installing uninstaller script");
  printStep("» Configuring uninstaller... ");
  auto self = runningExecutable();
  if (!self.ok()) {
    failStep(step.error().Error(self.error()).Comment("Failed to get executable path"),
             {{"⊙ Failed to get executable path:", self.error()}});
  }
  const openExecutable& exe = *self.value();
  if (utilz::Error err = utilz::MkdirAll(utilz::DirOf(zelk::kUninstallerPath), 0755); !err.ok()) {
    failStep(step.error().Error(err).Comment("Failed to create uninstaller directory"),
             {{"⊙ Failed to create uninstaller directory:", err}});
  }
  // An update or repair run from the uninstaller itself has nothing to copy,
  // and truncating either file would destroy what it reads.
  struct stat self_st {}, dst_st {};
  if (::fstat(exe.fd.get(), &self_st) == 0 && ::stat(zelk::kUninstallerPath, &dst_st) == 0 && sameFile(self_st, dst_st)) {
    step.info().Comment("The running setup is the uninstaller, nothing to copy").Write();
    printDone();
    return;
  }
  if (utilz::Error err = copyLocalFile(exe.path + ".sig", zelk::kUninstallerSigPath); !err.ok()) {
    failStep(step.error().Error(err).Comment("Failed to copy uninstaller signature"),
             {{"⊙ Failed to copy uninstaller signature:", err}});
  }
  if (utilz::Error err = copyLocalFile(exe, zelk::kUninstallerPath); !err.ok()) {
    failStep(step.error().Error(err).Comment("Failed to copy uninstaller binary"),
             {{"⊙ Failed to copy uninstaller binary:", err}});
  }
  if (utilz::Error err = sysChmodPlusX(zelk::kUninstallerPath); !err.ok()) {
    failStep(step.error().Error(err).Comment("Failed to set execute permission on uninstaller binary"),
             {{"⊙ Failed to set execute permission on uninstaller binary:", err}});
  }
  step.info().Comment("Uninstaller binary installed successfully").Write();
  printDone();
}

void removeInstallationFiles() {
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
      const utilz::Error err = utilz::Error::FromErrno(ec.value(), utilz::Sprintf("remove %s: %s", r.path, ec.message()));
      failStep(step.error().Error(err).Comment("%s", r.failed), {{r.detail, err}});
    }
  }
  step.info().Comment("Installation files removed successfully").Write();
  printDone();
}

void removeUninstallerIfExists() {
  stepScope step(stepLevel::info, kSvc, "removeUninstallerIfExists", "Removing uninstaller binary if it exists");
  if (!utilz::FileExists(zelk::kUninstallerPath)) {
    step.info().Comment("No uninstaller binary found, skipping removal").Write();
    return;
  }
  printStep("» Removing uninstaller... ");
  if (utilz::Error err = sysRemoveUninstaller(); !err.ok()) {
    step.error().Error(err).Comment("Failed to remove uninstaller binary").Write();
    printErrorHead();
    printDetail("⊙ Failed to remove uninstaller binary:", err);
    printDetail("⊙ This is not critical, but you may want to remove this file manually:");
    printlnColored(colorFailDetail, "  ⋮ ", zelk::kUninstallerPath);
    return;
  }
  printDone();
  step.info().Comment("Uninstaller binary removed successfully").Write();
}

utilz::Error sysRemoveUninstaller() {
  stepScope step(stepLevel::trace, kSvc, "sysRemoveUninstaller");
  step.debug().Comment("Directly removing uninstaller on Linux").Write();
  if (::unlink(zelk::kUninstallerPath) != 0 && errno != ENOENT) {
    const utilz::Error cause = utilz::ErrnoError(utilz::Sprintf("remove %s", zelk::kUninstallerPath));
    step.error().Error(cause).Comment("Failed to remove uninstaller binary").Write();
    return utilz::Errorf("failed to remove uninstaller binary: %v", cause);
  }
  if (::unlink(zelk::kUninstallerSigPath) != 0 && errno != ENOENT) {
    const utilz::Error cause = utilz::ErrnoError(utilz::Sprintf("remove %s", zelk::kUninstallerSigPath));
    step.error().Error(cause).Comment("Failed to remove uninstaller signature").Write();
    return utilz::Errorf("failed to remove uninstaller signature: %v", cause);
  }
  step.debug().Comment("Uninstaller removed successfully").Write();
  return {};
}

}  // namespace installer
