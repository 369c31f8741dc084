/*
 * Decides whether a log name can be used in a shared folder, by listing the folder's entries that
 * begin with "<name>." and checking each one's type, link count and owner, and builds a name with
 * a random suffix instead.
 */
#include "log_name.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "utilz/format.h"
#include "utilz/posix.h"

namespace installer {

bool logNameIsFree(const std::string& dir, std::string_view name) {
  const std::string prefix = std::string(name) + ".";
  std::error_code ec;
  // An error while listing ends the loop, and the name counts as free or unused.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;  // gone again
    // lstat leaves links unfollowed; a link count of 1 keeps a hard link to someone else's file
    // from passing as a plain file.
    const bool plainFile = S_ISREG(st.st_mode) && st.st_nlink == 1;
    if (st.st_uid != ::geteuid() || !(plainFile || S_ISLNK(st.st_mode))) return false;
  }
  return true;
}

bool logNameUnused(const std::string& dir, std::string_view name) {
  const std::string prefix = std::string(name) + ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) return false;
  }
  return true;
}

utilz::Result<std::string> suffixedLogName(std::string_view name) {
  char bytes[4];
  if (utilz::Error err = utilz::RandomBytes(bytes, sizeof bytes); !err.ok()) return err;
  // The suffix comes from four random bytes; a failing random source returns its error rather than
  // a guessable name.
  return utilz::Sprintf("%s-%x", name, std::string_view(bytes, sizeof bytes));
}

}  // namespace installer
