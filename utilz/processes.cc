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
#include <string_view>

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

// Appends what the pipe holds now to out, keeping at most limit bytes in
// out; the rest is read and dropped, so the child never blocks on a full
// pipe. Closes the pipe at its end.
void readAvailable(UniqueFd& pipe, std::string& out, size_t limit = std::string::npos) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ReadSome(pipe.get(), buf, sizeof buf);
    if (n > 0) {
      const size_t room = limit > out.size() ? limit - out.size() : 0;
      out.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) pipe.reset();
    return;
  }
}

// The child's two output pipes and where each one's bytes go.
struct CapturedPipe {
  UniqueFd* pipe;
  std::string* out;
  size_t limit;
  void read() const { readAvailable(*pipe, *out, limit); }
};

// A failed command's own words: its first few lines (standard error, or
// standard output when it wrote nothing there), after its name unless the
// first line names it already, on one line that is safe to print.
std::string firstLines(const std::string& command, const std::string& errorOutput, const std::string& output) {
  constexpr int kMaxLines = 3;
  constexpr size_t kMaxBytes = 400;
  const std::string& text = TrimSpace(errorOutput).empty() ? output : errorOutput;
  std::string said;
  int lines = 0;
  for (size_t start = 0; start < text.size() && lines < kMaxLines;) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = TrimSpace(std::string_view(text.data() + start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (lines++ > 0) said += " / ";
    for (char c : line) {
      // Escape sequences and other controls of a child never reach a console.
      const auto u = static_cast<unsigned char>(c);
      said += u < 0x20 || u == 0x7f ? '?' : c;
    }
  }
  if (said.empty()) return said;
  if (said.size() > kMaxBytes) {
    size_t cut = kMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(said[cut]) & 0xC0) == 0x80) --cut;
    said.resize(cut);
    said += "…";
  }
  const std::string name = BaseOf(command);
  if (said.rfind(name + ":", 0) == 0) return said;
  return name + ": " + said;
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

// One of the child's output streams: the read end stays here,
// non-blocking.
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

// Standard input on /dev/null, output and error into their pipes, nothing
// else inherited, in its own process group with default signal handling.
int setUpSpawn(FileActions& fa, SpawnAttr& sa, int outFd, int errFd, const Program& program) {
  int rc = 0;
  rc = rc ? rc : ::posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  rc = rc ? rc : ::posix_spawn_file_actions_adddup2(&fa.actions, outFd, 1);
  rc = rc ? rc : ::posix_spawn_file_actions_adddup2(&fa.actions, errFd, 2);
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
                         int outFd, int errFd) {
  FileActions fa;
  SpawnAttr sa;
  if (const int rc = setUpSpawn(fa, sa, outFd, errFd, program); rc != 0) return startError(command, rc);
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

// Reads the child's output and error until it has ended and both pipes are
// drained, or the deadline kills its group; a failed wait is result.err.
Ending collectOutput(Child& child, const CapturedPipe (&pipes)[2], Clock::time_point deadline,
                     const std::string& command, CommandResult& result) {
  // Without a pidfd the child's end is noticed by polling every few
  // milliseconds instead.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  constexpr auto kTick = std::chrono::milliseconds(20);
  auto anyOpen = [&] { return pipes[0].pipe->valid() || pipes[1].pipe->valid(); };
  Ending end;
  while (anyOpen() || !end.exited) {
    auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      child.killGroup();
      break;
    }
    pollfd pfds[3];
    int pipeIdx[2] = {-1, -1};
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!pipes[i].pipe->valid()) continue;
      pipeIdx[i] = static_cast<int>(n);
      pfds[n++] = {pipes[i].pipe->get(), POLLIN, 0};
    }
    int pidIdx = -1;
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
    for (int i = 0; i < 2; ++i) {
      if (pipeIdx[i] >= 0 && pfds[pipeIdx[i]].revents != 0) pipes[i].read();
    }
    if (!end.exited && (pidIdx < 0 || pfds[pidIdx].revents != 0)) {
      end.exited = child.tryWait(&end.status);
      if (child.reaped() && !end.exited) break;  // lost to someone else's wait
      if (end.exited) {
        // Whatever the child wrote is in the pipes now; a descendant that
        // still holds them open does not keep the caller waiting.
        for (const CapturedPipe& p : pipes) {
          if (!p.pipe->valid()) continue;
          p.read();
          p.pipe->reset();
        }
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
  auto out = openOutputPipe(command);
  if (!out.ok()) {
    result.err = out.error();
    return result;
  }
  auto err = openOutputPipe(command);
  if (!err.ok()) {
    result.err = err.error();
    return result;
  }
  const auto pid = spawnChild(command, program.value(), args, out.value().writeEnd.get(), err.value().writeEnd.get());
  if (!pid.ok()) {
    result.err = pid.error();
    return result;
  }
  Child child(pid.value());
  out.value().writeEnd.reset();
  err.value().writeEnd.reset();
  const CapturedPipe pipes[2] = {{&out.value().readEnd, &result.output, std::string::npos},
                                 {&err.value().readEnd, &result.errorOutput, kErrorOutputLimit}};

  Ending end = collectOutput(child, pipes, deadline, command, result);
  if (!child.reaped()) end.exited = child.waitBlocking(&end.status);
  for (const CapturedPipe& p : pipes) {
    if (p.pipe->valid()) p.read();
  }
  if (result.err.ok()) describeEnding(command, end, result);
  if (!result.err.ok()) result.err = result.err.WithDetail(firstLines(command, result.errorOutput, result.output));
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
