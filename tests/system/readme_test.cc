// The README's recipes hold: every shell block whose first line is a
// comment is taken from README.md itself and run, line by line, in one
// private systemd where it may change the machine, from a folder that holds
// the release (the signed setup and its signature file), as root ("sudo"
// only runs the command). A line must exit 0 unless its comment starts
// with the exit status it shows ("# 1: ..."); a block's comment names it.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "read_file.h"
#include "systemd_ns.h"
#include "test_support.h"

namespace {

using systemtest::buildPath;
using systemtest::SystemdNamespace;
using testsupport::ProgramRun;

// The blocks this test runs, by the comment on their first line. A marked
// block that the README gains and this list lacks fails the test: each one
// is meant to be run.
const std::set<std::string> kRunBlocks = {
    "verify a downloaded setup",
    "exit status, case by case",
    "verify with jq",
    "the log of the last run",
    "let zelkd leave a core",
    "a backtrace from the core",
    "a signed log folder to try zelk-logverify on",
};

// The README's ```sh blocks that start with "# NAME", by name; their lines
// with continuations ("\" at the end) joined.
std::map<std::string, std::vector<std::string>> readmeShellBlocks(const std::string& readme) {
  std::map<std::string, std::vector<std::string>> blocks;
  std::istringstream in(readme);
  std::string line;
  while (std::getline(in, line)) {
    if (line != "```sh") continue;
    std::vector<std::string> body;
    while (std::getline(in, line) && line != "```") {
      if (!body.empty() && body.back().ends_with("\\")) {
        body.back() = body.back().substr(0, body.back().size() - 1) + line;
      } else {
        body.push_back(line);
      }
    }
    if (!body.empty() && body[0].starts_with("# ")) {
      const std::string name = body[0].substr(2);
      body.erase(body.begin());
      blocks[name] = body;
    }
  }
  return blocks;
}

// The exit status a line's comment shows ("cmd   # 1: why"), 0 without one.
int readmeExpectedStatus(const std::string& line) {
  static const std::regex shown(R"(\s#\s([0-9]+):[^#]*$)");
  std::smatch m;
  return std::regex_search(line, m, shown) ? std::stoi(m[1]) : 0;
}

// The 44 characters of base64 that the build publishes.
std::string readmePublicKey() {
  std::string key = testsupport::readFile(buildPath("zelk-setup.pub"));
  while (!key.empty() && key.back() == '\n') key.pop_back();
  return key;
}

class ReadmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<SystemdNamespace>("ReadmeTest");
    ASSERT_TRUE(ns_->ok()) << ns_->bootError();
    blocks_ = readmeShellBlocks(testsupport::readFile(std::string(ZELK_SOURCE_DIR) + "/README.md"));
    // The release and, for the recipes that name them, the build's tools
    // (build/...) and its debug tree (debug/); sudo runs the command as it
    // is, and keeps the variables given before it.
    const std::string build = ZELK_BUILD_DIR;
    ProgramRun prepared =
        ns_->sh("set -e; mkdir -p /run/readme/release /run/readme/bin && cd /run/readme/release && cp '" + build +
                "/zelk-setup' '" + build + "/zelk-setup.sig' . && ln -s '" + build + "' build && ln -s '" + build +
                "/debug' debug && printf '#!/bin/sh\\nexec env \"$@\"\\n' > ../bin/sudo && chmod 755 ../bin/sudo");
    ASSERT_EQ(prepared.exitCode, 0) << prepared.err;
  }

  // Runs one line of a recipe in the release folder.
  ProgramRun run(const std::string& line, const std::map<std::string, std::string>& env = {}) const {
    std::map<std::string, std::string> all = env;
    all.emplace("PATH", "/run/readme/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    all.emplace("NO_COLOR", "1");
    all.emplace("LC_ALL", "C.UTF-8");
    return ns_->sh("cd /run/readme/release && " + line, all);
  }

  // Runs a block in one shell, as a reader pastes it; each line exits as
  // its comment says. The run of the whole block comes back.
  ProgramRun runBlock(const std::string& name, const std::map<std::string, std::string>& replace = {},
                      const std::map<std::string, std::string>& env = {}) {
    const auto it = blocks_.find(name);
    if (it == blocks_.end()) {
      ADD_FAILURE() << "README.md has no shell block that starts with \"# " << name << "\"";
      return {};
    }
    std::vector<std::string> lines = it->second;
    std::string script = "rm -f ../statuses\n";
    for (std::string& line : lines) {
      for (const auto& [from, to] : replace) {
        for (std::size_t at; (at = line.find(from)) != std::string::npos;) line.replace(at, from.size(), to);
      }
      script += line + "\necho $? >> ../statuses\n";
    }
    const ProgramRun whole = run(script, env);
    std::istringstream statuses(ns_->sh("cat /run/readme/statuses").out);
    for (const std::string& line : lines) {
      int status = -1;
      statuses >> status;
      EXPECT_EQ(status, readmeExpectedStatus(line)) << line << "\n" << whole.out << whole.err;
    }
    return whole;
  }

  std::string productListing() const {
    return ns_->sh("find /opt /usr/local/bin /etc/systemd/system -printf '%p %s %m\\n' | sort").out;
  }

  std::unique_ptr<SystemdNamespace> ns_;
  std::map<std::string, std::vector<std::string>> blocks_;
};

TEST_F(ReadmeTest, RecipesRunAsWritten) {
  std::set<std::string> marked;
  for (const auto& [name, body] : blocks_) marked.insert(name);
  EXPECT_EQ(marked, kRunBlocks) << "a README block that starts with a comment is one this test runs";

  {
    SCOPED_TRACE("verify a downloaded setup");
    const std::map<std::string, std::string> key{{"<the published public key>", readmePublicKey()}};
    EXPECT_EQ(runBlock("verify a downloaded setup", key).out, "Signature Verified Successfully\n");
    // A setup with one byte changed fails the recipe's last line.
    ASSERT_EQ(run("mkdir altered && cp zelk-setup zelk-setup.sig altered/ && printf X >> altered/zelk-setup").exitCode,
              0);
    const auto& recipe = blocks_["verify a downloaded setup"];
    std::string all;
    for (const std::string& line : recipe) all += line + "\n";
    for (const auto& [from, to] : key) all.replace(all.find(from), from.size(), to);
    const ProgramRun altered = run("cd altered && " + all);
    EXPECT_NE(altered.exitCode, 0);
    EXPECT_EQ(altered.out.find("Verified Successfully"), std::string::npos) << altered.out;
  }

  {
    SCOPED_TRACE("exit status, case by case");
    // What the cases' comments claim besides the status: a declined
    // question changes nothing, an update puts back the product's files.
    const auto& lines = blocks_["exit status, case by case"];
    ASSERT_GE(lines.size(), 3u);
    for (const std::string& line : lines) {
      const std::string before = productListing();
      if (line.find("an update") != std::string::npos) {
        ASSERT_EQ(ns_->sh("cd /opt/Quelvanta/ZELK && cp -a zelkd z && printf X >> z && mv z zelkd").exitCode, 0);
      }
      const ProgramRun r = run(line);
      EXPECT_EQ(r.exitCode, readmeExpectedStatus(line)) << line << "\n" << r.out << r.err;
      if (line.find("nothing changes") != std::string::npos) {
        EXPECT_EQ(productListing(), before) << line;
      }
      if (line.find("an update") != std::string::npos) {
        EXPECT_EQ(ns_->sh("cmp /opt/Quelvanta/ZELK/zelkd '" + buildPath("zelkd") + "'").exitCode, 0) << line;
      }
    }
    EXPECT_TRUE(ns_->isActive("zelkd")) << "the block ends with the product put right";
  }

  {
    SCOPED_TRACE("verify with jq");
    const std::string recipe = "verify with jq";
    // Intact, drifted, and unable to compare at all: only the first passes.
    ProgramRun intact = runBlock(recipe);
    EXPECT_EQ(intact.out, "true\n");
    ASSERT_EQ(ns_->sh("chmod 600 /opt/Quelvanta/ZELK/zelk-eula.pdf").exitCode, 0);
    const std::string line = blocks_[recipe].at(0);
    ProgramRun drifted = run(line);
    EXPECT_EQ(drifted.exitCode, 1);
    EXPECT_EQ(drifted.out, "eula_mode\nfalse\n");
    ASSERT_EQ(ns_->sh("chmod 644 /opt/Quelvanta/ZELK/zelk-eula.pdf").exitCode, 0);
    ProgramRun noLog = run(line, {{"TMPDIR", "/dev/null"}});
    EXPECT_EQ(noLog.exitCode, 1);
    EXPECT_TRUE(noLog.out.starts_with("Failed to initialize logger: ")) << noLog.out;
    EXPECT_TRUE(noLog.out.ends_with("\nfalse\n")) << noLog.out;
  }

  {
    SCOPED_TRACE("the log of the last run");
    const ProgramRun last = runBlock("the log of the last run");
    // The README's example of the name, every digit standing for any.
    const std::string readme = testsupport::readFile(std::string(ZELK_SOURCE_DIR) + "/README.md");
    std::smatch example;
    const std::string after = readme.substr(readme.find("# the log of the last run"));
    ASSERT_TRUE(std::regex_search(after, example, std::regex("`(zelk-setup-[^`]*\\.jsonl)`")));
    const std::string shape = std::regex_replace(example[1].str(), std::regex("[0-9]"), "[0-9]");
    EXPECT_TRUE(std::regex_match(last.out, std::regex(std::regex_replace(shape, std::regex("\\."), "\\.") + "\n")))
        << last.out << " is not shaped like " << example[1];
    EXPECT_EQ(ns_->sh("head -c 1 '/tmp/" + last.out.substr(0, last.out.size() - 1) + "'").out, "{");
  }

  {
    SCOPED_TRACE("a core of the installed service");
    if (testsupport::readFile("/proc/sys/kernel/core_pattern") != "core\n") {
      std::cout << "[  SKIPPED ] the core recipe: this kernel does not write plain core files\n";
    } else {
      // This namespace's /var/lib is the host's, read-only: a private one
      // for the service's state folder, keeping systemd's own.
      ASSERT_EQ(ns_->sh("set -e; mkdir /run/varlib-systemd && mount --bind /var/lib/systemd /run/varlib-systemd && "
                        "mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/systemd && "
                        "mount --move /run/varlib-systemd /var/lib/systemd")
                    .exitCode,
                0);
      runBlock("let zelkd leave a core");
      const ProgramRun crashed =
          run("curl -s -o /dev/null --retry 50 --retry-connrefused --retry-delay 0 --max-time 10 "
              "http://127.0.0.1:7993/health && "
              "pid=$(systemctl show -p MainPID --value zelkd) && kill -s SEGV \"$pid\" && "
              "while kill -0 \"$pid\" 2>/dev/null; do :; done && "
              "cp /var/lib/zelkd/core zelkd.core && cp /opt/Quelvanta/ZELK/zelkd zelkd");
      ASSERT_EQ(crashed.exitCode, 0) << crashed.err;
      const ProgramRun bt = runBlock("a backtrace from the core");
      EXPECT_NE(bt.out.find("Program terminated with signal SIGSEGV"), std::string::npos) << bt.out;
      EXPECT_NE(bt.out.find(" in main ("), std::string::npos) << bt.out;
      EXPECT_NE(bt.out.find("zelkd/main.cc:"), std::string::npos) << bt.out;
    }
  }

  {
    SCOPED_TRACE("a signed log folder to try zelk-logverify on");
    const ProgramRun faulted = runBlock("a signed log folder to try zelk-logverify on");
    EXPECT_NE(faulted.out.find(": mac does not match"), std::string::npos) << faulted.out;
    EXPECT_NE(faulted.out.find("FAULT at sample-logs/"), std::string::npos) << faulted.out;
    // The folder holds what the recipe's text promises.
    const ProgramRun files = run("ls sample-logs");
    EXPECT_NE(files.out.find(".jsonl.gz\n"), std::string::npos) << files.out;
    EXPECT_NE(files.out.find("sample.jsonl\n"), std::string::npos) << files.out;
  }
}

}  // namespace
