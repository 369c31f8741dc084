// The daemon as the setup uses it: registered with a real systemd through
// "zelkd svc install", started by systemd, serving its web interface, and
// taken out again through "zelkd svc remove".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "systemd_ns.h"

namespace {

using systemtest::SystemdNamespace;

class ZelkdServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<SystemdNamespace>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(ns_->ok()) << ns_->bootError();
    auto copy =
        ns_->sh("mkdir -p /opt/Quelvanta/ZELK && cp " + systemtest::buildPath("zelkd") + " /opt/Quelvanta/ZELK/zelkd");
    ASSERT_EQ(copy.exitCode, 0) << copy.err;
  }

  testsupport::ProgramRun daemon(const std::string& args) {
    return ns_->sh("cd / && /opt/Quelvanta/ZELK/zelkd " + args);
  }

  // The web interface once it answers; waits up to 10 s for it.
  testsupport::ProgramRun fetch(const std::string& path) {
    return ns_->sh(
        "curl -sS --retry 20 --retry-connrefused --retry-delay 0 --max-time 10 "
        "-w '\\n%{http_code}' http://127.0.0.1:7993" +
        path);
  }

  std::unique_ptr<SystemdNamespace> ns_;
};

TEST_F(ZelkdServiceTest, InstallStartServeAndRemove) {
  auto install = daemon("svc install");
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  EXPECT_EQ(ns_->sh("stat -c %a /etc/systemd/system/zelkd.service /etc/systemd/system/zelkd.socket").out, "644\n644\n");
  EXPECT_EQ(ns_->sh("systemctl is-enabled zelkd zelkd.socket").out, "enabled\nenabled\n");
  auto verified =
      ns_->sh("systemd-analyze verify /etc/systemd/system/zelkd.socket /etc/systemd/system/zelkd.service 2>&1");
  EXPECT_EQ(verified.exitCode, 0) << verified.out;
  EXPECT_EQ(verified.out, "");
  // Nothing is started by the registration.
  EXPECT_FALSE(ns_->isActive("zelkd.socket"));

  // Started means ready: it answers at once, without a retry, on the
  // socket that systemd holds.
  ASSERT_EQ(ns_->sh("systemctl start zelkd").exitCode, 0);
  EXPECT_TRUE(ns_->isActive("zelkd"));
  EXPECT_TRUE(ns_->isActive("zelkd.socket"));
  EXPECT_EQ(ns_->sh("curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:7993/health").out, "200");
  EXPECT_NE(ns_->sh("journalctl -u zelkd --no-pager -o cat").out.find("socket=\"passed by systemd\""),
            std::string::npos);

  auto health = fetch("/health");
  ASSERT_EQ(health.exitCode, 0) << health.err;
  auto body = health.out.substr(0, health.out.rfind('\n'));
  EXPECT_EQ(health.out.substr(health.out.rfind('\n') + 1), "200");
  auto j = nlohmann::json::parse(body, nullptr, false);
  EXPECT_EQ(j.value("status", ""), "ok") << body;
  EXPECT_EQ(j.value("version", ""), "3.1.2") << body;
  EXPECT_TRUE(j.contains("uptime_seconds")) << body;

  auto page = fetch("/");
  EXPECT_NE(page.out.find("Quelvanta ZELK!"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("3.1.2"), std::string::npos);
  EXPECT_EQ(fetch("/missing").out.substr(fetch("/missing").out.rfind('\n') + 1), "404");
  EXPECT_EQ(ns_->sh("curl -s -o /dev/null -w '%{http_code}' -X POST http://127.0.0.1:7993/").out, "405");
  // It listens on every address, not just loopback.
  EXPECT_NE(ns_->sh("cat /proc/net/tcp").out.find("00000000:1F39 00000000:0000 0A"), std::string::npos);

  auto remove = daemon("svc remove");
  ASSERT_EQ(remove.exitCode, 0) << remove.out << remove.err;
  EXPECT_FALSE(ns_->isActive("zelkd"));
  EXPECT_FALSE(ns_->isActive("zelkd.socket"));
  EXPECT_EQ(ns_->unitProperty("zelkd.service", "LoadState"), "not-found");
  EXPECT_EQ(ns_->unitProperty("zelkd.socket", "LoadState"), "not-found");
  EXPECT_EQ(ns_->sh("find /etc/systemd/system -name 'zelkd*'").out, "");
  EXPECT_NE(ns_->sh("curl -s --max-time 2 http://127.0.0.1:7993/health").exitCode, 0);
}

// Restarts under a client that opens fresh connections without pause: the
// socket outlives each daemon, so nothing is refused or reset; connections
// made during a restart wait and are answered by the next daemon.
TEST_F(ZelkdServiceTest, RestartsRefuseNoConnection) {
  ASSERT_EQ(daemon("svc install").exitCode, 0);
  ASSERT_EQ(ns_->sh("systemctl start zelkd").exitCode, 0);
  auto load = ns_->sh(systemtest::buildPath("fresh_load") +
                      " 127.0.0.1 7993 > /tmp/load.txt & load=$!; "
                      // systemd's start limit (5 in 10 s) counts restarts too.
                      "for i in 1 2 3 4 5; do systemctl reset-failed zelkd; systemctl restart zelkd || break; done; "
                      "kill -TERM $load; wait $load; cat /tmp/load.txt; systemctl is-active zelkd");
  ASSERT_EQ(load.exitCode, 0) << load.out << load.err;
  EXPECT_TRUE(load.out.ends_with("\nactive\n")) << load.out;
  EXPECT_NE(load.out.find(" refused=0 reset=0 dropped=0 other=0 "), std::string::npos) << load.out;
  EXPECT_EQ(load.out.find("answered=0 "), std::string::npos) << load.out;
  std::printf("five restarts under load: %s", load.out.c_str());
}

// An earlier version's registration (the service unit alone) is removed
// too: only the units there are stopped and disabled.
TEST_F(ZelkdServiceTest, RemovesARegistrationWithoutTheSocketUnit) {
  ASSERT_EQ(daemon("svc install").exitCode, 0);
  ASSERT_EQ(ns_->sh("systemctl disable -q zelkd.socket && rm /etc/systemd/system/zelkd.socket && "
                    "sed -i -e 's/^Type=notify/Type=simple/' -e '/zelkd.socket/d' /etc/systemd/system/zelkd.service && "
                    "systemctl daemon-reload")
                .exitCode,
            0);
  auto remove = daemon("svc remove");
  EXPECT_EQ(remove.exitCode, 0) << remove.out << remove.err;
  EXPECT_EQ(ns_->unitProperty("zelkd.service", "LoadState"), "not-found");
  EXPECT_EQ(ns_->sh("find /etc/systemd/system -name 'zelkd*'").out, "");
}

// SIGTERM from systemctl stop ends the daemon cleanly (status 0, not a
// failure), and a daemon that dies is brought back by systemd.
TEST_F(ZelkdServiceTest, StopsCleanlyAndIsRestartedAfterACrash) {
  ASSERT_EQ(daemon("svc install").exitCode, 0);
  ASSERT_EQ(ns_->sh("systemctl start zelkd").exitCode, 0);
  ASSERT_EQ(fetch("/health").exitCode, 0);

  const std::string firstPid = ns_->unitProperty("zelkd", "MainPID");
  auto kill = ns_->sh("systemctl kill --signal=KILL zelkd");
  ASSERT_EQ(kill.exitCode, 0) << kill.err << ns_->sh("systemctl status zelkd --no-pager").out;
  std::string pid;
  for (int i = 0; i < 100; ++i) {
    pid = ns_->unitProperty("zelkd", "MainPID");
    if (pid != "0" && pid != firstPid && ns_->isActive("zelkd")) break;
    ns_->sh("sleep 0.1");
  }
  EXPECT_NE(pid, firstPid);
  EXPECT_TRUE(ns_->isActive("zelkd"));
  EXPECT_EQ(fetch("/health").exitCode, 0);

  ASSERT_EQ(ns_->sh("systemctl stop zelkd").exitCode, 0);
  EXPECT_EQ(ns_->unitProperty("zelkd", "ActiveState"), "inactive");
  EXPECT_EQ(ns_->unitProperty("zelkd", "Result"), "success");
  EXPECT_EQ(ns_->unitProperty("zelkd", "ExecMainStatus"), "0");
  auto journal = ns_->sh("journalctl -u zelkd --no-pager -o cat");
  EXPECT_NE(journal.out.find("Web interface listening"), std::string::npos) << journal.out;
  EXPECT_NE(journal.out.find("Stopped"), std::string::npos) << journal.out;
}

// Removing what is not there reaches the goal state: success with a note.
// Installing twice is no error either.
TEST_F(ZelkdServiceTest, RemoveWithoutServiceAndInstallTwice) {
  auto remove = daemon("svc remove");
  EXPECT_EQ(remove.exitCode, 0) << remove.err;
  EXPECT_NE(remove.out.find("not registered"), std::string::npos) << remove.out;

  ASSERT_EQ(daemon("svc install").exitCode, 0);
  auto again = daemon("svc install");
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(ns_->sh("ls /etc/systemd/system").out,
            "multi-user.target.wants\nsockets.target.wants\nzelkd.service\nzelkd.socket\n");
}

// A service that stays enabled gets no reload from "systemctl enable": a
// unit changed behind its back is still rewritten and loaded afresh.
TEST_F(ZelkdServiceTest, InstallOverAChangedUnitLoadsTheRewrittenOne) {
  ASSERT_EQ(daemon("svc install").exitCode, 0);
  const std::string description = ns_->unitProperty("zelkd.service", "Description");
  ASSERT_EQ(ns_->sh("sed -i 's/^Description=.*/Description=changed/' /etc/systemd/system/zelkd.service && "
                    "systemctl daemon-reload")
                .exitCode,
            0);
  ASSERT_EQ(ns_->unitProperty("zelkd.service", "Description"), "changed");

  auto again = daemon("svc install");
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(ns_->unitProperty("zelkd.service", "Description"), description);
  EXPECT_EQ(ns_->unitProperty("zelkd.service", "NeedDaemonReload"), "no");
}

// When systemd will not take the unit, install says so and fails.
TEST_F(ZelkdServiceTest, InstallFailsWhenTheUnitCannotBeWritten) {
  ASSERT_EQ(ns_->sh("mount -t tmpfs -o ro tmpfs /etc/systemd/system").exitCode, 0);
  auto install = daemon("svc install");
  EXPECT_EQ(install.exitCode, 1);
  EXPECT_NE(install.err.find("zelkd: svc install failed: write unit file"), std::string::npos) << install.err;
  EXPECT_EQ(ns_->unitProperty("zelkd.service", "LoadState"), "not-found");
}

}  // namespace
