/*
 * Lists the regular files that one log name has written in a directory, and opens such a file for
 * reading without following links.
 */
#include "files/file_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>

namespace loglib::detail {

std::vector<DirEntry> listLogFiles(const std::string& dir, const std::string& logName, const std::string& ext,
                                   bool withErrorFile) {
  std::vector<DirEntry> out;
  const utilz::DirStream d(::opendir(dir.c_str()));
  // A directory that cannot be opened yields an empty list, not an error.
  if (d == nullptr) return out;
  const std::string base = logName + ext;
  const std::string errorName = logName + ".error" + ext;
  const std::string prefix = logName + ".";
  const std::string gzExt = ext + ".gz";
  while (const dirent* de = ::readdir(d.get())) {
    const std::string_view name = de->d_name;
    // The base name is the link to the file being written, so it is skipped.
    if (name == base || (!withErrorFile && name == errorName)) continue;
    // Both "<logName>.x<ext>" and "<logName>.x<ext>.gz" pass this filter.
    if (!name.starts_with(prefix) || !(name.ends_with(ext) || name.ends_with(gzExt))) continue;
    struct stat st {};
    // Not following links means a link is seen as non-regular and skipped. A file removed between
    // readdir and the stat call is skipped too.
    if (::fstatat(::dirfd(d.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(DirEntry{std::string(name), static_cast<std::int64_t>(st.st_size)});
  }
  return out;
}

utilz::UniqueFd openSetFile(const std::string& path) {
  // O_NOFOLLOW makes open fail on a link, and O_NONBLOCK keeps a fifo from blocking the open.
  utilz::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fd;
  struct stat st {};
  // The check runs on the opened descriptor, so it judges the file actually opened.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) fd.reset();
  return fd;
}

}  // namespace loglib::detail
