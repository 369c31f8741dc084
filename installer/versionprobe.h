// The installed daemon's version and the guard that keeps an update from
// putting an older daemon over a newer one.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utilz/error.h"

namespace installer {

// How long the daemon may take to answer "version".
inline constexpr std::chrono::seconds kVersionProbeTimeout{10};

// What "binPath version" prints, trimmed; an error when it cannot run, fails,
// prints nothing or prints something that is no version. Tests shorten the
// wait for a daemon that hangs.
utilz::Result<std::string> installedVersion(const std::string& binPath,
                                            std::chrono::milliseconds timeout = kVersionProbeTimeout);
// The same for the daemon file open at fd, whose path was binPath: the
// bytes of that open file run, whatever the path names by now.
utilz::Result<std::string> installedVersion(int fd, const std::string& binPath,
                                            std::chrono::milliseconds timeout = kVersionProbeTimeout);
// The version in what "binPath version" printed, trimmed; binPath only
// names the daemon in the error.
utilz::Result<std::string> versionFromOutput(const std::string& binPath, std::string_view output);

// The refusal when installed is greater than packaged and downgrades are not
// allowed; none otherwise, also when either does not parse.
utilz::Error refuseDowngrade(std::string_view installed, std::string_view packaged, bool allowDowngrade);

// The guard's decision: a refusal, or the installed version that a
// permitted downgrade replaces (empty when the update is no downgrade).
struct downgradeGuard {
  utilz::Error refusal;
  std::string downgradeFrom;
};

// Asks the installed daemon and refuses to replace a newer one unless the
// allow-downgrade setting is on. A probe that fails lets the update go on.
downgradeGuard guardAgainstDowngrade();
// The same for another daemon path, for tests.
downgradeGuard guardAgainstDowngrade(const std::string& binPath);

}  // namespace installer
