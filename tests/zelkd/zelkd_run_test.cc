// "zelkd run" as a process: serves, logs to standard error and ends with
// status 0 on SIGTERM and SIGINT. Each run gets a network namespace of its
// own, so port 7993 of the host is never touched.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "run_program.h"
#include "temp_dir.h"
#include "test_support.h"
#include "utilz/posix.h"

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

// Under a socket handed over the way systemd does (the launcher binds, the
// daemon serves): the daemon serves that socket, not one of its own, and
// tells the notify socket when it is ready and when it stops.
TEST(ZelkdRunTest, ServesAPassedSocketAndReportsReadyAndStopping) {
  testsupport::TempDir dir;
  const std::string notify = dir / "notify";
  utilz::UniqueFd receiver(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  notify.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto run = inOwnNetwork(dir.path(), "systemd-socket-activate -l 127.0.0.1:7993 -E NOTIFY_SOCKET='" + notify +
                                          "' $DAEMON run 2>err.log & pid=$!; "
                                          "curl -s --retry 50 --retry-connrefused --retry-delay 0 "
                                          "--max-time 10 http://127.0.0.1:7993/health; "
                                          "echo; kill -s TERM $pid; wait $pid; echo \"status=$?\"; cat err.log >&2");
  EXPECT_NE(run.out.find("\"status\":\"ok\""), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("status=0\n"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.err.find("address=\"127.0.0.1\" port=7993 socket=\"passed by systemd\""), std::string::npos) << run.err;
  std::vector<std::string> messages;
  char buf[64];
  for (ssize_t n; (n = ::recv(receiver.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) messages.emplace_back(buf, n);
  EXPECT_EQ(messages, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

}  // namespace
