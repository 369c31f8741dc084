// The messages the daemon sends systemd and the sockets it takes from it,
// against receivers and variables made here. The whole exchange with a real
// systemd is in tests/system.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "service_manager.h"
#include "temp_dir.h"
#include "test_support.h"
#include "utilz/posix.h"

namespace {

// Sets the variables for one case and puts the old values back after it.
class scopedEnv {
 public:
  scopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~scopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A datagram socket bound to name ("@..." abstract, else a path).
utilz::UniqueFd receiverAt(const std::string& name) {
  utilz::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  name.copy(addr.sun_path, name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0) return {};
  return fd;
}

std::string received(int fd) {
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n < 0 ? "<nothing>" : std::string(buf, static_cast<size_t>(n));
}

TEST(NotifyServiceManagerTest, ReachesAbstractAndPathSockets) {
  testsupport::TempDir dir;
  for (const std::string& name : {"@zelkd-notify-test-" + std::to_string(::getpid()), dir / "notify"}) {
    SCOPED_TRACE(name);
    utilz::UniqueFd receiver = receiverAt(name);
    ASSERT_TRUE(receiver.valid());
    scopedEnv env({{"NOTIFY_SOCKET", name}});
    ASSERT_OK(zelkd::notifyServiceManager("READY=1"));
    ASSERT_OK(zelkd::notifyServiceManager("STOPPING=1"));
    EXPECT_EQ(received(receiver.get()), "READY=1");
    EXPECT_EQ(received(receiver.get()), "STOPPING=1");
  }
}

// Run by hand there is no one to tell; an address systemd never gives, or
// one nobody listens on, is an error the daemon logs.
TEST(NotifyServiceManagerTest, NoSocketIsNoErrorAndABadOneIsOne) {
  testsupport::TempDir dir;
  const struct {
    std::optional<std::string> value;
    bool ok;
  } cases[] = {{std::nullopt, true},
               {"", true},
               {"relative/notify", false},
               {dir / "nobody-listens", false},
               {"@" + std::string(200, 'x'), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    scopedEnv env({{"NOTIFY_SOCKET", c.value}});
    EXPECT_EQ(zelkd::notifyServiceManager("READY=1").ok(), c.ok);
  }
}

// Sockets meant for another process (a parent's variables inherited) are
// not taken; the variables go either way, so no child sees them.
TEST(PassedSocketsTest, TakesOnlyWhatIsMeantForThisProcess) {
  const std::string self = std::to_string(::getpid());
  const struct {
    std::optional<std::string> pid, count;
    bool ok;
  } cases[] = {{std::nullopt, std::nullopt, true},
               {std::to_string(::getppid()), "1", true},
               {"x", "1", true},
               {self, "0", true},
               {self, "one", false},
               {self, "-1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid.value_or("-") + " " + c.count.value_or("-"));
    scopedEnv env({{"LISTEN_PID", c.pid}, {"LISTEN_FDS", c.count}, {"LISTEN_FDNAMES", "web"}});
    auto fds = zelkd::passedSockets();
    EXPECT_EQ(fds.ok(), c.ok);
    if (fds.ok()) {
      EXPECT_TRUE(fds.value().empty());
    }
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) EXPECT_EQ(std::getenv(name), nullptr);
  }
}

}  // namespace
