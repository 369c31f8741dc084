#include "net/syslog_writer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <regex>
#include <thread>

#include "capture.h"
#include "loglib/loglib.h"
#include "temp_dir.h"
#include "test_support.h"

namespace loglib::detail {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// One end a test listens on: a TCP or UDP port on a loopback address, or a
// stream or datagram socket path.
class Peer {
 public:
  // family AF_INET, AF_INET6 or AF_UNIX; backlog only for streams.
  Peer(int family, int type, const std::string& path = "", int backlog = 16) : family_(family), type_(type) {
    fd_ = ::socket(family, type | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *sa;
    } else if (family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_addr = in6addr_loopback;
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_un*>(&ss);
      sa->sun_family = AF_UNIX;
      path.copy(sa->sun_path, sizeof sa->sun_path - 1);
      len = sizeof *sa;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, backlog), 0);
    }
    len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    if (family == AF_INET) {
      address_ = "127.0.0.1:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
    } else if (family == AF_INET6) {
      address_ = "[::1]:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port));
    } else {
      address_ = path;
    }
  }
  ~Peer() {
    for (int c : conns_) ::close(c);
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }

  const std::string& Address() const { return address_; }
  int Fd() const { return fd_; }

  // The next connection (-1 when none comes within the wait).
  int Accept(std::chrono::milliseconds wait = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return -1;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) conns_.push_back(c);
    return c;
  }

  // Ends an accepted connection with a reset, as a peer that crashed.
  void Reset(int conn) {
    const linger now{1, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(conn);
    std::erase(conns_, conn);
  }

  // Fills a stream listener's queue (made with backlog 0) with connections
  // nobody accepts; false when the next connection attempt still completes
  // rather than staying pending.
  bool FillBacklog() {
    auto pending = [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers_.push_back(fd);
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      pollfd p{fd, POLLOUT, 0};
      return ::poll(&p, 1, 300) == 0;
    };
    for (int i = 0; i < 5; ++i) {
      if (pending()) return true;
    }
    return false;
  }

  // One message: a datagram, or a stream's bytes up to a line feed.
  std::string Receive(int conn = -1) {
    const int fd = type_ == SOCK_DGRAM ? fd_ : conn;
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return out + "<nothing more within the wait>";
      if (type_ == SOCK_DGRAM) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n < 0 ? "<recv failed>" : std::string(buf, static_cast<std::size_t>(n));
      }
      const ssize_t n = ::recv(fd, buf, 1, 0);
      if (n <= 0) return out + "<end of stream>";
      out += buf[0];
      if (buf[0] == '\n') return out;
    }
  }

 private:
  int family_, type_;
  int fd_ = -1;
  std::string address_;
  std::vector<int> conns_;
  std::vector<int> fillers_;
};

std::shared_ptr<syslogWriter> MustWriter(const std::string& network, const std::string& address,
                                         const std::string& tag = "app", const std::string& marker = "") {
  auto r = newSyslogWriter(network, address, tag, marker);
  EXPECT_OK(r.error());
  return r.value();
}

std::chrono::system_clock::time_point UTC(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

const std::string kPid = std::to_string(::getpid());

TEST(SyslogWriterTest, ConfigurationErrors) {
  const std::string longPath = "/" + std::string(120, 'a');
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"tcpx", "127.0.0.1:514",
       R"(loglib: syslog network "tcpx" is not one of tcp, tcp4, tcp6, udp, udp4, udp6, unix, unixgram)"},
      {"tcp", "127.0.0.1", R"(loglib: syslog address "127.0.0.1" is not host:port)"},
      {"udp", "127.0.0.1:", R"(loglib: syslog address "127.0.0.1:" is not host:port)"},
      {"tcp6", "::1:514", R"(loglib: syslog address "::1:514" is not host:port)"},
      {"tcp6", "[::1]514", R"(loglib: syslog address "[::1]514" is not host:port)"},
      {"unix", "", R"(loglib: syslog socket path "" is empty or too long)"},
      {"unixgram", longPath, "loglib: syslog socket path \"" + longPath + "\" is empty or too long"},
  };
  for (const auto& [network, address, want] : cases) {
    SCOPED_TRACE(network + " " + address);
    EXPECT_EQ(newSyslogWriter(network, address, "t", "").error().message(), want);
    if (!address.empty()) {  // else the logger's own check speaks first
      EXPECT_EQ(New("t", {OptDestination(DstSyslog), OptSyslog(network, address, "t", "")}).error().message(), want);
    }
  }
}

// Priority digit by level, and the two timestamp forms in three time zones.
TEST(SyslogWriterTest, MessageLayout) {
  const char* oldTZ = std::getenv("TZ");
  const std::string savedTZ = oldTZ != nullptr ? oldTZ : "";
  Peer udp(AF_INET, SOCK_DGRAM);
  auto net = MustWriter("udp", udp.Address(), "app", "@m: ");
  ASSERT_OK(net->WriteEntry({3, "{}\n"}).error());  // takes the host from the first connection
  EXPECT_EQ(net->Host(), "127.0.0.1");
  auto local = MustWriter("unixgram", "/nonexistent/log.sock", "app", "");

  const std::vector<std::pair<int, std::string>> levels = {{1, "<7>"}, {2, "<7>"}, {3, "<6>"}, {4, "<4>"},
                                                           {5, "<3>"}, {0, "<6>"}, {9, "<6>"}};
  for (const auto& [level, pri] : levels) {
    SCOPED_TRACE(level);
    EXPECT_EQ(net->Message({level, "{\"a\":1}\n"}, UTC(2025, 3, 4, 10, 11, 12)).substr(0, 3), pri);
  }
  struct Zone {
    std::string tz;
    std::chrono::system_clock::time_point t;
    std::string network, local;
  };
  const std::vector<Zone> zones = {
      {"UTC0", UTC(2025, 3, 4, 10, 11, 12), "2025-03-04T10:11:12Z 127.0.0.1", "Mar  4 10:11:12"},
      {"EST5", UTC(2025, 3, 4, 10, 11, 12), "2025-03-04T05:11:12-05:00 127.0.0.1", "Mar  4 05:11:12"},
      {"IST-5:30", UTC(2025, 11, 23, 20, 0, 59), "2025-11-24T01:30:59+05:30 127.0.0.1", "Nov 24 01:30:59"},
  };
  for (const Zone& z : zones) {
    SCOPED_TRACE(z.tz);
    ::setenv("TZ", z.tz.c_str(), 1);
    ::tzset();
    EXPECT_EQ(net->Message({4, "{\"a\":1}\n"}, z.t), "<4>" + z.network + " app[" + kPid + "]: @m: {\"a\":1}\n");
    EXPECT_EQ(local->Message({2, "{\"a\":1}\n"}, z.t), "<7>" + z.local + " app[" + kPid + "]: {\"a\":1}\n");
  }
  if (oldTZ != nullptr) {
    ::setenv("TZ", savedTZ.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// What reaches a peer over each network, byte for byte.
TEST(SyslogWriterTest, EveryNetworkCarriesTheMessage) {
  TempDir dir;
  const std::string networkForm = R"(<4>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) )";
  const std::string localForm = R"(<4>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3]\d \d\d:\d\d:\d\d )";
  struct Case {
    std::string network;
    int family, type;
    std::string want;  // regex of the message before the tag
  };
  const std::vector<Case> cases = {
      {"tcp", AF_INET, SOCK_STREAM, networkForm + R"(127\.0\.0\.1 )"},
      {"tcp4", AF_INET, SOCK_STREAM, networkForm + R"(127\.0\.0\.1 )"},
      {"tcp6", AF_INET6, SOCK_STREAM, networkForm + "::1 "},
      {"udp", AF_INET, SOCK_DGRAM, networkForm + R"(127\.0\.0\.1 )"},
      {"udp4", AF_INET, SOCK_DGRAM, networkForm + R"(127\.0\.0\.1 )"},
      {"udp6", AF_INET6, SOCK_DGRAM, networkForm + "::1 "},
      {"unix", AF_UNIX, SOCK_STREAM, localForm},
      {"unixgram", AF_UNIX, SOCK_DGRAM, localForm},
  };
  const std::string line = R"({"time":"2025-01-01 00:00:00.000","level":"warn","service":"t","x":"a b"})"
                           "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    Peer peer(c.family, c.type, dir.path() + "/" + c.network + ".sock");
    auto w = MustWriter(c.network, peer.Address(), "app", "@cee: ");
    const std::regex want(c.want + "app\\[" + kPid +
                          R"(\]: @cee: \{"time":"2025-01-01 00:00:00\.000","level":"warn",)"
                          R"("service":"t","x":"a b"\}\n)");
    int conn = -1;
    // The second line goes over the same connection.
    for (int i = 0; i < 2; ++i) {
      ASSERT_OK(w->WriteEntry({4, line}).error());
      if (c.type == SOCK_STREAM && i == 0) {
        ASSERT_GE(conn = peer.Accept(), 0);
      }
      const std::string got = peer.Receive(conn);
      EXPECT_TRUE(std::regex_match(got, want)) << got;
    }
    EXPECT_LT(peer.Accept(0ms), 0);
    ASSERT_OK(w->Close());
  }
}

// A daemon that closed its end since the last line: the writer notices and
// delivers the next line on a new connection instead of losing it.
TEST(SyslogWriterTest, APeerThatClosedBetweenLinesCostsNoLine) {
  TempDir dir;
  for (const auto& [network, family] : {std::pair{"tcp", AF_INET}, std::pair{"unix", AF_UNIX}}) {
    SCOPED_TRACE(network);
    Peer peer(family, SOCK_STREAM, dir.path() + "/" + network + ".sock");
    auto w = MustWriter(network, peer.Address());
    EXPECT_LT(peer.Accept(0ms), 0) << "connected before the first line";
    ASSERT_OK(w->WriteEntry({3, "{\"n\":1}\n"}).error());
    const int first = peer.Accept();
    ASSERT_GE(first, 0);
    EXPECT_NE(peer.Receive(first).find("{\"n\":1}\n"), std::string::npos);
    ::shutdown(first, SHUT_RDWR);
    ASSERT_OK(w->WriteEntry({3, "{\"n\":2}\n"}).error());
    const int second = peer.Accept();
    ASSERT_GE(second, 0) << "no new connection";
    EXPECT_NE(peer.Receive(second).find("{\"n\":2}\n"), std::string::npos);
  }
}

// A dial that hangs (the listener's queue is full) ends at once on Interrupt,
// and every later line fails without dialling.
TEST(SyslogWriterTest, InterruptAbortsAHangingDial) {
  Peer peer(AF_INET, SOCK_STREAM, "", 0);
  auto w = MustWriter("tcp", peer.Address());
  // The next connection attempt stays pending.
  ASSERT_TRUE(peer.FillBacklog()) << "the listener still completes connections";

  auto write = std::async(std::launch::async, [&] { return w->WriteEntry({3, "{}\n"}); });
  EXPECT_EQ(write.wait_for(300ms), std::future_status::timeout) << "the dial did not hang";
  w->Interrupt();
  ASSERT_EQ(write.wait_for(20s), std::future_status::ready);
  const auto r = write.get();
  EXPECT_EQ(r.error().message(), "loglib: syslog: dial tcp " + peer.Address() + ": Operation canceled");
  EXPECT_EQ(w->WriteEntry({3, "{}\n"}).error().message(),
            "loglib: syslog: dial tcp " + peer.Address() + ": Operation canceled");
}

// A peer that accepts but stops reading: a write blocked on it fails at once
// on Interrupt, and no reconnection follows.
TEST(SyslogWriterTest, InterruptAbortsABlockedWrite) {
  Peer peer(AF_INET, SOCK_STREAM);
  auto w = MustWriter("tcp", peer.Address());
  const std::string big = "{\"x\":\"" + std::string(1 << 20, 'x') + "\"}\n";
  ASSERT_OK(w->WriteEntry({3, "{}\n"}).error());
  ASSERT_GE(peer.Accept(), 0);
  std::atomic<int> written{0};
  auto writes = std::async(std::launch::async, [&] {
    for (;;) {
      auto r = w->WriteEntry({3, big});
      if (!r.ok()) return r.error();
      ++written;
    }
  });
  // Wait until the writes stop moving: the socket buffers are full.
  for (int last = -1; last != written.load();) {
    last = written.load();
    ASSERT_EQ(writes.wait_for(500ms), std::future_status::timeout) << writes.get().message();
  }
  w->Interrupt();
  ASSERT_EQ(writes.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(writes.get().message(), "loglib: syslog: dial tcp " + peer.Address() + ": Operation canceled");
  EXPECT_LT(peer.Accept(0ms), 0) << "reconnected after Interrupt";
}

// A peer that stops reading, then resets the connection late in a line's
// send, while no new connection can complete: the send, the reconnection
// and the resend share the line's one deadline, so the call ends within it
// rather than waiting a fresh deadline for the reconnection.
TEST(SyslogWriterTest, ALineWaitsAtMostItsOneDeadlineInAll) {
  constexpr auto kDeadline = 1000ms;
  Peer peer(AF_INET, SOCK_STREAM, "", 0);
  auto made = newSyslogWriter("tcp", peer.Address(), "app", "", kDeadline);
  ASSERT_OK(made.error());
  auto w = made.value();
  ASSERT_OK(w->WriteEntry({3, "{}\n"}).error());
  const int conn = peer.Accept();
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(peer.FillBacklog()) << "the listener still completes connections";
  // Far more than the socket buffers take: the send waits for room.
  const std::string big = "{\"x\":\"" + std::string(32 << 20, 'x') + "\"}\n";
  const auto start = std::chrono::steady_clock::now();
  auto write = std::async(std::launch::async, [&] { return w->WriteEntry({3, big}); });
  ASSERT_EQ(write.wait_for(kDeadline * 7 / 10), std::future_status::timeout) << write.get().error().message();
  peer.Reset(conn);
  ASSERT_EQ(write.wait_for(20s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - start;
  const auto r = write.get();
  EXPECT_TRUE(r.error().Is(ETIMEDOUT)) << r.error().message();
  // A fresh deadline for the reconnection would make it 1.7 deadlines.
  EXPECT_LT(took, kDeadline * 135 / 100) << std::chrono::duration<double>(took).count() << " s";
}

// Close ends the connection; later lines fail with a dial error.
TEST(SyslogWriterTest, CloseEndsTheConnection) {
  Peer peer(AF_INET, SOCK_STREAM);
  auto w = MustWriter("tcp", peer.Address());
  ASSERT_OK(w->WriteEntry({3, "{}\n"}).error());
  const int conn = peer.Accept();
  ASSERT_GE(conn, 0);
  EXPECT_NE(peer.Receive(conn).find("{}\n"), std::string::npos);
  ASSERT_OK(w->Close());
  EXPECT_EQ(peer.Receive(conn), "<end of stream>");
  EXPECT_EQ(w->WriteEntry({3, "{}\n"}).error().message(),
            "loglib: syslog: dial tcp " + peer.Address() + ": Operation canceled");
  EXPECT_OK(w->Close());
}

}  // namespace
}  // namespace loglib::detail
