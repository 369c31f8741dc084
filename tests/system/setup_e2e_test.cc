// zelk-setup as built and signed, run end to end inside a private systemd:
// installations, updates, repairs and uninstallations, each compared with
// its transcript, with the machine's state checked after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "setup_run.h"
#include "systemd_ns.h"
#include "zelk_version.h"

namespace {

using systemtest::expectTranscript;
using systemtest::expectValidLog;
using systemtest::runSetup;
using systemtest::SetupOptions;
using systemtest::SetupRun;
using systemtest::SystemdNamespace;

const std::string kDaemon = "/opt/Quelvanta/ZELK/zelkd";
const std::string kUninstaller = "/usr/local/bin/zelk-setup";

// A stand-in for the installed daemon that reports version 3.2.0.
const std::string kNewerDaemon =
    "#!/bin/sh\n"
    "case \"$1\" in version) echo 3.2.0 ;; *) exit 0 ;; esac\n";

// A stand-in for an installed daemon of version 3.0.0 that runs as the
// service (without a web interface) until it is replaced, registered as
// earlier versions were: a simple service, no socket unit.
const std::string kOlderDaemon =
    "#!/bin/sh\n"
    "case \"$1\" in version) echo 3.0.0 ;; run) exec sleep infinity ;; *) exit 0 ;; esac\n";

// The value (as JSON text) of key on the first line of the run's log that
// has it; "" when none has.
std::string logged(const SetupRun& r, const std::string& key) {
  for (const auto& l : r.log) {
    if (l.is_object() && l.contains(key)) return l[key].dump();
  }
  return "";
}

// How the run's log ends: outcome and exit status.
std::string lastLine(const SetupRun& r) {
  if (r.log.empty() || !r.log.back().is_object()) return "";
  return r.log.back().value("outcome", "") + " " + r.log.back().value("exit_status", nlohmann::json()).dump();
}

class SetupE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<SystemdNamespace>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(ns_->ok()) << ns_->bootError();
  }

  std::string sh(const std::string& script) {
    testsupport::ProgramRun r = ns_->sh(script);
    EXPECT_EQ(r.exitCode, 0) << script << "\n" << r.out << r.err;
    return r.out;
  }
  bool shOk(const std::string& script) { return ns_->sh(script).exitCode == 0; }
  std::string mode(const std::string& path) { return sh("stat -c %a " + path); }
  bool same(const std::string& a, const std::string& b) { return shOk("cmp -s " + a + " " + b); }
  bool exists(const std::string& path) { return shOk("test -e " + path); }

  // A silent new installation that has to succeed; the starting point of
  // the update and uninstall scenarios.
  void install() {
    SetupRun r = runSetup(*ns_, "install --silent");
    ASSERT_EQ(r.exitCode, 0) << r.dump();
    ASSERT_TRUE(ns_->isActive("zelkd"));
  }
  // The web interface's status page, once it answers.
  std::string status() {
    return ns_
        ->sh(
            "curl -sS --retry 20 --retry-connrefused --retry-delay 0 --max-time 10 "
            "http://127.0.0.1:7993/health")
        .out;
  }
  // Replaces the installed daemon's file (not the running process).
  void daemonOnDisk(const std::string& script) {
    sh("cat > " + kDaemon + ".new <<'EOF'\n" + script + "EOF\nchmod 755 " + kDaemon + ".new && mv " + kDaemon +
       ".new " + kDaemon);
  }
  // The modes of the installed folders and files, the uninstaller's included.
  void expectInstalledModes() {
    struct Case {
      std::string path, mode;
    };
    const Case modes[] = {{"/opt/Quelvanta", "755\n"}, {"/opt/Quelvanta/ZELK", "755\n"},
                          {kDaemon, "755\n"},          {"/opt/Quelvanta/ZELK/zelk-eula.pdf", "644\n"},
                          {kUninstaller, "755\n"},     {kUninstaller + ".sig", "644\n"}};
    for (const Case& c : modes) EXPECT_EQ(mode(c.path), c.mode) << c.path;
  }
  std::string activeSince() { return ns_->unitProperty("zelkd.service", "ActiveEnterTimestampMonotonic"); }

  std::unique_ptr<SystemdNamespace> ns_;
};

TEST_F(SetupE2ETest, NewInstallation) {
  SetupRun r = runSetup(*ns_, "install --silent");
  EXPECT_EQ(r.exitCode, 0) << r.dump();
  expectTranscript("new-installation", r.out);
  expectValidLog(r);
  EXPECT_EQ(r.steps(),
            (std::vector<std::string>{"validateSignature", "ensureAppFolders", "installFiles", "installZELKService",
                                      "startZELKService", "postInstall", "installUninstaller"}));
  EXPECT_TRUE(ns_->isActive("zelkd"));
  EXPECT_NE(status().find("\"status\":\"ok\""), std::string::npos);
  EXPECT_TRUE(same(kUninstaller, systemtest::setupPath()));
  EXPECT_TRUE(same(kUninstaller + ".sig", systemtest::setupPath() + ".sig"));
  EXPECT_TRUE(same(kDaemon, systemtest::buildPath("zelkd")));
  expectInstalledModes();
  // What an operator asks the log first.
  EXPECT_EQ(logged(r, "silent"), "true");
  EXPECT_EQ(logged(r, "repair"), "false");
  EXPECT_EQ(logged(r, "eula"), "\"accepted by --silent\"");
  EXPECT_EQ(lastLine(r), "completed 0");
}

// The same setup again: an update of the same version, then a repair.
TEST_F(SetupE2ETest, UpdateAndRepairOfTheSameVersion) {
  install();
  struct Case {
    std::string name, args, transcript;
    bool versionChecked;
  };
  const Case cases[] = {
      {"update", "install --silent", "update", true},
      {"repair", "install --repair", "repair", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string since = activeSince();
    SetupRun r = runSetup(*ns_, c.args);
    EXPECT_EQ(r.exitCode, 0) << r.dump();
    expectTranscript(c.transcript, r.out);
    expectValidLog(r);
    EXPECT_EQ(r.steps(),
              (std::vector<std::string>{"validateSignature", "preUpdate", "keepPreviousVersionStep", "installFiles",
                                        "restartZELKService", "postUpdate", "installUninstaller"}));
    EXPECT_EQ(sh("ls -A /opt/Quelvanta/ZELK"), "zelk-eula.pdf\nzelkd\n") << "nothing of the previous version is kept";
    bool guarded = false;
    for (const auto& l : r.log) guarded = guarded || (l.is_object() && l.value("fn", "") == "guardAgainstDowngrade");
    EXPECT_EQ(guarded, c.versionChecked);
    EXPECT_EQ(r.out.find("Checking the installed ZELK! version") != std::string::npos, c.versionChecked);
    EXPECT_TRUE(ns_->isActive("zelkd"));
    EXPECT_NE(activeSince(), since) << "the service was restarted";
    EXPECT_NE(status().find("\"status\":\"ok\""), std::string::npos);
  }
}

// An installed daemon that reports 3.2.0: refused without the option,
// replaced with it.
TEST_F(SetupE2ETest, UpdateOverANewerDaemon) {
  install();
  daemonOnDisk(kNewerDaemon);
  const std::string since = activeSince();

  SetupRun refused = runSetup(*ns_, "install --silent");
  EXPECT_EQ(refused.exitCode, 1) << refused.dump();
  expectTranscript("update-refused", refused.out);
  expectValidLog(refused);
  EXPECT_EQ(activeSince(), since) << "nothing may be stopped";
  EXPECT_EQ(sh("cat " + kDaemon), kNewerDaemon) << "nothing may be copied";
  EXPECT_EQ(lastLine(refused), "failed 1");

  SetupRun allowed = runSetup(*ns_, "install --silent --allow-downgrade");
  EXPECT_EQ(allowed.exitCode, 0) << allowed.dump();
  expectTranscript("update-allow-downgrade", allowed.out);
  EXPECT_TRUE(same(kDaemon, systemtest::buildPath("zelkd")));
  EXPECT_TRUE(ns_->isActive("zelkd"));
}

// The upgrade flow over an installation whose older daemon runs as the
// service: it is stopped, the files replaced, the service started again, and
// the daemon that answers is the packaged one. The flow is run by
// upgrade_probe, which stands in for the setup (no classification selects an
// upgrade yet).
TEST_F(SetupE2ETest, UpgradeOfAnOlderRunningDaemon) {
  install();
  daemonOnDisk(kOlderDaemon);
  sh("systemctl stop zelkd.socket zelkd && systemctl disable -q zelkd.socket && rm /etc/systemd/system/zelkd.socket && "
     "sed -i -e 's/^Type=notify/Type=simple/' -e '/zelkd.socket/d' /etc/systemd/system/zelkd.service && "
     "systemctl daemon-reload && systemctl start zelkd");
  ASSERT_EQ(sh(kDaemon + " version"), "3.0.0\n");
  ASSERT_TRUE(ns_->isActive("zelkd"));
  const std::string since = activeSince();
  const std::string probe = systemtest::buildPath("tests/system/upgrade_probe");

  SetupRun r = runSetup(*ns_, "", SetupOptions{.program = probe});
  EXPECT_EQ(r.exitCode, 0) << r.dump();
  expectTranscript("upgrade", r.out);
  expectValidLog(r);
  EXPECT_EQ(r.steps(), (std::vector<std::string>{"validateSignature", "preUpdate", "ensureAppFolders",
                                                 "keepPreviousVersionStep", "installFiles", "installZELKService",
                                                 "restartZELKService", "postUpdate", "installUninstaller"}));
  const std::string shown = systemtest::plain(r.out);
  EXPECT_NE(shown.find("» Install type: upgrade\n"), std::string::npos) << shown;
  // The earlier version's registration gives way to this one's, socket
  // unit and all, registered while the older daemon still runs.
  EXPECT_EQ(shown.find("» Stopping ZELK service"), std::string::npos) << shown;
  EXPECT_NE(shown.find("» Installing ZELK system service... ✓ DONE\n"), std::string::npos) << shown;
  EXPECT_TRUE(ns_->isActive("zelkd.socket"));
  EXPECT_NE(shown.find("» Starting the ZELK service... ✓ DONE\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\n✓ Upgrade completed successfully.\n"), std::string::npos) << shown;

  EXPECT_TRUE(ns_->isActive("zelkd"));
  EXPECT_NE(activeSince(), since) << "the service was restarted";
  const nlohmann::json health = nlohmann::json::parse(status(), nullptr, false);
  ASSERT_TRUE(health.is_object()) << status();
  EXPECT_EQ(health.value("status", ""), "ok");
  EXPECT_EQ(health.value("version", ""), zelk::kPackagedVersion);
  EXPECT_EQ(sh(kDaemon + " version"), std::string(zelk::kPackagedVersion) + "\n");
  EXPECT_TRUE(same(kDaemon, systemtest::buildPath("zelkd")));
  EXPECT_TRUE(same(kUninstaller, probe));
  EXPECT_TRUE(same(kUninstaller + ".sig", probe + ".sig"));
  expectInstalledModes();
}

TEST_F(SetupE2ETest, UpdateWithTheServiceStopped) {
  install();
  sh("systemctl stop zelkd");
  SetupRun r = runSetup(*ns_, "install --silent");
  EXPECT_EQ(r.exitCode, 0) << r.dump();
  expectTranscript("update-service-stopped", r.out);
  EXPECT_EQ(r.out.find("Stopping ZELK service"), std::string::npos);
  EXPECT_TRUE(ns_->isActive("zelkd"));
}

// The daemon's file is there but no service is registered (an installation
// interrupted before its registration): the update registers it.
TEST_F(SetupE2ETest, UpdateWithoutARegisteredService) {
  sh("mkdir -p /opt/Quelvanta/ZELK && cp " + systemtest::buildPath("zelkd") + " " + kDaemon);
  SetupRun r = runSetup(*ns_, "install --silent");
  EXPECT_EQ(r.exitCode, 0) << r.dump();
  expectTranscript("update-no-service", r.out);
  expectValidLog(r);
  EXPECT_EQ(r.steps(),
            (std::vector<std::string>{"validateSignature", "preUpdate", "keepPreviousVersionStep", "installFiles",
                                      "installZELKService", "restartZELKService", "postUpdate", "installUninstaller"}));
  EXPECT_TRUE(ns_->isActive("zelkd"));
  EXPECT_TRUE(same(kUninstaller, systemtest::setupPath()));
}

// A service, or its socket unit, that systemd's start limit has put in the
// failed state: the update's own start is not refused.
TEST_F(SetupE2ETest, UpdateAfterTheStartLimitWasHit) {
  struct Case {
    std::string unit, hit;  // hit: how the start limit is reached
  } cases[] = {
      {"zelkd.service", "for i in 1 2 3 4 5 6 7; do systemctl restart zelkd 2>/dev/null; done; true"},
      // The port taken, each start of the socket unit fails.
      {"zelkd.socket",
       "systemctl stop zelkd.socket zelkd && "
       "systemd-run -q --unit=squatter systemd-socket-activate -l 0.0.0.0:7993 sleep infinity && "
       "for i in 1 2 3 4 5 6 7; do systemctl start zelkd.socket 2>/dev/null; done; systemctl stop squatter"},
  };
  install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    sh(c.hit);
    ASSERT_EQ(ns_->unitProperty(c.unit, "Result"), "start-limit-hit");
    SetupRun r = runSetup(*ns_, "install --silent");
    EXPECT_EQ(r.exitCode, 0) << r.dump();
    EXPECT_TRUE(ns_->isActive("zelkd"));
    EXPECT_TRUE(ns_->isActive("zelkd.socket"));
  }
}

// A service zelkd already runs: the registration is skipped.
TEST_F(SetupE2ETest, NewInstallationWhileTheServiceRuns) {
  sh("printf '[Service]\\nExecStart=/bin/sleep infinity\\n' > /etc/systemd/system/zelkd.service && "
     "systemctl daemon-reload && systemctl start zelkd");
  SetupRun r = runSetup(*ns_, "install --silent");
  EXPECT_EQ(r.exitCode, 0) << r.dump();
  expectTranscript("new-installation-service-running", r.out);
  EXPECT_NE(systemtest::plain(r.out).find("» Installing ZELK system service... ✓ SKIPPED\n"), std::string::npos);
  EXPECT_TRUE(ns_->isActive("zelkd"));
}

TEST_F(SetupE2ETest, NewInstallationWithNoColor) {
  SetupRun r = runSetup(*ns_, "install --silent", SetupOptions{.colour = false});
  EXPECT_EQ(r.exitCode, 0) << r.dump();
  expectTranscript("new-installation-no-color", r.out);
  // Only the progress bars keep their colour sequences.
  std::string rest;
  for (size_t start = 0; start < r.out.size();) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(start, end - start);
    if (line.find("Copying file") == std::string::npos) rest += line;
    start = end + 1;
  }
  EXPECT_EQ(rest.find('\x1b'), std::string::npos) << rest;
}

// No terminal and no --silent: the EULA question is answered no.
TEST_F(SetupE2ETest, NoTerminalDeclinesTheEula) {
  SetupRun r = runSetup(*ns_, "install");
  EXPECT_EQ(r.exitCode, 0) << r.dump();
  expectTranscript("no-terminal", r.out);
  EXPECT_EQ(logged(r, "eula"), "\"declined\"");
  EXPECT_EQ(lastLine(r), "declined 0");
  EXPECT_FALSE(exists("/opt/Quelvanta"));
  EXPECT_FALSE(exists(kUninstaller));
  EXPECT_EQ(ns_->unitProperty("zelkd.service", "LoadState"), "not-found");
}

TEST_F(SetupE2ETest, SilentUninstall) {
  install();
  SetupRun r = runSetup(*ns_, "uninstall --silent");
  EXPECT_EQ(r.exitCode, 0) << r.dump();
  expectTranscript("uninstall-silent", r.out);
  expectValidLog(r);
  EXPECT_EQ(r.steps(), (std::vector<std::string>{"validateSignature", "preUninstall", "stopAndRemoveZELKService",
                                                 "removeInstallationFiles", "removeUninstallerIfExists"}));
  EXPECT_FALSE(exists("/opt/Quelvanta")) << "the maker's folder goes when the product leaves it empty";
  EXPECT_FALSE(exists(kUninstaller));
  EXPECT_FALSE(exists(kUninstaller + ".sig"));
  EXPECT_EQ(ns_->unitProperty("zelkd.service", "LoadState"), "not-found");
}

// Nothing installed: "svc remove" cannot run and nothing is removed.
TEST_F(SetupE2ETest, UninstallWhenNotInstalled) {
  SetupRun r = runSetup(*ns_, "uninstall --silent");
  EXPECT_EQ(r.exitCode, 1) << r.dump();
  expectTranscript("uninstall-not-installed", r.out);
}

// An uninstallation cut short after the base folder went leaves only the
// uninstaller copy; running it again removes it.
TEST_F(SetupE2ETest, UninstallOfALeftoverUninstallerCopy) {
  sh("cp " + systemtest::setupPath() + " " + kUninstaller + " && cp " + systemtest::setupPath() + ".sig " +
     kUninstaller + ".sig");
  SetupRun r = runSetup(*ns_, "uninstall --silent", SetupOptions{.program = kUninstaller});
  EXPECT_EQ(r.exitCode, 0) << r.dump();
  EXPECT_FALSE(exists(kUninstaller));
  EXPECT_FALSE(exists(kUninstaller + ".sig"));
}

// Before its first change a run checks that it runs as root and that
// systemd answers; without either it stops with one line, exit status 1,
// and the machine stays as it was (a new installation leaves no daemon,
// EULA or unit without an uninstaller). Once it changes the machine, a
// command that fails shows its own words on the console and in the log.
TEST_F(SetupE2ETest, FailuresSayWhy) {
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
  // Inside a mount namespace of its own: systemd's folder hidden, or only
  // its sockets (and the system bus that systemctl falls back to).
  const std::string noSystemd = "unshare -m sh -c 'mount -t tmpfs tmpfs /run/systemd && exec \"$0\" \"$@\"'";
  const std::string deadBus =
      "unshare -m sh -c 'mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && "
      "mount -t tmpfs tmpfs /run/dbus && exec \"$0\" \"$@\"'";
  const std::string needsSystemd = "✗ ERROR: zelk-setup %s needs a running systemd, which does not answer (systemctl: ";
  struct Case {
    std::string name, wrapper, command, line;  // line: how the output ends, %s the command
    bool installed;                            // over an installation
  } cases[] = {
      {"new installation without systemd", noSystemd, "install",
       needsSystemd + "System has not been booted with systemd", false},
      {"new installation, bus not answering", deadBus, "install", needsSystemd + "Failed to connect to bus", false},
      {"new installation, not root", asNobody, "install",
       "✗ ERROR: zelk-setup %s must be run as root (for example: sudo zelk-setup %s)", false},
      {"update, not root", asNobody, "install",
       "✗ ERROR: zelk-setup %s must be run as root (for example: sudo zelk-setup %s)", true},
      {"uninstall, not root", asNobody, "uninstall",
       "✗ ERROR: zelk-setup %s must be run as root (for example: sudo zelk-setup %s)", true},
      {"uninstall without systemd", noSystemd, "uninstall", needsSystemd + "System has not been booted with systemd",
       true},
  };
  bool installed = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed && !installed) {
      install();
      installed = true;
    }
    const std::string since = activeSince();
    SetupRun r = runSetup(*ns_, c.command + " --silent", SetupOptions{.wrapper = c.wrapper});
    EXPECT_EQ(r.exitCode, 1) << r.dump();
    std::string want = c.line;
    for (size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, c.command);
    // One line after the empty line that ends the run's preparation.
    const std::string shown = systemtest::plain(r.out);
    const std::string last = shown.substr(shown.rfind("\n\n") + 2);
    EXPECT_EQ(last.rfind(want, 0), 0u) << shown;
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1) << shown;
    EXPECT_EQ(lastLine(r), "failed 1");
    EXPECT_EQ(exists("/opt/Quelvanta"), c.installed);
    EXPECT_EQ(exists(kUninstaller), c.installed);
    EXPECT_EQ(ns_->unitProperty("zelkd.service", "LoadState"), c.installed ? "loaded" : "not-found");
    if (c.installed) {
      EXPECT_TRUE(same(kDaemon, systemtest::buildPath("zelkd")));
      EXPECT_EQ(activeSince(), since) << "the service was not touched";
    }
  }

  // A start that systemd refuses: its words under the reason.
  sh("mkdir -p /etc/systemd/system/zelkd.service.d && printf '[Service]\\nExecStartPre=/bin/false\\n' > "
     "/etc/systemd/system/zelkd.service.d/fail.conf && systemctl daemon-reload");
  SetupRun r = runSetup(*ns_, "install --repair --silent");
  sh("rm -r /etc/systemd/system/zelkd.service.d && systemctl daemon-reload");
  EXPECT_EQ(r.exitCode, 1) << r.dump();
  const std::string said =
      "systemctl: Job for zelkd.service failed because the control process exited with error code.";
  const std::string shown = systemtest::normalise(systemtest::plain(r.out));
  EXPECT_NE(shown.find("⊙ Reason: exit status 1 (systemd: exit-code)\n⊙ " + said), std::string::npos) << shown;
  // The previous daemon meets the same refusal on the way back, in the same words.
  EXPECT_NE(shown.find("⊙ The previous version 3.1.2 was put back but does not serve either: exit status 1 "
                       "(systemd: exit-code)\n⊙ " +
                       said),
            std::string::npos)
      << shown;
  EXPECT_TRUE(
      shown.ends_with("⊙ The ZELK service is not running; nothing on this machine answers on its port\n"
                      "⊙ The log of this run: <log>\n"))
      << shown;
  // Both in systemctl's own line and in the step's, for the way back too.
  for (const char* comment : {"Error starting service", "The previous version does not serve either"}) {
    SCOPED_TRACE(comment);
    bool logged = false;
    for (const auto& l : r.log) {
      if (!l.is_object() || l.value("comment", "") != comment) continue;
      logged = true;
      EXPECT_EQ(l.value("said", "").rfind(said, 0), 0u) << l.dump();
    }
    EXPECT_TRUE(logged) << r.dump();
  }
}

// In a terminal of any width the copies' bars are redrawn in place: the
// pane (wrapped rows joined) shows each bar once, within its width, full.
TEST_F(SetupE2ETest, ProgressBarsFitTheTerminal) {
  struct Case {
    int width;
    std::string args;
  } cases[] = {{40, "install --silent"}, {24, "install --repair --silent"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const std::string dir = ns_->results() + "/tty-" + std::to_string(c.width);
    sh("mkdir -p " + dir);
    const std::string tmux = "tmux -u -f /dev/null -S " + dir + "/tmux.sock ";
    const std::string cmd = systemtest::setupEnv(*ns_, SetupOptions{}, systemtest::newLogDir(*ns_)) + " " +
                            systemtest::setupPath() + " " + c.args + "; echo status \\$?; " + tmux +
                            "wait-for -S done; exec cat";
    sh(tmux + "new-session -d -x " + std::to_string(c.width) + " -y 50 \"sh -c '" + cmd + "'\" && timeout 120 " + tmux +
       "wait-for done");
    const std::string pane = sh(tmux + "capture-pane -p -J -S -");
    ns_->sh(tmux + "kill-server");
    EXPECT_NE(pane.find("\nstatus 0\n"), std::string::npos) << pane;
    int bars = 0;
    std::istringstream rows(pane);
    for (std::string row; std::getline(rows, row);) {
      if (row.find("Copying file") == std::string::npos && row.find('%') == std::string::npos) continue;
      ++bars;
      int columns = 0;
      for (unsigned char ch : row) columns += (ch & 0xC0) != 0x80;
      EXPECT_LT(columns, c.width) << row;
      EXPECT_NE(row.find("100%"), std::string::npos) << row;
    }
    EXPECT_EQ(bars, 2) << pane;
  }
}

// A read-only /usr/local/bin: the uninstaller stays, with advice, and the
// uninstallation still succeeds.
TEST_F(SetupE2ETest, UninstallWithAReadOnlyCommandFolder) {
  install();
  sh("mount -o remount,ro /usr/local/bin");
  SetupRun r = runSetup(*ns_, "uninstall --silent");
  EXPECT_EQ(r.exitCode, 0) << r.dump();
  expectTranscript("uninstall-read-only-bin", r.out);
  EXPECT_FALSE(exists("/opt/Quelvanta/ZELK"));
  EXPECT_TRUE(exists(kUninstaller));
}

// The uninstaller copy updates the product and then removes it, itself
// included.
TEST_F(SetupE2ETest, RunsOfTheUninstallerCopy) {
  install();
  sh("touch /opt/Quelvanta/other-product");
  SetupRun update = runSetup(*ns_, "install --silent", SetupOptions{.program = kUninstaller});
  EXPECT_EQ(update.exitCode, 0) << update.dump();
  expectTranscript("update-from-uninstaller", update.out);
  EXPECT_TRUE(same(kUninstaller, systemtest::setupPath())) << "the copy must stay intact";
  EXPECT_TRUE(same(kUninstaller + ".sig", systemtest::setupPath() + ".sig"));

  SetupRun uninstall = runSetup(*ns_, "uninstall --silent", SetupOptions{.program = kUninstaller});
  EXPECT_EQ(uninstall.exitCode, 0) << uninstall.dump();
  expectTranscript("uninstall-from-uninstaller", uninstall.out);
  EXPECT_FALSE(exists(kUninstaller));
  EXPECT_FALSE(exists("/opt/Quelvanta/ZELK"));
  EXPECT_TRUE(exists("/opt/Quelvanta/other-product")) << "the maker's folder stays while it holds something";
}

// The question answered at a terminal: a private tmux inside the namespace
// runs the setup with its output to a file, the test presses the key.
TEST_F(SetupE2ETest, UninstallAnsweredAtTheTerminal) {
  install();
  struct Case {
    std::string key, transcript;
    int exitCode;
    bool removed;
  };
  const Case cases[] = {{"n", "uninstall-declined", 0, false}, {"y", "uninstall-accepted", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string dir = ns_->results() + "/tty-" + c.key;
    sh("mkdir -p " + dir);
    const std::string logDir = systemtest::newLogDir(*ns_);
    const std::string cmd = systemtest::setupEnv(*ns_, SetupOptions{}, logDir) + " " + systemtest::setupPath() +
                            " uninstall > " + dir + "/out; echo $? > " + dir + "/status";
    const std::string tmux = "tmux -u -f /dev/null -S " + dir + "/tmux.sock ";
    sh(tmux + "new-session -d -x 120 -y 40 \"sh -c '" + cmd + "'\"");
    bool asked = false;
    for (int i = 0; i < 300 && !asked; ++i) {
      asked = shOk("grep -q 'uninstall the application?' " + dir + "/out");
      if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(asked) << sh("cat " + dir + "/out");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sh(tmux + "send-keys " + c.key);
    bool done = false;
    for (int i = 0; i < 600 && !done; ++i) {
      done = exists(dir + "/status");
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(done);
    ns_->sh(tmux + "kill-server");
    EXPECT_EQ(sh("cat " + dir + "/status"), std::to_string(c.exitCode) + "\n");
    expectTranscript(c.transcript, sh("cat " + dir + "/out"));
    EXPECT_EQ(exists("/opt/Quelvanta/ZELK"), !c.removed);
    EXPECT_EQ(ns_->isActive("zelkd"), !c.removed);
  }
}

// The daemon's journal and systemd's state, for a failure's message.
std::string serviceReport(const SystemdNamespace& ns) {
  return ns.sh("systemctl status zelkd.socket zelkd --no-pager 2>&1 | head -30").out;
}

// Another program holds port 7993 before a new installation: the socket
// unit cannot take it, the run fails with the reason and leaves the
// service stopped, never claiming success.
TEST_F(SetupE2ETest, PortTakenBeforeANewInstallation) {
  sh("systemd-run -q --unit=squatter systemd-socket-activate -l 0.0.0.0:7993 sleep infinity");
  SetupRun r = runSetup(*ns_, "install --silent", SetupOptions{.colour = false});
  EXPECT_EQ(r.exitCode, 1) << r.dump();
  const std::string out = systemtest::normalise(systemtest::plain(r.out));
  EXPECT_EQ(out.find("completed successfully"), std::string::npos) << out;
  EXPECT_NE(out.find("» Starting the ZELK service... ✗ ERROR\n"
                     "⊙ Unable to start service zelkd\n"
                     "⊙ Reason: zelkd.socket cannot listen on port 7993, is another program using it? "
                     "(systemd: resources; exit status 1)\n"
                     "⊙ systemctl: A dependency job for zelkd.service failed."),
            std::string::npos)
      << out;
  EXPECT_TRUE(
      out.ends_with("⊙ The ZELK service was stopped; please start it manually once the cause is fixed\n"
                    "⊙ The log of this run: <log>\n"))
      << out;
  EXPECT_FALSE(ns_->isActive("zelkd"));
  EXPECT_FALSE(ns_->isActive("zelkd.socket"));
  std::printf("%s", out.substr(out.find("» Starting")).c_str());
}

// Before an update the socket unit holds the port: another program cannot
// take it, and the update goes through. With the product stopped, the port
// can be taken: the update fails, puts the previous version back and says
// plainly that it does not serve either; once the port is free again, the
// previous version serves.
TEST_F(SetupE2ETest, PortTakenBeforeAnUpdate) {
  install();
  EXPECT_NE(ns_->sh("timeout 5 systemd-socket-activate -l 0.0.0.0:7993 true").exitCode, 0);
  SetupRun kept = runSetup(*ns_, "install --silent");
  EXPECT_EQ(kept.exitCode, 0) << kept.dump();

  sh("systemctl stop zelkd.socket zelkd && "
     "systemd-run -q --unit=squatter systemd-socket-activate -l 0.0.0.0:7993 sleep infinity");
  SetupRun r = runSetup(*ns_, "install --silent", SetupOptions{.colour = false});
  EXPECT_EQ(r.exitCode, 1) << r.dump();
  const std::string out = systemtest::normalise(systemtest::plain(r.out));
  EXPECT_EQ(out.find("completed successfully"), std::string::npos) << out;
  EXPECT_NE(out.find("⊙ Reason: zelkd.socket cannot listen on port 7993"), std::string::npos) << out;
  EXPECT_NE(out.find("⊙ The previous version 3.1.2 was put back but does not serve either: zelkd.socket cannot "
                     "listen on port 7993"),
            std::string::npos)
      << out;
  EXPECT_TRUE(
      out.ends_with("⊙ The ZELK service is not running; nothing on this machine answers on its port\n"
                    "⊙ The log of this run: <log>\n"))
      << out;
  EXPECT_TRUE(same(kDaemon, systemtest::buildPath("zelkd")));
  EXPECT_EQ(sh("ls -A /opt/Quelvanta/ZELK"), "zelk-eula.pdf\nzelkd\n");
  std::printf("%s", out.substr(out.find("» Starting")).c_str());

  sh("systemctl stop squatter && systemctl reset-failed zelkd.socket zelkd && systemctl start zelkd");
  EXPECT_NE(status().find("\"version\":\"3.1.2\""), std::string::npos) << serviceReport(*ns_);
}

// An update to a daemon that fails at start (it exits at "run", or it is
// ready and never answers): the run fails with the new daemon's reason and
// its journal lines, and the previous daemon is back byte for byte,
// active and answering. On a machine without the product, the same daemon
// leaves the service stopped.
TEST_F(SetupE2ETest, AnUpdateToADaemonThatFailsRevertsItself) {
  struct Case {
    std::string name, reason, journal;  // reason: with systemctl's words, when it failed
  };
  const Case cases[] = {
      {"exits",
       "⊙ Reason: exit status 1 (systemd: exit-code)\n"
       "⊙ systemctl: Job for zelkd.service failed because the control process exited with error code. / See "
       "\"systemctl status zelkd.service\" and \"journalctl -xeu zelkd.service\" for details.\n",
       "⊙   failing daemon: gives up at start\n"},
      {"silent", "⊙ Reason: http://127.0.0.1:7993/health did not answer within 3000 ms: no answer\n",
       "⊙   failing daemon: ready on 1 passed sockets, answering nothing\n"},
  };
  install();
  const std::string eula = sh("sha256sum /opt/Quelvanta/ZELK/zelk-eula.pdf");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SetupOptions failing{.program = systemtest::buildPath("tests/system/zelk-setup-failing-" + c.name),
                               .colour = false,
                               .startWaitMs = "3000"};
    SetupRun r = runSetup(*ns_, "install --silent", failing);
    EXPECT_EQ(r.exitCode, 1) << r.dump();
    const std::string out = systemtest::normalise(systemtest::plain(r.out));
    EXPECT_EQ(out.find("completed successfully"), std::string::npos) << out;
    EXPECT_NE(out.find("» Starting the ZELK service... ✗ ERROR\n⊙ Unable to start service zelkd\n" + c.reason +
                       "⊙ Last lines of the service's journal:\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(c.journal), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\n⊙ The previous version 3.1.2 is running again.\n⊙ The log of this run: <log>\n"))
        << out;
    EXPECT_TRUE(same(kDaemon, systemtest::buildPath("zelkd")));
    EXPECT_EQ(sh("sha256sum /opt/Quelvanta/ZELK/zelk-eula.pdf"), eula);
    EXPECT_EQ(sh("ls -A /opt/Quelvanta/ZELK"), "zelk-eula.pdf\nzelkd\n");
    EXPECT_TRUE(ns_->isActive("zelkd"));
    EXPECT_NE(ns_->sh("curl -sS --max-time 5 http://127.0.0.1:7993/health").out.find("\"version\":\"3.1.2\""),
              std::string::npos)
        << serviceReport(*ns_);
    std::printf("%s", out.substr(out.find("» Starting")).c_str());
  }

  sh("/usr/local/bin/zelk-setup uninstall --silent >/dev/null");
  SetupRun fresh = runSetup(
      *ns_, "install --silent",
      SetupOptions{.program = systemtest::buildPath("tests/system/zelk-setup-failing-exits"), .colour = false});
  EXPECT_EQ(fresh.exitCode, 1) << fresh.dump();
  EXPECT_TRUE(systemtest::normalise(systemtest::plain(fresh.out))
                  .ends_with("⊙ The ZELK service was stopped; please start it manually once the cause is fixed\n"
                             "⊙ The log of this run: <log>\n"))
      << fresh.out;
  EXPECT_FALSE(ns_->isActive("zelkd"));
  EXPECT_FALSE(ns_->isActive("zelkd.socket"));
}

// A client opening fresh connections to /health without pause during 20
// updates and repairs: no connection is refused or reset, every answer is
// a 200.
TEST_F(SetupE2ETest, UpdatesAndRepairsUnderLoadRefuseNothing) {
  install();
  const std::string load = ns_->results() + "/load.txt";
  auto run = ns_->sh(systemtest::buildPath("fresh_load") + " 127.0.0.1 7993 > " + load +
                     " & load=$!; for i in $(seq 10); do for a in '' --repair; do " +
                     systemtest::setupEnv(*ns_, {}, "/tmp") + " " + systemtest::setupPath() +
                     " install --silent $a >/dev/null </dev/null || echo failed; done; done; "
                     "kill -TERM $load; wait $load; cat " +
                     load);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out.find("failed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" refused=0 reset=0 dropped=0 other=0 "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("answered=0 "), std::string::npos) << run.out;
  std::printf("20 updates and repairs under load: %s", run.out.c_str());
}

}  // namespace
