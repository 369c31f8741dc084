#include "utilz/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utilz/format.h"
#include "utilz/posix.h"

extern char** environ;

namespace utilz {

namespace {

using Clock = std::chrono::steady_clock;

// A started child; unless reaped by the normal path, the destructor kills
// its group and reaps it, so no path (an exception included) leaves one.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      killGroup();
      int status;
      waitBlocking(&status);
    }
  }

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

  void killGroup() const {
    // The group id is the child's pid; the group outlives the child only
    // while a descendant lives, and that is what the kill is for.
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  }

  // True when the child has ended and *status holds its wait status.
  bool tryWait(int* status) {
    const pid_t r = RetryOnEintr([&] { return ::waitpid(pid_, status, WNOHANG); });
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      return r == pid_;
    }
    return false;
  }

  bool waitBlocking(int* status) {
    const pid_t r = RetryOnEintr([&] { return ::waitpid(pid_, status, 0); });
    reaped_ = true;
    return r == pid_;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { ::posix_spawnattr_init(&attr); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { ::posix_spawn_file_actions_init(&actions); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions); }
};

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The search-path lookup for a bare name. Relative entries (and empty
// ones, which mean ".") are skipped: a setup running as root must not pick
// up a program planted in whatever folder it was started from.
std::string lookPath(const std::string& name) {
  std::string path;
  if (const char* env = ::getenv("PATH"); env != nullptr) {
    path = env;
  } else {
    size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n > 0) {
      path.resize(n);
      ::confstr(_CS_PATH, path.data(), n);
      path.resize(n - 1);
    }
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

std::string signalName(int sig) {
  const char* descr = ::sigdescr_np(sig);
  if (descr == nullptr) return Sprintf("signal %d", sig);
  std::string name(descr);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Moves a descriptor above the standard ones, keeping close-on-exec, so
// the child's dup2 onto 0..2 never meets itself.
UniqueFd aboveStdio(int fd) {
  UniqueFd held(fd);
  if (fd > 2) return held;
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

void readAvailable(UniqueFd& pipe, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ReadSome(pipe.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) pipe.reset();
    return;
  }
}

// Exact text: console transcripts and callers that match these errors.
Error startError(const std::string& command, int errnum) {
  return Error::FromErrno(errnum, Sprintf("exec: %q: %s", command, std::strerror(errnum)));
}

// The program to start for command and the folder it runs in (empty: the
// caller's).
struct Program {
  std::string path;
  std::string workDir;
  int fd = -1;  // an open program file, run as descriptor 3 of the child
};

// The descriptor an open program file gets in the child, and the path that
// runs it: the very file opened, whatever its name points to by now.
constexpr int kProgramFd = 3;
constexpr char kProgramFdPath[] = "/proc/self/fd/3";

Result<Program> resolveProgram(const std::string& command) {
  Program p;
  if (command.find('/') == std::string::npos) {
    p.path = lookPath(command);
    if (p.path.empty()) {
      return Error::FromErrno(ENOENT, Sprintf("exec: %q: executable file not found in $PATH", command));
    }
    return p;
  }
  p.path = command;
  if (p.path[0] != '/') {
    // The child changes folder before exec; a relative program path would
    // then point elsewhere.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return startError(command, errno);
    p.path = std::string(cwd) + "/" + p.path;
    ::free(cwd);
  }
  p.workDir = DirOf(p.path);
  return p;
}

// The child's standard output: the read end stays here, non-blocking.
struct OutputPipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

Result<OutputPipe> openOutputPipe(const std::string& command) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return startError(command, errno);
  OutputPipe p{aboveStdio(fds[0]), aboveStdio(fds[1])};
  if (!p.readEnd.valid() || !p.writeEnd.valid() || ::fcntl(p.readEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
    return startError(command, errno);
  }
  return p;
}

// Standard input and error on /dev/null, output into the pipe, nothing else
// inherited, in its own process group with default signal handling.
int setUpSpawn(FileActions& fa, SpawnAttr& sa, int outFd, const Program& program) {
  int rc = 0;
  rc = rc ? rc : ::posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  rc = rc ? rc : ::posix_spawn_file_actions_adddup2(&fa.actions, outFd, 1);
  rc = rc ? rc : ::posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
  if (program.fd >= 0) rc = rc ? rc : ::posix_spawn_file_actions_adddup2(&fa.actions, program.fd, kProgramFd);
  // Descriptors the caller opened without close-on-exec stay with it.
  rc = rc ? rc : ::posix_spawn_file_actions_addclosefrom_np(&fa.actions, program.fd >= 0 ? kProgramFd + 1 : 3);
  if (!program.workDir.empty()) {
    rc = rc ? rc : ::posix_spawn_file_actions_addchdir_np(&fa.actions, program.workDir.c_str());
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  rc = rc ? rc : ::posix_spawnattr_setsigmask(&sa.attr, &none);
  rc = rc ? rc : ::posix_spawnattr_setsigdefault(&sa.attr, &all);
  rc = rc ? rc : ::posix_spawnattr_setpgroup(&sa.attr, 0);
  rc =
      rc ? rc
         : ::posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return rc;
}

Result<pid_t> spawnChild(const std::string& command, const Program& program, const std::vector<std::string>& args,
                         int outFd) {
  FileActions fa;
  SpawnAttr sa;
  if (const int rc = setUpSpawn(fa, sa, outFd, program); rc != 0) return startError(command, rc);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(command.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.path.c_str(), &fa.actions, &sa.attr, argv.data(), environ);
  if (rc != 0) return startError(command, rc);
  return pid;
}

// How the wait for a child ended.
struct Ending {
  int status = 0;
  bool exited = false;
};

// Reads the child's output until it has ended and the pipe is drained, or
// the deadline kills its group; a failed wait is result.err.
Ending collectOutput(Child& child, UniqueFd& readEnd, Clock::time_point deadline, const std::string& command,
                     CommandResult& result) {
  // Without a pidfd the child's end is noticed by polling every few
  // milliseconds instead.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  constexpr auto kTick = std::chrono::milliseconds(20);
  Ending end;
  while (readEnd.valid() || !end.exited) {
    auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      child.killGroup();
      break;
    }
    pollfd pfds[2];
    nfds_t n = 0;
    int pipeIdx = -1, pidIdx = -1;
    if (readEnd.valid()) {
      pipeIdx = static_cast<int>(n);
      pfds[n++] = {readEnd.get(), POLLIN, 0};
    }
    if (!end.exited && pidfd.valid()) {
      pidIdx = static_cast<int>(n);
      pfds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (!end.exited && !pidfd.valid() && remaining > kTick) remaining = kTick;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    int ready = ::ppoll(pfds, n, &ts, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;  // the deadline is checked again first
      const int e = errno;
      result.err = Error::FromErrno(e, Sprintf("exec: %q: wait: %s", command, std::strerror(e)));
      child.killGroup();
      break;
    }
    if (pipeIdx >= 0 && pfds[pipeIdx].revents != 0) readAvailable(readEnd, result.output);
    if (!end.exited && (pidIdx < 0 || pfds[pidIdx].revents != 0)) {
      end.exited = child.tryWait(&end.status);
      if (child.reaped() && !end.exited) break;  // lost to someone else's wait
      if (end.exited && readEnd.valid()) {
        // Whatever the child wrote is in the pipe now; a descendant that
        // still holds the pipe open does not keep the caller waiting.
        readAvailable(readEnd, result.output);
        readEnd.reset();
      }
    }
  }
  return end;
}

// The command's end as exitCode and err.
// Exact text: console transcripts and callers that match these errors.
void describeEnding(const std::string& command, const Ending& end, CommandResult& result) {
  if (!end.exited) {
    result.err = Error::FromErrno(ECHILD, Sprintf("exec: %q: wait: child lost", command));
    return;
  }
  const int status = end.status;
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    if (result.exitCode != 0) result.err = Error::New(Sprintf("exit status %d", result.exitCode));
  } else if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    result.err = Error::New(std::move(text));
  } else {
    result.err = Error::New(Sprintf("exec: %q: ended in an unknown way", command));
  }
}

}  // namespace

namespace {

CommandResult runProgram(std::chrono::nanoseconds timeout, const std::string& command, Result<Program> program,
                         const std::vector<std::string>& args) {
  // A century stands for "no limit"; more would overflow the clock.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  const Clock::time_point deadline = Clock::now() + std::min(timeout, kLongest);
  CommandResult result;

  if (!program.ok()) {
    result.err = program.error();
    return result;
  }
  if (timeout <= std::chrono::nanoseconds::zero()) {
    result.err = Error::FromErrno(ETIMEDOUT, Sprintf("exec: %q: time-out expired before the command started", command));
    return result;
  }
  auto pipe = openOutputPipe(command);
  if (!pipe.ok()) {
    result.err = pipe.error();
    return result;
  }
  const auto pid = spawnChild(command, program.value(), args, pipe.value().writeEnd.get());
  if (!pid.ok()) {
    result.err = pid.error();
    return result;
  }
  Child child(pid.value());
  UniqueFd& readEnd = pipe.value().readEnd;
  pipe.value().writeEnd.reset();

  Ending end = collectOutput(child, readEnd, deadline, command, result);
  if (!child.reaped()) end.exited = child.waitBlocking(&end.status);
  if (readEnd.valid()) readAvailable(readEnd, result.output);
  if (!result.err.ok()) return result;
  describeEnding(command, end, result);
  return result;
}

}  // namespace

CommandResult ExecuteCommandEx(std::chrono::nanoseconds timeout, const std::string& command,
                               const std::vector<std::string>& args) {
  return runProgram(timeout, command, resolveProgram(command), args);
}

CommandResult ExecuteOpenProgram(std::chrono::nanoseconds timeout, int programFd, const std::string& command,
                                 const std::vector<std::string>& args) {
  Program p{kProgramFdPath, DirOf(command), programFd};
  if (command.empty() || command[0] != '/') return runProgram(timeout, command, startError(command, EINVAL), args);
  return runProgram(timeout, command, p, args);
}

}  // namespace utilz
