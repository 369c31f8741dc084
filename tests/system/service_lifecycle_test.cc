// The setup's systemd operations and service steps against a real systemd.
// A stand-in daemon at the daemon path records how it is called, so the
// tests see which daemon commands a step runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "probe_run.h"
#include "systemd_ns.h"

namespace {

using systemtest::ProbeRun;
using systemtest::runProbe;
using systemtest::SystemdNamespace;

class ServiceLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test boots its own private systemd, given the running test's name, so a unit registered
    // or started in one test never affects another.
    ns_ = std::make_unique<SystemdNamespace>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(ns_->ok()) << ns_->bootError();
    // The fake daemon appends to this file and daemonCalls() reads it; it sits in the namespace's
    // results folder, which the probe's log folders also use.
    calls_ = ns_->results() + "/daemon-calls";
  }

  // A daemon at /opt/Quelvanta/ZELK/zelkd that appends its arguments to
  // calls_, prints output and exits with status.
  void fakeDaemon(int status, const std::string& output = "") {
    // Each call appends its arguments, joined by spaces, as one line. printf '%s' writes the
    // output exactly, with no newline added, so a test can expect that text unchanged in the log's
    // output fields.
    const std::string script =
        "#!/bin/sh\necho \"$*\" >> " + calls_ + "\nprintf '%s' '" + output + "'\nexit " + std::to_string(status) + "\n";
    // The quoted 'EOF' keeps the outer shell from expanding $* while writing the file. The script
    // expands it only when the setup runs it. mkdir -p lets this run before anything else has made
    // the product folder.
    auto r = ns_->sh("mkdir -p /opt/Quelvanta/ZELK && cat > /opt/Quelvanta/ZELK/zelkd <<'EOF'\n" + script +
                     "EOF\nchmod 755 /opt/Quelvanta/ZELK/zelkd");
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // Errors are discarded, so a daemon that was never called gives "" rather than a cat error.
  std::string daemonCalls() { return ns_->sh("cat " + calls_ + " 2>/dev/null").out; }

  // Registers zelkd.service as a unit that runs the command.
  void registerUnit(const std::string& execStart, bool start) {
    // The unit file holds only a [Service] section with ExecStart. daemon-reload must come before
    // the start so that systemd loads the new or rewritten file.
    auto r = ns_->sh("printf '[Service]\\nExecStart=" + execStart +
                     "\\n' > /etc/systemd/system/zelkd.service && systemctl daemon-reload" +
                     (start ? " && systemctl start zelkd" : ""));
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  std::unique_ptr<SystemdNamespace> ns_;
  std::string calls_;
};

// The cases share one namespace and run in order. The first relies on no unit having been written
// yet. The later ones rewrite the unit, and only "running" starts it.
TEST_F(ServiceLifecycleTest, QueriesFollowWhatSystemdSays) {
  struct Case {
    std::string name;
    std::string setup;  // "" none, "stopped", "running"
    std::string exists, active;
  };
  const Case cases[] = {
      {"not registered", "", "false\n", "false\n"},
      // status fails for a stopped service too, so it does not "exist".
      {"registered, stopped", "stopped", "false\n", "false\n"},
      {"running", "running", "true\n", "true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For "stopped" the unit is registered and reloaded but not started. For "running" it is also
    // started.
    if (!c.setup.empty()) registerUnit("/bin/sleep infinity", c.setup == "running");
    ProbeRun exists = runProbe(*ns_, "exists");
    EXPECT_EQ(exists.out, c.exists) << exists.dump();
    ProbeRun active = runProbe(*ns_, "active");
    EXPECT_EQ(active.out, c.active) << active.dump();

    // Every exists query logs the check once. It then logs exactly one of the error line (answer
    // false) or the success line (answer true).
    EXPECT_EQ(exists.lines("sysServiceExists", "Checking if service exists").size(), 1u);
    EXPECT_EQ(exists.lines("sysServiceExists", "Error checking if service exists").size(),
              c.exists == "false\n" ? 1u : 0u);
    EXPECT_EQ(exists.lines("sysServiceExists", "Service exists").size(), c.exists == "true\n" ? 1u : 0u);
    EXPECT_EQ(active.lines("sysIsServiceActive", "Error checking if service is active").size(),
              c.active == "false\n" ? 1u : 0u);
    EXPECT_EQ(active.lines("sysIsServiceActive", "Service is active").size(), c.active == "true\n" ? 1u : 0u);
  }
}

TEST_F(ServiceLifecycleTest, OperationLogLinesCarryTheirFields) {
  registerUnit("/bin/sleep infinity", false);
  ProbeRun start = runProbe(*ns_, "start");
  ASSERT_EQ(start.out, "ok\n") << start.dump();
  ASSERT_FALSE(start.log.empty()) << start.dump();

  // Entry line, then the debug lines of the start and the wait, then the
  // exit lines, innermost first.
  // The reset of a failed state before the start speaks only when systemd
  // had nothing to reset, which depends on the unit's history.
  std::vector<std::string> seen;
  // lines keeps the same filtered order as seen, so the index used below refers to the list in
  // want.
  std::vector<nlohmann::json> lines;
  for (const auto& l : start.log) {
    if (l.value("fn", "") == "sysResetFailedService") continue;
    lines.push_back(l);
    seen.push_back(l.value("level", "") + " " + l.value("fn", "") + " " + l.value("comment", "") + " " +
                   l.value("tag", ""));
  }
  // Each entry is "level fn comment tag". Entry and exit lines have no comment, which gives the
  // double space, and debug lines have no tag, which gives the trailing space.
  const std::vector<std::string> want = {
      "trace sysStartService  +entry",
      "debug sysStartService Starting service ",
      "debug sysStartService Waiting for service to start ",
      "trace sysWaitForService  +entry",
      "debug sysWaitForService Service is now active ",
      "trace sysWaitForService  +exit",
      "trace sysStartService  +exit",
  };
  EXPECT_EQ(seen, want) << start.dump();
  // This check walks the unfiltered log, reset lines included. Every line must carry subsystem
  // "installer", and every line except a +exit line must carry serviceName.
  for (const auto& l : start.log) {
    SCOPED_TRACE(l.dump());
    EXPECT_EQ(l.value("subsystem", ""), "installer");
    const bool exitLine = l.value("tag", "") == "+exit";
    EXPECT_EQ(l.contains("serviceName"), !exitLine);
    if (!exitLine) {
      EXPECT_EQ(l.value("serviceName", ""), "zelkd");
    }
  }
  // Index 3 of the filtered list is the sysWaitForService +entry line. It carries the wait's
  // default limit.
  EXPECT_EQ(lines[3].value("timeout", 0), 30000);  // milliseconds
  EXPECT_TRUE(ns_->isActive("zelkd"));

  ProbeRun stop = runProbe(*ns_, "stop");
  EXPECT_EQ(stop.out, "ok\n") << stop.dump();
  EXPECT_EQ(stop.lines("sysStopService", "Service stopped successfully").size(), 1u);
  EXPECT_FALSE(ns_->isActive("zelkd"));
}

// A service that fails once and comes back 2 s later: the start keeps
// polling through the gap and succeeds.
TEST_F(ServiceLifecycleTest, StartWaitsForAServiceThatBecomesActiveLater) {
  // On its first run the unit creates /run/zelkd-once and exits 1. Restart=on-failure with
  // RestartSec=2 runs it again 2 s later. That run finds the marker and stays up, so the service
  // is active only after the gap.
  auto r0 = ns_->sh(
      "printf '[Service]\\nExecStart=/bin/sh -c \"test -e /run/zelkd-once || "
      "{ touch /run/zelkd-once; exit 1; }; exec sleep infinity\"\\nRestart=on-failure\\nRestartSec=2\\n' "
      "> /etc/systemd/system/zelkd.service && systemctl daemon-reload");
  ASSERT_EQ(r0.exitCode, 0) << r0.err;
  const auto began = std::chrono::steady_clock::now();
  ProbeRun start = runProbe(*ns_, "start");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(start.out, "ok\n") << start.dump();
  EXPECT_EQ(start.lines("sysWaitForService", "Service is now active").size(), 1u);
  // At least 2 s shows the wait spanned the restart delay. The upper bound keeps it well under the
  // 30000 ms default limit.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(ns_->sh("test -e /run/zelkd-once").exitCode, 0) << "the first run must have failed";
}

// No unit file exists here, so systemctl exits 5. The probe hands that status back as the error
// text.
TEST_F(ServiceLifecycleTest, StartAndStopOfAnUnknownServiceReturnSystemctlError) {
  ProbeRun start = runProbe(*ns_, "start");
  EXPECT_EQ(start.out, "error: exit status 5\n") << start.dump();
  auto line = start.lines("sysStartService", "Error starting service");
  ASSERT_EQ(line.size(), 1u) << start.dump();
  EXPECT_EQ(line[0].value("level", ""), "error");
  EXPECT_EQ(line[0].value("error", ""), "exit status 5");
  // A failed start returns before any wait begins.
  EXPECT_TRUE(start.lines("sysStartService", "Waiting for service to start").empty());

  ProbeRun stop = runProbe(*ns_, "stop");
  EXPECT_EQ(stop.out, "error: exit status 5\n") << stop.dump();
  EXPECT_EQ(stop.lines("sysStopService", "Error stopping service").size(), 1u);
}

TEST_F(ServiceLifecycleTest, WaitEndsAtTheTimeoutForAnInactiveService) {
  registerUnit("/bin/sleep infinity", false);
  // The "wait 1200" argument sets the limit in milliseconds. It is the first log line's timeout
  // field, checked below.
  ProbeRun wait = runProbe(*ns_, "wait 1200");
  EXPECT_EQ(wait.out, "error: timeout waiting for service to start\n") << wait.dump();
  auto line = wait.lines("sysWaitForService", "Timeout waiting for service to start");
  ASSERT_EQ(line.size(), 1u) << wait.dump();
  EXPECT_EQ(line[0].value("level", ""), "error");
  // A timeout carries no underlying error, so its log line has no error field.
  EXPECT_FALSE(line[0].contains("error"));
  EXPECT_EQ(wait.log.front().value("timeout", 0), 1200);
}

// No systemctl on the search path: the questions answer false, start and
// stop hand back the runner's error.
TEST_F(ServiceLifecycleTest, SystemctlMissingFromThePath) {
  // The service is started before systemctl is made unreachable. The final isActive check then
  // shows that no stop got through.
  registerUnit("/bin/sleep infinity", true);
  const std::string empty = ns_->results() + "/empty-bin";
  ASSERT_EQ(ns_->sh("mkdir -p " + empty).exitCode, 0);
  const std::map<std::string, std::string> env{{"PATH", empty}};
  struct Case {
    std::string op, want;
  };
  const Case cases[] = {
      {"exists", "false\n"},
      {"active", "false\n"},
      {"start", "error: "},
      {"stop", "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    ProbeRun r = runProbe(*ns_, c.op, env);
    // The probe still exits 0. Each operation's result, including an error, is printed on stdout.
    EXPECT_EQ(r.exitCode, 0) << r.dump();
    // Only the "error: " prefix is compared here. The runner's message after it is checked
    // separately.
    EXPECT_EQ(r.out.substr(0, c.want.size()), c.want) << r.dump();
    if (c.want == "error: ") {
      EXPECT_NE(r.out.find("executable file not found in $PATH"), std::string::npos) << r.dump();
    }
  }
  EXPECT_TRUE(ns_->isActive("zelkd")) << "nothing may have reached systemd";
}

TEST_F(ServiceLifecycleTest, InstallSkipsARunningServiceAndRunsNoDaemonCommand) {
  fakeDaemon(0);
  registerUnit("/bin/sleep infinity", true);
  ProbeRun r = runProbe(*ns_, "step install");
  EXPECT_EQ(r.exitCode, 0) << r.dump();
  // The unit is running, so the install step's existence check passes and it skips without calling
  // the daemon.
  EXPECT_EQ(r.out, "» Installing ZELK system service... ✓ SKIPPED\n") << r.dump();
  EXPECT_EQ(daemonCalls(), "");
  EXPECT_EQ(r.lines("installZELKService", "ZELK service already exists, skipping installation").size(), 1u);
  EXPECT_EQ(r.lines("installZELKService", "Installing ZELK system service").size(), 1u);
  EXPECT_TRUE(r.hasTag("installZELKService", "+exit"));
}

// A stopped service does not "exist" for systemctl status: install runs
// "svc install" again, and stop has nothing to do and says nothing.
TEST_F(ServiceLifecycleTest, RegisteredButStoppedIsInstalledAgainAndNotStopped) {
  fakeDaemon(0);
  registerUnit("/bin/sleep infinity", false);
  ProbeRun install = runProbe(*ns_, "step install");
  EXPECT_EQ(install.exitCode, 0) << install.dump();
  // The check sees a stopped unit as absent, so "svc install" runs again even though the unit file
  // is present.
  EXPECT_EQ(install.out, "» Installing ZELK system service... ✓ DONE\n");
  EXPECT_EQ(daemonCalls(), "svc install\n");
  EXPECT_EQ(install.lines("installZELKService", "ZELK service installed successfully").size(), 1u);

  ProbeRun stop = runProbe(*ns_, "step stop");
  EXPECT_EQ(stop.exitCode, 0) << stop.dump();
  // A skipped stop prints nothing on the console. Only its log lines show the decision.
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.lines("stopZELKService", "ZELK service does not exist, skipping stop").size(), 1u);
  EXPECT_EQ(stop.lines("sysServiceExists", "Error checking if service exists").size(), 1u);
  EXPECT_TRUE(stop.hasTag("stopZELKService", "+exit"));
}

TEST_F(ServiceLifecycleTest, InstallFailureShowsErrorBlockAndLogsDaemonOutput) {
  // The daemon exits 2 and prints a message. Both should surface: the status in the reason and the
  // message under it.
  fakeDaemon(2, "registration refused: no systemd here");
  ProbeRun r = runProbe(*ns_, "step install");
  EXPECT_EQ(r.exitCode, 1) << r.dump();
  // The daemon's own words under the reason; the log's path ends the block.
  EXPECT_EQ(r.console(),
            "» Installing ZELK system service... ✗ ERROR\n"
            "⊙ Failed to install ZELK service: exit status 2\n"
            "⊙ zelkd: registration refused: no systemd here\n"
            "⊙ The log of this run: <log>\n");
  auto line = r.lines("installZELKService", "Failed to install ZELK service");
  ASSERT_EQ(line.size(), 1u) << r.dump();
  EXPECT_EQ(line[0].value("level", ""), "error");
  EXPECT_EQ(line[0].value("error", ""), "exit status 2");
  // resCode and resOut are the daemon's raw status and output. said is the same output prefixed
  // with "zelkd: ", as shown on the console.
  EXPECT_EQ(line[0].value("resCode", -1), 2);
  EXPECT_EQ(line[0].value("resOut", ""), "registration refused: no systemd here");
  EXPECT_EQ(line[0].value("said", ""), "zelkd: registration refused: no systemd here");
  // fail() ends the run before the step returns.
  EXPECT_FALSE(r.hasTag("installZELKService", "+exit"));
}

// A service that systemd reports active but that does not answer /health
// is no success: the step fails with the reason and leaves it stopped.
// The stop step stops what runs.
TEST_F(ServiceLifecycleTest, StartOfAServiceThatDoesNotServeFailsAndStopStops) {
  // sleep never listens on 7993, so systemd reports the unit active while /health gets a refused
  // connection. ZELK_SETUP_START_WAIT_MS shortens the health wait to 2000 ms, and the step logs
  // that limit as healthTimeout.
  registerUnit("/bin/sleep infinity", false);
  ProbeRun start = runProbe(*ns_, "step start", {{"ZELK_SETUP_START_WAIT_MS", "2000"}});
  EXPECT_EQ(start.exitCode, 1) << start.dump();
  EXPECT_EQ(start.console(),
            "» Starting the ZELK service... ✗ ERROR\n"
            "⊙ Unable to start service zelkd\n"
            "⊙ Reason: http://127.0.0.1:7993/health did not answer within 2000 ms: connect: Connection refused\n"
            "⊙ The ZELK service was stopped; please start it manually once the cause is fixed\n"
            "⊙ The log of this run: <log>\n")
      << start.dump();
  auto wait = start.lines("startZELKService", "Waiting for the ZELK service to serve");
  ASSERT_EQ(wait.size(), 1u) << start.dump();
  EXPECT_EQ(wait[0].value("healthTimeout", 0), 2000);
  // After the failed health wait the step stops the service, as its last console line says.
  EXPECT_FALSE(ns_->isActive("zelkd"));

  // Started by hand so the stop step finds an active service to stop.
  ASSERT_EQ(ns_->sh("systemctl start zelkd").exitCode, 0);
  ProbeRun stop = runProbe(*ns_, "step stop");
  EXPECT_EQ(stop.exitCode, 0) << stop.dump();
  EXPECT_EQ(stop.out, "» Stopping ZELK service... ✓ DONE\n");
  EXPECT_EQ(stop.lines("stopZELKService", "ZELK service stopped successfully").size(), 1u);
  EXPECT_FALSE(ns_->isActive("zelkd"));
}

TEST_F(ServiceLifecycleTest, StartOfAMissingServiceFails) {
  // No unit is registered, so systemctl start fails with status 5. Its own message appears after
  // "systemctl: ".
  ProbeRun r = runProbe(*ns_, "step start");
  EXPECT_EQ(r.exitCode, 1) << r.dump();
  EXPECT_EQ(r.console(),
            "» Starting the ZELK service... ✗ ERROR\n"
            "⊙ Unable to start service zelkd\n"
            "⊙ Reason: exit status 5\n"
            "⊙ systemctl: Failed to start zelkd.service: Unit zelkd.service not found.\n"
            "⊙ The ZELK service was stopped; please start it manually once the cause is fixed\n"
            "⊙ The log of this run: <log>\n");
  auto line = r.lines("startZELKService", "Unable to start ZELK service");
  ASSERT_EQ(line.size(), 1u) << r.dump();
  EXPECT_EQ(line[0].value("error", ""), "exit status 5");
  EXPECT_EQ(line[0].value("said", ""), "systemctl: Failed to start zelkd.service: Unit zelkd.service not found.");
}

// A stop that systemd refuses: the unit may not be stopped by hand.
TEST_F(ServiceLifecycleTest, StopRefusedBySystemdFails) {
  // RefuseManualStop=yes makes systemd refuse "systemctl stop" for this unit. Only the "exit
  // status " prefix is checked, so the exact code is not pinned.
  auto r0 = ns_->sh(
      "printf '[Unit]\\nRefuseManualStop=yes\\n[Service]\\nExecStart=/bin/sleep infinity\\n' "
      "> /etc/systemd/system/zelkd.service && systemctl daemon-reload && systemctl start zelkd");
  ASSERT_EQ(r0.exitCode, 0) << r0.err;
  ProbeRun r = runProbe(*ns_, "step stop");
  EXPECT_EQ(r.exitCode, 1) << r.dump();
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "» Stopping ZELK service... ✗ ERROR\n") << r.dump();
  EXPECT_NE(r.out.find("⊙ Unable to stop ZELK service\n⊙ Reason: exit status "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("⊙ Please stop it manually and try again\n"), std::string::npos);
  EXPECT_EQ(r.lines("stopZELKService", "Unable to stop ZELK service").size(), 1u);
  // The refused stop leaves the service running.
  EXPECT_TRUE(ns_->isActive("zelkd"));
}

TEST_F(ServiceLifecycleTest, RemoveRunsOnlyTheDaemonCommand) {
  struct Case {
    std::string name;
    int status;
    std::string output;
  };
  const Case cases[] = {{"succeeds", 0, ""}, {"fails", 3, "cannot remove: busy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call file is cleared between cases, so each case sees only its own daemon call.
    ns_->sh("rm -f " + calls_);
    fakeDaemon(c.status, c.output);
    ProbeRun r = runProbe(*ns_, "step remove");
    EXPECT_EQ(daemonCalls(), "svc remove\n");
    for (const auto& l : r.log) {
      // rfind with position 0 tests for a "sys" prefix. No log line may come from a sys* helper,
      // so remove goes straight to the daemon without asking systemctl first.
      EXPECT_EQ(l.value("fn", "").rfind("sys", 0), std::string::npos) << "no systemctl before: " << l.dump();
    }
    if (c.status == 0) {
      EXPECT_EQ(r.exitCode, 0) << r.dump();
      EXPECT_EQ(r.out, "» Stopping and removing ZELK service... ✓ DONE\n");
      EXPECT_EQ(r.lines("stopAndRemoveZELKService", "ZELK service stopped and removed successfully").size(), 1u);
    } else {
      EXPECT_EQ(r.exitCode, 1) << r.dump();
      EXPECT_EQ(r.console(),
                "» Stopping and removing ZELK service... ✗ ERROR\n"
                "⊙ Failed to remove ZELK service: exit status 3\n"
                "⊙ zelkd: cannot remove: busy\n"
                "⊙ The log of this run: <log>\n");
      auto line = r.lines("stopAndRemoveZELKService", "Failed to remove ZELK service");
      ASSERT_EQ(line.size(), 1u) << r.dump();
      // The remove step logs its daemon result as res and outp, not the resCode and resOut names
      // that install uses.
      EXPECT_EQ(line[0].value("res", -1), 3);
      EXPECT_EQ(line[0].value("outp", ""), "cannot remove: busy");
    }
  }
}

// The setup's steps with the real daemon: install registers it, start makes
// it serve, remove takes it out.
TEST_F(ServiceLifecycleTest, StepsWithTheRealDaemon) {
  // The built daemon replaces any fake, so these steps act on a service that really serves.
  ASSERT_EQ(
      ns_->sh("mkdir -p /opt/Quelvanta/ZELK && cp " + systemtest::buildPath("zelkd") + " /opt/Quelvanta/ZELK/zelkd")
          .exitCode,
      0);
  EXPECT_EQ(runProbe(*ns_, "step install").out, "» Installing ZELK system service... ✓ DONE\n");
  EXPECT_EQ(runProbe(*ns_, "step start").out, "» Starting the ZELK service... ✓ DONE\n");
  EXPECT_EQ(ns_->sh("curl -sS --max-time 10 http://127.0.0.1:7993/health").exitCode, 0);
  // A second install after the start finds the service running and skips.
  EXPECT_EQ(runProbe(*ns_, "step install").out, "» Installing ZELK system service... ✓ SKIPPED\n");
  EXPECT_EQ(runProbe(*ns_, "step stop").out, "» Stopping ZELK service... ✓ DONE\n");
  EXPECT_EQ(runProbe(*ns_, "step start").out, "» Starting the ZELK service... ✓ DONE\n");
  EXPECT_EQ(runProbe(*ns_, "step remove").out, "» Stopping and removing ZELK service... ✓ DONE\n");
  // After remove, systemd no longer finds a unit file for zelkd.
  EXPECT_EQ(ns_->unitProperty("zelkd.service", "LoadState"), "not-found");
}

}  // namespace
