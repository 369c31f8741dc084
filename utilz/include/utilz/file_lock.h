// A lock that cooperating processes take on one file: a record lock
// (fcntl), so the kernel drops it when its process ends, however it ends,
// and a child process never inherits it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "utilz/error.h"
#include "utilz/posix.h"

namespace utilz {

enum class LockKind { shared, exclusive };

// Who holds a lock that is in the way: a pid of 0 when it is not visible
// from this process's namespace.
struct LockHolder {
  pid_t pid = 0;
  LockKind kind = LockKind::exclusive;
};

// A look at a lock file that takes nothing: who holds the lock, if anyone,
// and how many exclusive takes were counted in it (FileLock::CountTake).
struct LockLook {
  std::optional<LockHolder> holder;
  std::uint64_t takes = 0;
};

class FileLock {
 public:
  // Opens the lock file name in the folder dir, making the folder (0700)
  // and the file (0600) when missing. Neither is followed when a link,
  // and both must belong to owner with no write bit for group or others:
  // anything else is refused (EPERM), since whoever could replace them could
  // hand out the lock.
  static Result<FileLock> Open(const std::string& dir, const std::string& name, uid_t owner);

  // Takes the lock without waiting: true when taken, false when another
  // process holds one in the way. A taken lock of the other kind is
  // converted.
  Result<bool> TryLock(LockKind kind);

  // A process holding a lock in the way of kind, if any.
  Result<std::optional<LockHolder>> Holder(LockKind kind) const;

  // Looks at the lock file as Open checks it, making nothing: a folder or
  // file that is not there is a lock never taken.
  static Result<LockLook> Look(const std::string& dir, const std::string& name, uid_t owner);

  // With the lock held exclusively: counts this take in the file (its first
  // eight bytes) and returns the count before it. A Look beforehand that
  // found no holder and the same count means no process took the lock
  // exclusively in between.
  Result<std::uint64_t> CountTake();

  const std::string& path() const { return path_; }

 private:
  FileLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  UniqueFd fd_;
};

}  // namespace utilz
