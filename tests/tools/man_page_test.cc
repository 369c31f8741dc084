// The manual pages that ship with the programs say what the programs' own
// help says: every command, every option and its text, and the version;
// and they render without a single warning.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "test_support.h"
#include "zelk_version.h"

namespace {

using testsupport::runProgram;

// Runs of blanks and line breaks as one blank, so that the page's filled
// lines compare with the help's.
std::string manSquashed(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// The page as a reader sees it, wide and unhyphenated; groff's warnings
// are failures.
std::string manRendered(const std::string& page) {
  auto run = runProgram({"groff", "-man", "-Tascii", "-ww", "-rLL=400n", "-rHY=0", "-P-cbou", page});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "") << page;
  return manSquashed(run.out);
}

std::string manHelpOf(const std::vector<std::string>& argv) {
  testsupport::ProgramOptions options;
  options.env["NO_COLOR"] = "1";
  auto run = runProgram(argv, options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return run.out;
}

// The help's option lines ("  -R,--repair   Performs ...") as the option
// and its text, and the commands listed under "Subcommands:".
struct helpItems {
  std::vector<std::string> options, texts, commands;
};

helpItems manItemsOf(const std::string& help) {
  helpItems items;
  std::istringstream lines(help);
  bool inCommands = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  ")) {
      inCommands = line == "Subcommands:";
      continue;
    }
    const std::size_t start = line.find_first_not_of(' ');
    const std::size_t end = line.find("  ", start);
    const std::string first = line.substr(start, end - start);
    const std::size_t textAt = end == std::string::npos ? end : line.find_first_not_of(' ', end);
    if (inCommands) items.commands.push_back(first);
    if (!first.starts_with("-")) continue;
    items.options.push_back(first);
    if (textAt != std::string::npos) items.texts.push_back(line.substr(textAt));
  }
  return items;
}

TEST(ManPageTest, PagesHoldEveryCommandOptionAndTextOfTheHelp) {
  const std::string setup = testsupport::kSetup;
  const std::string verifier = std::string(ZELK_BUILD_DIR) + "/zelk-logverify";
  struct Case {
    std::string page;
    std::vector<std::vector<std::string>> helps;
    std::string version;
  };
  std::vector<Case> cases = {
      {std::string(ZELK_BUILD_DIR) + "/man/zelk-setup.1", {{setup, "--help"}}, "zelk-setup"},
      {std::string(ZELK_BUILD_DIR) + "/man/zelk-logverify.1", {{verifier, "--help"}}, "zelk-logverify"},
  };
  // Every command's help too, as the root lists them.
  for (const std::string& command : manItemsOf(manHelpOf({setup, "--help"})).commands) {
    cases[0].helps.push_back({setup, command, "--help"});
  }
  ASSERT_GE(cases[0].helps.size(), 4u) << "install, uninstall and verify";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string page = manRendered(c.page);
    const std::string version = c.version + " " + zelk::kPackagedVersion;
    EXPECT_EQ(manHelpOf({c.helps[0][0], "--version"}), version + "\n");
    EXPECT_NE(page.find(version), std::string::npos) << page;
    for (const auto& argv : c.helps) {
      const helpItems items = manItemsOf(manHelpOf(argv));
      EXPECT_FALSE(items.options.empty()) << argv.back();
      for (const auto* list : {&items.options, &items.texts, &items.commands}) {
        for (const std::string& want : *list) {
          EXPECT_NE(page.find(manSquashed(want)), std::string::npos) << "not in the page: " << want;
        }
      }
    }
  }
}

}  // namespace
