// The server on a loopback port, spoken to over real sockets, including
// clients that misbehave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web_server.h"

namespace {

class WebServerTest : public ::testing::Test {
 protected:
  void start(zelkd::ServerOptions options) {
    options.address = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<zelkd::WebServer>(options, [] {
      zelkd::StatusInfo i;
      i.productName = "Quelvanta ZELK!";
      i.version = "3.1.2";
      i.hostName = "test";
      return i;
    });
    ASSERT_TRUE(server_->Listen().ok());
    port_ = server_->port();
    ASSERT_NE(port_, 0);
    thread_ = std::thread([this] { server_->Run(false); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  // A connected socket that gives up on reads after 10 s, so a server that
  // never answers fails the test instead of hanging it.
  int connectClient() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // Sends the bytes and reads until the server closes.
  std::string exchange(const std::string& bytes) {
    int fd = connectClient();
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may hang up early on a bad request
      sent += static_cast<size_t>(n);
    }
    std::string got = readToClose(fd);
    ::close(fd);
    return got;
  }

  static std::string readToClose(int fd) {
    std::string got;
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  static std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

  std::unique_ptr<zelkd::WebServer> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

TEST_F(WebServerTest, AnswersOverTheWire) {
  start({});
  std::string got = exchange("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(got), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("\"status\":\"ok\""), std::string::npos) << got;
}

// Two requests on one connection get two answers.
TEST_F(WebServerTest, KeepsConnectionAlive) {
  start({});
  std::string got = exchange(
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(got.find("Quelvanta ZELK!"), std::string::npos);
  EXPECT_NE(got.find("\"version\":\"3.1.2\""), std::string::npos) << got;
}

// HEAD over the wire: the GET's length is announced, no body follows, and
// the next request on the connection is read from the right place.
TEST_F(WebServerTest, HeadCarriesNoBodyOnTheWire) {
  start({});
  std::string got = exchange(
      "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const size_t headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << got;
  EXPECT_NE(got.substr(0, headEnd).find("Content-Length: "), std::string::npos);
  EXPECT_EQ(got.find("\"status\""), std::string::npos) << got;
  EXPECT_EQ(got.substr(headEnd + 4, 22), "HTTP/1.1 404 Not Found") << got;

  // A refused HEAD request is answered without a body too.
  got = exchange("HEAD / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
}

// Many requests sent at once on one connection are answered in order.
TEST_F(WebServerTest, PipelinedRequestsAreAllAnswered) {
  start({});
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += "GET /health?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  burst += "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string got = exchange(burst);
  size_t oks = 0;
  for (size_t p = got.find("HTTP/1.1 200 OK"); p != std::string::npos; p = got.find("HTTP/1.1 200 OK", p + 1)) ++oks;
  EXPECT_EQ(oks, 200u);
  EXPECT_NE(got.rfind("HTTP/1.1 404 Not Found"), std::string::npos);
}

// Requests the server cannot or will not read get an error answer and the
// connection is dropped; the server goes on serving others.
TEST_F(WebServerTest, BadRequestsAreAnsweredAndDoNotHurtTheServer) {
  zelkd::ServerOptions options;
  options.maxHeaderBytes = 1024;
  options.maxBodyBytes = 64;
  start(options);
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"garbage", "\x01\x02 hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad version", "GET / HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"huge header", "GET / HTTP/1.1\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"huge body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b'),
       "HTTP/1.1 413 Payload Too Large"},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusLine(exchange(c.bytes)), c.want);
  }
  EXPECT_EQ(statusLine(exchange("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "HTTP/1.1 200 OK");
}

// A client that connects and says nothing, or stops in the middle of a
// request, is hung up on once the read time-out has passed.
TEST_F(WebServerTest, SilentClientsAreHungUpOn) {
  zelkd::ServerOptions options;
  options.readTimeout = std::chrono::seconds(1);
  start(options);
  for (std::string partial : {std::string(), std::string("GET / HTTP/1.1\r\nHost: x\r\n")}) {
    SCOPED_TRACE(partial.empty() ? "silent" : "partial");
    int fd = connectClient();
    if (!partial.empty()) ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    char c;
    errno = 0;
    ssize_t n = ::recv(fd, &c, 1, 0);
    EXPECT_EQ(n, 0) << "expected the server to close, errno " << errno;
    ::close(fd);
  }
  EXPECT_EQ(statusLine(exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "HTTP/1.1 200 OK");
}

// At the connection limit a new client is served and the connection that
// has been quiet longest makes room for it.
TEST_F(WebServerTest, ConnectionLimitClosesTheQuietestConnection) {
  zelkd::ServerOptions options;
  options.maxConnections = 2;
  start(options);
  int a = connectClient();
  // Make sure a is accepted before b, and b before the third.
  ::send(a, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int b = connectClient();
  ::send(b, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(statusLine(exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "HTTP/1.1 200 OK");
  char c;
  EXPECT_EQ(::recv(a, &c, 1, 0), 0) << "the quietest connection stays open";
  // b is still served.
  const std::string rest = "Host: x\r\nConnection: close\r\n\r\n";
  ::send(b, rest.data(), rest.size(), MSG_NOSIGNAL);
  EXPECT_EQ(statusLine(readToClose(b)), "HTTP/1.1 200 OK");
  ::close(a);
  ::close(b);
}

// One address may hold only its share of the connections: its own quietest
// connection makes room for its next one.
TEST_F(WebServerTest, PerAddressLimitClosesThatAddresssQuietestConnection) {
  zelkd::ServerOptions options;
  options.maxConnections = 10;
  options.maxConnectionsPerAddress = 2;
  start(options);
  int a = connectClient();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int b = connectClient();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(statusLine(exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "HTTP/1.1 200 OK");
  char c;
  EXPECT_EQ(::recv(a, &c, 1, 0), 0);
  ::close(a);
  ::close(b);
}

// Framing the server cannot be sure of is refused with 400 and the
// connection closed, so nothing after it is read as a request; HTTP/1.1
// needs one Host.
TEST_F(WebServerTest, UncertainFramingIsRefused) {
  start({});
  const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, head;
  };
  const Case cases[] = {
      {"gzip then chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"},
      {"identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n"},
      {"two fields",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n"},
      {"with length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\n"},
      {"HTTP/1.0 chunked", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"no host", "GET /health HTTP/1.1\r\n\r\n"},
      {"two hosts", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = exchange(c.head + next);
    EXPECT_EQ(statusLine(got), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(got.find("\"status\""), std::string::npos) << got;
  }
  // What stays allowed.
  EXPECT_EQ(statusLine(exchange("GET /health HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
  EXPECT_EQ(statusLine(exchange("GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n"
                                "Connection: close\r\n\r\n0\r\n\r\n")),
            "HTTP/1.1 200 OK");
}

// "Expect: 100-continue" is answered before the body is read; a body that
// is too large gets 413 without it; other expectations get 417.
TEST_F(WebServerTest, ExpectContinue) {
  start({});
  int fd = connectClient();
  const std::string head =
      "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n"
      "Connection: close\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // the body is held back until then
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ::send(fd, "body", 4, MSG_NOSIGNAL);
  EXPECT_EQ(statusLine(readToClose(fd)), "HTTP/1.1 405 Method Not Allowed");
  ::close(fd);

  std::string big = exchange("PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n");
  EXPECT_EQ(statusLine(big), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(big.find("100 Continue"), std::string::npos);
  EXPECT_EQ(statusLine(exchange("GET / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n")),
            "HTTP/1.1 417 Expectation Failed");
}

// Client mistakes reach the report hook as one summary per interval, never
// as a problem per request.
TEST(WebServerReportTest, ClientMistakesAreSummarised) {
  zelkd::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.maxHeaderBytes = 1024;
  options.reportInterval = std::chrono::milliseconds(300);
  std::mutex mu;
  std::vector<zelkd::RejectedRequests> reports;
  int problems = 0;
  std::string lastProblem;
  zelkd::ServerEvents events;
  events.problem = [&](const std::string& what, const std::string& detail) {
    std::lock_guard<std::mutex> lock(mu);
    ++problems;
    lastProblem = what + ": " + detail;
  };
  events.rejected = [&](const zelkd::RejectedRequests& r) {
    std::lock_guard<std::mutex> lock(mu);
    reports.push_back(r);
  };
  zelkd::WebServer server(
      options, [] { return zelkd::StatusInfo{}; }, events);
  ASSERT_TRUE(server.Listen().ok());
  std::thread runner([&] { server.Run(false); });
  auto send = [&](const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {}
    ::close(fd);
  };
  for (int i = 0; i < 20; ++i) send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n");
  for (int i = 0; i < 5; ++i) send("nonsense\r\n\r\n");
  for (int i = 0; i < 50; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!reports.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  server.Stop();
  runner.join();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(problems, 0) << lastProblem;
  ASSERT_GE(reports.size(), 1u);
  EXPECT_LE(reports.size(), 2u);
  std::uint64_t tooLarge = 0, bad = 0;
  for (const auto& r : reports) {
    tooLarge += r.headerTooLarge;
    bad += r.badRequest;
  }
  EXPECT_EQ(tooLarge, 20u);
  EXPECT_EQ(bad, 5u);
}

TEST(WebServerListenTest, BusyPortAndBadAddressAreErrors) {
  zelkd::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  zelkd::WebServer first(options, [] { return zelkd::StatusInfo{}; });
  ASSERT_TRUE(first.Listen().ok());
  options.port = first.port();
  zelkd::WebServer second(options, [] { return zelkd::StatusInfo{}; });
  utilz::Error err = second.Listen();
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("in use"), std::string::npos) << err.message();

  options.address = "not-an-address";
  zelkd::WebServer third(options, [] { return zelkd::StatusInfo{}; });
  EXPECT_FALSE(third.Listen().ok());
}

}  // namespace
