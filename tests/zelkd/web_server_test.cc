// The server on a loopback port, spoken to over real sockets, including
// clients that misbehave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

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

  static std::string statusLine(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
  }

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
  EXPECT_EQ(statusLine(exchange("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")), "HTTP/1.1 200 OK");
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
  EXPECT_EQ(statusLine(exchange("GET / HTTP/1.1\r\nConnection: close\r\n\r\n")), "HTTP/1.1 200 OK");
}

// Beyond the connection limit new clients are turned away at once, and
// served again once a slot is free.
TEST_F(WebServerTest, ConnectionLimitTurnsAwayExtraClients) {
  zelkd::ServerOptions options;
  options.maxConnections = 2;
  start(options);
  int a = connectClient();
  int b = connectClient();
  // Make sure both are accepted before the third arrives.
  ::send(a, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  ::send(b, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"), "");
  ::close(a);
  ::close(b);
  std::string got;
  for (int i = 0; i < 50 && got.empty(); ++i) {
    got = exchange("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(statusLine(got), "HTTP/1.1 200 OK");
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
