// The small POSIX chores every module needs: descriptor ownership, system
// calls that survive signals, reads and writes that survive short transfers,
// and path folders.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "utilz/error.h"

namespace utilz {

// Calls f until it returns anything but an interruption by a signal; f
// reports failure the system's way (a negative result with errno set), and
// its last result is returned with errno as f left it.
template <typename F>
auto RetryOnEintr(F&& f) -> decltype(f()) {
  for (;;) {
    const auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Owns one file descriptor and closes it when dropped. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (its error is lost) and takes fd.
  void reset(int fd = -1);
  // Closes the held descriptor and reports the system's error (its own
  // text), for writers whose data is only safe once close succeeded. Empty
  // afterwards either way.
  Error Close();

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* d) const;
};
// An open folder listing, closed when dropped; empty when opendir failed.
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Writes all of data, resuming after signals and short writes. The error is
// the system's own text; callers add what was written.
Error WriteAll(int fd, std::string_view data);

// One read that resumes after signals: the byte count, 0 at end of file,
// or -1 with errno set.
ssize_t ReadSome(int fd, void* buf, std::size_t len);

// Reads until len bytes or end of file, resuming after signals and short
// reads; the count is below len only at end of file. Errors as WriteAll.
Result<std::size_t> ReadFull(int fd, void* buf, std::size_t len);

// The folder part of a path: "." for a bare name, "/" for a name directly
// under the root.
std::string DirOf(std::string_view path);

// The part after the last "/".
std::string BaseOf(std::string_view path);

// Reads at most limit bytes from the start of the regular file at path.
// The open never blocks and the file must be a regular one: a FIFO, a
// device or a folder is refused at once ("<path>: not a regular file",
// kind EINVAL). A longer file shows up as its first limit bytes.
Result<std::string> ReadRegularFileHead(const std::string& path, std::size_t limit);

// Waits until fd is ready for events (poll's POLLIN, POLLOUT) or the
// deadline passes; false then. A signal ends the wait (false) only when
// stop, if given, says so; otherwise it waits on.
bool AwaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline, bool (*stop)() = nullptr);

// fsync of a folder, so that names created, renamed or removed in it last.
Error FsyncDir(const std::string& path);

// Fills buf with len bytes from the kernel's random source, resuming after
// signals and short reads.
Error RandomBytes(void* buf, std::size_t len);

// Creates path and its missing parents with mode (reduced by the umask). An
// existing folder is success; anything else in the way fails with ENOTDIR.
Error MkdirAll(const std::string& path, mode_t mode);

}  // namespace utilz
