// Files replaced atomically and durably: the new content is written under a
// temporary name beside the final path and renamed over it, so that a
// crash, a kill or a full disk at any moment leaves at the path either the
// whole old file or the whole new one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utilz/error.h"
#include "utilz/posix.h"

namespace utilz {

// The temporary of path for the process pid: ".<name>.<tag>-<pid>" in
// path's folder. No two live processes share one, so two writers of the
// same path never meet in one temporary.
std::string TemporaryPathOf(std::string_view path, std::string_view tag, pid_t pid);
// The same for this process.
std::string TemporaryPathOf(std::string_view path, std::string_view tag);

// Removes every temporary of path with this tag, whichever process made it:
// only for a caller that knows no other writer is at work (it holds the
// lock the writers take). Nothing that is a folder goes. Absent is success.
Error RemoveTemporariesOf(std::string_view path, std::string_view tag);

// Who a committed file belongs to.
struct FileOwner {
  uid_t uid;
  gid_t gid;
};
inline constexpr FileOwner kRootOwner{0, 0};

// One replacement under way. Write the content to fd(), then Commit; a
// DurableFile dropped without a successful Commit removes its temporary,
// leaving the old file as it was.
class DurableFile {
 public:
  // Creates this process's temporary of path exclusively, never through a
  // link, private to its owner (0600 whatever the umask) until Commit. One
  // left by a dead process that had this pid is removed first.
  static Result<DurableFile> Create(std::string path, std::string_view tag);

  DurableFile(DurableFile&& other) noexcept
      : path_(std::move(other.path_)),
        temp_(std::exchange(other.temp_, {})),
        fd_(std::move(other.fd_)),
        renamed_(other.renamed_) {}
  DurableFile& operator=(DurableFile&& other) noexcept;
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;
  ~DurableFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Gives the content the owner (when given; else it stays this process's)
  // and then exactly mode, whatever the file it replaces had; flushes it,
  // checks the close, renames it over the path and flushes the folder. On
  // any failure before the rename the temporary is gone and the old file
  // untouched; a failure of the folder's flush after the rename is
  // reported with renamed() true: the new file is in place but may not
  // survive a power cut.
  Error Commit(mode_t mode, std::optional<FileOwner> owner = std::nullopt);

  // Whether the last Commit got as far as the rename.
  bool renamed() const { return renamed_; }

 private:
  DurableFile(std::string path, std::string temp, UniqueFd fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)) {}
  void discard();

  std::string path_;
  std::string temp_;  // empty once committed or discarded
  UniqueFd fd_;
  bool renamed_ = false;
};

// The whole of data as the new content of path, through a DurableFile.
// renamed, when given, tells whether the rename happened (see Commit).
Error ReplaceFileContents(const std::string& path, std::string_view tag, std::string_view data, mode_t mode,
                          std::optional<FileOwner> owner = std::nullopt, bool* renamed = nullptr);

}  // namespace utilz
