/*
 * Wraps POSIX descriptor, read and write, path and directory calls, and turns each failed call
 * into an Error built from errno. UniqueFd owns one descriptor, and the file-level helpers keep
 * theirs in a UniqueFd instead of closing them by hand. WriteAll, ReadFull and RandomBytes loop
 * until the whole length has moved, and RetryOnEintr repeats calls that a signal cuts short. DirOf
 * splits a path at its last slash, and MkdirAll uses it to create missing parents first.
 */
#include "utilz/posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace utilz {

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held leaves it open. Otherwise the old one, if any, is
  // closed and any close error is dropped.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Error UniqueFd::Close() {
  const int fd = release();
  // An empty holder (negative descriptor) has nothing to close and succeeds.
  if (fd < 0) return {};
  // Linux releases the descriptor even when close fails, EINTR included, so
  // a retry could close someone else's.
  if (::close(fd) != 0) return Error::FromErrno(errno);
  return {};
}

void DirCloser::operator()(DIR* d) const { ::closedir(d); }

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return Error::FromErrno(errno);
    // A short write only advances the view. For example, 10 bytes with 4 written leaves 6 for the
    // next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

ssize_t ReadSome(int fd, void* buf, std::size_t len) {
  return RetryOnEintr([&] { return ::read(fd, buf, len); });
}

Result<std::size_t> ReadFull(int fd, void* buf, std::size_t len) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ReadSome(fd, p + got, len - got);
    if (n < 0) return Error::FromErrno(errno);
    // End of file stops early, so the count can be below len and callers must compare it
    // themselves.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::string DirOf(std::string_view path) {
  const auto slash = path.rfind('/');
  // With no slash the folder is "."; "/etc" gives "/", and "a/b/" gives "a/b" because a trailing
  // slash is not stripped.
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseOf(std::string_view path) {
  const auto slash = path.rfind('/');
  // A trailing slash yields an empty name.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> ReadRegularFileHead(const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps open from stalling on a FIFO or device before the type check, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoError("open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + path);
  if (!S_ISREG(st.st_mode)) return Error::FromErrno(EINVAL, path + ": not a regular file");
  // At most limit bytes are read. The buffer is sized up front and cut back to what arrived, so a
  // shorter file comes back whole.
  std::string data(limit, '\0');
  Result<std::size_t> got = ReadFull(fd.get(), data.data(), limit);
  if (!got.ok()) return Error::Wrap("read " + path, got.error());
  data.resize(got.value());
  return data;
}

bool AwaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline, bool (*stop)()) {
  for (;;) {
    // stop is checked before every poll, including after EINTR.
    if (stop != nullptr && stop()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The remaining time is recomputed each round and truncated to milliseconds, so less than 1 ms
    // left counts as expired.
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    // Any reported event counts as ready, error or hang-up included.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

Error FsyncDir(const std::string& path) {
  // Syncing the folder itself makes changes to its entries durable.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoError("open " + path);
  if (::fsync(fd.get()) != 0) return ErrnoError("fsync " + path);
  return {};
}

Error RandomBytes(void* buf, std::size_t len) {
  auto* out = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = RetryOnEintr([&] { return ::getrandom(out + got, len - got, 0); });
    if (n < 0) return Error::FromErrno(errno, "getrandom");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  // An existing directory is success, and any other existing object gives ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(ENOTDIR, "mkdir " + path + ": not a directory");
  }
  if (errno != ENOENT) return ErrnoError("stat " + path);
  const std::string parent = DirOf(path);
  // Recursion stops at "." or "/", which are taken to exist. For example, "/a/b" first makes "/a",
  // then "/a/b".
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode); !e.ok()) return e;
  }
  if (::mkdir(path.c_str(), mode) == 0) return {};
  Error err = ErrnoError("mkdir " + path);
  // EEXIST, for example from a concurrent creator, is accepted only when a fresh stat shows a
  // directory.
  if (!err.Is(EEXIST)) return err;
  // Something appeared meanwhile, or a dangling link sits there: only a
  // folder will do.
  if (::stat(path.c_str(), &st) != 0) return err;
  if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "mkdir " + path + ": not a directory");
  return {};
}

}  // namespace utilz
