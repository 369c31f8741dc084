#include "versionprobe.h"

#include "installer/settings.h"
#include "step.h"
#include "utilz/format.h"
#include "utilz/processes.h"
#include "utilz/versions.h"
#include "zelk_version.h"

namespace installer {

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

// Exact text: console transcripts, stored logs and the verify report.
utilz::Result<std::string> installedVersion(const std::string& binPath, std::chrono::milliseconds timeout) {
  stepScope step(
      stepLevel::trace, kSvc, "installedVersion",
      [&](loglib::LogEntry e) { return std::move(e).Str("binPath", binPath); }, "-exit");
  utilz::CommandResult res = utilz::ExecuteCommandEx(timeout, binPath, {"version"});
  if (!res.err.ok()) return utilz::Errorf("running %s version (exit code %d): %w", binPath, res.exitCode, res.err);
  return versionFromOutput(binPath, res.output);
}

// Exact text: console transcripts, stored logs and the verify report.
utilz::Result<std::string> versionFromOutput(const std::string& binPath, std::string_view output) {
  const std::string text(trimSpace(output));
  if (text.empty()) return utilz::Errorf("%s version printed nothing", binPath);
  if (auto check = utilz::VersionLess(text, "0.0.0"); !check.ok()) {
    return utilz::Errorf("%s version printed %q, which is not a version: %w", binPath, text, check.error());
  }
  return text;
}

utilz::Error refuseDowngrade(std::string_view installed, std::string_view packaged, bool allowDowngrade) {
  if (allowDowngrade || !utilz::CompareVersions(installed, ">", packaged)) return {};
  return utilz::Errorf(
      "The installed ZELK! is version %s, newer than this setup's %s. This node updated itself. Run the current "
      "setup, or pass --allow-downgrade to install the older version deliberately.",
      installed, packaged);
}

utilz::Error guardAgainstDowngrade() { return guardAgainstDowngrade(zelk::kDaemonPath); }

utilz::Error guardAgainstDowngrade(const std::string& binPath) {
  stepScope step(stepLevel::trace, kSvc, "guardAgainstDowngrade", {}, "-exit");
  auto installed = installedVersion(binPath);
  if (!installed.ok()) {
    step.info()
        .Error(installed.error())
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
    return err;
  }
  step.info()
      .Str("installed", installed.value())
      .Str("packaged", zelk::kPackagedVersion)
      .Comment("Downgrade guard passed (allowDowngrade=%t)", allow)
      .Write();
  return {};
}

}  // namespace installer
