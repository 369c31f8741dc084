// zelk-setup verify as built and signed, inside a private systemd: an intact
// installation, then one drift at a time, each reported by name with exit
// status 1, the installation restored between them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup_run.h"
#include "systemd_ns.h"

namespace {

using systemtest::runSetup;
using systemtest::SetupRun;
using systemtest::SystemdNamespace;

// jq's answer to a filter over the run's JSON output.
std::string jq(const std::string& filter, const std::string& json) {
  testsupport::ProgramOptions o;
  o.stdinText = json;
  testsupport::ProgramRun r = testsupport::runProgram({"jq", "-r", filter}, o);
  EXPECT_EQ(r.exitCode, 0) << filter << "\n" << json << r.err;
  return r.out;
}

class VerifyE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<SystemdNamespace>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(ns_->ok()) << ns_->bootError();
  }
  void sh(const std::string& script) {
    testsupport::ProgramRun r = ns_->sh(script);
    ASSERT_EQ(r.exitCode, 0) << script << "\n" << r.out << r.err;
  }
  std::unique_ptr<SystemdNamespace> ns_;
};

// The installed files as the setup left them are kept aside so that each
// drift can be undone: "restore PATH" puts one back under a temporary name
// and renames it, since the running daemon's file cannot be written in place.
const std::string kSaveInstalled =
    "set -e; mkdir -p \"$SAVED\"; cp -a /opt/Quelvanta/ZELK/zelkd /opt/Quelvanta/ZELK/zelk-eula.pdf "
    "/usr/local/bin/zelk-setup /usr/local/bin/zelk-setup.sig \"$SAVED\"/";
const std::string kRestoreFunction =
    "set -e; restore() { cp -a \"$SAVED/${1##*/}\" \"$1.restore\"; rm -rf \"$1\"; mv \"$1.restore\" \"$1\"; }; ";

TEST_F(VerifyE2ETest, IntactThenEachDriftByName) {
  SetupRun installed = runSetup(*ns_, "install --silent");
  ASSERT_EQ(installed.exitCode, 0) << installed.dump();
  const std::map<std::string, std::string> saved{{"SAVED", ns_->results() + "/saved"}};
  ASSERT_EQ(ns_->sh(kSaveInstalled, saved).exitCode, 0);

  SetupRun intact = runSetup(*ns_, "verify");
  EXPECT_EQ(intact.exitCode, 0) << intact.dump();
  systemtest::expectTranscript("verify-intact", intact.out);
  systemtest::expectValidLog(intact);
  EXPECT_EQ(intact.steps(), (std::vector<std::string>{"validateSignature", "verifyInstallation"}));

  SetupRun intactJson = runSetup(*ns_, "verify --json");
  EXPECT_EQ(intactJson.exitCode, 0) << intactJson.dump();
  EXPECT_EQ(
      jq(".verified, (.checks | length), ([.checks[] | select(.ok)] | length), (.differs | length)", intactJson.out),
      "true\n17\n17\n0\n");
  EXPECT_EQ(jq(".checks[0].name", intactJson.out), "setup_signature\n");
  systemtest::expectValidLog(intactJson);

  const std::string kDaemon = "/opt/Quelvanta/ZELK/zelkd", kEula = "/opt/Quelvanta/ZELK/zelk-eula.pdf";
  struct Case {
    std::string name, drift, undo;
    std::vector<std::string> differs;  // in the report's order
  };
  const std::string kUninstaller = "/usr/local/bin/zelk-setup";
  const std::vector<Case> cases = {
      {"daemon byte changed",
       "cp -a " + kDaemon + " /run/z && printf X | dd of=/run/z bs=1 seek=4096 conv=notrunc status=none && mv /run/z " +
           kDaemon,
       "restore " + kDaemon,
       {"daemon", "daemon_version"}},
      {"daemon replaced by an older version",
       "printf '#!/bin/sh\\necho 3.0.0\\n' > /run/z && chmod 755 /run/z && mv /run/z " + kDaemon,
       "restore " + kDaemon,
       {"daemon", "daemon_version"}},
      {"daemon a link to an identical copy",
       "cp -a " + kDaemon + " /run/z && ln -sf /run/z " + kDaemon,
       "restore " + kDaemon,
       {"daemon", "daemon_mode", "daemon_version"}},
      {"EULA removed", "rm " + kEula, "restore " + kEula, {"eula", "eula_mode"}},
      {"EULA a pipe", "rm " + kEula + " && mkfifo -m 644 " + kEula, "restore " + kEula, {"eula", "eula_mode"}},
      {"mode changed", "chmod o+w " + kDaemon, "chmod o-w " + kDaemon, {"daemon_mode", "daemon_version"}},
      {"daemon owner changed", "chown 1000 " + kDaemon, "chown 0 " + kDaemon, {"daemon_mode", "daemon_version"}},
      {"a folder above the daemon writable by others",
       "chmod o+w /opt",
       "chmod o-w /opt",
       {"folders", "daemon_version"}},
      {"the product's folder given to a user",
       "chown 1000 /opt/Quelvanta/ZELK",
       "chown 0 /opt/Quelvanta/ZELK",
       {"folders", "daemon_version"}},
      {"unit file edited",
       "echo '# edited' >> /etc/systemd/system/zelkd.service",
       "sed -i '$d' /etc/systemd/system/zelkd.service",
       {"service_unit"}},
      {"unit file world-writable",
       "chmod 666 /etc/systemd/system/zelkd.service",
       "chmod 644 /etc/systemd/system/zelkd.service",
       {"service_unit"}},
      {"owner changed", "chown 1:1 " + kEula, "chown 0:0 " + kEula, {"eula_mode"}},
      {"service stopped", "systemctl stop zelkd", "systemctl start zelkd", {"service_active"}},
      {"service disabled", "systemctl disable --quiet zelkd", "systemctl enable --quiet zelkd", {"service_enabled"}},
      // Stopping the socket stops the service that requires it.
      {"socket stopped", "systemctl stop zelkd.socket", "systemctl start zelkd", {"service_active", "socket_active"}},
      {"socket disabled",
       "systemctl disable --quiet zelkd.socket",
       "systemctl enable --quiet zelkd.socket",
       {"socket_enabled"}},
      {"socket unit edited",
       "echo '# edited' >> /etc/systemd/system/zelkd.socket",
       "sed -i '$d' /etc/systemd/system/zelkd.socket",
       {"service_unit"}},
      {"uninstaller missing", "rm " + kUninstaller, "restore " + kUninstaller, {"uninstaller", "uninstaller_mode"}},
      {"uninstaller signature changed",
       "printf X | dd of=" + kUninstaller + ".sig conv=notrunc status=none",
       "restore " + kUninstaller + ".sig",
       {"uninstaller_signature"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sh(c.drift);
    SetupRun json = runSetup(*ns_, "verify --json");
    EXPECT_EQ(json.exitCode, 1) << json.dump();
    std::string want = "false\n";
    for (const auto& d : c.differs) want += d + "\n";
    EXPECT_EQ(jq(".verified, .differs[]", json.out), want) << json.out;

    ASSERT_EQ(ns_->sh(kRestoreFunction + c.undo, saved).exitCode, 0);
  }

  // Two drifts at once on the console, as an operator sees them.
  sh("rm " + kEula + " && systemctl disable --quiet zelkd");
  SetupRun drifted = runSetup(*ns_, "verify");
  EXPECT_EQ(drifted.exitCode, 1) << drifted.dump();
  systemtest::expectTranscript("verify-drifted", drifted.out);
}

// Whatever drift verify reports, a silent repair mends it and verify then
// passes: owner, group, mode, set-id bits and a link in place of the file,
// on every installed file at once; the unit disabled, stopped, edited and
// removed; folders given away or opened to others. The last row repairs
// from the uninstaller copy itself. Before the first row, traces of verify
// over a daemon whose owner or folder drifted show it never run.
TEST_F(VerifyE2ETest, ARepairMendsEveryDriftVerifyReports) {
  SetupRun installed = runSetup(*ns_, "install --silent");
  ASSERT_EQ(installed.exitCode, 0) << installed.dump();
  const std::string kDaemon = "/opt/Quelvanta/ZELK/zelkd", kUnit = "/etc/systemd/system/zelkd.service";
  const std::string kFiles =
      kDaemon + " /opt/Quelvanta/ZELK/zelk-eula.pdf /usr/local/bin/zelk-setup /usr/local/bin/zelk-setup.sig";

  // The daemon is asked its version from its hashed descriptor
  // ("/proc/self/fd/3") when it is trusted, and never otherwise; neither
  // does an update ask an untrusted one before replacing it.
  const std::string trace = ns_->results() + "/exec.txt";
  auto traced = [&](const std::string& command) {
    return "strace -f -qq -e trace=execve,execveat -e signal=none -o " + trace + " env -i " +
           "PATH=/usr/sbin:/usr/bin:/sbin:/bin TMPDIR=/tmp " + systemtest::setupPath() + " " + command +
           " >/dev/null </dev/null; grep -c '\"version\"\\]' " + trace + " || true";
  };
  const struct {
    std::string drift, command, undo, runs;
  } trust[] = {{"true", "verify --json", "true", "1\n"},
               {"chown 1000 " + kDaemon, "verify --json", "chown 0 " + kDaemon, "0\n"},
               {"chmod g+w " + kDaemon, "verify --json", "chmod g-w " + kDaemon, "0\n"},
               {"chmod o+w /opt/Quelvanta", "verify --json", "chmod o-w /opt/Quelvanta", "0\n"},
               {"chown 1000 /opt", "verify --json", "chown 0 /opt", "0\n"},
               {"true", "install --silent", "true", "1\n"},
               {"chown 1000 " + kDaemon, "install --silent", "true", "0\n"}};
  for (const auto& t : trust) {
    SCOPED_TRACE(t.drift + ", " + t.command);
    testsupport::ProgramRun run = ns_->sh(t.drift + " && " + traced(t.command) + " && " + t.undo);
    EXPECT_EQ(run.out, t.runs) << run.err << ns_->sh("cat " + trace).out;
  }

  const struct {
    const char* name;
    std::string drift;
    std::string repair = systemtest::setupPath();
  } rows[] = {
      {"owner", "chown 1000 " + kFiles},
      {"group", "chgrp 1000 " + kFiles},
      {"mode", "chmod 0666 " + kFiles},
      {"set-id bits", "chmod ug+s " + kFiles},
      {"links in place of the files", "for f in " + kFiles + "; do cp -a $f $f.kept && ln -sf $f.kept $f; done"},
      {"unit disabled", "systemctl disable --quiet zelkd"},
      {"service stopped", "systemctl stop zelkd"},
      {"unit edited", "echo '# edited' >> " + kUnit},
      {"unit removed", "rm " + kUnit + " && systemctl daemon-reload"},
      {"socket disabled and stopped", "systemctl disable --quiet zelkd.socket && systemctl stop zelkd.socket"},
      {"socket unit removed", "rm /etc/systemd/system/zelkd.socket && systemctl daemon-reload"},
      {"folders given away and opened", "chown 1000 /opt/Quelvanta/ZELK && chmod 0777 /opt/Quelvanta /opt"},
      {"the uninstaller's own files, repaired by it",
       "chown 1000:1000 /usr/local/bin/zelk-setup* && "
       "chmod 0775 /usr/local/bin/zelk-setup && chmod 0666 /usr/local/bin/zelk-setup.sig",
       "/usr/local/bin/zelk-setup"},
  };
  std::string table = "drift | verify before | repair | verify after\n";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sh(r.drift);
    SetupRun before = runSetup(*ns_, "verify --json");
    EXPECT_EQ(before.exitCode, 1) << before.out;
    SetupRun repair = runSetup(*ns_, "install --repair --silent", {.program = r.repair});
    EXPECT_EQ(repair.exitCode, 0) << repair.dump();
    SetupRun after = runSetup(*ns_, "verify --json");
    EXPECT_EQ(after.exitCode, 0) << after.out;
    sh("rm -f /opt/Quelvanta/ZELK/*.kept /usr/local/bin/*.kept");
    table += std::string(r.name) + " | " + jq("[.differs[]] | join(\", \")", before.out).substr(0, 200);
    table.pop_back();
    table += " | exit " + std::to_string(repair.exitCode) + " | exit " + std::to_string(after.exitCode) + "\n";
  }
  std::printf("%s", table.c_str());
}

}  // namespace
