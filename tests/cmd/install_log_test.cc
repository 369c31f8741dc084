// The run's structured log, as an administrator finds it after "install".
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "read_file.h"
#include "run_program.h"
#include "temp_dir.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProgramRun;
using testsupport::runProgram;
using testsupport::TempDir;

using testsupport::kSetup;

bool daemonInstalledOnHost() { return fs::exists("/opt/Quelvanta/ZELK/zelkd"); }

ProgramRun install(const std::optional<std::string>& tmpdir, const std::string& command = "install") {
  testsupport::ProgramOptions options;
  options.env["TMPDIR"] = tmpdir;
  options.env["NO_COLOR"] = "1";
  return runProgram({kSetup, command}, options);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// jq's view of one line: the keys in their order, or the parse error.
std::string jq(const std::string& filter, const std::string& line) {
  testsupport::ProgramOptions options;
  options.stdinText = line;
  ProgramRun run = runProgram({"jq", "-c", filter}, options);
  return run.exitCode == 0 ? run.out : "jq failed: " + run.err;
}

// The log's link and file in the folder, checked for their names.
struct LogFiles {
  std::string link, file;
};

LogFiles findLog(const std::string& dir) {
  static const std::regex kLink(R"(zelk-setup-\d{8}-\d{6}\.jsonl)");
  static const std::regex kFile(R"(zelk-setup-\d{8}-\d{6}\.\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.jsonl)");
  LogFiles found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (std::regex_match(name, kLink)) found.link = name;
    if (std::regex_match(name, kFile)) found.file = name;
  }
  return found;
}

TEST(InstallLogTest, NewInstallationWritesJsonLinesBehindTheLink) {
  if (daemonInstalledOnHost()) GTEST_SKIP() << "the product is installed on this machine";
  TempDir dir;
  ProgramRun run = install(dir.path());
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  LogFiles log = findLog(dir.path());
  ASSERT_FALSE(log.link.empty());
  ASSERT_FALSE(log.file.empty());
  // The file's name carries the log name and then its own opening time.
  EXPECT_EQ(log.file.substr(0, log.link.size() - 6), log.link.substr(0, log.link.size() - 6));
  const std::string linkPath = dir.path() + "/" + log.link;
  ASSERT_TRUE(fs::is_symlink(linkPath));
  EXPECT_EQ(fs::read_symlink(linkPath).string(), log.file);

  std::vector<std::string> got = lines(testsupport::readFile(linkPath));
  ASSERT_FALSE(got.empty());
  const std::string service = log.link.substr(0, log.link.size() - 6);
  bool sawType = false;
  for (const std::string& line : got) {
    SCOPED_TRACE(line);
    std::string keys = jq("keys_unsorted[0:3]", line);
    EXPECT_EQ(keys, "[\"time\",\"level\",\"service\"]\n");
    EXPECT_EQ(jq(".service", line), "\"" + service + "\"\n");
    EXPECT_TRUE(std::regex_search(
        line,
        std::regex(
            R"re(^\{"time":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}","level":"(trace|debug|info|warn|error)",)re")));
    if (line.find("\"install_type\"") != std::string::npos) {
      sawType = true;
      EXPECT_EQ(jq("[.level,.subsystem,.fn,.install_type]", line),
                "[\"info\",\"selector\",\"DoInstall\",\"new installation\"]\n");
    }
  }
  EXPECT_TRUE(sawType);
  // What an operator asks first: the options, the answer, how it ended.
  std::vector<std::string> told;
  for (const std::string& line : got) {
    const std::string fields =
        jq("[.fn,.silent,.repair,.allow_downgrade,.text_options,.eula,.outcome,.exit_status]"
           " | map(select(. != null))",
           line);
    if (fields.find(',') != std::string::npos) told.push_back(fields);
  }
  EXPECT_EQ(told, (std::vector<std::string>{"[\"DoInstall\",false,false,false,\"\"]\n",
                                            "[\"DoInstall\",\"declined\"]\n", "[\"DoInstall\",\"declined\",0]\n"}));
  EXPECT_EQ(jq(".comment", got.back()), "\"The run ended\"\n");
  // The classification's own trace lines open the log.
  EXPECT_EQ(jq("[.level,.subsystem,.fn,.tag]", got[0]), "[\"trace\",\"selector\",\"getInstallType\",\"+entry\"]\n");
  EXPECT_EQ(jq("[.subsystem,.fn,.tag]", got[1]), "[\"selector\",\"getInstallType\",\"+exit\"]\n");
}

// Every command: an uninstall that could not log has removed nothing, and
// must not read as success to a script either. Besides the cause, one line
// says where the log could not go and how to choose another folder.
TEST(InstallLogTest, LogDirectoryThatCannotBeMadeFailsTheRun) {
  TempDir dir;
  const std::string blocker = dir.path() + "/file";
  ASSERT_TRUE(std::ofstream(blocker).good());
  ::chmod(dir.path().c_str(), 0755);
  struct Case {
    std::string what, tmpdir;
    bool asNobody;
  } cases[] = {
      {"a folder that cannot be made", blocker + "/logs", false},
      // Root writes anywhere; another user meets a folder it may not write.
      {"a folder that cannot be written", dir.path(), ::geteuid() == 0},
  };
  for (const Case& c : cases) {
    for (const std::string command : {"install", "uninstall", "verify"}) {
      SCOPED_TRACE(c.what + ", " + command);
      if (c.tmpdir == dir.path() && ::geteuid() != 0) continue;
      testsupport::ProgramOptions options;
      options.env["TMPDIR"] = c.tmpdir;
      options.env["NO_COLOR"] = "1";
      std::vector<std::string> argv = {kSetup, command};
      if (c.asNobody) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
      ProgramRun run = runProgram(argv, options);
      EXPECT_EQ(run.exitCode, 1);
      // Nothing but the two lines: no banner.
      const std::vector<std::string> shown = lines(run.out);
      ASSERT_EQ(shown.size(), 2u) << run.out;
      EXPECT_EQ(shown[0].rfind("Failed to initialize logger: ", 0), 0u) << run.out;
      EXPECT_NE(shown[0].find(c.tmpdir), std::string::npos) << run.out;
      EXPECT_EQ(shown[1], "⊙ The run's log cannot be written in " + c.tmpdir +
                              ". Set TMPDIR to a folder that can be written, for example: TMPDIR=/var/tmp zelk-setup " +
                              command);
    }
  }
}

// Whatever someone planted at the run's predictable log names (the dated
// file, the link at the base path, the link's temporary names) neither stops
// the run nor receives its log: the run logs under the planned name with a
// suffix and says so, and every plant is left as it was. Root plays the
// other user for an unprivileged setup; "by the same user" plants pass the
// name check and are met when the log is opened.
TEST(InstallLogTest, PlantsAtTheLogNamesDoNotStopTheRun) {
  if (daemonInstalledOnHost()) GTEST_SKIP() << "the product is installed on this machine";
  const bool root = ::geteuid() == 0;
  const std::string asUser = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  struct Plant {
    const char* what;
    // Runs in the log folder once for each of the next few seconds, with $n
    // the log name and $f the log file's name of that second; $$ is the
    // setup's own process id, since exec keeps it.
    const char* script;
    bool sameUser;
    bool rootOnly;  // only a plant of another user is one
  };
  const std::vector<Plant> plants = {
      {"link at the log file", R"(ln -s "$VICTIM" "$f")", false, false},
      {"link at the log file, by the same user", R"(ln -s "$VICTIM" "$f")", true, false},
      {"folder at the link", R"(mkdir "$n.jsonl")", false, false},
      {"file at the link", R"(echo planted >"$n.jsonl")", false, true},
      {"the link's temporary names", R"(ln -s -t . "$n.jsonl.$$".{0..99}.tmp-link)", false, false},
      {"the link's temporary names, by the same user", R"(ln -s -t . "$n.jsonl.$$".{0..99}.tmp-link)", true, false},
  };
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.what);
    if (p.rootOnly && !root) continue;
    TempDir dir, side;
    ::chmod(dir.path().c_str(), 01777);  // like /tmp
    ::chmod(side.path().c_str(), 0777);
    const std::string victim = dir.path() + "/victim";
    { std::ofstream(victim) << "precious\n"; }
    const std::string listing = "find . -mindepth 1 -printf '%y %P %l %s\\n' | sort";
    const std::string plantAndRun =
        "cd \"$DIR\" && now=$EPOCHSECONDS && for t in $now $((now + 1)) $((now + 2)) $((now + 3)) $((now + 4)); do "
        "printf -v n 'zelk-setup-%(%Y%m%d-%H%M%S)T' $t; printf -v f \"$n.%(%Y-%m-%dT%H-%M-%S)T.jsonl\" $t; " +
        std::string(p.script) + " || exit 9; done; " + listing + " >\"$BEFORE\"; exec " +
        (root && !p.sameUser ? asUser : "") + "\"$SETUP\" install </dev/null";
    testsupport::ProgramOptions options;
    options.env = {{"TMPDIR", dir.path()}, {"NO_COLOR", "1"}, {"DIR", dir.path()},
                   {"VICTIM", victim},     {"SETUP", kSetup}, {"BEFORE", side.path() + "/before"}};
    std::vector<std::string> argv = {"bash", "-c", plantAndRun};
    if (root && p.sameUser) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ProgramRun run = runProgram(argv, options);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;

    std::smatch said;
    const std::string first = lines(run.out).empty() ? "" : lines(run.out)[0];
    ASSERT_TRUE(std::regex_match(
        first, said,
        std::regex(
            R"(⚠ The log name (zelk-setup-\d{8}-\d{6}) is taken in (.*); this run logs to (.*)/((zelk-setup-\d{8}-\d{6})-[0-9a-f]{8})\.jsonl instead\.)")))
        << run.out;
    EXPECT_EQ(said[2], dir.path());
    EXPECT_EQ(said[3], dir.path());
    EXPECT_EQ(said[5], said[1]);
    const std::string link = dir.path() + "/" + said[4].str() + ".jsonl";
    ASSERT_TRUE(fs::is_symlink(link));
    const std::string file = fs::read_symlink(link).string();
    EXPECT_TRUE(std::regex_match(file, std::regex(said[4].str() + R"(\.\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.jsonl)")));
    // Read by its own name: a sticky folder lets nobody follow another
    // user's link.
    const std::string text = testsupport::readFile(dir.path() + "/" + file);
    const std::vector<std::string> log = lines(text);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(jq("[.level,.fn,.planned_name]", log[0]), "[\"warn\",\"initLogger\",\"" + said[1].str() + "\"]\n");
    EXPECT_NE(text.find("\"install_type\""), std::string::npos);

    // Every plant is still there as it was, and nothing was written through.
    EXPECT_EQ(testsupport::readFile(victim), "precious\n");
    testsupport::ProgramOptions inDir;
    inDir.env["DIR"] = dir.path();
    const std::vector<std::string> after = lines(runProgram({"bash", "-c", "cd \"$DIR\" && " + listing}, inDir).out);
    const std::vector<std::string> before = lines(testsupport::readFile(side.path() + "/before"));
    EXPECT_GT(before.size(), 1u);
    for (const std::string& entry : before) {
      EXPECT_NE(std::find(after.begin(), after.end(), entry), after.end()) << entry;
    }
  }
}

// Without TMPDIR, or with an empty one, the log goes to /tmp. The test
// removes the files it made there.
TEST(InstallLogTest, UnsetOrEmptyTmpdirUsesTmp) {
  if (daemonInstalledOnHost()) GTEST_SKIP() << "the product is installed on this machine";
  for (const std::optional<std::string>& tmpdir : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(tmpdir ? "empty" : "unset");
    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator("/tmp")) before.insert(e.path().filename().string());
    ProgramRun run = install(tmpdir);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator("/tmp")) {
      std::string name = e.path().filename().string();
      if (!before.count(name) && name.rfind("zelk-setup-", 0) == 0) made.push_back(name);
    }
    EXPECT_EQ(made.size(), 2u);  // the file and its link
    for (const std::string& name : made) fs::remove("/tmp/" + name);
  }
}

// Runs "zelk-setup install -S" from a shell line that changes its standard
// descriptors first; $SETUP names the program. Returns the shell's status.
int installFromShell(const std::string& redirections, const std::string& tmpdir) {
  testsupport::ProgramOptions options;
  options.env["TMPDIR"] = tmpdir;
  options.env["NO_COLOR"] = "1";
  options.env["SETUP"] = kSetup;
  // A silent run gets past its questions: as root it runs unprivileged, so it
  // cannot install on this machine.
  std::string asUser;
  if (::geteuid() == 0) {
    ::chmod(tmpdir.c_str(), 0777);
    asUser = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  return runProgram({"sh", "-c", "exec " + asUser + "\"$SETUP\" install -S " + redirections}, options).exitCode;
}

// The whole log of a finished run: every line JSON, and the run got to its
// classification line.
void expectCompleteLog(const std::string& dir) {
  LogFiles log = findLog(dir);
  ASSERT_FALSE(log.file.empty());
  const std::string text = testsupport::readFile(dir + "/" + log.file);
  bool sawType = false;
  for (const std::string& line : lines(text)) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    sawType = sawType || line.find("\"install_type\"") != std::string::npos;
  }
  EXPECT_TRUE(sawType) << text;
  EXPECT_EQ(text.find("Silent mode"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(jq("[.fn,.outcome,.exit_status]", lines(text).back()), "[\"DoInstall\",\"failed\",1]\n") << text;
}

// Closed standard descriptors get /dev/null before anything is opened, so
// console text never lands in the log file that would take their place.
TEST(InstallLogTest, ClosedStandardDescriptorsKeepConsoleTextOutOfTheLog) {
  if (daemonInstalledOnHost()) GTEST_SKIP() << "the product is installed on this machine";
  for (const char* redirections : {">&-", "<&- >&- 2>&-", "<&- 2>&-"}) {
    SCOPED_TRACE(redirections);
    TempDir dir;
    // The unprivileged run stops at its check for root.
    const int status = installFromShell(redirections, dir.path());
    EXPECT_EQ(status, 1);
    expectCompleteLog(dir.path());
  }
}

// Standard output is a pipe nobody reads any more: the run is not killed by
// SIGPIPE, ends with the status of its check for root and leaves its whole
// log behind.
TEST(InstallLogTest, ClosedPipeOnTheConsoleDoesNotEndTheRun) {
  if (daemonInstalledOnHost()) GTEST_SKIP() << "the product is installed on this machine";
  TempDir dir;
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  ::close(pipeFds[0]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<std::string> env = {"TMPDIR=" + dir.path(), "NO_COLOR=1", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Unprivileged as root, like every silent run outside a namespace.
  std::vector<std::string> args = {kSetup, "install", "-S"};
  if (::geteuid() == 0) {
    ::chmod(dir.path().c_str(), 0777);
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);  // its check for root
  expectCompleteLog(dir.path());
}

}  // namespace
