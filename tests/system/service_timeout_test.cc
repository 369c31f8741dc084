// A service that systemd starts but that never becomes active: the start
// step gives up after its wait, shortened here to 2 s (the product's 30 s is
// checked in the installer's unit tests).
#include <gtest/gtest.h>

#include <chrono>

#include "probe_run.h"
#include "systemd_ns.h"

namespace {

TEST(ServiceTimeoutTest, StartStepTimesOutForAServiceThatNeverBecomesActive) {
  systemtest::SystemdNamespace ns("StartStepTimesOut");
  ASSERT_TRUE(ns.ok()) << ns.bootError();
  // "start" succeeds as soon as the process is spawned; it then fails at
  // once and stays failed, so "is-active" never succeeds.
  ASSERT_EQ(ns.sh("printf '[Service]\\nExecStart=/bin/false\\n' > /etc/systemd/system/zelkd.service && "
                  "systemctl daemon-reload")
                .exitCode,
            0);
  const auto began = std::chrono::steady_clock::now();
  systemtest::ProbeRun r = systemtest::runProbe(ns, "step start", {{"ZELK_SETUP_START_WAIT_MS", "2000"}});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.exitCode, 1) << r.dump();
  EXPECT_EQ(r.out,
            "» Starting the ZELK service... ✗ ERROR\n"
            "⊙ Unable to start service zelkd\n"
            "⊙ Reason: timeout waiting for service to start (systemd: exit-code)\n"
            "⊙ The ZELK service was stopped; please start it manually once the cause is fixed\n");
  EXPECT_EQ(r.lines("sysWaitForService", "Timeout waiting for service to start").size(), 1u) << r.dump();
  auto wait = r.lines("sysWaitForService", "");
  ASSERT_FALSE(wait.empty()) << r.dump();
  EXPECT_EQ(wait.front().value("timeout", 0), 2000);
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
