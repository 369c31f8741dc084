/*
 * Asks an installed daemon for its version by running it with the argument version, either by path
 * or from an already open descriptor, and accepts the trimmed output only when it parses as a
 * version. guardWith turns such a probe into the downgrade decision. A failed probe gives an empty
 * guard, so the update goes on. A newer installed version is refused unless the allow-downgrade
 * setting is on, and a permitted downgrade records the version it replaces.
 */
#include "versionprobe.h"

#include <functional>

#include "installed_files.h"
#include "installer/settings.h"
#include "step.h"
#include "utilz/format.h"
#include "utilz/processes.h"
#include "utilz/versions.h"
#include "zelk_version.h"

namespace installer {

namespace {

// Exact text: console transcripts, stored logs and the verify report.
utilz::Result<std::string> probedVersion(int fd, const std::string& binPath, std::chrono::milliseconds timeout) {
  stepScope step(
      stepLevel::trace, kSvc, "installedVersion",
      [&](loglib::LogEntry e) { return std::move(e).Str("binPath", binPath); }, "-exit");
  // A negative fd runs the program by path. Otherwise the open file itself is executed, whatever
  // the path names by now.
  utilz::CommandResult res = fd >= 0 ? utilz::ExecuteOpenProgram(timeout, fd, binPath, {"version"})
                                     : utilz::ExecuteCommandEx(timeout, binPath, {"version"});
  if (!res.err.ok()) return utilz::Errorf("running %s version (exit code %d): %w", binPath, res.exitCode, res.err);
  return versionFromOutput(binPath, res.output);
}

}  // namespace

// Exact text: console transcripts, stored logs and the verify report.
utilz::Result<std::string> versionFromOutput(const std::string& binPath, std::string_view output) {
  const std::string text(utilz::TrimSpace(output));
  if (text.empty()) return utilz::Errorf("%s version printed nothing", binPath);
  // The comparison with 0.0.0 only tests whether the text parses; its less-than result is ignored.
  if (auto check = utilz::VersionLess(text, "0.0.0"); !check.ok()) {
    return utilz::Errorf("%s version printed %q, which is not a version: %w", binPath, text, check.error());
  }
  return text;
}

utilz::Result<std::string> installedVersion(const std::string& binPath, std::chrono::milliseconds timeout) {
  return probedVersion(-1, binPath, timeout);
}

utilz::Result<std::string> installedVersion(int fd, const std::string& binPath, std::chrono::milliseconds timeout) {
  return probedVersion(fd, binPath, timeout);
}

utilz::Error refuseDowngrade(std::string_view installed, std::string_view packaged, bool allowDowngrade) {
  // Only a strictly newer installed version is refused: 3.2.0 over a packaged 3.1.0 is refused,
  // while 3.1.0 over 3.1.0 passes.
  if (allowDowngrade || !utilz::CompareVersions(installed, ">", packaged)) return {};
  return utilz::Errorf(
      "The installed ZELK! is version %s, newer than this setup's %s. This node updated itself. Run the current "
      "setup, or pass --allow-downgrade to install the older version deliberately.",
      installed, packaged);
}

namespace {

// Exact text: stored logs.
downgradeGuard guardWith(const std::function<utilz::Result<std::string>()>& probe) {
  stepScope step(stepLevel::trace, kSvc, "guardAgainstDowngrade", {}, "-exit");
  auto installed = probe();
  // The failure is logged at info level, not as an error, and the empty guard lets the update
  // continue.
  if (!installed.ok()) {
    withError(step.info(), installed.error())
        .Comment("Version probe failed, treating the installation as older than 3.0.0")
        .Write();
    return {};
  }
  const bool allow = ProcessSettings().GetBool(kAllowDowngradeSetting);
  if (utilz::Error err = refuseDowngrade(installed.value(), zelk::kPackagedVersion, allow); !err.ok()) {
    step.error()
        .Str("installed", installed.value())
        .Str("packaged", zelk::kPackagedVersion)
        .Comment("Refusing to replace a newer ZELK! with an older one")
        .Write();
    // A refusal leaves downgradeFrom empty.
    return {err, {}};
  }
  step.info()
      .Str("installed", installed.value())
      .Str("packaged", zelk::kPackagedVersion)
      .Comment("Downgrade guard passed (allowDowngrade=%t)", allow)
      .Write();
  // Reached when the allow setting is on or the installed version is not newer. Only the allowed,
  // newer case fills downgradeFrom, e.g. installed 4.0 over packaged 3.9 with allow on.
  if (!utilz::CompareVersions(installed.value(), ">", zelk::kPackagedVersion)) return {};
  return {{}, installed.value()};
}

}  // namespace

// Root runs the installed daemon only when nobody else could have put it
// there, and then the very file it checked: anything else is replaced by
// the update unasked, as a daemon that cannot answer is.
downgradeGuard guardAgainstDowngrade() {
  return guardWith([]() -> utilz::Result<std::string> {
    const std::string& path = installedDaemon().path;
    auto file = openRegular(path);
    if (!file.ok()) return file.error();
    // Ownership is judged from the same open file that would run. A refusal becomes a probe error,
    // which guardWith lets through as a go-ahead.
    if (!trustedToRun(path, file.value())) {
      return utilz::Error::New(path + " is not root's alone (it or a folder above it), so it was not run");
    }
    return installedVersion(file.value().fd.get(), path);
  });
}

downgradeGuard guardAgainstDowngrade(const std::string& binPath) {
  // Runs by path, without the open and ownership checks of the other overload.
  return guardWith([&] { return installedVersion(binPath); });
}

}  // namespace installer
