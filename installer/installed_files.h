// The files the product puts on a machine, in one list that the flows, the
// uninstallation and verify all read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"
#include "utilz/posix.h"

namespace installer {

// Where an installed file's bytes come from.
enum class installedOrigin { payload, self, selfSignature };

// An installed file and what it must be: root's, with exactly mode.
struct installedFile {
  std::string_view name, label, modeName, modeLabel;  // verify's check names and labels
  std::string path;
  installedOrigin from;
  std::string_view payloadName;  // for installedOrigin::payload
  mode_t mode;
};

// The daemon, the EULA document, the uninstaller and its signature file, in
// this order.
const std::vector<installedFile>& installedFiles();
const installedFile& installedDaemon();
const installedFile& installedEula();
const installedFile& installedUninstaller();
const installedFile& installedUninstallerSignature();

// The folders that hold installed files, the product's own first; each is
// root's and not writable by group or others, and so is every folder above
// it.
struct installedFolder {
  std::string path;
  bool own;  // made by the product, which sets its owner and mode (0755)
};
const std::vector<installedFolder>& installedFolders();

// A folder on the way to an installed file that is not as it must be: the
// product's own not root:root 0755, any other not root's or writable by
// group or others.
struct folderDrift {
  std::string path;
  bool own;
  mode_t mode;  // the permission bits found
  uid_t uid;
  gid_t gid;
};
// Every folder from / down to folder that has drifted, from the top; a
// missing one is no drift.
std::vector<folderDrift> driftedFoldersDownTo(const std::string& folder);
// The same for all the installed folders, each folder once.
std::vector<folderDrift> driftedFolders();

// An installed file opened for reading only when it is a regular file at
// that very path: a link, a pipe or a device planted there is reported, never
// followed or waited on.
struct openedFile {
  utilz::UniqueFd fd;
  struct stat st {};
};
utilz::Result<openedFile> openRegular(const std::string& path);

// Whether root may run the opened program: it is root's, neither group nor
// others may write it, and no folder above it could be changed by another
// user (see driftedFoldersDownTo).
bool trustedToRun(const std::string& path, const openedFile& file);

// "mode 0755, owner 0:0".
std::string modeText(mode_t mode, uid_t uid, gid_t gid);

}  // namespace installer
