/*
 * Keeps the fixed lists of installed files and folders, and checks them on disk. foldersDownTo
 * turns a folder into every folder from / down to it, and addDrift stats each one, recording those
 * whose owner or mode break the rules; driftedFoldersDownTo applies this to one chain,
 * driftedFolders to every installed folder. openRegular opens a path without following links or
 * blocking, and trustedToRun joins the opened file's own stat with the drift of the folders above
 * it.
 */
#include "installed_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "utilz/format.h"
#include "utilz/posix.h"
#include "zelk_version.h"

namespace installer {

// Exact text: console transcripts and the JSON report (names and labels).
const std::vector<installedFile>& installedFiles() {
  static const std::vector<installedFile> kFiles = {
      {"daemon", "Daemon binary", "daemon_mode", "Daemon binary mode", zelk::kDaemonPath, installedOrigin::payload,
       "zelkd", 0755},
      {"eula", "EULA document", "eula_mode", "EULA document mode", std::string(zelk::kBaseFolder) + "/zelk-eula.pdf",
       installedOrigin::payload, "zelk-eula.pdf", 0644},
      {"uninstaller",
       "Uninstaller",
       "uninstaller_mode",
       "Uninstaller mode",
       zelk::kUninstallerPath,
       installedOrigin::self,
       {},
       0755},
      {"uninstaller_signature",
       "Uninstaller signature",
       "uninstaller_signature_mode",
       "Uninstaller signature mode",
       zelk::kUninstallerSigPath,
       installedOrigin::selfSignature,
       {},
       0644},
  };
  return kFiles;
}

// These accessors depend on the order of kFiles: moving an entry changes which file each one
// returns.
const installedFile& installedDaemon() { return installedFiles()[0]; }
const installedFile& installedEula() { return installedFiles()[1]; }
const installedFile& installedUninstaller() { return installedFiles()[2]; }
const installedFile& installedUninstallerSignature() { return installedFiles()[3]; }

const std::vector<installedFolder>& installedFolders() {
  static const std::vector<installedFolder> kFolders = {
      {zelk::kBaseFolder, true},
      {"/opt/Quelvanta", true},
      {"/usr/local/bin", false},
      {"/etc/systemd/system", false},  // the service's unit
  };
  return kFolders;
}

std::string modeText(mode_t mode, uid_t uid, gid_t gid) {
  char octal[8];
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits, so 0100755 prints as
  // "0755"; four digits and the terminator fit in octal.
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return utilz::Sprintf("mode %s, owner %d:%d", octal, static_cast<long long>(uid), static_cast<long long>(gid));
}

namespace {

bool isOwnFolder(const std::string& path) {
  for (const installedFolder& f : installedFolders()) {
    if (f.own && f.path == path) return true;
  }
  return false;
}

// From the top: "/", "/opt", "/opt/Quelvanta", ...
std::vector<std::string> foldersDownTo(const std::string& folder) {
  std::vector<std::string> chain{"/"};
  // For "/opt/Quelvanta" the first slash after the root is at 4, giving "/opt"; the next search
  // finds none, so the whole path is added and the loop ends, giving "/", "/opt",
  // "/opt/Quelvanta".
  for (size_t slash = folder.find('/', 1); true; slash = folder.find('/', slash + 1)) {
    const std::string prefix = folder.substr(0, slash);
    // The size check keeps "/" from being added twice when folder is "/" itself.
    if (prefix.size() > 1) chain.push_back(prefix);
    if (slash == std::string::npos) break;
  }
  return chain;
}

void addDrift(const std::string& path, std::vector<folderDrift>& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // missing: made later, as it must be
  const bool own = isOwnFolder(path);
  const mode_t bits = st.st_mode & 07777;
  // 022 tests the group and other write bits: 0775 & 022 is 020, so a folder with mode 0775 counts
  // as drift even when root owns it.
  const bool ok = own ? st.st_uid == 0 && st.st_gid == 0 && bits == 0755 && S_ISDIR(st.st_mode)
                      : st.st_uid == 0 && (bits & 022) == 0;
  if (!ok) out.push_back({path, own, bits, st.st_uid, st.st_gid});
}

}  // namespace

// Exact text: console transcripts and the JSON report.
utilz::Result<openedFile> openRegular(const std::string& path) {
  openedFile f;
  // A symbolic link at the last path component makes O_NOFOLLOW fail with ELOOP, which is turned
  // into its own error below; O_NONBLOCK stops a planted pipe from holding the open.
  f.fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!f.fd.valid()) {
    if (errno == ELOOP) return utilz::Error::FromErrno(ELOOP, path + " is a symbolic link");
    return utilz::ErrnoError("open " + path);
  }
  // fstat on the descriptor checks the very file that was opened, not whatever the path names by
  // now.
  if (::fstat(f.fd.get(), &f.st) != 0) return utilz::ErrnoError("stat " + path);
  if (!S_ISREG(f.st.st_mode)) return utilz::Error::New(path + " is not a regular file");
  return f;
}

bool trustedToRun(const std::string& path, const openedFile& file) {
  // Only the folders above the file are checked here; the file's own owner and write bits come
  // from the stat taken when it was opened.
  return file.st.st_uid == 0 && (file.st.st_mode & 022) == 0 && driftedFoldersDownTo(utilz::DirOf(path)).empty();
}

std::vector<folderDrift> driftedFoldersDownTo(const std::string& folder) {
  std::vector<folderDrift> out;
  for (const std::string& path : foldersDownTo(folder)) addDrift(path, out);
  return out;
}

std::vector<folderDrift> driftedFolders() {
  std::vector<folderDrift> out;
  std::set<std::string> seen;
  for (const installedFolder& f : installedFolders()) {
    for (const std::string& path : foldersDownTo(f.path)) {
      // Every chain starts at "/", so the set lets each shared folder be statted and reported only
      // once, in the order it first appears.
      if (seen.insert(path).second) addDrift(path, out);
    }
  }
  return out;
}

}  // namespace installer
