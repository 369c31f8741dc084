// Questions asked ahead run while the asker goes on, and a run that ends
// early waits for those still out.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "ask_ahead.h"
#include "read_file.h"
#include "temp_dir.h"

namespace {

utilz::CommandResult shell(const std::string& script) {
  return utilz::ExecuteCommandEx(std::chrono::seconds(10), "/bin/sh", {"-c", script});
}

// The question waits for a file that the asker makes only after asking: it
// is answered only if it was not asked on the asker's thread.
TEST(AskAheadTest, TheAskerGoesOnMeanwhile) {
  testsupport::TempDir dir;
  const std::string go = dir.path() + "/go";
  const std::string runs = dir.path() + "/runs";
  const installer::askedAhead asked([&] {
    return shell("echo >> '" + runs + "'; for i in $(seq 500); do [ -e '" + go +
                 "' ] && exec echo went; sleep 0.01; done; exit 3");
  });
  std::ofstream(go).put('\n');
  const installer::askedAnswer& a = asked.answer();
  EXPECT_TRUE(a.said.err.ok()) << a.said.err.message();
  EXPECT_EQ(a.said.output, "went\n");
  EXPECT_TRUE(installer::servesNow(&asked));
  EXPECT_FALSE(installer::servesNow(nullptr));
  // Taken again, the same answer: the command ran once.
  EXPECT_EQ(asked.answer().said.output, "went\n");
  EXPECT_EQ(testsupport::readFile(runs), "\n");
}

TEST(AskAheadTest, WaitingForQuestionsOutWaitsForEach) {
  testsupport::TempDir dir;
  const std::string done = dir.path() + "/done";
  const installer::askedAhead asked([&] { return shell("sleep 0.2; : > '" + done + "'"); });
  installer::waitForQuestionsOut();
  EXPECT_TRUE(std::filesystem::exists(done));
}

}  // namespace
