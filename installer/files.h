// The product's folders and files on disk: making the folders, copying the
// payload out with a progress bar, the uninstaller copy and removal.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "installer/payload.h"
#include "utilz/error.h"

namespace installer {

// Creates the folder and its parents (0755 less the umask) when missing.
utilz::Error ensureFolderExists(const std::string& path);
// The step that makes sure the base, bin and data folders exist.
void ensureAppFolders();

// The step that copies the EULA document and the daemon out of the payload
// into the base folder and makes the daemon executable.
void installFiles(const PayloadTree& payload);

// Copies one payload file to destination with the copy progress bar, as an
// atomic, flushed replacement: until it succeeds the old file stays as it
// was. The new file is root's with exactly mode, whatever the file it
// replaces had and whatever the umask; no one else can open it on the way.
// The bar is completed, with its line break, whatever the outcome.
// replaced, when given, tells whether the new file got to its place (when
// only the folder's flush failed).
utilz::Error copyFileWithProgress(const PayloadTree& payload, std::string_view name, const std::string& destination,
                                  mode_t mode = 0644, bool* replaced = nullptr);

// Copies a file on disk to destination, without progress, the same way. A
// destination that is the source file itself is left untouched.
utilz::Error copyLocalFile(const std::string& source, const std::string& destination, mode_t mode = 0644,
                           bool* replaced = nullptr);
// The same from the running executable's open file.
utilz::Error copyLocalFile(const OpenExecutable& source, const std::string& destination, mode_t mode = 0644,
                           bool* replaced = nullptr);

// Gives the folders of the installed files, and every folder above them,
// to root with no write bit for group or others (the product's own folders
// get exactly 0755), warning on the console for each folder not its own
// that it had to change. An error when one cannot be mended.
utilz::Error secureInstalledFolders();

// Removes the temporaries that killed runs left beside the installed files;
// only under the run lock, which keeps every other run from writing one.
void removeLeftoverTemporaries();

// Sets the path's bits (links followed) to 0755.
utilz::Error sysChmodPlusX(const std::string& path);

// The uninstaller: a copy of the running setup and its signature file in
// /usr/local/bin, and their removal.
void installUninstaller();
void removeInstallationFiles();
void removeUninstallerIfExists();
utilz::Error sysRemoveUninstaller();

}  // namespace installer
