/*
 * Starts a program with posix_spawnp, gives it optional stdin text through one pipe, collects its
 * stdout and stderr from two others with poll until both reach end of file, then reaps it.
 * buildEnv merges the test's own environment with the option overrides. The parent closes its
 * copies of the child's pipe ends right after spawning; without that, the output pipes would never
 * report end of file and the read loop would not finish.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "utilz/posix.h"

extern char** environ;

namespace testsupport {

namespace {

std::vector<std::string> buildEnv(const ProgramOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Entries without "=" are dropped.
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : options.env) {
    if (value) {
      env[key] = *value;
    } else {
      env.erase(key);
    }
  }
  std::vector<std::string> out;
  // The map gives the child sorted, unique names; of duplicate names in environ, the last one
  // wins.
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

ProgramRun runProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
  int outPipe[2], errPipe[2], inPipe[2];
  // O_CLOEXEC keeps the pipes out of the child except where they are duplicated onto 0, 1 and 2,
  // and dup2 clears the flag on those copies.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(inPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.newSession) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::vector<std::string> envStrings = buildEnv(options);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Copies are made because posix_spawnp takes non-const char*; args and envStrings must outlive
  // the call.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(inPipe[0]);
  ProgramRun run;
  // When spawning fails, exitCode stays -1 and err holds the reason.
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ::close(inPipe[1]);
    run.err = std::string("spawn failed: ") + std::strerror(rc);
    return run;
  }
  // Closing the write end afterwards gives the child end of file on stdin, even when there is no
  // text to send.
  if (!options.stdinText.empty()) {
    (void)utilz::WriteAll(inPipe[1], options.stdinText);  // best-effort
  }
  ::close(inPipe[1]);

  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // Counts the output pipes still open; a pipe is closed once a read returns zero or fails.
  int open = 2;
  while (open > 0) {
    // The timeout of -1 makes poll wait with no limit.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Closed pipes are marked -1 and skipped.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = utilz::ReadSome(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  // Retries on EINTR; a child ended by a signal leaves exitCode at -1.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

}  // namespace testsupport
