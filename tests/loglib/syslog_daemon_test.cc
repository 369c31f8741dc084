// The syslog destination against a real syslog daemon.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <sstream>

#include "capture.h"
#include "core/logger.h"
#include "loglib/loglib.h"
#include "net/syslog_writer.h"
#include "read_file.h"
#include "syslog_daemon.h"
#include "temp_dir.h"
#include "test_support.h"

namespace loglib {
namespace {

using namespace std::chrono_literals;
using testing::RecordingWriter;
using testing::StderrToFile;
using testing::SyslogDaemon;
using testsupport::readFile;
using testsupport::TempDir;

const std::string kPid = std::to_string(::getpid());

struct Transport {
  std::string network;
  std::string (SyslogDaemon::*address)() const;
  std::string input;  // the daemon's input that takes it
};

const std::vector<Transport> kTransports = {
    {"tcp", &SyslogDaemon::TCPAddress, "imtcp"},
    {"udp", &SyslogDaemon::UDPAddress, "imudp"},
    {"unixgram", &SyslogDaemon::DgramPath, "imuxsock"},
    {"unix", &SyslogDaemon::StreamPath, "imptcp"},
};

std::string Trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

// Lines of each severity reach the daemon with their priority, the
// timestamp form of the transport, the tag, the process id and the JSON line.
TEST(SyslogDaemonTest, MessagesArriveAsTheDaemonExpectsThem) {
  SyslogDaemon daemon;
  daemon.Start();
  std::size_t seen = 0;
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.network);
    const std::string address = (daemon.*t.address)();
    auto json = std::make_shared<RecordingWriter>();
    auto log = New("t", {OptDestination(DstSyslog), OptSyslog(t.network, address, "zelktest", ""),
                         OptSeverity(SeverityTrace), OptMultiWriter(json)});
    ASSERT_OK(log.error());
    log.value()->Trc().Str("transport", t.network).Write();
    log.value()->Wrn().Str("transport", t.network).Write();
    log.value()->Err().Str("transport", t.network).Write();
    log.value()->Close();
    const auto lines = json->Lines();
    ASSERT_EQ(lines.size(), 3u);
    seen += 3;
    const auto all = daemon.AwaitMessages(seen);
    ASSERT_EQ(all.size(), seen);
    const std::regex stamp = address.front() == '/'
                                 ? std::regex(R"([A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d)")
                                 : std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) 127\.0\.0\.1)");
    const char* pris[] = {"7", "4", "3"};
    for (std::size_t i = 0; i < 3; ++i) {
      const testing::Received& m = all[seen - 3 + i];
      SCOPED_TRACE(m.raw);
      EXPECT_EQ(m.input, t.input);
      EXPECT_EQ(m.pri, pris[i]);
      EXPECT_EQ(m.program, "zelktest");
      EXPECT_EQ(m.pid, kPid);
      EXPECT_EQ(Trim(m.msg), lines[i]);
      const std::string head = "<" + std::string(pris[i]) + ">";
      const std::string tail = " zelktest[" + kPid + "]: " + lines[i];
      ASSERT_GT(m.raw.size(), head.size() + tail.size());
      EXPECT_EQ(m.raw.substr(0, head.size()), head);
      EXPECT_EQ(m.raw.substr(m.raw.size() - tail.size()), tail);
      EXPECT_TRUE(std::regex_match(m.raw.substr(head.size(), m.raw.size() - head.size() - tail.size()), stamp));
    }
  }
}

// A daemon that is down when the first line comes: that line is dropped with
// an error (a datagram is lost silently), the next one is delivered.
TEST(SyslogDaemonTest, ADaemonDownForTheFirstLineGetsTheNext) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.network);
    SyslogDaemon daemon;
    auto w = detail::newSyslogWriter(t.network, (daemon.*t.address)(), "zelktest", "");
    ASSERT_OK(w.error());
    const auto first = w.value()->WriteEntry({3, "{\"n\":1}\n"});
    EXPECT_EQ(first.ok(), t.network == "udp") << first.error().message();
    daemon.Start();
    ASSERT_OK(w.value()->WriteEntry({3, "{\"n\":2}\n"}).error());
    const auto got = daemon.AwaitMessages(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Trim(got[0].msg), "{\"n\":2}");
  }
}

// A daemon restarted between two lines loses neither.
TEST(SyslogDaemonTest, ADaemonRestartedBetweenLinesLosesNoLine) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.network);
    SyslogDaemon daemon;
    daemon.Start();
    auto w = detail::newSyslogWriter(t.network, (daemon.*t.address)(), "zelktest", "");
    ASSERT_OK(w.error());
    ASSERT_OK(w.value()->WriteEntry({3, "{\"n\":1}\n"}).error());
    daemon.AwaitMessages(1);
    daemon.Stop();
    daemon.Start();
    ASSERT_OK(w.value()->WriteEntry({3, "{\"n\":2}\n"}).error());
    const auto got = daemon.AwaitMessages(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(Trim(got[0].msg), "{\"n\":1}");
    EXPECT_EQ(Trim(got[1].msg), "{\"n\":2}");
  }
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kStallLines = 2500;  // 20 MB: still five times what the socket buffers take
#else
constexpr int kStallLines = 8000;
#endif

// A daemon that accepts but stops reading: the queue's watchdog abandons it
// and the dropped lines are counted. Close keeps the product's stall period
// and returns within about two periods, telling the count on standard error;
// a reconfiguration, on a short period, tells it in the new destination.
TEST(SyslogDaemonTest, ADaemonThatStopsReadingIsAbandoned) {
  for (const bool reconfigure : {false, true}) {
    SCOPED_TRACE(reconfigure ? "Reconfigure" : "Close");
    TempDir dir;
    const std::string errPath = dir.path() + "/stderr.txt";
    SyslogDaemon daemon;
    daemon.Start();
    auto made = New(
        "t", {OptDestination(DstSyslog), OptSyslog("tcp", daemon.TCPAddress(), "zelktest", ""), OptBufferSize(100000)});
    ASSERT_OK(made.error());
    auto log = made.value();
    auto* impl = static_cast<LoggerImpl*>(log.get());
    if (reconfigure) impl->setStallPeriod(300ms);
    const auto period = impl->stallPeriod();
    log->Inf().Str("n", "first").Write();
    daemon.AwaitMessages(1);
    daemon.Pause();
    // Far more than the socket buffers take.
    const std::string pad(8192, 'p');
    for (int i = 0; i < kStallLines; ++i) log->Inf().Num("n", i).Str("pad", pad).Write();

    auto next = std::make_shared<RecordingWriter>();
    std::chrono::steady_clock::duration took{};
    {
      StderrToFile redirect(errPath);
      const auto start = std::chrono::steady_clock::now();
      if (reconfigure) {
        ASSERT_OK(log->Reconfigure({OptDestination(DstCustomJSON), OptIOWriter(next)}));
      } else {
        log->Close();
      }
      took = std::chrono::steady_clock::now() - start;
      if (reconfigure) log->Close();
    }
    daemon.Resume();
    EXPECT_LT(took, 2 * period + 4s);
    std::printf("gave up on the stalled daemon after %.1f s\n", std::chrono::duration<double>(took).count());
    std::vector<std::string> lines = next->Lines();
    std::istringstream err(readFile(errPath));
    for (std::string l; std::getline(err, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 1u) << "one notice, " << (reconfigure ? "in the new destination" : "on standard error")
                                << "\n"
                                << daemon.Diagnostics();
    EXPECT_EQ(next->Lines().size(), reconfigure ? 1u : 0u);
    static const std::regex notice(R"re(.*"level":"warn".*"subsystem":"loglib","droppedLines":(\d+),.*)re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, notice)) << lines[0];
    EXPECT_GT(std::stoul(m[1].str()), 0u);
    EXPECT_LT(std::stoul(m[1].str()), static_cast<unsigned long>(kStallLines));
  }
}

// A daemon that accepts but never reads, with the hand-over queue (every
// call waits for the writer thread to take its line): each send has a
// deadline, after which the line fails and the connection goes, so every
// logging call returns within it and the lines after it connect afresh.
TEST(SyslogDaemonTest, ADaemonThatNeverReadsHoldsNoCallerPastTheDeadline) {
  for (const Transport& t : kTransports) {
    if (t.network != "tcp" && t.network != "unix") continue;
    SCOPED_TRACE(t.network);
    SyslogDaemon daemon;
    daemon.Start();
    auto made = New("t", {OptDestination(DstSyslog), OptSyslog(t.network, (daemon.*t.address)(), "zelktest", "")});
    ASSERT_OK(made.error());
    auto log = made.value();
    static_cast<LoggerImpl*>(log.get())->setStallPeriod(150ms);
    ASSERT_OK(log->Reconfigure({}));  // a stack takes the period when it is built
    const auto deadline = 2 * 150ms;
    log->Inf().Str("n", "first").Write();
    daemon.AwaitMessages(1);
    daemon.Pause();
    // Lines until three of them waited out the deadline: the socket buffers
    // filled three times, and the lines after each connected afresh.
    const std::string pad(4000, 'p');
    auto calls = std::async(std::launch::async, [&] {
      std::chrono::steady_clock::duration longest{};
      int waited = 0;
      const auto giveUp = std::chrono::steady_clock::now() + 15s;
      for (int i = 0; waited < 3 && std::chrono::steady_clock::now() < giveUp; ++i) {
        const auto start = std::chrono::steady_clock::now();
        log->Inf().Num("n", i).Str("pad", pad).Write();
        const auto took = std::chrono::steady_clock::now() - start;
        longest = std::max(longest, took);
        waited += took >= deadline / 2 ? 1 : 0;
      }
      return longest;
    });
    if (calls.wait_for(20s) != std::future_status::ready) {
      daemon.Resume();  // lets the stuck call go
      calls.wait();
      FAIL() << "a logging call hung on the daemon that stopped reading";
    }
    EXPECT_LT(calls.get(), deadline + 1s);
    daemon.Resume();
    log->Inf().Str("n", "after").Write();
    log->Close();
    bool after = false;
    for (int i = 0; i < 150 && !after; ++i) {
      for (const testing::Received& m : daemon.Messages())
        after = after || m.msg.find("\"after\"") != std::string::npos;
      if (!after) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(after) << daemon.Diagnostics();
  }
}

}  // namespace
}  // namespace loglib
