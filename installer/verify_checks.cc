#include "verify_checks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "os_linux.h"
#include "service_state.h"
#include "signature.h"
#include "step.h"
#include "utilz/filehash.h"
#include "utilz/format.h"
#include "utilz/posix.h"
#include "versionprobe.h"
#include "zelk_version.h"

namespace installer {

namespace {

constexpr char kFn[] = "verifyInstallation";

// Where an installed file's expected bytes come from.
enum class origin { payload, self, selfSignature };

// An installed file and what it must be. Owner and group are root's.
struct installedFile {
  std::string_view name, label, modeName, modeLabel;
  std::string path;
  origin from;
  std::string_view payloadName;  // for origin::payload
  mode_t mode;
};

// Exact text: console transcripts and the JSON report (names and labels).
const std::vector<installedFile>& installedFiles() {
  static const std::vector<installedFile> kFiles = {
      {"daemon", "Daemon binary", "daemon_mode", "Daemon binary mode", zelk::kDaemonPath, origin::payload, "zelkd",
       0755},
      {"eula", "EULA document", "eula_mode", "EULA document mode", std::string(zelk::kBaseFolder) + "/zelk-eula.pdf",
       origin::payload, "zelk-eula.pdf", 0644},
      {"uninstaller",
       "Uninstaller",
       "uninstaller_mode",
       "Uninstaller mode",
       zelk::kUninstallerPath,
       origin::self,
       {},
       0755},
      {"uninstaller_signature",
       "Uninstaller signature",
       "uninstaller_signature_mode",
       "Uninstaller signature mode",
       zelk::kUninstallerSigPath,
       origin::selfSignature,
       {},
       0644},
  };
  return kFiles;
}

// An installed file opened for reading only when it is a regular file at
// that very path: a link, a pipe or a device planted there is reported, never
// followed or waited on.
struct openedFile {
  utilz::UniqueFd fd;
  struct stat st {};
};

// Exact text: console transcripts and the JSON report (the details below).
utilz::Result<openedFile> openRegular(const std::string& path) {
  openedFile f;
  f.fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!f.fd.valid()) {
    if (errno == ELOOP) return utilz::Error::FromErrno(ELOOP, path + " is a symbolic link");
    return utilz::ErrnoError("open " + path);
  }
  if (::fstat(f.fd.get(), &f.st) != 0) return utilz::ErrnoError("stat " + path);
  if (!S_ISREG(f.st.st_mode)) return utilz::Error::New(path + " is not a regular file");
  return f;
}

std::string modeText(mode_t mode, uid_t uid, gid_t gid) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
  return utilz::Sprintf("mode %s, owner %d:%d", octal, static_cast<long long>(uid), static_cast<long long>(gid));
}

// The digest the installed file must have.
utilz::Result<utilz::Sha512Digest> expectedDigest(const installedFile& f, const PayloadTree& payload) {
  switch (f.from) {
    case origin::payload: {
      auto file = payload.Open(f.payloadName);
      if (!file.ok()) return file.error();
      return utilz::FileRangeSHA512(payload.fd(), file.value().offset, file.value().size, std::string(f.payloadName));
    }
    case origin::self:
      // Made by this run's signature check, from the same descriptor.
      return checkedDigest();
    case origin::selfSignature: {
      // The very bytes this run's own signature check read.
      auto sig = checkedSignature();
      if (!sig.ok()) return sig.error();
      return utilz::BytesSHA512(sig.value());
    }
  }
  return utilz::Error::New("unknown origin");
}

// The content and the mode check of one file.
void checkFile(const installedFile& f, const PayloadTree& payload, std::vector<verifyCheck>& out) {
  verifyCheck content{f.name, f.label}, mode{f.modeName, f.modeLabel};
  const std::string wantMode = modeText(f.mode, 0, 0);
  auto opened = openRegular(f.path);
  if (!opened.ok()) {
    content.detail = opened.error().Is(ENOENT) ? f.path + " is missing" : opened.error().message();
    mode.detail = content.detail;
    out.push_back(std::move(content));
    out.push_back(std::move(mode));
    return;
  }
  const struct stat& st = opened.value().st;
  const std::string gotMode = modeText(st.st_mode & 07777, st.st_uid, st.st_gid);
  mode.ok = gotMode == wantMode;
  mode.detail = mode.ok ? gotMode : gotMode + ", expected " + wantMode;

  auto want = expectedDigest(f, payload);
  auto got = utilz::FileSHA512(opened.value().fd.get(), f.path);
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
}

// A systemd property that must have one value.
verifyCheck stateCheck(std::string_view name, std::string_view label, const utilz::Result<serviceState>& state,
                       std::string serviceState::*field, std::string_view want) {
  verifyCheck c{name, label};
  if (!state.ok()) {
    c.detail = state.error().message();
    return c;
  }
  const std::string& got = state.value().*field;
  c.ok = got == want;
  const std::string shown = got.empty() ? "none" : got;
  c.detail =
      std::string(zelk::kServiceName) + ".service is " + shown + (c.ok ? "" : utilz::Sprintf(", expected %s", want));
  return c;
}

verifyCheck versionCheck(bool daemonMatches) {
  verifyCheck c{"daemon_version", "Daemon version"};
  if (!daemonMatches) {
    c.detail = "not asked: the daemon binary is not this setup's";
    return c;
  }
  auto version = installedVersion(zelk::kDaemonPath);
  if (!version.ok()) {
    c.detail = version.error().message();
    return c;
  }
  c.ok = version.value() == zelk::kPackagedVersion;
  c.detail = c.ok ? version.value() : utilz::Sprintf("%s, expected %s", version.value(), zelk::kPackagedVersion);
  return c;
}

}  // namespace

bool productInstalled() {
  stepScope step(stepLevel::trace, kSvc, "productInstalled");
  struct stat st {};
  for (const installedFile& f : installedFiles()) {
    if (::lstat(f.path.c_str(), &st) == 0) return true;
  }
  if (::lstat(zelk::kBaseFolder, &st) == 0) return true;
  const bool registered = sysServiceRegistered(zelk::kServiceName);
  // Exact text: stored logs.
  if (!registered) step.info().Comment("Nothing of ZELK is installed on this machine").Write();
  return registered;
}

// Exact text: stored logs, and the checks' names in the JSON report.
std::vector<verifyCheck> verifyInstallation(const PayloadTree& payload) {
  stepScope step(stepLevel::info, kSvc, kFn, "Comparing the installation with this setup");
  std::vector<verifyCheck> checks;
  for (const installedFile& f : installedFiles()) checkFile(f, payload, checks);

  const auto state = sysServiceState(zelk::kServiceName);
  checks.push_back(stateCheck("service_registered", "Service registered", state, &serviceState::loadState, "loaded"));
  checks.push_back(stateCheck("service_enabled", "Service enabled", state, &serviceState::unitFileState, "enabled"));
  checks.push_back(stateCheck("service_active", "Service active", state, &serviceState::activeState, "active"));

  checks.push_back(versionCheck(!checks.empty() && checks.front().name == "daemon" && checks.front().ok));

  for (const verifyCheck& c : checks) {
    (c.ok ? step.info() : step.error()).Str("check", c.name).Bool("ok", c.ok).Str("detail", c.detail).Write();
  }
  return checks;
}

}  // namespace installer
