// The file steps of the setup on the fixed paths (/opt/Quelvanta/ZELK,
// /usr/local/bin), inside a private systemd namespace whose /opt and
// /usr/local/bin are its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "systemd_ns.h"

namespace {

using systemtest::buildPath;
using systemtest::SystemdNamespace;
using testsupport::ProgramRun;

// Each test gets its own namespace, named after the test, so files left under /opt or
// /usr/local/bin by one test never reach the next.
class FileStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<SystemdNamespace>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An ASSERT in SetUp ends the test before its body runs when the namespace did not boot, and
    // reports the boot error.
    ASSERT_TRUE(ns_->ok()) << ns_->bootError();
  }
  // One step, run by the program at probe (the step probe unless given),
  // under the umask, colour off.
  ProgramRun step(const std::string& op, const std::string& umask = "022", const std::string& probe = "") {
    // The umask is set in the shell and exec hands it to the probe, so the step runs under it and
    // the run's exit code is the probe's own.
    return ns_->sh(
        "umask " + umask + " && exec " + (probe.empty() ? buildPath("tests/system/step_probe") : probe) + " " + op,
        {{"TMPDIR", ns_->results()}, {"NO_COLOR", "1"}, {"TERM", "dumb"}});
  }
  // Only the output is returned; a failing script is not reported here.
  std::string sh(const std::string& script) { return ns_->sh(script).out; }
  // "mode size" of a path, or "missing".
  std::string modeOf(const std::string& path) { return sh("stat -c '%a %s' " + path + " 2>/dev/null || echo missing"); }
  // cmp -s exits 0 only when both files are byte for byte the same.
  bool same(const std::string& a, const std::string& b) { return ns_->sh("cmp -s " + a + " " + b).exitCode == 0; }

  std::unique_ptr<SystemdNamespace> ns_;
};

TEST_F(FileStepsTest, FoldersAndPayloadFiles) {
  ProgramRun folders = step("folders", "027");
  EXPECT_EQ(folders.exitCode, 0) << folders.err;
  EXPECT_EQ(folders.out, "» Ensuring necessary directories exist... ✓ DONE\n");
  EXPECT_EQ(sh("stat -c %a /opt/Quelvanta /opt/Quelvanta/ZELK"), "750\n750\n");
  // A second run over folders that already exist still reports DONE.
  EXPECT_EQ(step("folders").out, "» Ensuring necessary directories exist... ✓ DONE\n") << "already there";

  const std::string eula = "/opt/Quelvanta/ZELK/zelk-eula.pdf", daemon = "/opt/Quelvanta/ZELK/zelkd";
  ProgramRun files = step("files", "027");
  EXPECT_EQ(files.exitCode, 0) << files.out << files.err;
  EXPECT_TRUE(same(daemon, buildPath("zelkd")));
  EXPECT_TRUE(same(eula, buildPath("payload/zelk-eula.pdf")));
  // Under umask 027 the files still get 644 and 755, so their bits do not come from the umask.
  EXPECT_EQ(sh("stat -c %a " + eula + " " + daemon), "644\n755\n") << "whatever the umask";
  // After the files step both folders are 755 again, where the folders step had left 750.
  EXPECT_EQ(sh("stat -c %a /opt/Quelvanta /opt/Quelvanta/ZELK"), "755\n755\n") << "the product's own folders";
  // Two bars, each ended by its one line break, and nothing else.
  EXPECT_EQ(std::count(files.out.begin(), files.out.end(), '\n'), 2) << files.out;
  // The output starts with a carriage return and the EULA's bar at 0%, so the EULA is copied
  // before the daemon.
  EXPECT_EQ(files.out.find("\r\x1b[38;2;164;164;164m» Copying file \x1b[38;2;0;158;255m'zelk-eula.pdf'\x1b[0m...   0%"),
            0u)
      << "fixed colours with NO_COLOR";
  EXPECT_NE(files.out.find("'zelkd'\x1b[0m... 100%"), std::string::npos);

  // Again over changed, longer files with other owners and bits:
  // rewritten, root's, 0644 and 0755.
  sh("head -c 99000000 /dev/zero >> " + daemon + "; echo junk >> " + eula + "; chmod 666 " + eula + "; chmod 4700 " +
     daemon + "; chown 1000:1000 " + eula + " " + daemon);
  // The files were grown, set to 666 and 4700 and given to uid 1000; the default umask is used
  // this time.
  ProgramRun again = step("files");
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_TRUE(same(daemon, buildPath("zelkd")));
  EXPECT_TRUE(same(eula, buildPath("payload/zelk-eula.pdf")));
  // Both files are back to root, and the daemon loses its setuid bit (4700 becomes 755).
  EXPECT_EQ(sh("stat -c '%a %u:%g' " + eula + " " + daemon), "644 0:0\n755 0:0\n");

  ProgramRun removed = step("remove-files");
  EXPECT_EQ(removed.out, "» Removing installation files... ✓ DONE\n");
  // ls prints nothing for the emptied parent, so only "end" is left.
  EXPECT_EQ(sh("ls -A /opt/Quelvanta; echo end"), "end\n") << "the base folder goes, its parent stays";
  EXPECT_EQ(step("remove-files").out, "» Removing installation files... ✓ DONE\n") << "already gone";
}

TEST_F(FileStepsTest, ARegularFileAtTheBaseFolderStopsTheRun) {
  // A regular file stands where the base folder should be, so mkdir fails with "not a directory".
  sh("mkdir -p /opt/Quelvanta && touch /opt/Quelvanta/ZELK");
  ProgramRun run = step("folders");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out,
            "» Ensuring necessary directories exist... ✗ ERROR\n"
            "⊙ Failed to ensure base folder exists: mkdir /opt/Quelvanta/ZELK: not a directory\n");
}

TEST_F(FileStepsTest, UninstallerPlacementAndRemoval) {
  // A machine without /usr/local/bin.
  sh("mount -t tmpfs -o mode=0755 tmpfs /usr/local");
  // The probe is the program copied as the uninstaller, with its .sig beside it.
  const std::string probe = buildPath("tests/system/step_probe");
  const std::string bin = "/usr/local/bin/zelk-setup", sig = "/usr/local/bin/zelk-setup.sig";
  ProgramRun placed = step("uninstaller", "022");
  EXPECT_EQ(placed.exitCode, 0) << placed.out << placed.err;
  const std::string checked = "» Validating installer signature... ✓ DONE\n\n";
  EXPECT_EQ(placed.out, checked + "» Configuring uninstaller... ✓ DONE\n");
  // The step creates the missing /usr/local/bin itself with mode 755.
  EXPECT_EQ(sh("stat -c %a /usr/local/bin " + bin), "755\n755\n");
  EXPECT_TRUE(same(bin, probe));
  EXPECT_TRUE(same(sig, probe + ".sig"));

  // The copy run with the same step leaves both files intact, and passes
  // its own check.
  const std::string before = sh("sha512sum " + bin + " " + sig);
  // The installed copy runs the same step, so the file it copies is the file it replaces; the
  // sha512 sums before and after must match.
  ProgramRun self = step("uninstaller", "022", bin);
  EXPECT_EQ(self.exitCode, 0) << self.out << self.err;
  EXPECT_EQ(self.out, checked + "» Configuring uninstaller... ✓ DONE\n");
  EXPECT_EQ(sh("sha512sum " + bin + " " + sig), before);
  ProgramRun check = step("validate", "022", bin);
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_EQ(check.out, "» Validating installer signature... ✓ DONE\n\n");

  // A read-only folder: three detail lines, and the run goes on.
  sh("mount -o remount,ro /usr/local");
  // Removing from the read-only mount fails, yet the step still exits 0 and prints a path to
  // remove by hand.
  ProgramRun readOnly = step("remove-uninstaller");
  EXPECT_EQ(readOnly.exitCode, 0) << readOnly.err;
  EXPECT_EQ(readOnly.out,
            "» Removing uninstaller... ✗ ERROR\n"
            "⊙ Failed to remove uninstaller binary: failed to remove uninstaller binary: remove " +
                bin +
                ": Read-only file system\n"
                "⊙ This is not critical, but you may want to remove this file manually:\n"
                "  ⋮  /usr/local/bin/zelk-setup\n");
  // The failed removal leaves the binary as it was.
  EXPECT_TRUE(same(bin, probe));

  sh("mount -o remount,rw /usr/local");
  EXPECT_EQ(step("remove-uninstaller").out, "» Removing uninstaller... ✓ DONE\n");
  EXPECT_EQ(modeOf(bin) + modeOf(sig), "missing\nmissing\n");
  // With nothing left to remove, the step prints not even its heading.
  EXPECT_EQ(step("remove-uninstaller").out, "") << "nothing to remove, nothing shown";
}

}  // namespace
