// A real syslog daemon for tests: its own configuration in a temporary
// folder, listening on loopback TCP and UDP ports and on a datagram and a
// stream socket in that folder; every message it receives goes to a file
// as "input|pri|program|pid|host|reported time|msg|raw message".
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "read_file.h"
#include "temp_dir.h"

namespace loglib::testing {

// One message as the daemon parsed it.
struct Received {
  std::string input, pri, program, pid, host, reported, msg, raw;
};

class SyslogDaemon {
 public:
  SyslogDaemon() : tcpPort_(freePort(SOCK_STREAM)), udpPort_(freePort(SOCK_DGRAM)) {
    ::mkdir((dir_.path() + "/work").c_str(), 0755);
    std::ofstream(dir_.path() + "/daemon.conf")
        << "global(workDirectory=\"" << dir_.path() << "/work\")\n"
        << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
        << "module(load=\"imtcp\")\nmodule(load=\"imudp\")\nmodule(load=\"imptcp\")\n"
        << "input(type=\"imtcp\" port=\"" << tcpPort_ << "\" address=\"127.0.0.1\")\n"
        << "input(type=\"imudp\" port=\"" << udpPort_ << "\" address=\"127.0.0.1\")\n"
        << "input(type=\"imuxsock\" Socket=\"" << DgramPath() << "\" RateLimit.Interval=\"0\")\n"
        << "input(type=\"imptcp\" path=\"" << StreamPath() << "\" unlink=\"on\")\n"
        << "template(name=\"fields\" type=\"string\" string=\"%inputname%|%pri%|%programname%|%procid%|"
           "%hostname%|%timereported:::date-rfc3339%|%msg%|%rawmsg%\\n\")\n"
        << "if $inputname != \"rsyslogd\" then action(type=\"omfile\" file=\"" << OutPath()
        << "\" template=\"fields\")\n";
  }
  ~SyslogDaemon() { Stop(); }
  SyslogDaemon(const SyslogDaemon&) = delete;
  SyslogDaemon& operator=(const SyslogDaemon&) = delete;

  // Starts the daemon and waits until it listens everywhere.
  void Start() {
    ASSERT_LT(pid_, 0) << "already running";
    // Left by an earlier run: readiness is told by their coming back.
    ::unlink(DgramPath().c_str());
    ::unlink(StreamPath().c_str());
    const std::string conf = dir_.path() + "/daemon.conf", pidFile = dir_.path() + "/daemon.pid",
                      log = dir_.path() + "/daemon.out";
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // A test run that is killed takes its daemon with it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execl("/usr/sbin/rsyslogd", "rsyslogd", "-n", "-f", conf.c_str(), "-i", pidFile.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!listening()) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        FAIL() << "the syslog daemon ended at start: " << testsupport::readFile(log);
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the syslog daemon does not listen: " << testsupport::readFile(log);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Stops the daemon and waits until it has ended.
  void Stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
  }

  // Stops the daemon's process in its tracks (it reads nothing more) and
  // lets it go on again.
  void Pause() { ::kill(pid_, SIGSTOP); }
  void Resume() { ::kill(pid_, SIGCONT); }

  std::vector<Received> Messages() const {
    std::vector<Received> out;
    std::istringstream in(testsupport::readFile(OutPath()));
    for (std::string l; std::getline(in, l);) {
      Received r;
      std::string* parts[] = {&r.input, &r.pri, &r.program, &r.pid, &r.host, &r.reported, &r.msg};
      std::size_t at = 0;
      for (std::string* p : parts) {
        const auto bar = l.find('|', at);
        if (bar == std::string::npos) break;
        *p = l.substr(at, bar - at);
        at = bar + 1;
      }
      r.raw = l.substr(at);
      out.push_back(std::move(r));
    }
    return out;
  }

  // The messages once there are at least n (a failure after a long wait).
  std::vector<Received> AwaitMessages(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto m = Messages();
      if (m.size() >= n || std::chrono::steady_clock::now() > deadline) {
        EXPECT_GE(m.size(), n) << "messages the syslog daemon received";
        return m;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Whether the daemon still runs, and what it said of itself: for the
  // message of a failure that may be the daemon's. A daemon found ended is
  // reaped here, so Stop does not signal its number again.
  std::string Diagnostics() {
    const bool alive = pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
    if (!alive) pid_ = -1;
    return std::string("syslog daemon ") + (alive ? "running" : "gone") + "; its output:\n" +
           testsupport::readFile(dir_.path() + "/daemon.out");
  }

  std::string TCPAddress() const { return "127.0.0.1:" + std::to_string(tcpPort_); }
  std::string UDPAddress() const { return "127.0.0.1:" + std::to_string(udpPort_); }
  std::string DgramPath() const { return dir_.path() + "/dgram.sock"; }
  std::string StreamPath() const { return dir_.path() + "/stream.sock"; }

 private:
  std::string OutPath() const { return dir_.path() + "/messages.txt"; }

  static int freePort(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port = ntohs(sa.sin_port);
    }
    ::close(fd);
    return port;
  }

  bool listening() const {
    struct stat st {};
    if (::stat(DgramPath().c_str(), &st) != 0 || ::stat(StreamPath().c_str(), &st) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(tcpPort_));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }

  testsupport::TempDir dir_;
  int tcpPort_, udpPort_;
  pid_t pid_ = -1;
};

}  // namespace loglib::testing
