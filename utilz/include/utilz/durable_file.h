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

// The temporary of path: ".<name>.<tag>" in path's folder. One fixed name
// per path and tag, so the next run finds what a killed one left.
std::string TemporaryPathOf(std::string_view path, std::string_view tag);

// Removes the temporary of path that a killed run may have left; nothing
// else, and nothing that is a folder. Absent is success.
Error RemoveTemporaryOf(std::string_view path, std::string_view tag);

// One replacement under way. Write the content to fd(), then Commit; a
// DurableFile dropped without a successful Commit removes its temporary,
// leaving the old file as it was.
class DurableFile {
 public:
  // Creates the temporary (exclusively, never through a link, mode 0666
  // less the umask) after removing a stale one of the same name.
  static Result<DurableFile> Create(std::string path, std::string_view tag);

  DurableFile(DurableFile&& other) noexcept
      : path_(std::move(other.path_)), temp_(std::exchange(other.temp_, {})), fd_(std::move(other.fd_)) {}
  DurableFile& operator=(DurableFile&& other) noexcept;
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;
  ~DurableFile();

  // The temporary's descriptor, to write the content to.
  int fd() const { return fd_.get(); }
  // The final path.
  const std::string& path() const { return path_; }

  // Gives the content its bits (mode, or else those of the regular file it
  // replaces, or else the 0666 less the umask it was made with) and the
  // owner of the file it replaces, flushes it, checks the close, renames it
  // over the path and flushes the folder. On any failure the temporary is
  // gone and the old file untouched, except after the rename, when only
  // the folder's flush failed and the new file is in place.
  Error Commit(std::optional<mode_t> mode = std::nullopt);

 private:
  DurableFile(std::string path, std::string temp, UniqueFd fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)) {}
  void discard();

  std::string path_;
  std::string temp_;  // empty once committed or discarded
  UniqueFd fd_;
};

// The whole of data as the new content of path, through a DurableFile.
Error ReplaceFileContents(const std::string& path, std::string_view tag, std::string_view data,
                          std::optional<mode_t> mode = std::nullopt);

}  // namespace utilz
