// The product's folders and files on disk: making the folders, copying the
// payload out with a progress bar, the uninstaller copy and removal.
#pragma once

#include <sys/types.h>

#include <optional>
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
// was. The new file gets mode, or else the bits of the file it replaces, or
// else 0666 less the umask. The bar is completed, with its line break,
// whatever the outcome.
utilz::Error copyFileWithProgress(const PayloadTree& payload, std::string_view name, const std::string& destination,
                                  std::optional<mode_t> mode = std::nullopt);

// Copies a file on disk to destination, without progress, the same way. A
// destination that is the source file itself is left untouched.
utilz::Error copyLocalFile(const std::string& source, const std::string& destination,
                           std::optional<mode_t> mode = std::nullopt);
// The same from the running executable's open file.
utilz::Error copyLocalFile(const OpenExecutable& source, const std::string& destination,
                           std::optional<mode_t> mode = std::nullopt);

// Removes the temporaries that a killed run left beside the installed files.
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
