// The setup under faults, inside private systemd namespaces: a failing or a
// killed system call at every point where an update, a new installation or
// an uninstallation writes, copies, renames, flushes or removes the
// product's files; the order of flushes and renames; and a full disk.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "setup_run.h"
#include "systemd_ns.h"

namespace {

using systemtest::buildPath;
using systemtest::SystemdNamespace;

const std::string kDir = "/opt/Quelvanta/ZELK";
const std::string kBin = "/usr/local/bin";
// The installed files, and the paths the build keeps their new version at.
struct InstalledFile {
  std::string path, fresh;
};
const std::vector<InstalledFile>& installedFiles() {
  static const std::vector<InstalledFile> files = {
      {kDir + "/zelkd", buildPath("zelkd")},
      {kDir + "/zelk-eula.pdf", buildPath("payload/zelk-eula.pdf")},
      {kBin + "/zelk-setup", buildPath("zelk-setup")},
      {kBin + "/zelk-setup.sig", buildPath("zelk-setup.sig")},
  };
  return files;
}

// The calls a fault is injected into, counted only where they touch the
// installed files, their temporaries or their folders.
const char kCalls[] =
    "write,pwrite64,copy_file_range,sendfile,fchmod,fchown,fsync,fdatasync,close,rename,renameat,renameat2,unlink,unlinkat,"
    "rmdir,link,linkat";

// The previous version an update keeps until the new daemon serves: the
// daemon and the EULA by a second name, the units as copies.
const char kKeptSuffix[] = ".zelk-setup-prev";
std::vector<std::string> keptNames() {
  std::vector<std::string> names;
  for (const char* name : {"zelkd", "zelk-eula.pdf", "zelkd.service", "zelkd.socket"}) {
    names.push_back(kDir + "/." + name + kKeptSuffix);
  }
  return names;
}

// The temporaries carry the run's pid: the filter is for a shell whose $$
// becomes the traced setup's pid (see traced).
std::string pathFilter() {
  std::string p;
  for (const std::string& dir : {kDir, kBin}) p += " -P " + dir;
  for (const InstalledFile& f : installedFiles()) {
    const auto slash = f.path.rfind('/');
    p += " -P " + f.path + " -P " + f.path.substr(0, slash) + "/." + f.path.substr(slash + 1) + ".zelk-setup-$$";
  }
  for (const std::string& kept : keptNames()) {
    p += " -P " + kept + " -P " + kDir + "/." + kept.substr(kDir.size() + 1) + ".zelk-setup-$$";
  }
  return p;
}

const std::string kEnv =
    "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 NO_COLOR=1 TERM=dumb "
    "TMPDIR=/tmp/zelk-logs ZELK_SETUP_START_WAIT_MS=10000 ";

// Older versions of the installed files, kept under OLD: the daemon still
// runs with bytes added, so every old file differs from the new one in size.
struct Versions {
  std::string oldDir;
  std::map<std::string, std::string> oldSize, newSize;  // by installed path
};

std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A daemon that exits at start, carried by a setup of its own.
const std::string kFailingDaemon = buildPath("tests/system/failing_daemon_exits");

// One line per installed file: "PATH new|old|failing|absent|OTHER". The
// size picks the version to compare with.
std::string classifyScript(const Versions& v) {
  std::string s;
  for (const InstalledFile& f : installedFiles()) {
    s += "f=" + f.path +
         "; if [ ! -e $f ]; then echo \"$f absent\"; else n=$(stat -c %s $f); "
         "if [ $n = " +
         v.newSize.at(f.path) + " ] && cmp -s $f " + f.fresh +
         "; then echo \"$f new\"; "
         "elif [ $n = " +
         v.oldSize.at(f.path) + " ] && cmp -s $f " + v.oldDir + "/" + nameOf(f.path) +
         "; then echo \"$f old\"; elif cmp -s $f " + kFailingDaemon +
         "; then echo \"$f failing\"; else echo \"$f OTHER\"; fi; fi\n";
  }
  return s;
}

// Puts the old (or new) version of every file in place where another lies;
// the classification after each run has already checked their content.
std::string placeScript(const Versions& v, bool fresh) {
  std::string s = "mkdir -p " + kDir + " " + kBin + "\n";
  for (const InstalledFile& f : installedFiles()) {
    const std::string from = fresh ? f.fresh : v.oldDir + "/" + nameOf(f.path);
    const std::string size = fresh ? v.newSize.at(f.path) : v.oldSize.at(f.path);
    s += "[ \"$(stat -c %s " + f.path + " 2>/dev/null)\" = " + size + " ] || { cp " + from + " " + f.path +
         ".reset && mv -f " + f.path + ".reset " + f.path + "; }\n";
  }
  return s + "chmod 755 " + kDir + "/zelkd " + kBin + "/zelk-setup\n";
}

// The next run removes what a killed one left under the temporary names.
const char kTemporariesLeft[] =
    "echo temporaries: $(ls -A /opt/Quelvanta/ZELK /usr/local/bin 2>/dev/null | grep -c '\\.zelk-setup-[0-9]*$')\n";

const char kRemoveTemporaries[] = "rm -f /opt/Quelvanta/ZELK/.*.zelk-setup-* /usr/local/bin/.*.zelk-setup-*\n";

// A finished run, whether it put the new version in place or the previous
// one back, keeps nothing of the previous version.
const char kKeptLeft[] = "echo kept: $(ls -A /opt/Quelvanta/ZELK 2>/dev/null | grep -c 'zelk-setup-prev$')\n";

// command under strace with the filter and options given, as the traced
// process itself (-D), so that its pid is the shell's $$ that the filter
// names; the script goes on once the tracer has written everything.
std::string traced(const std::string& command, const std::string& options, const std::string& calls = kCalls) {
  return "sh -c 'exec strace -D -qq" + options + pathFilter() + " -e trace=" + calls + " " + command +
         "' >/dev/null 2>&1 </dev/null\nwhile pgrep -x strace >/dev/null; do sleep 0.01; done\n";
}

// The service registered, its failed state and start count forgotten, and
// running.
const char kServiceRunning[] =
    "[ \"$(systemctl show -p LoadState --value zelkd)\" = loaded ] || /opt/Quelvanta/ZELK/zelkd svc install "
    ">/dev/null\nsystemctl is-active -q zelkd || { systemctl reset-failed zelkd 2>/dev/null; systemctl start zelkd; }\n";

// A machine that never had the product.
const char kNothingInstalled[] =
    "systemctl stop zelkd.socket zelkd 2>/dev/null\n"
    "if [ -e /etc/systemd/system/zelkd.service ] || [ -e /etc/systemd/system/zelkd.socket ]; then rm -f "
    "/etc/systemd/system/zelkd.service /etc/systemd/system/*/zelkd.service /etc/systemd/system/zelkd.socket "
    "/etc/systemd/system/*/zelkd.socket; systemctl daemon-reload; fi\n"
    "systemctl reset-failed zelkd.socket zelkd 2>/dev/null\n"
    "rm -rf /opt/Quelvanta /usr/local/bin/zelk-setup /usr/local/bin/zelk-setup.sig /usr/local/bin/.zelk-setup*\n";

// What the machine looks like to a next run: the files, what lies in their
// folders (temporaries included) and the service's state.
const char kFingerprint[] =
    "echo ==; ls -A /opt/Quelvanta/ZELK /usr/local/bin 2>&1; "
    "systemctl show -p LoadState -p ActiveState zelkd\n";

const std::string kActiveAndHealthy =
    "systemctl is-active zelkd; curl -sS --retry 20 --retry-connrefused --retry-delay 0 --max-time 10 "
    "http://127.0.0.1:7993/health | grep -o '\"status\":\"ok\"' | sed 's/.*/ok/'\n";

struct Scenario {
  std::string name;
  std::string reset;     // the state before the faulted run
  std::string command;   // the run that meets the fault
  std::string allowed;   // file states the invariant allows after the fault
  std::string recovery;  // the next run
  std::string report;    // what else is asked of the machine after it
  // What the recovery must print, given the state the fault left.
  std::function<std::string(const std::string& before)> recovered;
  std::string calls = kCalls;  // the calls that are faulted
};

class CrashSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<SystemdNamespace>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(ns_->ok()) << ns_->bootError();
    v_.oldDir = ns_->results() + "/old";
    sh("mkdir -p " + v_.oldDir + " && cd " + v_.oldDir + " && cp " + buildPath("zelkd") + " " +
       buildPath("zelk-setup") +
       " . && echo old >> zelkd && echo old >> zelk-setup && echo 'old licence' > zelk-eula.pdf && "
       "head -c 64 /dev/urandom > zelk-setup.sig");
    for (const InstalledFile& f : installedFiles()) {
      v_.newSize[f.path] = trimmed(sh("stat -c %s " + f.fresh));
      v_.oldSize[f.path] = trimmed(sh("stat -c %s " + v_.oldDir + "/" + nameOf(f.path)));
    }
  }

  static std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string sh(const std::string& script) {
    testsupport::ProgramRun r = ns_->sh(script);
    EXPECT_EQ(r.exitCode, 0) << script << "\n" << r.out << r.err;
    return r.out;
  }
  static std::string freshLogs() { return "rm -rf /tmp/zelk-logs && mkdir /tmp/zelk-logs\n"; }

  // The calls of one undisturbed run, as "name#k" (the k-th call of that
  // name), in order.
  std::vector<std::string> countCalls(const Scenario& s) {
    const std::string trace = ns_->results() + "/count-" + s.name + ".txt";
    sh(s.reset + freshLogs() + kEnv + traced(s.command, " -o " + trace, s.calls));
    std::vector<std::string> calls;
    std::map<std::string, int> seen;
    std::istringstream in(sh("cat " + trace));
    for (std::string line; std::getline(in, line);) {
      const auto paren = line.find('(');
      if (line.starts_with("---") || line.starts_with("+++") || paren == std::string::npos) continue;
      const std::string name = line.substr(0, paren);
      calls.push_back(name + "#" + std::to_string(++seen[name]));
    }
    return calls;
  }

  // Every call of the scenario, once failing with ENOSPC and once killing
  // the run; after each the invariant must hold, and the next run must
  // finish the job. Runs that leave the same state share one recovery: the
  // next run sees nothing else. Shard k of n takes every n-th call from the
  // k-th, so that shards in namespaces of their own share the work.
  void sweep(const Scenario& s, size_t shard, size_t shards) {
    const std::vector<std::string> all = countCalls(s);
    ASSERT_GT(all.size(), 5u);
    std::vector<std::string> calls;
    for (size_t i = shard; i < all.size(); i += shards) calls.push_back(all[i]);
    std::set<std::string> recoveredStates;
    int recoveries = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& call : calls) {
      const std::string name = call.substr(0, call.find('#')), when = call.substr(call.find('#') + 1);
      for (const std::string fault : {"error=ENOSPC", "signal=SIGKILL"}) {
        SCOPED_TRACE(s.name + ": " + fault + " at " + call);
        const std::string before =
            sh(s.reset + freshLogs() + kEnv +
               traced(s.command, " -o /dev/null -e inject=" + name + ":" + fault + ":when=" + when, s.calls) +
               classifyScript(v_) + kFingerprint);
        std::istringstream files(before.substr(0, before.find("==")));
        for (std::string line; std::getline(files, line);) {
          EXPECT_NE(s.allowed.find(line.substr(line.rfind(' ') + 1)), std::string::npos) << line << "\n" << before;
        }
        if (!recoveredStates.insert(before).second) continue;
        ++recoveries;
        const std::string after = sh(freshLogs() + kEnv + s.recovery + "echo exit $?\n" + classifyScript(v_) +
                                     "systemctl show -p LoadState zelkd\n" + s.report + kTemporariesLeft + kKeptLeft);
        EXPECT_EQ(after, s.recovered(before) + "temporaries: 0\nkept: 0\n") << "after the fault:\n" << before;
      }
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::printf("%s %zu/%zu: %zu of %zu calls, %zu faulted runs, %d recoveries, %lld s\n", s.name.c_str(), shard + 1,
                shards, calls.size(), all.size(), calls.size() * 2, recoveries, static_cast<long long>(secs.count()));
  }

  static std::string allFiles(const std::string& state) {
    std::string s;
    for (const InstalledFile& f : installedFiles()) s += f.path + " " + state + "\n";
    return s;
  }

  std::unique_ptr<SystemdNamespace> ns_;
  Versions v_;
};

// The next installation run ends with the new version in place, active and
// answering.
const std::string kInstallAgain = buildPath("zelk-setup") + " install --silent >/dev/null 2>&1 </dev/null\n";
std::string installedAndHealthy(const std::string&) {
  return "exit 0\n" + [] {
    std::string s;
    for (const InstalledFile& f : installedFiles()) s += f.path + " new\n";
    return s;
  }() + "LoadState=loaded\n";
}

// One shard of the sweep over one scenario.
struct SweepShard {
  std::string scenario;
  size_t shard, shards;
};
void PrintTo(const SweepShard& s, std::ostream* os) { *os << s.scenario << " " << s.shard + 1 << "/" << s.shards; }

class FaultSweepTest : public CrashSafetyTest, public ::testing::WithParamInterface<SweepShard> {
 protected:
  Scenario scenario(const std::string& name) const {
    const auto recoveredInstall = [](const std::string& before) {
      return installedAndHealthy(before) + "active\nok\n";
    };
    const std::string setup = buildPath("zelk-setup");
    // An update: old files in place, the service running.
    if (name == "update") {
      return {name,
              placeScript(v_, false) + kRemoveTemporaries + kServiceRunning,
              setup + " install --silent",
              "old new",
              kInstallAgain,
              kActiveAndHealthy,
              recoveredInstall};
    }
    // An update to a daemon that fails at start, over the new version
    // running: its keeping of the previous version and its revert meet
    // faults at every call that names a file (the copies' writes are
    // swept by the update above). Whatever the fault left, the next run
    // of the working setup ends with it in place and serving.
    if (name == "revert") {
      return {name,
              placeScript(v_, true) + kRemoveTemporaries + kServiceRunning,
              buildPath("tests/system/zelk-setup-failing-exits") + " install --silent",
              "new failing",
              kInstallAgain,
              kActiveAndHealthy,
              recoveredInstall,
              "rename,renameat,renameat2,unlink,unlinkat,link,linkat"};
    }
    if (name == "new-installation") {
      return {name,
              kNothingInstalled,
              setup + " install --silent",
              "absent new",
              kInstallAgain,
              kActiveAndHealthy,
              recoveredInstall};
    }
    // The uninstaller run again removes what is left, its own copy
    // included; only with nothing of the product left does the setup
    // refuse, as it does on a machine that never had the product.
    return {name,
            placeScript(v_, true) + kRemoveTemporaries + kServiceRunning,
            kBin + "/zelk-setup uninstall --silent",
            "new absent",
            "sh -c 'if [ -e " + kBin + "/zelk-setup ]; then exec " + kBin +
                "/zelk-setup uninstall --silent; fi; exec " + setup +
                " uninstall --silent' >/dev/null 2>&1 </dev/null\n",
            "",
            [](const std::string& before) {
              const bool nothingLeft = before.substr(0, before.find("==")) == allFiles("absent") &&
                                       before.find("LoadState=not-found") != std::string::npos;
              if (!nothingLeft) return "exit 0\n" + allFiles("absent") + "LoadState=not-found\n";
              return "exit 1\n" + before.substr(0, before.find("==")) + "LoadState=not-found\n";
            }};
  }
};

TEST_P(FaultSweepTest, LeavesEveryFileWholeAndTheNextRunFinishes) {
  sweep(scenario(GetParam().scenario), GetParam().shard, GetParam().shards);
}

// Shards of about the same time, the uninstallation's first: its runs
// (each a registration and a removal of the service) cost the most.
INSTANTIATE_TEST_SUITE_P(AtEveryCall, FaultSweepTest,
                         ::testing::Values(SweepShard{"uninstallation", 0, 2}, SweepShard{"uninstallation", 1, 2},
                                           SweepShard{"new-installation", 0, 4}, SweepShard{"new-installation", 1, 4},
                                           SweepShard{"new-installation", 2, 4}, SweepShard{"new-installation", 3, 4},
                                           SweepShard{"update", 0, 4}, SweepShard{"update", 1, 4},
                                           SweepShard{"update", 2, 4}, SweepShard{"update", 3, 4},
                                           SweepShard{"revert", 0, 2}, SweepShard{"revert", 1, 2}),
                         [](const ::testing::TestParamInfo<SweepShard>& info) {
                           std::string name = info.param.scenario + "_" + std::to_string(info.param.shard + 1) + "of" +
                                              std::to_string(info.param.shards);
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

// A trace of a silent installation: every installed file, the service's
// unit included, is flushed under its temporary name before the rename
// that puts it in place, and its folder is flushed after it, all before the
// success line.
TEST_F(CrashSafetyTest, EveryInstalledFileIsFlushedBeforeItsRenameAndItsFolderAfter) {
  const std::string trace = ns_->results() + "/durability.txt";
  sh(kEnv + "strace -f -qq -y -s 256 -o " + trace +
     " -e trace=fsync,fdatasync,rename,renameat,renameat2,write -e signal=none " + buildPath("zelk-setup") +
     " install --silent >/dev/null 2>&1 </dev/null");
  std::vector<std::string> lines;
  {
    std::istringstream in(sh("cat " + trace));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // "fsync(5</path>) = 0" and rename*(…"from", …"to"…) = 0, pid prefix aside.
  auto flushed = [](const std::string& line) -> std::string {
    const auto open = line.find("fsync(");
    if (open == std::string::npos || !line.ends_with(" = 0")) return "";
    const auto lt = line.find('<', open), gt = line.find(">)", open);
    return lt == std::string::npos || gt == std::string::npos ? "" : line.substr(lt + 1, gt - lt - 1);
  };
  auto quoted = [](const std::string& line, size_t from) {
    const auto a = line.find('"', from), b = line.find('"', a + 1);
    return std::pair{line.substr(a + 1, b - a - 1), b + 1};
  };
  size_t success = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("write(1<") != std::string::npos &&
        lines[i].find("installation completed successfully") != std::string::npos) {
      success = i;
    }
  }
  ASSERT_LT(success, lines.size()) << "no success line in the trace";
  std::set<std::string> placed;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("rename") == std::string::npos || !lines[i].ends_with(" = 0")) continue;
    const auto [from, next] = quoted(lines[i], lines[i].find("rename"));
    const std::string to = quoted(lines[i], next).first;
    const std::string folder = to.substr(0, to.rfind('/'));
    if (folder != kDir && folder != kBin && folder != "/etc/systemd/system") continue;
    SCOPED_TRACE(to);
    placed.insert(to);
    EXPECT_LT(i, success);
    bool before = false, after = false;
    for (size_t j = 0; j < i; ++j) before = before || flushed(lines[j]) == from;
    for (size_t j = i + 1; j < success; ++j) after = after || flushed(lines[j]) == folder;
    EXPECT_TRUE(before) << "no fsync of " << from << " before its rename";
    EXPECT_TRUE(after) << "no fsync of " << folder << " after the rename";
  }
  EXPECT_EQ(placed, (std::set<std::string>{kDir + "/zelkd", kDir + "/zelk-eula.pdf", kBin + "/zelk-setup",
                                           kBin + "/zelk-setup.sig", "/etc/systemd/system/zelkd.service",
                                           "/etc/systemd/system/zelkd.socket"}));
}

// A trace of an update under umask 0: every installed file (the unit
// included) and every temporary is created 0600, given to root before its
// bits, and no bits it ever gets let group or others write.
TEST_F(CrashSafetyTest, UnderUmaskZeroNoInstalledFileIsEverOpenToOthers) {
  // Without its unit, the update writes that too.
  sh(kEnv + buildPath("zelk-setup") +
     " install --silent >/dev/null 2>&1 </dev/null && rm /etc/systemd/system/zelkd.service && systemctl daemon-reload");
  const std::string trace = ns_->results() + "/umask.txt";
  sh(kEnv + "strace -f -qq -y -s 256 -o " + trace +
     " -e trace=umask,openat,creat,fchown,fchmod,chmod,fchmodat,chown,fchownat,rename -e signal=none sh -c "
     "'umask 0; exec " +
     buildPath("zelk-setup") + " install --silent' >/dev/null 2>&1 </dev/null");
  std::istringstream in(sh("cat " + trace));
  auto ours = [](const std::string& line) {
    for (const std::string& dir : {kDir + "/", kBin + "/", std::string("/etc/systemd/system/")}) {
      if (line.find(dir) != std::string::npos) return true;
    }
    return false;
  };
  int created = 0, umaskZero = 0;
  std::set<std::string> chowned;
  for (std::string line; std::getline(in, line);) {
    if (line.find("umask(000)") != std::string::npos) ++umaskZero;
    if (!ours(line) || line.find("lock") != std::string::npos) continue;
    SCOPED_TRACE(line);
    const auto lt = line.find('<'), gt = line.find('>', lt);
    const std::string fdPath =
        lt == std::string::npos || gt == std::string::npos ? "" : line.substr(lt + 1, gt - lt - 1);
    if (line.find("O_CREAT") != std::string::npos && line.find("O_DIRECTORY") == std::string::npos) {
      ++created;
      EXPECT_NE(line.find(", 0600)"), std::string::npos) << "created open to others";
    } else if (line.find("fchown(") != std::string::npos) {
      EXPECT_NE(line.find(", 0, 0)"), std::string::npos);
      chowned.insert(fdPath);
    } else if (line.find("chmod") != std::string::npos && line.ends_with(" = 0")) {
      const auto comma = line.rfind(", 0");
      ASSERT_NE(comma, std::string::npos);
      const unsigned mode = static_cast<unsigned>(std::stoul(line.substr(comma + 2), nullptr, 8));
      EXPECT_EQ(mode & 022u, 0u) << "writable by group or others";
      if (line.find("fchmod(") != std::string::npos) {
        EXPECT_TRUE(chowned.count(fdPath)) << "bits before the owner";
      }
    }
  }
  EXPECT_GE(umaskZero, 1) << "the trace is of a run under umask 0";
  EXPECT_GE(created, 5) << "the four files and the unit";
}

// What a failed update says is true when it says it: a file whose rename
// happened but whose folder could not be flushed is the new one, and the
// service is said to be stopped only while it is.
TEST_F(CrashSafetyTest, AFailedUpdateSaysWhatIsInPlaceAndWhetherTheServiceIsStopped) {
  sh(kEnv + buildPath("zelk-setup") + " install --silent >/dev/null 2>&1 </dev/null");
  const std::string setup = buildPath("zelk-setup") + " install --silent </dev/null 2>&1";
  // The fourth flush of the base folder fails: the EULA's, after its
  // rename (the update's keeping of the previous version flushes it three
  // times first: two unit copies and the links).
  testsupport::ProgramRun unflushed =
      ns_->sh("echo old >" + kDir + "/zelk-eula.pdf; " + kEnv + "strace -qq -o /dev/null -P " + kDir +
              " -e trace=fsync -e inject=fsync:error=EIO:when=4 " + setup);
  EXPECT_EQ(unflushed.exitCode, 1) << unflushed.out;
  EXPECT_NE(
      unflushed.out.find("⊙ Unable to install file: zelk-eula.pdf\n⊙ Reason: fsync " + kDir +
                         ": Input/output error\n⊙ The new version is in place, but may not survive a power cut: " +
                         kDir + "/zelk-eula.pdf\n"),
      std::string::npos)
      << unflushed.out;
  // The previous daemon serves on: nothing was stopped.
  EXPECT_EQ(unflushed.out.find("stopped"), std::string::npos) << unflushed.out;
  EXPECT_TRUE(ns_->isActive("zelkd"));
  EXPECT_EQ(unflushed.out.find("previous version"), std::string::npos) << unflushed.out;
  EXPECT_EQ(sh("cmp " + kDir + "/zelk-eula.pdf " + buildPath("payload/zelk-eula.pdf") + " && echo new"), "new\n");

  // The service started again, then the uninstaller's folder refuses.
  testsupport::ProgramRun readOnly =
      ns_->sh("mount -o remount,ro " + kBin + "; " + kEnv + setup + "; mount -o remount,rw " + kBin);
  EXPECT_NE(
      readOnly.out.find("⊙ Failed to copy uninstaller signature: create " + kBin + "/.zelk-setup.sig.zelk-setup-"),
      std::string::npos)
      << readOnly.out;
  EXPECT_NE(readOnly.out.find("⊙ The previous version is still in place: " + kBin + "/zelk-setup.sig\n"),
            std::string::npos)
      << readOnly.out;
  EXPECT_EQ(readOnly.out.find("stopped"), std::string::npos) << readOnly.out;
  EXPECT_TRUE(ns_->isActive("zelkd"));
}

// /opt on a small file system: the update fails for want of space, says so
// and what is left; the previous daemon is whole and serves on, with the
// previous version kept for the next run; once there is room a repair
// succeeds and keeps nothing.
TEST_F(CrashSafetyTest, AFullDiskLeavesThePreviousDaemonToStart) {
  const std::string daemonKiB = sh("echo $(( $(stat -c %s " + buildPath("zelkd") + ") * 3 / 2 / 1024 ))");
  sh("mount -t tmpfs -o size=" + daemonKiB.substr(0, daemonKiB.size() - 1) + "k,mode=0755 tmpfs /opt");
  systemtest::SetupRun installed = systemtest::runSetup(*ns_, "install --silent");
  ASSERT_EQ(installed.exitCode, 0) << installed.dump();

  systemtest::SetupRun full = systemtest::runSetup(*ns_, "install --silent", {.colour = false});
  EXPECT_EQ(full.exitCode, 1) << full.dump();
  const std::string out = systemtest::normalise(systemtest::plain(full.out));
  EXPECT_NE(out.find("⊙ Unable to install file: zelkd\n⊙ Reason: "), std::string::npos) << out;
  EXPECT_TRUE(
      out.ends_with("No space left on device\n"
                    "⊙ The previous version is still in place: /opt/Quelvanta/ZELK/zelkd\n"
                    "⊙ The log of this run: <log>\n"))
      << out;
  EXPECT_EQ(sh("cmp " + kDir + "/zelkd " + buildPath("zelkd") + " && ls -A " + kDir),
            ".zelk-eula.pdf.zelk-setup-prev\n.zelkd.service.zelk-setup-prev\n.zelkd.socket.zelk-setup-prev\n"
            ".zelkd.zelk-setup-prev\nzelk-eula.pdf\nzelkd\n");
  EXPECT_EQ(sh(kActiveAndHealthy), "active\nok\n");

  sh("mount -o remount,size=200m /opt");
  systemtest::SetupRun repaired = systemtest::runSetup(*ns_, "install --repair");
  EXPECT_EQ(repaired.exitCode, 0) << repaired.dump();
  EXPECT_EQ(sh(kActiveAndHealthy), "active\nok\n");
  EXPECT_EQ(sh("ls -A " + kDir), "zelk-eula.pdf\nzelkd\n");
}

}  // namespace
