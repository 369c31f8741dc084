/*
 * Talks to systemd through environment variables, without its library. notifyServiceManager sends
 * one datagram to the socket named in NOTIFY_SOCKET. passedSockets takes over the listening
 * descriptors announced by LISTEN_PID and LISTEN_FDS, and parseCount checks both of those numbers.
 */
#include "service_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utilz/posix.h"

namespace zelkd {

namespace {

// A whole number from 0 to limit, nothing else.
bool parseCount(const char* text, long limit, long& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtol sets errno only on failure, so it is cleared first; range errors, trailing text and
  // negatives all fail: "3" passes, while "3x", "-1" and "" do not.
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || n < 0 || n > limit) return false;
  out = n;
  return true;
}

constexpr int kFirstPassedFd = 3;

}  // namespace

// Exact text: the service's journal.
utilz::Error notifyServiceManager(std::string_view state) {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (where == nullptr || *where == '\0') return {};
  const std::string_view name(where);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() >= sizeof addr.sun_path || (name[0] != '/' && name[0] != '@')) {
    return utilz::Error::New("NOTIFY_SOCKET \"" + std::string(name) + "\" is not a socket address");
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  // The length counts the path, plus its terminator for a file path: "/run/n" gives the offset
  // plus 7, while "@n" gets a leading NUL in place of the @ and gives the offset plus 2.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract: the length ends the name, no terminator
  } else {
    ++length;
  }
  const utilz::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return utilz::ErrnoError("notify socket");
  const ssize_t sent = utilz::RetryOnEintr([&] {
    return ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                    length);
  });
  if (sent < 0) return utilz::ErrnoError("notify " + std::string(name));
  return {};
}

// Exact text: the service's journal.
utilz::Result<std::vector<int>> passedSockets() {
  const char* pidText = std::getenv("LISTEN_PID");
  const char* countText = std::getenv("LISTEN_FDS");
  std::vector<int> fds;
  long pid = 0, count = 0;
  // Both numbers are parsed before anything returns, and the count is parsed even when the sockets
  // are not for this process.
  const bool forUs = parseCount(pidText, 1L << 30, pid) && pid == ::getpid();
  const bool counted = parseCount(countText, 1024, count);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // The variables are gone by now in every case, so a LISTEN_PID for another process gives an
  // empty list and no error.
  if (!forUs) return fds;
  if (!counted)
    return utilz::Error::New(std::string("LISTEN_FDS \"") + (countText ? countText : "") + "\" is no count");
  // Passed descriptors are consecutive from 3, so LISTEN_FDS=2 gives 3 and 4. Close-on-exec is
  // added to each one's existing flags, and the first descriptor that fails ends the loop with an
  // error.
  for (int fd = kFirstPassedFd; fd < kFirstPassedFd + count; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
      return utilz::ErrnoError("passed socket " + std::to_string(fd));
    }
    fds.push_back(fd);
  }
  return fds;
}

}  // namespace zelkd
