// The command line as a user meets it: the built program, run without a
// terminal, with a private log directory. A root test runs it as an
// unprivileged user, so a run that gets past its questions (--silent)
// cannot change the machine.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"
#include "temp_dir.h"
#include "test_support.h"

namespace {

using testsupport::ProgramRun;
using testsupport::runProgram;
using testsupport::TempDir;

using testsupport::kSetup;

// Runs the setup with args after the program name. TMPDIR points at the test's folder so the run's
// log lands there, and NO_COLOR keeps output as plain text. As root the run goes through setpriv
// as uid and gid 65534 with no groups.
ProgramRun runSetup(const std::vector<std::string>& args, const std::string& tmpdir) {
  std::vector<std::string> argv{kSetup};
  // The folder is opened to everyone first, so the unprivileged user can still write its log
  // there.
  if (::geteuid() == 0) {
    ::chmod(tmpdir.c_str(), 0777);
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  // The args follow the program, after any setpriv words put in front of it.
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ProgramOptions options;
  options.env["TMPDIR"] = tmpdir;
  options.env["NO_COLOR"] = "1";
  return runProgram(argv, options);
}

// With no command, stdout carries the root help and the run ends with 0. Each listed text must
// appear somewhere in it.
TEST(CliTest, NoArgumentsShowsRootHelp) {
  TempDir dir;
  ProgramRun run = runSetup({}, dir.path());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  for (const char* want :
       {"zelk-setup is a command-line interface tool designed to help\n"
        "you set up and configure Quelvanta ZELK! with ease.",
        "install", "Installs Quelvanta ZELK!", "uninstall", "Uninstalls and removes Quelvanta ZELK!", "verify",
        "Verifies an installed Quelvanta ZELK!", "--silent",
        "No user interaction, assume 'yes' to all prompts (implies EULA acceptance in full).", "--allow-downgrade",
        "install an older ZELK! than the one currently installed (only for deliberate rollbacks)"}) {
    EXPECT_NE(run.out.find(want), std::string::npos) << "missing: " << want << "\n" << run.out;
  }
}

// Each command's help shows its long text, its own options, and the root's --silent and
// --allow-downgrade that it inherits. The uninstall and verify cases also look for --lock-timeout
// SECONDS.
TEST(CliTest, CommandHelpShowsLongDescriptionOwnAndInheritedOptions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"install", "--help"},
       {"This command will install Quelvanta ZELK! on the target system,\n"
        "automatically detecting and executing the appropriate installation\n"
        "steps based on the current state of the system.\n"
        "It can perform a new installation, an update/repair, or an upgrade\n"
        "from a previous version.",
        "--repair", "Performs a repair installation, and resets the DB configuiration while keeping the data intact",
        "--bakfile", "Initialize from this existing backup file", "--nodename",
        "Name of this node (all lowercase, no spaces, no special chars)", "--saname",
        "Username of the first SuperAdmin account", "--sapass", "Password of the first SuperAdmin account", "--saemail",
        "Email of the first SuperAdmin account", "--silent", "--allow-downgrade"}},
      {{"uninstall", "-h"},
       {"This command will completely uninstall Quelvanta ZELK!,\n"
        "removing the service, stopping any running processes, and cleaning up \n"
        "all Quelvanta ZELK! executable files and configuration files.",
        "--silent", "--allow-downgrade", "--lock-timeout SECONDS"}},
      {{"verify", "--help"},
       {"This command will compare the installed Quelvanta ZELK! with this setup:\n"
        "the daemon and EULA files, their modes and owners, the uninstaller and\n"
        "its signature, the folders above them, the service's unit file, and\n"
        "the service's registration, state and version.\n"
        "It changes nothing, and exits with status 1 when anything differs.",
        "--json", "Print the result as one JSON object (for automation) instead of the console lines", "--silent",
        "--allow-downgrade",
        "--lock-timeout SECONDS      seconds to wait for another zelk-setup run on this machine to finish (default "
        "180)"}},
  };
  // Each command runs in a fresh folder, so one run's log never sits beside another's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    ProgramRun run = runSetup(c.args, dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    for (const std::string& want : c.want) {
      EXPECT_NE(run.out.find(want), std::string::npos) << "missing: " << want << "\n" << run.out;
    }
  }
  TempDir dir;
  // uninstall's help must not offer install's own --repair.
  EXPECT_EQ(runSetup({"uninstall", "-h"}, dir.path()).out.find("--repair"), std::string::npos);
}

// Rejected command lines print the parser's error and the usage of the
// command concerned, run no action and end with status 1.
TEST(CliTest, RejectedCommandLines) {
  // errorMentions must appear in stderr. usageOf names whose usage follows: the command, or
  // zelk-setup for the root.
  struct Case {
    std::vector<std::string> args;
    std::string errorMentions;
    std::string usageOf;
  };
  // A bad word before the command name, or an unknown command, brings the root's usage. After
  // install or verify it brings that command's usage. Several bad values are looked for in quotes,
  // such as "2" for --silent=2.
  const Case cases[] = {
      {{"uninstall", "--repair"}, "--repair", "uninstall"},
      {{"frobnicate"}, "frobnicate", "zelk-setup"},
      {{"install", "--bogus"}, "--bogus", "install"},
      {{"--silent=maybe", "install"}, "maybe", "zelk-setup"},
      // Boolean options take only the boolean texts after "=".
      {{"--silent=", "install"}, "--silent", "zelk-setup"},
      {{"install", "--silent=2"}, "\"2\"", "install"},
      {{"install", "-R", "--repair=1.5"}, "\"1.5\"", "install"},
      {{"--allow-downgrade=-1", "uninstall"}, "\"-1\"", "zelk-setup"},
      {{"install", "--allow-downgrade=yes"}, "\"yes\"", "install"},
      {{"verify", "--bogus"}, "--bogus", "verify"},
      {{"verify", "--json=maybe"}, "\"maybe\"", "verify"},
      {{"install", "--json"}, "--json", "install"},
      // A wait is whole seconds from none to a day.
      {{"install", "--lock-timeout", "-1"}, "--lock-timeout", "install"},
      {{"verify", "--lock-timeout=86401"}, "86401", "verify"},
      {{"--lock-timeout", "soon", "uninstall"}, "soon", "zelk-setup"},
  };
  for (const Case& c : cases) {
    // The trace shows the first two words, such as "install --bogus", or only "frobnicate" for a
    // one-word case.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    TempDir dir;
    ProgramRun run = runSetup(c.args, dir.path());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("Error"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.errorMentions), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Usage"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.usageOf), std::string::npos) << run.err;
    // No action ran: no log was opened.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // Stdout also never reached the "Install type" text.
    EXPECT_EQ(run.out.find("Install type"), std::string::npos);
  }
}

// Extra words and the text options that nothing reads change nothing.
TEST(CliTest, IgnoredWordsAndTextOptionsRunLikePlainInstall) {
  // The plain install is the baseline. It must end with 0, so each variant is compared with a run
  // that succeeded.
  TempDir plainDir;
  ProgramRun plain = runSetup({"install"}, plainDir.path());
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  const std::vector<std::vector<std::string>> variants = {
      {"install", "extra", "words"},
      {"install", "--nodename", "node1", "--saname", "admin"},
      {"install", "--bakfile=/nonexistent.bak", "--sapass", "secret", "--saemail", "a@b.c"},
  };
  for (const auto& args : variants) {
    SCOPED_TRACE(args[1]);
    TempDir dir;
    ProgramRun run = runSetup(args, dir.path());
    // Status, stdout and stderr must all equal the plain run's, so none of these words may change
    // any console text.
    EXPECT_EQ(run.exitCode, plain.exitCode);
    EXPECT_EQ(run.out, plain.out);
    EXPECT_EQ(run.err, plain.err);
  }
}

// Every boolean text reads as the value it names.
TEST(CliTest, BooleanTextsAfterEquals) {
  // Each of the six true spellings must print the silent-mode line.
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(yes);
    TempDir dir;
    // Unprivileged: how the run ends depends on what that user may do.
    ProgramRun run = runSetup({"install", std::string("--silent=") + yes}, dir.path());
    EXPECT_NE(run.out.find("✓ Silent mode enabled"), std::string::npos) << run.out;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(no);
    TempDir dir;
    // The false spellings call runProgram directly, without setpriv, as the test's own user. With
    // silent off, only a clean parse and the missing silent line are checked.
    testsupport::ProgramOptions options;
    options.env["TMPDIR"] = dir.path();
    options.env["NO_COLOR"] = "1";
    ProgramRun run = runProgram({kSetup, "install", std::string("--silent=") + no}, options);
    EXPECT_EQ(run.err.find("Error"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("✓ Silent mode enabled"), std::string::npos) << run.out;
  }
}

// The root option may stand before or after the command name.
TEST(CliTest, SilentBeforeOrAfterTheCommand) {
  // Short and long forms, before and after install, must each enable silent mode and skip the EULA
  // question.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--silent", "install"}, {"install", "-S"}, {"-S", "install"}, {"install", "--silent"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    TempDir dir;
    // How the run ends depends on what the unprivileged user may do; the
    // options are read either way.
    ProgramRun run = runSetup(args, dir.path());
    EXPECT_NE(run.out.find("✓ Silent mode enabled, proceeding with installation without confirmation."),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("Do you accept the EULA?"), std::string::npos) << run.out;
  }
}

// verify --json prints one JSON object even when it cannot compare at all:
// without its log, or when the setup fails its own signature (a copy without
// its signature file). Exit status 1 either way.
TEST(CliTest, VerifyJsonWhenNothingCanBeCompared) {
  TempDir copyDir;
  const std::string copy = copyDir.path() + "/zelk-setup";
  // The copy and its folder get mode 0755 next, so the uid 65534 user of a root run can reach and
  // execute it.
  std::filesystem::copy_file(kSetup, copy);
  ::chmod(copyDir.path().c_str(), 0755);
  ::chmod(copy.c_str(), 0755);
  struct Case {
    std::string name, program, tmpdir, want;
  };
  TempDir logDir;
  // want is jq's three lines: verified, whether error starts with the logger failure text, and
  // differs joined by commas. For "no log" these are false, true and empty, because /proc/version
  // is a file and no folder can be made under it. With a writable log folder, the copy gets as far
  // as its signature check.
  const Case cases[] = {
      {"no log", kSetup, "/proc/version/none", "false\ntrue\n\n"},
      {"no signature file", copy, logDir.path(), "false\nfalse\nsetup_signature\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ProgramOptions options;
    options.env["TMPDIR"] = c.tmpdir;
    std::vector<std::string> argv{c.program, "verify", "--json"};
    // Only logDir needs opening to everyone, since the first case's TMPDIR can be written by
    // nobody.
    if (::geteuid() == 0) {
      ::chmod(logDir.path().c_str(), 0777);
      argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    ProgramRun run = runProgram(argv, options);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    // The JSON goes to jq on stdin. -s gathers every value into one array, so anything but exactly
    // one object prints "not one object".
    testsupport::ProgramOptions jqOptions;
    jqOptions.stdinText = run.out;
    // .error // "" turns a missing error into an empty string, so startswith gives false. -r
    // prints each result raw on its own line, as want expects.
    ProgramRun jq = runProgram({"jq", "-r", "-s",
                                "if length == 1 then .[0] | .verified, ((.error // \"\") | startswith("
                                "\"Failed to initialize logger: \")), (.differs | join(\",\")) "
                                "else \"not one object\" end"},
                               jqOptions);
    EXPECT_EQ(jq.out, c.want) << run.out << jq.err;
  }
}

}  // namespace
