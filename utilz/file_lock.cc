/*
 * Guards a lock file with fcntl record locks and keeps a count of exclusive takes in its first
 * eight bytes. Open and Look both go through openLockFile, which refuses a folder or file that is
 * a symbolic link, of the wrong type, owned by another uid, or writable by group or others. Open
 * creates what is missing and returns a FileLock for TryLock, Holder and CountTake. Look only
 * reads: it reports the current holder and the count, or an empty LockLook when nothing exists.
 */
#include "utilz/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace utilz {

namespace {

// Exact text: the setup's console, which shows these errors.
Error untrusted(const std::string& path, const struct stat& st, uid_t owner, bool folder) {
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return Error::FromErrno(EPERM, path + (folder ? " is not a folder" : " is not a regular file"));
  }
  if (st.st_uid != owner) {
    return Error::FromErrno(
        EPERM, path + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " + std::to_string(owner));
  }
  // 022 covers the group and other write bits, so a mode of 0644 passes while 0664 or 0646 fails.
  if ((st.st_mode & 022) != 0) return Error::FromErrno(EPERM, path + " is writable by group or others");
  return {};
}

struct flock lockRequest(short type) {
  // l_start and l_len are zero, so the lock covers the whole file, even as it grows.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return fl;
}

short typeOf(LockKind kind) { return kind == LockKind::exclusive ? F_WRLCK : F_RDLCK; }

// The lock file opened as Open checks it; with create, the folder and the
// file are made when missing, else a missing one is an invalid descriptor.
Result<UniqueFd> openLockFile(const std::string& dir, const std::string& name, uid_t owner, bool create) {
  // An existing path is accepted here and checked after the open below.
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir " + dir);
  // O_NOFOLLOW makes a symbolic link fail with ELOOP instead of being followed, and O_DIRECTORY
  // makes a non-folder fail with ENOTDIR.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd.valid()) {
    if (errno == ENOTDIR || errno == ELOOP) return Error::FromErrno(EPERM, dir + " is not a folder");
    if (!create && errno == ENOENT) return UniqueFd();
    return ErrnoError("open " + dir);
  }
  struct stat st {};
  if (::fstat(dirFd.get(), &st) != 0) return ErrnoError("stat " + dir);
  if (Error err = untrusted(dir, st, owner, true); !err.ok()) return err;

  const std::string path = dir + "/" + name;
  const int flags = create ? O_RDWR | O_CREAT : O_RDONLY;
  // O_NONBLOCK keeps the open from waiting on a FIFO placed at the name; the fstat check below
  // then refuses it as not a regular file.
  UniqueFd fd(::openat(dirFd.get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP) return Error::FromErrno(EPERM, path + " is a symbolic link");
    if (!create && errno == ENOENT) return UniqueFd();
    return ErrnoError("open " + path);
  }
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + path);
  if (Error err = untrusted(path, st, owner, false); !err.ok()) return err;
  return fd;
}

Result<std::optional<LockHolder>> holderOf(int fd, LockKind kind, const std::string& path) {
  struct flock fl = lockRequest(typeOf(kind));
  if (::fcntl(fd, F_GETLK, &fl) != 0) return ErrnoError("ask for the holder of " + path);
  // F_GETLK sets l_type to F_UNLCK when the requested lock could be placed now. Locks held by this
  // process itself are never reported.
  if (fl.l_type == F_UNLCK) return std::optional<LockHolder>();
  return std::optional<LockHolder>(LockHolder{fl.l_pid, fl.l_type == F_WRLCK ? LockKind::exclusive : LockKind::shared});
}

// The count of exclusive takes: the first eight bytes, none in a new file.
Result<std::uint64_t> takesIn(int fd, const std::string& path) {
  std::uint64_t n = 0;
  const ssize_t got = RetryOnEintr([&] { return ::pread(fd, &n, sizeof n, 0); });
  if (got < 0) return ErrnoError("read " + path);
  // A short read, as from a new empty file, counts as zero takes.
  return got == static_cast<ssize_t>(sizeof n) ? n : 0;
}

}  // namespace

Result<FileLock> FileLock::Open(const std::string& dir, const std::string& name, uid_t owner) {
  auto fd = openLockFile(dir, name, owner, true);
  if (!fd.ok()) return fd.error();
  return FileLock(dir + "/" + name, std::move(fd).value());
}

Result<LockLook> FileLock::Look(const std::string& dir, const std::string& name, uid_t owner) {
  const std::string path = dir + "/" + name;
  auto fd = openLockFile(dir, name, owner, false);
  if (!fd.ok()) return fd.error();
  if (!fd.value().valid()) return LockLook{};
  // A write lock is in the way of every other lock: any holder answers.
  auto holder = holderOf(fd.value().get(), LockKind::exclusive, path);
  if (!holder.ok()) return holder.error();
  auto takes = takesIn(fd.value().get(), path);
  if (!takes.ok()) return takes.error();
  return LockLook{holder.value(), takes.value()};
}

Result<std::uint64_t> FileLock::CountTake() {
  auto before = takesIn(fd_.get(), path_);
  if (!before.ok()) return before.error();
  // Returns the count before this take, so a first take on a new file writes 1 and returns 0.
  const std::uint64_t after = before.value() + 1;
  if (RetryOnEintr([&] { return ::pwrite(fd_.get(), &after, sizeof after, 0); }) != static_cast<ssize_t>(sizeof after)) {
    return ErrnoError("write " + path_);
  }
  return before.value();
}

Result<bool> FileLock::TryLock(LockKind kind) {
  struct flock fl = lockRequest(typeOf(kind));
  if (RetryOnEintr([&] { return ::fcntl(fd_.get(), F_SETLK, &fl); }) == 0) return true;
  // EAGAIN or EACCES means another process holds a conflicting lock, which gives false rather than
  // an error.
  if (errno == EAGAIN || errno == EACCES) return false;
  return ErrnoError("lock " + path_);
}

Result<std::optional<LockHolder>> FileLock::Holder(LockKind kind) const { return holderOf(fd_.get(), kind, path_); }

}  // namespace utilz
