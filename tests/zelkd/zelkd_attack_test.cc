// "zelkd run" as a process under attack by clients written for the test,
// on a free loopback port. Through every attack a fresh client's /health
// must answer within a second, and the daemon's peak memory and descriptor
// count stay bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "read_file.h"
#include "temp_dir.h"
#include "test_support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testsupport::kDaemon;
constexpr long kPeakLimitKiB = 64 * 1024;
// The daemon's own connection cap plus its few files of its own.
constexpr int kDescriptorLimit = 256 + 16;

int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class ZelkdAttackTest : public ::testing::Test {
 protected:
  // Starts the daemon, optionally under a descriptor limit, and waits for
  // the port it reports.
  void startDaemon(int nofile = 0) {
    errLog_ = dir_.path() + "/err.log";
    std::vector<std::string> args;
    if (nofile > 0) args = {"prlimit", "--nofile=" + std::to_string(nofile), "--"};
    for (const char* a : {kDaemon.c_str(), "run", "--listen", "127.0.0.1:0"}) args.emplace_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, errLog_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    const std::regex portField(R"( port=(\d+) )");
    for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      std::smatch m;
      const std::string log = errors();
      if (std::regex_search(log, m, portField)) {
        port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
        return;
      }
    }
    FAIL() << "the daemon did not report its port: " << errors();
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string errors() const { return testsupport::readFile(errLog_); }

  // A blocking client socket; reads and writes give up after 10 s.
  int connectClient() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // A fresh client asks for /health; true when the full answer came within
  // the second. A connection closed before any answer is tried again within
  // that second, as a real client does: in a flood, a client that stalls
  // between its connect and its request is the quietest, and rightly evicted.
  bool healthWithinASecond() const {
    const auto deadline = Clock::now() + 1s;
    while (Clock::now() < deadline) {
      int fd = connectClient();
      if (fd < 0) return false;
      const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        continue;
      }
      std::string got;
      char buf[4096];
      while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      if (got.empty()) continue;
      return got.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && got.find("\"status\":\"ok\"") != std::string::npos;
    }
    return false;
  }

  long procStatusKiB(const char* field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
  }
  long peakKiB() const { return procStatusKiB("VmHWM:"); }

  int descriptors() const {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

  double cpuSeconds() const {
    const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid_) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14 || i == 15) ticks += std::stol(f);  // utime, stime
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Runs the attack on its own thread; meanwhile a fresh client asks for
  // /health again and again, and the descriptors are counted.
  void duringAttack(const std::function<void()>& attack) {
    std::atomic<bool> done{false};
    std::thread attacker([&] {
      attack();
      done = true;
    });
    int checks = 0;
    while (!done || checks < 3) {
      EXPECT_TRUE(healthWithinASecond()) << "check " << checks;
      EXPECT_LE(descriptors(), kDescriptorLimit);
      ++checks;
      std::this_thread::sleep_for(100ms);
    }
    attacker.join();
    EXPECT_LT(peakKiB(), kPeakLimitKiB);
  }

  testsupport::TempDir dir_;
  std::string errLog_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Sends the opening and then the filler again and again, up to the budget,
// until the daemon answers; returns the answer's status line.
std::string floodUntilAnswered(int fd, const std::string& opening, const std::string& filler, size_t budget) {
  std::string got;
  auto readSome = [&] {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  std::string block;
  while (block.size() < 64 * 1024) block += filler;
  size_t sent = 0;
  bool open = ::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL) > 0;
  while (open && sent < budget && got.find("\r\n") == std::string::npos) {
    ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
    open = readSome();
  }
  readSome();
  return got.substr(0, got.find("\r\n"));
}

// Whatever part of a request one connection keeps sending without end, the
// daemon stops reading at its limits, answers 431 or 413 and closes.
TEST_F(ZelkdAttackTest, EndlessRequestPartsAreCutOffAtTheLimits) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, opening, filler, want;
  };
  const Case cases[] = {
      {"chunk extension", chunked + "1;ext=", "a", "HTTP/1.1 413 Payload Too Large"},
      {"chunk size line", chunked, "0", "HTTP/1.1 413 Payload Too Large"},
      {"trailer fields", chunked + "1\r\na\r\n0\r\n", "X-T: y\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"chunk bodies", chunked, "1\r\na\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"header fields", "GET / HTTP/1.1\r\nHost: x\r\n", "X-H: y\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"one field", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: ", "b", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"request line", "GET /", "c", "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    duringAttack([&] {
      int fd = connectClient();
      ASSERT_GE(fd, 0);
      EXPECT_EQ(floodUntilAnswered(fd, c.opening, c.filler, 256u << 20), c.want);
      ::close(fd);
    });
  }
  // Client mistakes are no errors of the server.
  EXPECT_EQ(countLines(errors(), " ERR "), 0) << errors();
}

// Hundreds of connections that say nothing, or trickle a request that never
// ends, do not lock a fresh client out.
TEST_F(ZelkdAttackTest, IdleAndTricklingConnectionsDoNotLockOutAFreshClient) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickling" : "silent");
    duringAttack([&] {
      std::vector<int> fds;
      for (int i = 0; i < 400; ++i) {
        int fd = connectClient();
        if (fd >= 0) fds.push_back(fd);
      }
      for (int round = 0; round < (trickle ? 10 : 1); ++round) {
        for (int fd : fds) ::send(fd, trickle ? "G" : "", trickle ? 1 : 0, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(100ms);
      }
      for (int fd : fds) ::close(fd);
    });
  }
}

// Out of descriptors, the daemon neither spins nor floods its log, and still
// serves a fresh client.
TEST_F(ZelkdAttackTest, RunningOutOfDescriptorsNeitherSpinsNorFloodsTheLog) {
#ifdef ZELK_SANITIZED
  // The sanitizer runtime opens descriptors of its own to check a pointer
  // and reports a fault when there are none left.
  GTEST_SKIP() << "not under sanitizers";
#endif
  ASSERT_NO_FATAL_FAILURE(startDaemon(/*nofile=*/64));
  std::vector<int> fds;
  duringAttack([&] {
    for (int i = 0; i < 200; ++i) {
      int fd = connectClient();
      if (fd >= 0) fds.push_back(fd);
    }
  });
  // The connections stay open; the daemon must be at rest meanwhile.
  const double before = cpuSeconds();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpuSeconds() - before, 0.5);
  EXPECT_TRUE(healthWithinASecond());
  for (int fd : fds) ::close(fd);
  EXPECT_LE(countLines(errors(), "accept failed"), 2) << errors().substr(0, 2000);
}

// SIGTERM ends the daemon well within a second, idle or holding
// connections, with status 0.
TEST_F(ZelkdAttackTest, StopsPromptlyOnSigterm) {
  for (int open : {0, 100}) {
    SCOPED_TRACE(open);
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_TRUE(healthWithinASecond());
    std::vector<int> fds;
    for (int i = 0; i < open; ++i) fds.push_back(connectClient());
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    const auto took = Clock::now() - start;
    pid_ = -1;
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(errors().find("Stopped"), std::string::npos) << errors();
    for (int fd : fds) ::close(fd);
  }
}

}  // namespace
