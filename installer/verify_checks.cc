#include "verify_checks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "installed_files.h"
#include "service_state.h"
#include "signature.h"
#include "step.h"
#include "unit_file.h"
#include "utilz/filehash.h"
#include "utilz/format.h"
#include "utilz/posix.h"
#include "versionprobe.h"
#include "zelk_version.h"

namespace installer {

namespace {

constexpr char kFn[] = "verifyInstallation";

// The digest the installed file must have.
utilz::Result<utilz::Sha512Digest> expectedDigest(const installedFile& f, const PayloadTree& payload) {
  switch (f.from) {
    case installedOrigin::payload: {
      auto file = payload.Open(f.payloadName);
      if (!file.ok()) return file.error();
      return utilz::FileRangeSHA512(payload.fd(), file.value().offset, file.value().size, std::string(f.payloadName));
    }
    case installedOrigin::self:
      // Made by this run's signature check, from the same descriptor.
      return checkedDigest();
    case installedOrigin::selfSignature: {
      // The very bytes this run's own signature check read.
      auto sig = checkedSignature();
      if (!sig.ok()) return sig.error();
      return utilz::BytesSHA512(sig.value());
    }
  }
  return utilz::Error::New("unknown origin");
}

// The content and the mode check of one file; the file stays open in
// opened when it could be opened, so that what was hashed is what runs.
void checkFile(const installedFile& f, const PayloadTree& payload, std::vector<verifyCheck>& out,
               std::optional<openedFile>& opened) {
  verifyCheck content{f.name, f.label}, mode{f.modeName, f.modeLabel};
  const std::string wantMode = modeText(f.mode, 0, 0);
  auto file = openRegular(f.path);
  if (!file.ok()) {
    content.detail = file.error().Is(ENOENT) ? f.path + " is missing" : file.error().message();
    mode.detail = content.detail;
    out.push_back(std::move(content));
    out.push_back(std::move(mode));
    return;
  }
  const struct stat& st = file.value().st;
  const std::string gotMode = modeText(st.st_mode & 07777, st.st_uid, st.st_gid);
  mode.ok = gotMode == wantMode;
  mode.detail = mode.ok ? gotMode : gotMode + ", expected " + wantMode;

  auto want = expectedDigest(f, payload);
  auto got = utilz::FileSHA512(file.value().fd.get(), f.path);
  if (!want.ok()) {
    content.detail = "this setup's own copy cannot be read: " + want.error().message();
  } else if (!got.ok()) {
    content.detail = got.error().message();
  } else {
    content.ok = got.value() == want.value();
    content.detail = f.path + (content.ok ? " matches this setup (SHA-512)" : " differs from this setup (SHA-512)");
  }
  out.push_back(std::move(content));
  out.push_back(std::move(mode));
  opened = std::move(file).value();
}

// Every folder of the installed files, from /.
verifyCheck foldersCheck() {
  verifyCheck c{"folders", "Folders"};
  std::string drifted;
  for (const folderDrift& d : driftedFolders()) {
    drifted += (drifted.empty() ? "" : "; ") + d.path + " has " + modeText(d.mode, d.uid, d.gid);
  }
  c.ok = drifted.empty();
  c.detail = c.ok ? std::string("root's and not writable by group or others, from / down")
                  : drifted + " (expected root's, not writable by group or others; the product's own 0755)";
  return c;
}

verifyCheck unitCheck() {
  verifyCheck c{"service_unit", "Service unit file"};
  const std::string drift = unitFileDrift();
  c.ok = drift.empty();
  c.detail = c.ok ? expectedUnitPath() + " is the one this setup's daemon writes" : drift;
  return c;
}

// A systemd property that must have one value.
verifyCheck stateCheck(std::string_view name, std::string_view label, const std::string& unit,
                       const utilz::Result<serviceState>& state, std::string serviceState::*field,
                       std::string_view want) {
  verifyCheck c{name, label};
  if (!state.ok()) {
    c.detail = state.error().message();
    return c;
  }
  const std::string& got = state.value().*field;
  c.ok = got == want;
  const std::string shown = got.empty() ? "none" : got;
  c.detail = unit + " is " + shown + (c.ok ? "" : utilz::Sprintf(", expected %s", want));
  return c;
}

// The daemon is run only when it is proven: its bytes this setup's, root's
// with its mode, and no folder above it that another user could change; and
// then from the descriptor that was hashed, so a file swapped in since is
// never what runs.
verifyCheck versionCheck(const std::vector<verifyCheck>& checks, const std::optional<openedFile>& daemon) {
  verifyCheck c{"daemon_version", "Daemon version"};
  auto passed = [&](std::string_view name) {
    for (const verifyCheck& k : checks) {
      if (k.name == name) return k.ok;
    }
    return false;
  };
  if (!daemon || !passed(installedDaemon().name)) {
    c.detail = "not asked: the daemon binary is not this setup's";
    return c;
  }
  if (!passed(installedDaemon().modeName) || !trustedToRun(installedDaemon().path, *daemon)) {
    c.detail = "not asked: the daemon binary's owner or mode is not this setup's";
    return c;
  }
  if (!driftedFoldersDownTo(utilz::DirOf(installedDaemon().path)).empty()) {
    c.detail = "not asked: a folder above the daemon binary may be changed by others than root";
    return c;
  }
  auto version = installedVersion(daemon->fd.get(), installedDaemon().path);
  if (!version.ok()) {
    c.detail = version.error().message();
    return c;
  }
  c.ok = version.value() == zelk::kPackagedVersion;
  c.detail = c.ok ? version.value() : utilz::Sprintf("%s, expected %s", version.value(), zelk::kPackagedVersion);
  return c;
}

}  // namespace

// Exact text: stored logs, and the checks' names in the JSON report.
std::vector<verifyCheck> verifyInstallation(const PayloadTree& payload) {
  stepScope step(stepLevel::info, kSvc, kFn, "Comparing the installation with this setup");
  std::vector<verifyCheck> checks;
  std::optional<openedFile> daemon;
  for (const installedFile& f : installedFiles()) {
    std::optional<openedFile> opened;
    checkFile(f, payload, checks, opened);
    if (&f == &installedDaemon()) daemon = std::move(opened);
  }
  checks.push_back(foldersCheck());
  checks.push_back(unitCheck());

  const std::string service = std::string(zelk::kServiceName) + ".service";
  const auto state = sysServiceState(zelk::kServiceName);
  checks.push_back(
      stateCheck("service_registered", "Service registered", service, state, &serviceState::loadState, "loaded"));
  checks.push_back(
      stateCheck("service_enabled", "Service enabled", service, state, &serviceState::unitFileState, "enabled"));
  checks.push_back(
      stateCheck("service_active", "Service active", service, state, &serviceState::activeState, "active"));
  // The socket that holds the web port for the daemon.
  const std::string socket = std::string(zelk::kServiceName) + ".socket";
  const auto socketState = sysServiceState(socket);
  checks.push_back(
      stateCheck("socket_enabled", "Socket enabled", socket, socketState, &serviceState::unitFileState, "enabled"));
  checks.push_back(
      stateCheck("socket_active", "Socket active", socket, socketState, &serviceState::activeState, "active"));

  checks.push_back(versionCheck(checks, daemon));

  for (const verifyCheck& c : checks) {
    (c.ok ? step.info() : step.error()).Str("check", c.name).Bool("ok", c.ok).Str("detail", c.detail).Write();
  }
  return checks;
}

}  // namespace installer
