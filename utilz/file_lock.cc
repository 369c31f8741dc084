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
  if ((st.st_mode & 022) != 0) return Error::FromErrno(EPERM, path + " is writable by group or others");
  return {};
}

struct flock lockRequest(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return fl;
}

short typeOf(LockKind kind) { return kind == LockKind::exclusive ? F_WRLCK : F_RDLCK; }

}  // namespace

Result<FileLock> FileLock::Open(const std::string& dir, const std::string& name, uid_t owner) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir " + dir);
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd.valid()) {
    if (errno == ENOTDIR || errno == ELOOP) return Error::FromErrno(EPERM, dir + " is not a folder");
    return ErrnoError("open " + dir);
  }
  struct stat st {};
  if (::fstat(dirFd.get(), &st) != 0) return ErrnoError("stat " + dir);
  if (Error err = untrusted(dir, st, owner, true); !err.ok()) return err;

  const std::string path = dir + "/" + name;
  UniqueFd fd(
      ::openat(dirFd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP) return Error::FromErrno(EPERM, path + " is a symbolic link");
    return ErrnoError("open " + path);
  }
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + path);
  if (Error err = untrusted(path, st, owner, false); !err.ok()) return err;
  return FileLock(path, std::move(fd));
}

Result<bool> FileLock::TryLock(LockKind kind) {
  struct flock fl = lockRequest(typeOf(kind));
  if (RetryOnEintr([&] { return ::fcntl(fd_.get(), F_SETLK, &fl); }) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  return ErrnoError("lock " + path_);
}

Result<std::optional<LockHolder>> FileLock::Holder(LockKind kind) const {
  struct flock fl = lockRequest(typeOf(kind));
  if (::fcntl(fd_.get(), F_GETLK, &fl) != 0) return ErrnoError("ask for the holder of " + path_);
  if (fl.l_type == F_UNLCK) return std::optional<LockHolder>();
  return std::optional<LockHolder>(LockHolder{fl.l_pid, fl.l_type == F_WRLCK ? LockKind::exclusive : LockKind::shared});
}

}  // namespace utilz
