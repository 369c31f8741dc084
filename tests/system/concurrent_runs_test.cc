// Setup runs that meet on one machine, inside one private systemd: two
// different setups at once take turns under the run lock, a run waits for
// a killed one's lock to go and finishes the job, a lock held too long is
// refused with its holder's pid, and every run logs to a file of its own.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "setup_run.h"
#include "systemd_ns.h"

namespace {

using systemtest::buildPath;
using systemtest::SystemdNamespace;

const std::string kDaemon = "/opt/Quelvanta/ZELK/zelkd";
const std::string kWaiting = "is changing this machine; waiting…";

// The built setup and one whose daemon has other bytes.
const std::string& setupA() {
  static const std::string path = buildPath("zelk-setup");
  return path;
}
const std::string& setupB() {
  static const std::string path = buildPath("tests/system/other/zelk-setup-other");
  return path;
}
const std::string& daemonA() {
  static const std::string path = buildPath("zelkd");
  return path;
}
const std::string& daemonB() {
  static const std::string path = buildPath("tests/system/other/zelkd");
  return path;
}

class ConcurrentRunsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ns_ = new SystemdNamespace("ConcurrentRunsTest");
    if (ns_->ok()) ns_->sh(env() + " " + setupA() + " install --silent >/dev/null 2>&1 </dev/null");
  }
  static void TearDownTestSuite() {
    delete ns_;
    ns_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ns_->ok()) << ns_->bootError(); }

  // The environment of a root shell without a terminal.
  static std::string env(const std::string& logDir = "/tmp") {
    return "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 NO_COLOR=1 TERM=dumb TMPDIR=" + logDir +
           " ZELK_SETUP_START_WAIT_MS=10000";
  }
  static std::string sh(const std::string& script) {
    testsupport::ProgramRun r = ns_->sh(script);
    EXPECT_EQ(r.exitCode, 0) << script << "\n" << r.out << r.err;
    return r.out;
  }
  // "<which> <mode> <owner>" of the installed daemon: A, B or OTHER.
  static std::string daemonState() {
    return sh("if cmp -s " + kDaemon + " " + daemonA() + "; then printf A; elif cmp -s " + kDaemon + " " + daemonB() +
              "; then printf B; else printf OTHER; fi; stat --printf ' %a %u:%g' " + kDaemon);
  }
  static std::string temporariesLeft() {
    return sh("ls -A /opt/Quelvanta/ZELK /usr/local/bin | grep -c '\\.zelk-setup-[0-9]*$' || true");
  }

  static SystemdNamespace* ns_;
};

SystemdNamespace* ConcurrentRunsTest::ns_ = nullptr;

// Pairs of a person's repair and the fleet's update, each pair started
// together: both end well (the second waited, saying so once and naming
// the first), and the daemon is the whole payload of the run that came
// last, root's, 0755.
TEST_F(ConcurrentRunsTest, TwoDifferentSetupsAtOnceTakeTurns) {
  constexpr int kPairs = 10;
  const std::regex waitLine(R"(⊙ Another zelk-setup run \(pid (\d+)\) is changing this machine; waiting…)");
  int waited = 0;
  for (int i = 0; i < kPairs; ++i) {
    SCOPED_TRACE("pair " + std::to_string(i));
    const std::string& first = i % 2 == 0 ? setupA() : setupB();
    const std::string& second = i % 2 == 0 ? setupB() : setupA();
    const std::string out = ns_->results() + "/pair" + std::to_string(i);
    sh("mkdir -p " + out + "; cd " + out + "; " + env() + " " + first +
       " install --repair --silent >first.out 2>&1 </dev/null & p1=$!; " + env() + " " + second +
       " install --silent >second.out 2>&1 </dev/null & p2=$!; wait $p1; echo $? >first.rc; wait $p2; "
       "echo $? >second.rc; echo $p1 >first.pid; echo $p2 >second.pid");
    const std::string outs[2] = {testsupport::readFile(out + "/first.out"), testsupport::readFile(out + "/second.out")};
    const std::string pids[2] = {testsupport::readFile(out + "/first.pid"), testsupport::readFile(out + "/second.pid")};
    EXPECT_EQ(testsupport::readFile(out + "/first.rc"), "0\n") << outs[0];
    EXPECT_EQ(testsupport::readFile(out + "/second.rc"), "0\n") << outs[1];
    int waiter = -1;
    for (int k = 0; k < 2; ++k) {
      const std::string text = systemtest::plain(outs[k]);
      std::smatch m;
      if (!std::regex_search(text, m, waitLine)) continue;
      EXPECT_EQ(waiter, -1) << "both waited";
      waiter = k;
      EXPECT_EQ(m[1].str() + "\n", pids[1 - k]) << "the holder's pid";
      EXPECT_EQ(text.find(kWaiting, static_cast<size_t>(m.position(0)) + 1), text.rfind(kWaiting)) << "said once";
    }
    const std::string want = waiter == -1 ? "" : std::string((waiter == 0) == (i % 2 == 0) ? "A" : "B");
    const std::string got = daemonState();
    EXPECT_EQ(got.substr(1), " 755 0:0") << got;
    if (!want.empty()) {
      EXPECT_EQ(got.substr(0, 1), want) << "the last run's daemon";
    }
    EXPECT_NE(got.substr(0, 1), "O") << "a mix of the two";
    EXPECT_TRUE(ns_->isActive("zelkd"));
    EXPECT_EQ(temporariesLeft(), "0\n");
    waited += waiter != -1;
  }
  std::printf("pairs: %d, of which one run waited for the other: %d\n", kPairs, waited);
  EXPECT_GT(waited, 0);
}

// The first run killed while the second waits for it: the second takes the
// lock, clears what the first left and finishes the job.
TEST_F(ConcurrentRunsTest, TheWaitingRunFinishesTheJobOfAKilledOne) {
  for (const char* when : {"0", "0.3"}) {
    SCOPED_TRACE(std::string("killed after the wait began plus ") + when + " s");
    const std::string out = ns_->results() + "/killed" + when;
    sh("mkdir -p " + out + "; cd " + out + "; " + env() + " " + setupA() +
       " install --repair --silent >first.out 2>&1 </dev/null & p1=$!; " + env() + " " + setupB() +
       " install --repair --silent >second.out 2>&1 </dev/null & p2=$!; "
       "for i in $(seq 1000); do grep -q 'waiting…' second.out && break; sleep 0.01; done; sleep " +
       when + "; kill -9 $p1; wait $p2; echo $? >second.rc; echo $p1 >first.pid");
    const std::string second = systemtest::plain(testsupport::readFile(out + "/second.out"));
    EXPECT_EQ(testsupport::readFile(out + "/second.rc"), "0\n") << second;
    std::string pid = testsupport::readFile(out + "/first.pid");
    pid.pop_back();
    EXPECT_NE(second.find("⊙ Another zelk-setup run (pid " + pid + ") " + kWaiting), std::string::npos) << second;
    EXPECT_EQ(daemonState(), "B 755 0:0");
    EXPECT_EQ(temporariesLeft(), "0\n");
    testsupport::ProgramRun verify = ns_->sh(env() + " " + setupB() + " verify </dev/null");
    EXPECT_EQ(verify.exitCode, 0) << verify.out;
  }
}

// A lock held longer than the wait allows ends the run with exit status 1
// and the holder's pid, before any change; shared holders are named as
// checking; a lock file or folder that is not root's is refused.
TEST_F(ConcurrentRunsTest, ALockHeldTooLongOrNotRootsIsRefused) {
  const std::string holder = ns_->results() + "/holder";
  const std::string before = daemonState();
  for (const char* kind : {"LOCK_EX", "LOCK_SH"}) {
    SCOPED_TRACE(kind);
    const std::string shared = std::string(kind) == "LOCK_SH" ? "checking" : "changing";
    sh("rm -f " + holder +
       ".pid; python3 -c 'import fcntl, os, time; f = open(\"/run/zelk-setup/lock\", \"r+\"); "
       "fcntl.lockf(f, fcntl." +
       kind + "); print(os.getpid(), flush=True); time.sleep(60)' >" + holder +
       ".pid 2>/dev/null </dev/null & for i in $(seq 500); do [ -s " + holder + ".pid ] && break; sleep 0.01; done");
    std::string pid = testsupport::readFile(holder + ".pid");
    pid.pop_back();
    for (const std::string command : {"install --silent", "uninstall --silent", "verify"}) {
      if (command == "verify" && shared == "checking") continue;  // shared with shared
      SCOPED_TRACE(command);
      testsupport::ProgramRun run = ns_->sh(env() + " " + setupA() + " " + command + " --lock-timeout 1 </dev/null");
      const std::string out = systemtest::plain(run.out);
      EXPECT_EQ(run.exitCode, 1) << out;
      const std::string named = "Another zelk-setup run (pid " + pid + ") is " + shared + " this machine";
      EXPECT_NE(out.find("⊙ " + named + "; waiting…\n"), std::string::npos) << out;
      EXPECT_NE(out.find("✗ ERROR\n⊙ " + named + "; it still holds the lock after 1 s\n"), std::string::npos) << out;
    }
    sh("kill " + pid);
  }
  EXPECT_EQ(daemonState(), before) << "nothing changed";

  const struct {
    const char* plant;
    const char* undo;
    const char* error;
  } plants[] = {
      {"chown 1000 /run/zelk-setup/lock", "chown 0 /run/zelk-setup/lock",
       "/run/zelk-setup/lock belongs to uid 1000, not to uid 0"},
      {"chmod 0777 /run/zelk-setup", "chmod 0700 /run/zelk-setup", "/run/zelk-setup is writable by group or others"},
      {"mv /run/zelk-setup/lock /run/lock-kept && ln -s /run/lock-kept /run/zelk-setup/lock",
       "rm /run/zelk-setup/lock && mv /run/lock-kept /run/zelk-setup/lock", "/run/zelk-setup/lock is a symbolic link"},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.plant);
    sh(p.plant);
    testsupport::ProgramRun run = ns_->sh(env() + " " + setupA() + " install --repair --silent </dev/null");
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(systemtest::plain(run.out).find(std::string("cannot open the lock of zelk-setup runs: ") + p.error),
              std::string::npos)
        << run.out;
    sh(p.undo);
  }
  EXPECT_EQ(daemonState(), before) << "nothing changed";
}

// Runs that start within one second, one after another and at once: each
// leaves a complete log file of its own.
TEST_F(ConcurrentRunsTest, EveryRunLogsToAFileOfItsOwn) {
  const std::string logs = ns_->results() + "/logs";
  sh("mkdir -p " + logs + "; cd /; for i in 1 2 3; do " + env(logs) + " " + setupA() +
     " verify --json >/dev/null </dev/null; done; for i in 1 2 3; do " + env(logs) + " " + setupA() +
     " verify --json >/dev/null </dev/null & done; wait");
  const std::string files = sh("cd " + logs + " && find . -maxdepth 1 -type f -name '*.jsonl' | sort");
  EXPECT_EQ(std::count(files.begin(), files.end(), '\n'), 6) << files;
  const std::string perFile =
      sh("cd " + logs +
         " && for f in $(find . -maxdepth 1 -type f -name '*.jsonl'); do "
         "echo $(grep -c '\"fn\":\"DoVerify\",\"install_type\"' $f) "
         "$(grep -c '\"fn\":\"verifyInstallation\",\"tag\":\"+exit\"' $f); done | sort | uniq -c");
  EXPECT_EQ(perFile, "      6 1 1\n") << "one run per file, each complete";
  const std::string names = sh("cd " + logs + " && ls");
  std::printf("log folder after six runs:\n%s", names.c_str());
}

}  // namespace
