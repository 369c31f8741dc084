// "zelkd run" as a process: serves, logs to standard error and ends with
// status 0 on SIGTERM and SIGINT. Each run gets a network namespace of its
// own, so port 7993 of the host is never touched.
#include <gtest/gtest.h>

#include <string>

#include "run_program.h"
#include "temp_dir.h"
#include "test_support.h"

namespace {

using testsupport::kDaemon;

// Runs the script in a folder of its own with DAEMON set, in a fresh
// network namespace with only loopback up. A hang ends after 60 s with
// everything the script started.
testsupport::ProgramRun inOwnNetwork(const std::string& dir, const std::string& script) {
  return testsupport::runProgram(
      {"timeout", "-k", "5", "60", "unshare", "--net", "sh", "-c",
       "ip link set lo up || exit 90; cd '" + dir + "' || exit 91; DAEMON='" + kDaemon + "'; " + script});
}

// Waits until the daemon answers, then sends it the signal.
const char kServeThenSignal[] =
    "$DAEMON run 2>err.log & pid=$!; "
    "curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 10 http://127.0.0.1:7993/health; "
    "echo; kill -s $SIG $pid; wait $pid; echo \"status=$?\"; cat err.log >&2";

TEST(ZelkdRunTest, ServesAndStopsCleanlyOnSignals) {
  for (const char* sig : {"TERM", "INT"}) {
    SCOPED_TRACE(sig);
    testsupport::TempDir dir;
    auto run = inOwnNetwork(dir.path(), std::string("SIG=") + sig + "; " + kServeThenSignal);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("\"status\":\"ok\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("status=0\n"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.err.find("Web interface listening"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Stopped"), std::string::npos) << run.err;
  }
}

// A second daemon finds the port taken: an error on standard error and
// status 1, which makes systemd retry it.
TEST(ZelkdRunTest, BusyPortEndsWithStatus1) {
  testsupport::TempDir dir;
  auto run = inOwnNetwork(dir.path(),
                          "$DAEMON run 2>first.log & pid=$!; "
                          "curl -s -o /dev/null --retry 50 --retry-connrefused --retry-delay 0 "
                          "--max-time 10 http://127.0.0.1:7993/health; "
                          "$DAEMON run; echo \"second=$?\"; kill $pid; wait $pid");
  EXPECT_NE(run.out.find("second=1\n"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.err.find("Cannot serve the web interface"), std::string::npos) << run.err;
}

}  // namespace
