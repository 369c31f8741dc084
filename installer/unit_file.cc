#include "unit_file.h"

#include <sys/stat.h>

#include "installed_files.h"
#include "service_unit.h"
#include "utilz/posix.h"

namespace installer {

std::string expectedUnitPath() { return zelkd::ServiceConfig{}.unitPath(); }

namespace {

// One unit file against its expected text.
// Exact text: console transcripts and the JSON report.
std::string unitDrift(const std::string& path, const std::string& want) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path + " is missing";
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  // One byte more than the unit shows a longer file.
  auto got = utilz::ReadRegularFileHead(path, want.size() + 1);
  if (!got.ok()) return got.error().message();
  if (got.value() != want) return path + " differs from what this setup's daemon writes";
  if (st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & 07777) != 0644) {
    return path + " has " + modeText(st.st_mode, st.st_uid, st.st_gid) + ", expected " + modeText(0644, 0, 0);
  }
  return {};
}

}  // namespace

// The service unit, then the socket unit that holds its port.
std::string unitFileDrift() {
  const zelkd::ServiceConfig config;
  std::string drift = unitDrift(config.unitPath(), zelkd::unitFileText(config));
  if (drift.empty()) drift = unitDrift(config.socketUnitPath(), zelkd::socketUnitText(config));
  return drift;
}

}  // namespace installer
