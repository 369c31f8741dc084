/*
 * Confirms that a started service serves by asking its web interface over the loopback address, as
 * a client would. confirmServing retries until one deadline has passed, and each attempt goes
 * through askOnce: a nonblocking TCP connect, a GET /health, a read of the answer, and then
 * versionIn to pull the version out of the body. Every attempt, and every wait inside it, shares
 * that deadline. The final error prefers the last wrong version answered over the last failure to
 * answer.
 */
#include "health_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "utilz/format.h"
#include "utilz/posix.h"
#include "zelk_version.h"

namespace installer {

namespace {

using Clock = std::chrono::steady_clock;

// The pause keeps a refused connection from spinning the retry loop until the deadline.
constexpr std::chrono::milliseconds kRetryPause{50};

// The version in a /health answer's body ("version":"X"), or empty.
std::string versionIn(std::string_view body) {
  constexpr std::string_view key = "\"version\":\"";
  const auto at = body.find(key);
  if (at == std::string_view::npos) return {};
  // For the body {"version":"1.2.3"}, the value starts 11 bytes past the key's start and runs to
  // the next quote, which yields 1.2.3.
  const auto end = body.find('"', at + key.size());
  return end == std::string_view::npos ? std::string()
                                       : std::string(body.substr(at + key.size(), end - at - key.size()));
}

// One request; the version the daemon reports.
// Exact text: console transcripts (the reasons of a failed start).
utilz::Result<std::string> askOnce(Clock::time_point deadline) {
  const utilz::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return utilz::ErrnoError("socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(zelk::kWebPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A nonblocking connect usually returns EINPROGRESS; its outcome is read from SO_ERROR once the
  // socket turns writable.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    return utilz::ErrnoError("connect");
  }
  if (!utilz::AwaitReady(fd.get(), POLLOUT, deadline)) return utilz::Error::New("no connection");
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return utilz::ErrnoError("connect");
  if (soError != 0) return utilz::Error::FromErrno(soError, std::string("connect: ") + std::strerror(soError));
  static constexpr std::string_view kRequest =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: zelk-setup\r\nConnection: close\r\n\r\n";
  if (utilz::Error err = utilz::WriteAll(fd.get(), kRequest); !err.ok()) return err;
  std::string answer;
  char buf[2048];
  // Connection: close lets a read of 0 end the answer; a read may overshoot the 64 KiB cap by up
  // to one buffer.
  while (answer.size() < 64 * 1024) {
    if (!utilz::AwaitReady(fd.get(), POLLIN, deadline)) return utilz::Error::New("no answer");
    const ssize_t n = utilz::ReadSome(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) continue;
    if (n < 0) return utilz::ErrnoError("read");
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  const auto lineEnd = answer.find("\r\n");
  // With no CRLF the status is empty, so the error quotes the answer's first 40 bytes instead.
  const std::string status = answer.substr(0, lineEnd == std::string::npos ? 0 : lineEnd);
  if (!status.starts_with("HTTP/1.1 200 ")) {
    return utilz::Error::New(utilz::Sprintf("answered %q", status.empty() ? answer.substr(0, 40) : status));
  }
  const auto body = answer.find("\r\n\r\n");
  return versionIn(body == std::string::npos ? std::string_view() : std::string_view(answer).substr(body));
}

}  // namespace

// Exact text: console transcripts (the reasons of a failed start).
utilz::Error confirmServing(const std::string& version, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  utilz::Error last = utilz::Error::New("no answer");
  std::string answered;
  while (Clock::now() < deadline) {
    auto got = askOnce(deadline);
    // An empty version accepts any 200 answer, even one without a version field.
    if (got.ok() && (version.empty() || got.value() == version)) return {};
    if (got.ok()) {
      answered = got.value();
    } else {
      last = got.error();
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  const std::string url = utilz::Sprintf("http://127.0.0.1:%d/health", static_cast<int>(zelk::kWebPort));
  const std::string within = utilz::Sprintf("%d ms", static_cast<int>(wait.count()));
  // A wrong version answered once is reported even when later attempts failed to connect.
  if (!answered.empty()) {
    return utilz::Errorf("%s answers version %q, not %q, after %s", url, answered, version, within);
  }
  return utilz::Errorf("%s did not answer within %s: %w", url, within, last);
}

}  // namespace installer
