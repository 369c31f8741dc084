#include "utilz/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace utilz {

std::string TemporaryPathOf(std::string_view path, std::string_view tag) {
  std::string dir = DirOf(path);
  if (dir != "/") dir += '/';
  return dir + "." + BaseOf(path) + "." + std::string(tag);
}

Error RemoveTemporaryOf(std::string_view path, std::string_view tag) {
  const std::string temp = TemporaryPathOf(path, tag);
  // unlink never removes a folder, and removes a link itself, not its target.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove " + temp);
  return {};
}

Result<DurableFile> DurableFile::Create(std::string path, std::string_view tag) {
  if (Error err = RemoveTemporaryOf(path, tag); !err.ok()) return err;
  std::string temp = TemporaryPathOf(path, tag);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return ErrnoError("create " + temp);
  return DurableFile(std::move(path), std::move(temp), std::move(fd));
}

DurableFile& DurableFile::operator=(DurableFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, {});
    fd_ = std::move(other.fd_);
  }
  return *this;
}

DurableFile::~DurableFile() { discard(); }

void DurableFile::discard() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Error DurableFile::Commit(std::optional<mode_t> mode) {
  if (temp_.empty()) return Error::FromErrno(EBADF, "commit " + path_ + ": nothing to commit");
  Error err = [&]() -> Error {
    struct stat old {};
    const bool replaces = ::lstat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (!mode && replaces) mode = old.st_mode & 07777;
    if (replaces) {
      struct stat mine {};
      if (::fstat(fd_.get(), &mine) != 0) return ErrnoError("stat " + temp_);
      if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
          ::fchown(fd_.get(), old.st_uid, old.st_gid) != 0) {
        return ErrnoError("chown " + temp_);
      }
    }
    // After the owner: a change of owner clears the set-id bits.
    if (mode && ::fchmod(fd_.get(), *mode) != 0) return ErrnoError("chmod " + temp_);
    if (::fsync(fd_.get()) != 0) return ErrnoError("fsync " + temp_);
    if (Error e = fd_.Close(); !e.ok()) return Error::Wrap("close " + temp_, e);
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return ErrnoError("rename " + temp_ + " to " + path_);
    temp_.clear();
    return {};
  }();
  if (!err.ok()) {
    discard();
    return err;
  }
  return FsyncDir(DirOf(path_));
}

Error ReplaceFileContents(const std::string& path, std::string_view tag, std::string_view data,
                          std::optional<mode_t> mode) {
  Result<DurableFile> file = DurableFile::Create(path, tag);
  if (!file.ok()) return file.error();
  if (Error err = WriteAll(file.value().fd(), data); !err.ok()) {
    return Error::Wrap("write " + TemporaryPathOf(path, tag), err);
  }
  return file.value().Commit(mode);
}

}  // namespace utilz
