/*
 * Checks a path with stat, following links; anything that exists but is not a folder counts as a
 * file.
 */
#include "utilz/files_dirs.h"

#include <sys/stat.h>

namespace utilz {

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace utilz
