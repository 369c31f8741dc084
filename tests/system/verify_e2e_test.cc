// zelk-setup verify as built and signed, inside a private systemd: an intact
// installation, then one drift at a time, each reported by name with exit
// status 1, the installation restored between them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "setup_run.h"
#include "systemd_ns.h"

namespace {

using systemtest::runSetup;
using systemtest::SetupOptions;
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

// The installed files as the setup left them, kept aside so every drift can
// be undone: each is put back under a temporary name and renamed, since the
// running daemon's file cannot be written in place.
const std::string kSaveInstalled =
    "set -e; mkdir -p \"$SAVED\"; cp -a /opt/Quelvanta/ZELK/zelkd /opt/Quelvanta/ZELK/zelk-eula.pdf "
    "/usr/local/bin/zelk-setup /usr/local/bin/zelk-setup.sig \"$SAVED\"/";
const std::string kRestoreInstalled =
    "set -e; for f in /opt/Quelvanta/ZELK/zelkd /opt/Quelvanta/ZELK/zelk-eula.pdf /usr/local/bin/zelk-setup "
    "/usr/local/bin/zelk-setup.sig; do rm -rf \"$f.restore\"; cp -a \"$SAVED/${f##*/}\" \"$f.restore\"; "
    "rm -rf \"$f\"; mv \"$f.restore\" \"$f\"; done; systemctl enable --quiet zelkd; systemctl start zelkd";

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
  EXPECT_EQ(jq(".verified, (.checks | length), ([.checks[] | select(.ok)] | length), (.differs | length)",
               intactJson.out), "true\n13\n13\n0\n");
  EXPECT_EQ(jq(".checks[0].name", intactJson.out), "setup_signature\n");
  systemtest::expectValidLog(intactJson);

  const std::string kDaemon = "/opt/Quelvanta/ZELK/zelkd", kEula = "/opt/Quelvanta/ZELK/zelk-eula.pdf";
  struct Case {
    std::string name, drift;
    std::vector<std::string> differs;  // in the report's order
    std::vector<std::string> labels;   // the console's "✗" lines
  };
  const std::vector<Case> cases = {
      {"daemon byte changed",
       "cp -a " + kDaemon + " /run/z && printf X | dd of=/run/z bs=1 seek=4096 conv=notrunc status=none && mv /run/z " +
           kDaemon,
       {"daemon", "daemon_version"}, {"Daemon binary", "Daemon version"}},
      {"daemon replaced by an older version",
       "printf '#!/bin/sh\\necho 3.0.0\\n' > /run/z && chmod 755 /run/z && mv /run/z " + kDaemon,
       {"daemon", "daemon_version"}, {"Daemon binary", "Daemon version"}},
      {"daemon a link to an identical copy", "cp -a " + kDaemon + " /run/z && ln -sf /run/z " + kDaemon,
       {"daemon", "daemon_mode", "daemon_version"}, {"Daemon binary", "Daemon binary mode", "Daemon version"}},
      {"EULA removed", "rm " + kEula, {"eula", "eula_mode"}, {"EULA document", "EULA document mode"}},
      {"EULA a pipe", "rm " + kEula + " && mkfifo -m 644 " + kEula, {"eula", "eula_mode"},
       {"EULA document", "EULA document mode"}},
      {"mode changed", "chmod o+w " + kDaemon, {"daemon_mode"}, {"Daemon binary mode"}},
      {"owner changed", "chown 1:1 " + kEula, {"eula_mode"}, {"EULA document mode"}},
      {"service stopped", "systemctl stop zelkd", {"service_active"}, {"Service active"}},
      {"service disabled", "systemctl disable --quiet zelkd", {"service_enabled"}, {"Service enabled"}},
      {"uninstaller missing", "rm /usr/local/bin/zelk-setup", {"uninstaller", "uninstaller_mode"},
       {"Uninstaller", "Uninstaller mode"}},
      {"uninstaller signature changed", "printf X | dd of=/usr/local/bin/zelk-setup.sig conv=notrunc status=none",
       {"uninstaller_signature"}, {"Uninstaller signature"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sh(c.drift);
    SetupRun json = runSetup(*ns_, "verify --json");
    EXPECT_EQ(json.exitCode, 1) << json.dump();
    std::string want = "false\n";
    for (const auto& d : c.differs) want += d + "\n";
    EXPECT_EQ(jq(".verified, .differs[]", json.out), want) << json.out;

    SetupRun console = runSetup(*ns_, "verify", SetupOptions{.colour = false});
    EXPECT_EQ(console.exitCode, 1) << console.dump();
    std::vector<std::string> marked;
    std::istringstream lines(console.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("✗ ", 0) == 0 && line != "✗ ERROR") marked.push_back(line.substr(4, line.find(':') - 4));
    }
    EXPECT_EQ(marked, c.labels) << console.out;
    EXPECT_NE(console.out.find("✗ ERROR\n⊙ " + std::to_string(c.differs.size()) + " of 12 checks differ"),
              std::string::npos)
        << console.out;
    ASSERT_EQ(ns_->sh(kRestoreInstalled, saved).exitCode, 0);
  }

  // A drift on the console in colour, as an operator sees it.
  sh("systemctl stop zelkd");
  SetupRun stopped = runSetup(*ns_, "verify");
  EXPECT_EQ(stopped.exitCode, 1) << stopped.dump();
  systemtest::expectTranscript("verify-service-stopped", stopped.out);
}

}  // namespace
