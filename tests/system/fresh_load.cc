// A client that asks GET /health over a fresh connection, one after the
// other without pause, until SIGTERM; then prints how the requests ended:
//   answered=N refused=N reset=N dropped=N other=N longest_ms=X gap_ms=Y seconds=S
// answered: status 200; refused: the connect was refused; reset: the
// connection was reset; dropped: closed (or timed out after 5 s) before a
// whole answer; other: any other status. longest_ms: the longest time from
// a connect to its whole answer; gap_ms: the longest time between two
// answers; seconds: how long it ran.
//
// usage: fresh_load ADDRESS PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utilz/posix.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

enum class outcome { answered, refused, reset, dropped, other, stopped };

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(5);

// Waits for fd to be ready for events until the deadline; false on time-out
// or a stop.
bool await(int fd, short events, Clock::time_point deadline) {
  return utilz::AwaitReady(fd, events, deadline, [] { return stopRequested != 0; });
}

outcome ask(const sockaddr_in& to) {
  const auto deadline = Clock::now() + kLimit;
  const utilz::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return outcome::dropped;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    return errno == ECONNREFUSED ? outcome::refused : outcome::dropped;
  }
  if (!await(fd.get(), POLLOUT, deadline)) return stopRequested ? outcome::stopped : outcome::dropped;
  int soError = 0;
  socklen_t len = sizeof soError;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len);
  if (soError == ECONNREFUSED) return outcome::refused;
  if (soError == ECONNRESET) return outcome::reset;
  if (soError != 0) return outcome::dropped;
  static const char kRequest[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kRequest - 1)) {
    return errno == ECONNRESET || errno == EPIPE ? outcome::reset : outcome::dropped;
  }
  std::string answer;
  char buf[4096];
  while (await(fd.get(), POLLIN, deadline)) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return errno == ECONNRESET ? outcome::reset : outcome::dropped;
    if (n == 0) {
      // The answer is whole when its body has the length it announced.
      const auto headEnd = answer.find("\r\n\r\n");
      const auto cl = answer.find("Content-Length: ");
      if (headEnd == std::string::npos || cl == std::string::npos) return outcome::dropped;
      if (answer.size() - headEnd - 4 != std::strtoul(answer.c_str() + cl + 16, nullptr, 10)) return outcome::dropped;
      return answer.starts_with("HTTP/1.1 200 ") ? outcome::answered : outcome::other;
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  return stopRequested ? outcome::stopped : outcome::dropped;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fresh_load ADDRESS PORT\n");
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (::inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
    std::fprintf(stderr, "fresh_load: bad address %s\n", argv[1]);
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { stopRequested = 1; };
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  unsigned long long counts[5] = {};
  Clock::duration longest{}, gap{};
  Clock::time_point lastAnswer{};
  const auto began = Clock::now();
  while (!stopRequested) {
    const auto start = Clock::now();
    const outcome o = ask(to);
    if (o == outcome::stopped) break;
    const auto end = Clock::now();
    ++counts[static_cast<int>(o)];
    longest = std::max(longest, end - start);
    if (o == outcome::answered) {
      if (lastAnswer != Clock::time_point{}) gap = std::max(gap, end - lastAnswer);
      lastAnswer = end;
    }
  }
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf(
      "answered=%llu refused=%llu reset=%llu dropped=%llu other=%llu longest_ms=%.1f gap_ms=%.1f seconds=%.1f\n",
      counts[0], counts[1], counts[2], counts[3], counts[4], ms(longest), ms(gap), ms(Clock::now() - began) / 1000);
  return 0;
}
