#include "net/syslog_writer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>

#include "core/rfc3339.h"
#include "utilz/format.h"

namespace loglib::detail {

namespace {

struct Network {
  std::string_view name;
  int family, sockType;
};

constexpr Network kNetworks[] = {
    {"tcp", AF_UNSPEC, SOCK_STREAM}, {"tcp4", AF_INET, SOCK_STREAM},    {"tcp6", AF_INET6, SOCK_STREAM},
    {"udp", AF_UNSPEC, SOCK_DGRAM},  {"udp4", AF_INET, SOCK_DGRAM},     {"udp6", AF_INET6, SOCK_DGRAM},
    {"unix", AF_UNIX, SOCK_STREAM},  {"unixgram", AF_UNIX, SOCK_DGRAM},
};

// Splits "host:port" or "[host]:port"; false when there is no port or the
// host is an unbracketed IPv6 address.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  std::string_view h, p;
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    h = addr.substr(1, close - 1);
    p = addr.substr(close + 2);
  } else {
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = addr.substr(0, colon);
    p = addr.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return false;
  }
  if (p.empty()) return false;
  host = std::string(h);
  port = std::string(p);
  return true;
}

utilz::Error errnoError(int err) { return utilz::Error::FromErrno(err != 0 ? err : EIO); }

bool readable(const pollfd& p) { return (p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0; }

// Waits until fd is ready for the events (0), cancelFd becomes readable
// (ECANCELED) or the deadline passes (ETIMEDOUT).
int waitFor(int fd, short events, int cancelFd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p[2] = {{cancelFd, POLLIN, 0}, {fd, events, 0}};
    const int n = ::poll(p, 2, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;  // with the time left, not the whole wait again
      return 0;                      // let the caller's next call report the trouble
    }
    if (readable(p[0])) return ECANCELED;
    if (p[1].revents != 0) return 0;
  }
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const {
    if (a != nullptr) ::freeaddrinfo(a);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// A name lookup in a thread of its own, so that a cancellation need not
// wait for a slow resolver: the thread keeps this alive until it is done.
struct Lookup {
  std::string host, port;
  addrinfo hints{};
  utilz::UniqueFd doneFd;
  std::mutex mu;
  int rc = EAI_AGAIN;       // guarded by mu
  addrinfo* res = nullptr;  // guarded by mu; owned here until taken

  ~Lookup() {
    if (res != nullptr) ::freeaddrinfo(res);
  }
  void run() {
    addrinfo* out = nullptr;
    const int r = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out);
    {
      std::lock_guard lk(mu);
      rc = r;
      res = out;
    }
    const std::uint64_t one = 1;
    (void)!::write(doneFd.get(), &one, sizeof one);  // best-effort
  }
};

utilz::Error lookupError(int rc) {
  if (rc == EAI_SYSTEM) return errnoError(errno);
  return utilz::Error::New(::gai_strerror(rc));
}

}  // namespace

syslogWriter::syslogWriter(std::string network, std::string address, std::string tag, std::string marker,
                           std::string dialHost, std::string dialPort, int family, int sockType,
                           utilz::UniqueFd cancelFd, std::chrono::nanoseconds deadline)
    : network_(std::move(network)),
      address_(std::move(address)),
      tag_(std::move(tag)),
      marker_(std::move(marker)),
      dialHost_(std::move(dialHost)),
      dialPort_(std::move(dialPort)),
      family_(family),
      sockType_(sockType),
      local_(!address_.empty() && address_.front() == '/'),
      pid_(::getpid()),
      deadline_(deadline),
      cancelFd_(std::move(cancelFd)) {}

utilz::Result<std::shared_ptr<syslogWriter>> newSyslogWriter(std::string network, std::string address, std::string tag,
                                                             std::string marker, std::chrono::nanoseconds deadline) {
  const Network* net = nullptr;
  for (const Network& n : kNetworks) {
    if (n.name == network) net = &n;
  }
  if (net == nullptr) {
    return utilz::Errorf("loglib: syslog network %q is not one of tcp, tcp4, tcp6, udp, udp4, udp6, unix, unixgram",
                         network);
  }
  std::string host, port;
  if (net->family == AF_UNIX) {
    if (address.empty() || address.size() >= sizeof(sockaddr_un{}.sun_path)) {
      return utilz::Errorf("loglib: syslog socket path %q is empty or too long", address);
    }
  } else if (!splitHostPort(address, host, port)) {
    return utilz::Errorf("loglib: syslog address %q is not host:port", address);
  }
  if (tag.empty()) tag = program_invocation_short_name;
  utilz::UniqueFd cancelFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancelFd.valid()) return utilz::Errorf("loglib: syslog: %w", utilz::ErrnoError("eventfd"));
  return std::shared_ptr<syslogWriter>(new syslogWriter(std::move(network), std::move(address), std::move(tag),
                                                        std::move(marker), std::move(host), std::move(port),
                                                        net->family, net->sockType, std::move(cancelFd), deadline));
}

syslogWriter::~syslogWriter() = default;

std::string syslogWriter::Host() const {
  std::lock_guard lk(mu_);
  return hostName_;
}

// Exact text: the syslog daemons that read it.
std::string syslogWriter::Message(const Entry& entry, std::chrono::system_clock::time_point t) const {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char pri = '6';
  switch (entry.level) {
    case 1:
    case 2: pri = '7'; break;
    case 4: pri = '4'; break;
    case 5: pri = '3'; break;
    default: break;
  }
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string stamp;
  if (local_) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    stamp = buf;
  } else {
    appendDateTime(stamp, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    appendZoneOffset(stamp, tm.tm_gmtoff);
  }
  std::string m;
  m.reserve(entry.line.size() + marker_.size() + tag_.size() + 96);
  m += '<';
  m += pri;
  m += '>';
  m += stamp;
  if (!local_) {
    m += ' ';
    m += Host();
  }
  m += ' ';
  m += tag_;
  m += '[';
  m += std::to_string(pid_);
  m += "]: ";
  m += marker_;
  m += entry.line;
  return m;
}

utilz::Result<utilz::UniqueFd> syslogWriter::dial(Deadline deadline) {
  auto fail = [&](const utilz::Error& cause) -> utilz::Error {
    return utilz::Errorf("loglib: syslog: dial %s %s: %w", network_, address_, cause);
  };
  if (cancelled_.load()) return fail(errnoError(ECANCELED));

  // Connects one socket; the error of a failed attempt, or ECANCELED.
  auto connectTo = [&](int family, int type, int proto, const sockaddr* sa,
                       socklen_t len) -> utilz::Result<utilz::UniqueFd> {
    utilz::UniqueFd fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, proto));
    if (!fd.valid()) return errnoError(errno);
    int rc = utilz::RetryOnEintr([&] { return ::connect(fd.get(), sa, len); });
    if (rc != 0 && errno == EINPROGRESS) {
      if (const int err = waitFor(fd.get(), POLLOUT, cancelFd_.get(), deadline); err != 0) return errnoError(err);
      int soErr = 0;
      socklen_t l = sizeof soErr;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &l) != 0) soErr = errno;
      rc = soErr == 0 ? 0 : -1;
      errno = soErr;
    }
    if (rc != 0) return errnoError(errno);
    return fd;
  };

  if (family_ == AF_UNIX) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    address_.copy(sa.sun_path, sizeof sa.sun_path - 1);
    auto r = connectTo(AF_UNIX, sockType_, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (!r.ok()) return fail(r.error());
    return r;
  }

  addrinfo hints{};
  hints.ai_family = family_;
  hints.ai_socktype = sockType_;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(dialHost_.empty() ? nullptr : dialHost_.c_str(), dialPort_.c_str(), &hints, &raw);
  AddrList list(raw);
  if (rc == EAI_NONAME) {
    // A name, not a number: look it up where a cancellation need not wait.
    auto lookup = std::make_shared<Lookup>();
    lookup->host = dialHost_;
    lookup->port = dialPort_;
    lookup->hints = hints;
    lookup->hints.ai_flags = 0;
    lookup->doneFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!lookup->doneFd.valid()) return fail(errnoError(errno));
    try {
      std::thread([lookup] { lookup->run(); }).detach();
    } catch (const std::system_error&) {
      lookup->run();
    }
    if (const int err = waitFor(lookup->doneFd.get(), POLLIN, cancelFd_.get(), deadline); err != 0) {
      return fail(errnoError(err));
    }
    std::lock_guard lk(lookup->mu);
    rc = lookup->rc;
    list.reset(std::exchange(lookup->res, nullptr));
  }
  if (rc != 0) return fail(lookupError(rc));
  utilz::Error first;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    auto r = connectTo(ai->ai_family, ai->ai_socktype, ai->ai_protocol, ai->ai_addr, ai->ai_addrlen);
    if (r.ok()) return r;
    if (first.ok()) first = r.error();
    if (r.error().Is(ECANCELED) || r.error().Is(ETIMEDOUT)) break;
  }
  if (first.ok()) first = errnoError(EADDRNOTAVAIL);
  return fail(first);
}

void syslogWriter::dropConnLocked() {
  utilz::UniqueFd fd;
  {
    std::lock_guard lk(mu_);
    fd = std::move(conn_);
  }
}

utilz::Error syslogWriter::reconnectLocked(Deadline deadline) {
  dropConnLocked();
  auto r = dial(deadline);
  if (!r.ok()) return r.error();
  utilz::UniqueFd fd = std::move(r).value();
  std::string host;
  bool takeHost = false;
  {
    std::lock_guard lk(mu_);
    takeHost = !haveHost_;
  }
  if (takeHost) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char text[INET6_ADDRSTRLEN] = {};
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      if (ss.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
      } else if (ss.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
      }
    }
    host = text;
    // A local socket has no host part: the machine's name stands in.
    if (host.empty()) {
      char name[256] = {};
      if (::gethostname(name, sizeof name - 1) == 0) host = name;
    }
  }
  {
    std::lock_guard lk(mu_);
    conn_ = std::move(fd);
    if (takeHost) {
      hostName_ = std::move(host);
      haveHost_ = true;
    }
  }
  // An Interrupt that came while dialling found no connection to cut.
  if (cancelled_.load()) {
    dropConnLocked();
    return utilz::Errorf("loglib: syslog: dial %s %s: %w", network_, address_, errnoError(ECANCELED));
  }
  return {};
}

bool syslogWriter::peerGoneLocked() {
  char scratch[512];
  // A daemon has nothing to say on this stream; what it says anyway is
  // dropped, within a bound so that a chatty peer cannot hold the line.
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = utilz::RetryOnEintr([&] { return ::recv(conn_.get(), scratch, sizeof scratch, MSG_DONTWAIT); });
    if (n > 0) continue;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  return false;
}

utilz::Error syslogWriter::sendLocked(std::string_view msg, Deadline deadline) {
  auto fail = [&](int err) {
    return utilz::Errorf("loglib: syslog: write %s %s: %w", network_, address_, errnoError(err));
  };
  if (!conn_.valid()) return fail(ENOTCONN);
  while (!msg.empty()) {
    const ssize_t n =
        utilz::RetryOnEintr([&] { return ::send(conn_.get(), msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n >= 0) {
      msg.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errno);
    if (const int err = waitFor(conn_.get(), POLLOUT, cancelFd_.get(), deadline); err != 0) return fail(err);
  }
  return {};
}

utilz::Result<std::size_t> syslogWriter::WriteEntry(const Entry& entry) {
  std::lock_guard lk(writeMu_);
  // One deadline for everything this line may wait for, so that the queue's
  // stall watch sees the call end in time whatever goes wrong on the way.
  const Deadline deadline = std::chrono::steady_clock::now() + deadline_;
  if (!conn_.valid() || (sockType_ == SOCK_STREAM && peerGoneLocked())) {
    // A daemon that went away between lines: connect before writing, since
    // the first write on a dead stream usually succeeds and is lost.
    if (utilz::Error e = reconnectLocked(deadline); !e.ok()) return e;
  }
  const std::string msg = Message(entry, std::chrono::system_clock::now());
  utilz::Error sent = sendLocked(msg, deadline);
  if (sent.ok()) return entry.line.size();
  if (sent.Is(ETIMEDOUT)) {
    // A daemon that stopped reading: this line is lost, the next one
    // connects afresh rather than waiting again here.
    dropConnLocked();
    return sent;
  }
  if (utilz::Error e = reconnectLocked(deadline); !e.ok()) return e;
  if (utilz::Error e = sendLocked(msg, deadline); !e.ok()) {
    // A stream may hold part of the message now; start the next line afresh.
    dropConnLocked();
    return e;
  }
  return entry.line.size();
}

void syslogWriter::Interrupt() {
  if (!cancelled_.exchange(true)) {
    const std::uint64_t one = 1;
    (void)!::write(cancelFd_.get(), &one, sizeof one);  // best-effort
  }
  // Shut down rather than close: the writing thread may still use the
  // descriptor, and only it closes, so the number cannot be reused under it.
  std::lock_guard lk(mu_);
  if (conn_.valid()) ::shutdown(conn_.get(), SHUT_RDWR);
}

utilz::Error syslogWriter::Close() {
  Interrupt();
  std::lock_guard lk(writeMu_);
  if (closed_) return {};
  closed_ = true;
  utilz::UniqueFd fd;
  {
    std::lock_guard l(mu_);
    fd = std::move(conn_);
  }
  if (utilz::Error e = fd.Close(); !e.ok()) {
    return utilz::Errorf("loglib: syslog: close %s %s: %w", network_, address_, e);
  }
  return {};
}

}  // namespace loglib::detail
