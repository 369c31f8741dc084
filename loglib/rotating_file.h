// The rotating file writer of a log directory: files named by their opening
// time behind a symbolic link at the base path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loglib/writer.h"
#include "utilz/posix.h"

namespace loglib::detail {

// One file of the set, as the cleaner sees it.
struct DirEntry {
  std::string name;
  std::int64_t size = 0;
};

struct RotatingFileOptions {
  // The base path: <dir>/<stem><ext>; it becomes a link to the current file
  // <dir>/<stem>.<YYYY-MM-DD>T<hh>-<mm>-<ss><ext>.
  std::string filename;
  std::uint32_t fileMode = 0644;
  bool localTime = false;
  // Size that starts a new file (0: never) and the backup count handed to
  // the cleaner. Size rotation is not done yet; the limit is only kept.
  std::int64_t maxSize = 0;
  int maxBackups = 0;
  // Bytes returned here are written at the top of every new file. See
  // SetOnNewFile for when it runs.
  std::function<std::string()> onNewFile;
  // The cleaner: to run after each open with the base path, the backup count
  // and the files of the set. Not called yet; it comes with retention.
  std::function<void(const std::string& basePath, int backups, const std::vector<DirEntry>& files)> cleaner;
  // The clock for file names; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Appends to the current file of the set. Opening refuses anything but a
// regular file with one link owned by the effective user, never follows a
// symbolic link, and replaces the base-path link atomically, so a name
// planted in a shared folder cannot redirect the writes.
class RotatingFileWriter final : public Writer, public EntryWriter, public Closer {
 public:
  // Opens the first file and links it; errors name the path.
  static utilz::Result<std::shared_ptr<RotatingFileWriter>> Open(RotatingFileOptions options);
  ~RotatingFileWriter() override;

  utilz::Error Write(std::string_view data) override;
  utilz::Result<std::size_t> WriteEntry(const Entry& entry) override;
  utilz::Error Close() override;

  // Starts a new file now (the daily rotation); the old one is closed.
  utilz::Error Rotate();

  // Replaces the new-file callback; it applies from the next file opened.
  // The callback runs under this writer's lock, in the thread that opens the
  // file, so it must not call back into this writer.
  void SetOnNewFile(std::function<std::string()> onNewFile);

  // Path of the file being written.
  std::string CurrentPath() const;
  // The file name for an opening time.
  static std::string FileNameFor(const std::string& basePath, std::chrono::system_clock::time_point t, bool local);

 private:
  explicit RotatingFileWriter(RotatingFileOptions options) : opt_(std::move(options)), onNewFile_(opt_.onNewFile) {}
  utilz::Error openNewLocked();
  utilz::Error writeLocked(std::string_view data);

  const RotatingFileOptions opt_;
  mutable std::mutex mu_;  // guards the fields below
  std::function<std::string()> onNewFile_;
  utilz::UniqueFd fd_;
  std::string current_;
  std::int64_t written_ = 0;  // bytes in the current file since it was opened
  bool closed_ = false;
};

// Gives the symbolic link at path to uid:gid, acting on the link itself
// through a descriptor, and only when it is still the link this process
// made: owned by the effective user and pointing at target.
utilz::Error handOverLink(const std::string& path, const std::string& target, unsigned uid, unsigned gid);

}  // namespace loglib::detail
