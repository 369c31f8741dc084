#include "unit_file.h"

#include <sys/stat.h>

#include "installed_files.h"
#include "service_unit.h"
#include "utilz/posix.h"

namespace installer {

std::string expectedUnitPath() { return zelkd::ServiceConfig{}.unitPath(); }

// Exact text: console transcripts and the JSON report.
std::string unitFileDrift() {
  const std::string path = expectedUnitPath();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path + " is missing";
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  const std::string want = zelkd::unitFileText(zelkd::ServiceConfig{});
  // One byte more than the unit shows a longer file.
  auto got = utilz::ReadRegularFileHead(path, want.size() + 1);
  if (!got.ok()) return got.error().message();
  if (got.value() != want) return path + " differs from what this setup's daemon writes";
  if (st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & 07777) != 0644) {
    return path + " has " + modeText(st.st_mode, st.st_uid, st.st_gid) + ", expected " + modeText(0644, 0, 0);
  }
  return {};
}

}  // namespace installer
