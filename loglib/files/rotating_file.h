// The rotating file writer of a log directory: files named by their opening
// time behind a symbolic link at the base path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/entry_writer.h"
#include "files/file_set.h"
#include "utilz/posix.h"

namespace loglib::detail {

class TaskGroup;

struct RotatingFileOptions {
  // The base path: <dir>/<stem><ext>; it becomes a link to the current file
  // <dir>/<stem>.<YYYY-MM-DD>T<hh>-<mm>-<ss><ext>.
  // Exact text: stored logs.
  std::string filename;
  std::uint32_t fileMode = 0644;
  // A folder found missing when a file is opened is made again with this
  // mode (a tmp cleaner or an operator may remove it while we log).
  std::uint32_t dirMode = 0755;
  bool localTime = false;
  // A new file starts after the write that takes the current one past
  // maxSize bytes (0: never); that write stays in the old file.
  std::int64_t maxSize = 0;
  // Handed to the cleaner, which may ignore it.
  int maxBackups = 0;
  // Bytes returned here are written at the top of every new file. See
  // SetOnNewFile for when it runs.
  std::function<std::string()> onNewFile;
  // Runs in the background after each open, once the link points at the new
  // file, with the base path, maxBackups and the files of the set.
  std::function<void(const std::string& basePath, int backups, const std::vector<DirEntry>& files)> cleaner;
  // The clock for file names; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Where the background work goes (made when empty); Close waits for it.
  std::shared_ptr<TaskGroup> tasks;
};

// Appends to the current file of the set. Opening refuses anything but a
// regular file with one link owned by the effective user (or made by this
// process and handed to the sudo user), never follows a symbolic link, and
// replaces the base-path link atomically, so a name planted in a shared
// folder cannot redirect the writes.
//
// The first file is opened by Open, so a configuration that cannot write
// fails there. After each later open the link is renewed and the cleaner
// runs in the background; bursts of opens are served by one renewal for the
// newest file. A new file that cannot be opened is the error of every line
// written until it can (they go on into the old file); a missing folder is
// made again.
class RotatingFileWriter final : public Writer, public EntryWriter, public BatchEntryWriter, public Closer {
 public:
  // Opens the first file and links it; errors name the path.
  static utilz::Result<std::shared_ptr<RotatingFileWriter>> Open(RotatingFileOptions options);
  // Opens the first file but leaves the link and the folder's files alone
  // until Publish, so that a configuration that fails after the open
  // changes nothing: Discard then closes the file and removes it when this
  // writer made it.
  static utilz::Result<std::shared_ptr<RotatingFileWriter>> OpenUnpublished(RotatingFileOptions options);
  utilz::Error Publish();
  void Discard();
  ~RotatingFileWriter() override;

  utilz::Error Write(std::string_view data) override;
  utilz::Result<std::size_t> WriteEntry(const Entry& entry) override;
  // Writes the lines with as few system calls as rotation allows.
  utilz::Result<std::size_t> WriteEntries(const Entry* entries, std::size_t n) override;
  // Closes the file and waits for the background work (link renewal,
  // cleaning, compressions) to finish.
  utilz::Error Close() override;

  // Starts a new file now (the daily rotation); the old one is closed.
  utilz::Error Rotate();

  // For a writer that leads every file with a line of its own (the chain
  // signer), whose bytes must be made after the file is known. PrepareWrite
  // opens a due file now (a failed open is tried again, as Write does) and
  // returns the bytes the current file takes before a write passes the size
  // limit: INT64_MAX without a limit, 0 while the next file is due.
  // WriteThenRotate writes without opening a new file first, then starts the
  // next file when the limit was passed.
  std::int64_t PrepareWrite();
  utilz::Error WriteThenRotate(std::string_view data);

  // Replaces the new-file callback; it applies from the next file opened.
  // The callback runs under this writer's lock, in the thread that opens the
  // file, so it must not call back into this writer.
  void SetOnNewFile(std::function<std::string()> onNewFile);

  // Runs every Rotate through gate, which must call its argument once: the
  // chain signer lets a rotation happen only between two of its lines, so
  // a new file begins with its start line.
  using RotateGate = std::function<utilz::Error(const std::function<utilz::Error()>& rotate)>;
  void SetRotateGate(RotateGate gate);

  // Path of the file being written.
  std::string CurrentPath() const;
  // The file name for an opening time.
  static std::string FileNameFor(const std::string& basePath, std::chrono::system_clock::time_point t, bool local);

 private:
  explicit RotatingFileWriter(RotatingFileOptions options);
  utilz::Error openNewLocked(bool first);
  utilz::Error writeLocked(std::string_view data);
  utilz::Error writevLocked(const Entry* entries, std::size_t n);
  // After a write: starts the next file when the size limit was passed; a
  // failed open is tried again at most once per second, and its error
  // stands until then.
  utilz::Error rotateIfDueLocked();
  void postHousekeepingLocked();
  void housekeep();

  const RotatingFileOptions opt_;
  const std::shared_ptr<TaskGroup> tasks_;
  mutable std::mutex mu_;  // guards the fields below
  std::function<std::string()> onNewFile_;
  RotateGate rotateGate_;
  utilz::UniqueFd fd_;
  std::string current_;
  std::int64_t written_ = 0;  // bytes in the current file since it was opened
  bool closed_ = false;
  bool rotateDue_ = false;
  std::int64_t failedOpenSecond_ = INT64_MIN;
  utilz::Error openErr_;    // of the last failed open while one is due
  bool madeFirst_ = false;  // the first file did not exist before
  std::string linkWanted_;  // target the background renewal should link
  bool housekeepingPosted_ = false;
};

// Gives the symbolic link at path to uid:gid, acting on the link itself
// through a descriptor, and only when it is still the link this process
// made: owned by the effective user and pointing at target.
utilz::Error handOverLink(const std::string& path, const std::string& target, unsigned uid, unsigned gid);

// Makes the log folder dir and any missing parents with mode; the error
// names the folder.
utilz::Error makeLogFolder(const std::string& dir, mode_t mode);

}  // namespace loglib::detail
