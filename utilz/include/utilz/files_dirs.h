// Existence tests for files and folders.
#pragma once

#include <string>

namespace utilz {

// True when path can be examined (links followed) and is not a folder.
// Any failure to examine it gives false.
bool FileExists(const std::string& path);

// True when path can be examined (links followed) and is a folder.
bool DirExists(const std::string& path);

}  // namespace utilz
