#include "yesno.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <optional>

#include "console.h"
#include "utilz/format.h"
#include "utilz/posix.h"

namespace installer {

namespace {

// The terminal's settings before raw mode, for the signal handler: a fatal
// signal during the question must not leave the user's shell without echo.
volatile sig_atomic_t rawFd = -1;
termios savedSettings;

constexpr int kRestoreSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr size_t kSignalCount = std::size(kRestoreSignals);
struct sigaction previousActions[kSignalCount];
bool handlerInstalled[kSignalCount];

void restoreOnSignal(int sig) {
  const int saved = errno;
  if (rawFd >= 0) ::tcsetattr(rawFd, TCSANOW, &savedSettings);
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kRestoreSignals[i] == sig) ::sigaction(sig, &previousActions[i], nullptr);
  }
  // Delivered with the previous disposition once this handler returns.
  ::raise(sig);
  errno = saved;
}

void installRestoreHandlers() {
  struct sigaction sa = {};
  sa.sa_handler = restoreOnSignal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) {
    handlerInstalled[i] = false;
    if (::sigaction(kRestoreSignals[i], nullptr, &previousActions[i]) != 0) continue;
    // An ignored signal stays ignored.
    if (previousActions[i].sa_handler == SIG_IGN) continue;
    handlerInstalled[i] = ::sigaction(kRestoreSignals[i], &sa, nullptr) == 0;
  }
}

void removeRestoreHandlers() {
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (handlerInstalled[i]) ::sigaction(kRestoreSignals[i], &previousActions[i], nullptr);
    handlerInstalled[i] = false;
  }
}

int setAttr(int fd, int when, const termios& settings) {
  return utilz::RetryOnEintr([&] { return ::tcsetattr(fd, when, &settings); });
}

// Drops unread input (the rest of a multi-byte key), restores the settings
// and closes the terminal.
void restoreTerminal(int fd) {
  const utilz::UniqueFd owned(fd);
  ::tcflush(fd, TCIFLUSH);
  setAttr(fd, TCSANOW, savedSettings);
  removeRestoreHandlers();
  rawFd = -1;
}

// The controlling terminal in raw mode, until restoreTerminal; empty when
// there is no controlling terminal or it cannot be set up.
std::optional<int> openRawTerminal() {
  const int fd = utilz::RetryOnEintr([] { return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) return std::nullopt;
  termios settings;
  if (::tcgetattr(fd, &settings) != 0) {
    const utilz::UniqueFd owned(fd);
    return std::nullopt;
  }
  savedSettings = settings;
  rawFd = fd;
  installRestoreHandlers();
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  // Ctrl+S and Ctrl+Q are keys too, not flow control.
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  // TCSAFLUSH drops keys typed before the question.
  if (setAttr(fd, TCSAFLUSH, settings) != 0) {
    restoreTerminal(fd);
    return std::nullopt;
  }
  return fd;
}

std::optional<unsigned char> readKey(int fd) {
  unsigned char key;
  if (utilz::ReadSome(fd, &key, 1) != 1) return std::nullopt;
  if (key == 0x1b) {
    // An escape sequence (arrow keys and the like) comes as a burst; take it
    // in whole so none of it reaches the shell after the question.
    pollfd p{fd, POLLIN, 0};
    unsigned char rest[64];
    while (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN) != 0 && ::read(fd, rest, sizeof rest) > 0) {}
  }
  return key;
}

}  // namespace

bool yesNo(std::string_view question) {
  const std::string prompt = utilz::Sprintf("%s [y/N] ", question);  // Exact text: console transcripts.
  std::optional<unsigned char> key;
  // Raw mode first, then the question: a key pressed as soon as it shows is
  // read as the answer and never echoed or taken as an interrupt.
  if (std::optional<int> fd = openRawTerminal()) {
    printPrompt(prompt);
    key = readKey(*fd);
    restoreTerminal(*fd);
  } else {
    printPrompt(prompt);
  }
  printNewline();
  return key == 'y' || key == 'Y';
}

}  // namespace installer
