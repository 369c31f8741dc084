/*
 * Writes a file in full to a temporary sibling named ".<base>.<tag>-<pid>" in the same folder,
 * then renames it over the target, so the target holds either the old contents or the new.
 * DurableFile owns the temporary. Create opens it; Commit sets owner and mode, syncs, renames and
 * syncs the folder. Destruction or move-assignment unlinks a temporary that was not committed.
 * RemoveTemporariesOf clears what earlier processes left behind, and ReplaceFileContents runs the
 * Create, write and Commit sequence.
 */
#include "utilz/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace utilz {

namespace {

// ".<name>.<tag>-" and the pid follow.
std::string temporaryPrefix(std::string_view path, std::string_view tag) {
  return "." + BaseOf(path) + "." + std::string(tag) + "-";
}

bool isPid(std::string_view s) {
  unsigned long pid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  // Only a non-empty run of decimal digits counts: "12" passes, while "12x", "" and "-1" do not,
  // so other files that share the prefix are left alone.
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string TemporaryPathOf(std::string_view path, std::string_view tag, pid_t pid) {
  std::string dir = DirOf(path);
  // When DirOf gives "/", no second slash is added.
  if (dir != "/") dir += '/';
  return dir + temporaryPrefix(path, tag) + std::to_string(pid);
}

std::string TemporaryPathOf(std::string_view path, std::string_view tag) {
  return TemporaryPathOf(path, tag, ::getpid());
}

Error RemoveTemporariesOf(std::string_view path, std::string_view tag) {
  const std::string dir = DirOf(path), prefix = temporaryPrefix(path, tag);
  DirStream listing(::opendir(dir.c_str()));
  // A missing folder has no temporaries, so that case is not an error.
  if (!listing) return errno == ENOENT ? Error() : ErrnoError("list " + dir);
  const int dirFd = ::dirfd(listing.get());
  Error first;
  for (errno = 0; const dirent* e = ::readdir(listing.get()); errno = 0) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !isPid(name.substr(prefix.size()))) continue;
    // unlinkat never removes a folder, and removes a link itself, not its
    // target.
    if (::unlinkat(dirFd, e->d_name, 0) != 0 && errno != ENOENT && first.ok()) {
      // Only the first failure is kept. ENOENT means another process removed the file first, so it
      // is not counted.
      first = ErrnoError("remove " + (dir == "/" ? "" : dir) + "/" + std::string(name));
    }
  }
  return first;
}

Result<DurableFile> DurableFile::Create(std::string path, std::string_view tag) {
  std::string temp = TemporaryPathOf(path, tag);
  auto create = [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); };
  UniqueFd fd(create());
  // No live process but this one has the pid: what is there is a dead
  // one's. unlink removes a link itself and never a folder.
  if (!fd.valid() && errno == EEXIST && ::unlink(temp.c_str()) == 0) fd.reset(create());
  if (!fd.valid()) return ErrnoError("create " + temp);
  return DurableFile(std::move(path), std::move(temp), std::move(fd));
}

DurableFile& DurableFile::operator=(DurableFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, {});
    fd_ = std::move(other.fd_);
    renamed_ = other.renamed_;
  }
  return *this;
}

DurableFile::~DurableFile() { discard(); }

void DurableFile::discard() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Error DurableFile::Commit(mode_t mode, std::optional<FileOwner> owner) {
  // After a successful Commit or a discard, temp_ is empty, so a second Commit fails with EBADF.
  if (temp_.empty()) return Error::FromErrno(EBADF, "commit " + path_ + ": nothing to commit");
  renamed_ = false;
  Error err = [&]() -> Error {
    if (owner && ::fchown(fd_.get(), owner->uid, owner->gid) != 0) return ErrnoError("chown " + temp_);
    // After the owner: a change of owner clears the set-id bits.
    if (::fchmod(fd_.get(), mode) != 0) return ErrnoError("chmod " + temp_);
    if (::fsync(fd_.get()) != 0) return ErrnoError("fsync " + temp_);
    if (Error e = fd_.Close(); !e.ok()) return Error::Wrap("close " + temp_, e);
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return ErrnoError("rename " + temp_ + " to " + path_);
    temp_.clear();
    return {};
  }();
  // On any failed step the temporary is unlinked and the target keeps its old contents.
  if (!err.ok()) {
    discard();
    return err;
  }
  renamed_ = true;
  // renamed_ is already true here, so a failed folder sync is returned while the new contents are
  // in place.
  return FsyncDir(DirOf(path_));
}

Error ReplaceFileContents(const std::string& path, std::string_view tag, std::string_view data, mode_t mode,
                          std::optional<FileOwner> owner, bool* renamed) {
  if (renamed != nullptr) *renamed = false;
  Result<DurableFile> file = DurableFile::Create(path, tag);
  if (!file.ok()) return file.error();
  if (Error err = WriteAll(file.value().fd(), data); !err.ok()) {
    return Error::Wrap("write " + TemporaryPathOf(path, tag), err);
  }
  Error err = file.value().Commit(mode, owner);
  // This tells the caller whether the target was replaced, even when err reports a later failure
  // such as the folder sync.
  if (renamed != nullptr) *renamed = file.value().renamed();
  return err;
}

}  // namespace utilz
