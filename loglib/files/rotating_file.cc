/*
 * Writes log lines into a file named by its opening time and keeps a symbolic link at the base
 * path pointing at it, starting a new file when the size limit is passed or Rotate is called.
 * Every open goes through openNewLocked under mu_, which accepts only a plain single-link file
 * owned by the right user. Link renewal and the cleaner run later, as one queued housekeeping task
 * on tasks_. Open is OpenUnpublished followed by Publish, and Discard undoes an unpublished open.
 * The write paths call rotateIfDueLocked around each write, so an open that failed is retried, at
 * most once per second.
 */
#include "files/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>

#include "core/tasks.h"
#include "files/file_name_stamp.h"
#include "utilz/format.h"
#include "utilz/posix.h"

namespace loglib::detail {

namespace {

// Files this process made and gave to the sudo user. Reopening one is not a
// plant, though the effective user no longer owns it.
struct HandedOver {
  std::mutex mu;
  // Keyed by device and inode, so a file is recognised by identity rather than by name; another
  // file put at the same path later does not carry the mark.
  std::set<std::pair<dev_t, ino_t>> ids;
};
HandedOver& handedOver() {
  // Allocated once and never deleted, so the set is never destroyed and stays usable from any
  // thread until the process ends.
  static HandedOver* h = new HandedOver();
  return *h;
}

bool wasHandedOver(const struct stat& st) {
  HandedOver& h = handedOver();
  std::lock_guard lk(h.mu);
  return h.ids.count({st.st_dev, st.st_ino}) > 0;
}

void noteHandedOver(const struct stat& st) {
  HandedOver& h = handedOver();
  std::lock_guard lk(h.mu);
  h.ids.insert({st.st_dev, st.st_ino});
}

// SUDO_UID / SUDO_GID as non-zero numbers, or 0.
unsigned sudoId(const char* name) {
  const char* v = std::getenv(name);
  // An unset or empty variable gives 0, which callers read as "no sudo user"; a literal "0" gives
  // 0 as well.
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  // The whole text must parse and fit in 32 bits: "1000" gives 1000, while "1000x" or
  // "99999999999" gives 0.
  return (*end == '\0' && n <= 0xffffffffUL) ? static_cast<unsigned>(n) : 0;
}

// Points the link at base path to target (see below).
utilz::Error relink(const std::string& basePath, const std::string& target);

}  // namespace

utilz::Error handOverLink(const std::string& path, const std::string& target, unsigned uid, unsigned gid) {
  // O_PATH with O_NOFOLLOW opens the link itself rather than its target. The stat, readlink and
  // chown below then use an empty path with AT_EMPTY_PATH, so they all act on this same link even
  // if the name is swapped meanwhile.
  const utilz::UniqueFd link(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link.valid()) return utilz::ErrnoError("open link " + path);
  const int fd = link.get();
  utilz::Error err;
  struct stat st {};
  char buf[4096];
  if (::fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    err = utilz::ErrnoError("stat link " + path);
  } else if (!S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) {
    err = utilz::Error::New("link " + path + " is not the link this process made");
  } else if (const ssize_t n = ::readlinkat(fd, "", buf, sizeof buf);
             n < 0 || std::string_view(buf, static_cast<std::size_t>(n)) != target) {
    err = utilz::Error::New("link " + path + " is not the link this process made");
  } else if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    err = utilz::ErrnoError("chown link " + path);
  }
  return err;
}

// Exact text: console transcripts.
utilz::Error makeLogFolder(const std::string& dir, mode_t mode) {
  if (utilz::Error e = utilz::MkdirAll(dir, mode); !e.ok()) {
    return utilz::Errorf("loglib: create log directory %s: %w", dir, e);
  }
  return {};
}

// Example: "/var/log/app.log" with stamp S gives "/var/log/app.S.log", and "/app" gives "/app.S".
// A bare "app.log" gives "app.S.log" with no "./" in front. Only the last dot splits, so
// "app.tar.log" keeps "app.tar" as its stem.
std::string RotatingFileWriter::FileNameFor(const std::string& basePath, std::chrono::system_clock::time_point t,
                                            bool local) {
  const std::string dir = utilz::DirOf(basePath);
  const std::string base = utilz::BaseOf(basePath);
  const auto dot = base.rfind('.');
  const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  std::string name = stem + "." + fileNameStamp(t, local) + ext;
  if (basePath.find('/') == std::string::npos) return name;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// When no task group is given, a private one is made, so tasks_ is never null afterwards.
RotatingFileWriter::RotatingFileWriter(RotatingFileOptions options)
    : opt_(std::move(options)),
      tasks_(opt_.tasks ? opt_.tasks : std::make_shared<TaskGroup>()),
      onNewFile_(opt_.onNewFile) {}

utilz::Result<std::shared_ptr<RotatingFileWriter>> RotatingFileWriter::Open(RotatingFileOptions options) {
  auto w = OpenUnpublished(std::move(options));
  if (!w.ok()) return w;
  if (utilz::Error e = w.value()->Publish(); !e.ok()) {
    // Publish failed before the link was replaced, so Discard leaves the folder as it was: it
    // closes the file and removes it only when this writer created it.
    w.value()->Discard();
    return e;
  }
  return w;
}

utilz::Result<std::shared_ptr<RotatingFileWriter>> RotatingFileWriter::OpenUnpublished(RotatingFileOptions options) {
  // The constructor is private, hence new rather than make_shared. The lock is taken because
  // openNewLocked expects mu_ to be held.
  std::shared_ptr<RotatingFileWriter> w(new RotatingFileWriter(std::move(options)));
  std::lock_guard lk(w->mu_);
  // first=true records madeFirst_ and skips the link and the housekeeping; Publish does both.
  if (utilz::Error e = w->openNewLocked(true); !e.ok()) return e;
  return w;
}

utilz::Error RotatingFileWriter::Publish() {
  std::lock_guard lk(mu_);
  if (closed_) return utilz::Error::New("loglib: log file is closed");
  // The link holds only the base name, so it is relative and resolves inside the log folder.
  if (utilz::Error e = relink(opt_.filename, utilz::BaseOf(current_)); !e.ok()) {
    return utilz::Errorf("loglib: link %s to the log file: %w", opt_.filename, e);
  }
  if (opt_.cleaner) postHousekeepingLocked();
  return {};
}

void RotatingFileWriter::Discard() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    fd_.reset();
    // Only a file created by the exclusive open is removed; a file that already existed and was
    // reopened stays.
    if (madeFirst_) ::unlink(current_.c_str());
  }
  // Done after the lock is released, because a running housekeep task takes mu_ itself.
  tasks_->Seal();
  tasks_->Wait();
}

RotatingFileWriter::~RotatingFileWriter() {
  // Background work holds this writer; it must end first.
  tasks_->Wait();
}

namespace {

// Points the link at base path to target: a fresh temporary link renamed over
// it, so whatever was planted there is replaced, never written through. Root
// working for a sudo user gives the link to that user.
utilz::Error relink(const std::string& basePath, const std::string& target) {
  const unsigned uid = sudoId("SUDO_UID"), gid = sudoId("SUDO_GID");
  // The hand-over happens only when running as root with both sudo ids set and non-zero.
  const bool handOver = ::geteuid() == 0 && uid != 0 && gid != 0;
  // The counter is shared by every call in the process and is combined with the pid, so temporary
  // names differ across threads and processes. EEXIST, from a leftover or planted name, moves on
  // to the next number for up to 100 tries; any other error stops at once.
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int rc = -1;
  for (int attempt = 0; attempt < 100 && rc != 0; ++attempt) {
    tmp = utilz::Sprintf("%s.%d.%d.tmp-link", basePath, static_cast<int>(::getpid()),
                         static_cast<int>(counter.fetch_add(1)));
    rc = ::symlink(target.c_str(), tmp.c_str());
    if (rc != 0 && errno != EEXIST) break;
  }
  if (rc != 0) return utilz::ErrnoError("symlink");
  if (handOver) {
    // Done on the temporary name before the rename, so the base path never shows a link with the
    // wrong owner.
    if (utilz::Error e = handOverLink(tmp, target, uid, gid); !e.ok()) {
      ::unlink(tmp.c_str());
      return e;
    }
  }
  // rename replaces whatever is at basePath in one step, so a reader sees either the old entry or
  // the new link, never neither.
  if (::rename(tmp.c_str(), basePath.c_str()) != 0) {
    utilz::Error cause = utilz::ErrnoError("rename");
    ::unlink(tmp.c_str());
    return cause;
  }
  return {};
}

}  // namespace

utilz::Error RotatingFileWriter::openNewLocked(bool first) {
  const auto now = opt_.now ? opt_.now() : std::chrono::system_clock::now();
  const std::string path = FileNameFor(opt_.filename, now, opt_.localTime);
  const unsigned uid = sudoId("SUDO_UID"), gid = sudoId("SUDO_GID");
  const bool handOver = ::geteuid() == 0 && uid != 0 && gid != 0;
  // O_NONBLOCK: a planted fifo must fail here instead of blocking the open.
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // Only the permission bits of fileMode are used; the process umask still applies when the file
  // is created.
  const auto mode = static_cast<mode_t>(opt_.fileMode & 0777);
  utilz::UniqueFd fd;
  bool made = false;
  // Exclusive first, so we know whether the file is ours to remove again.
  for (int attempt = 0; attempt < 3 && !fd.valid(); ++attempt) {
    // Each try creates the file exclusively and, on EEXIST, opens the existing one without
    // O_CREAT. ENOENT from either open means the folder is gone, so it is made again and the open
    // is retried, up to 3 tries; any other error ends the loop.
    fd.reset(::open(path.c_str(), flags | O_CREAT | O_EXCL, mode));
    made = fd.valid();
    if (!made && errno == EEXIST) fd.reset(::open(path.c_str(), flags));
    if (fd.valid() || errno != ENOENT) break;
    // The folder went away (a tmp cleaner, an operator): make it again.
    if (utilz::Error e = makeLogFolder(utilz::DirOf(path), static_cast<mode_t>(opt_.dirMode & 0777)); !e.ok()) {
      return e;
    }
  }
  // Exact text: console transcripts (here and below).
  if (!fd.valid()) {
    return utilz::Errorf("loglib: open log file %s: %w", path, utilz::ErrnoError("open"));
  }
  // Whatever was at that name before us must be our own plain file: owned
  // by the effective user, or made by this process and given to the sudo user.
  struct stat st {};
  // S_ISREG rejects fifos, devices and directories, and st_nlink == 1 rejects a hard link to
  // someone else's file. A file owned by the sudo user passes only if its device and inode were
  // recorded by noteHandedOver. Example: as root under sudo with SUDO_UID 1000, a planted file
  // owned by 1000 is refused.
  const bool ours = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                    (st.st_uid == ::geteuid() || (handOver && st.st_uid == uid && wasHandedOver(st)));
  if (!ours) {
    return utilz::Errorf(
        "loglib: refusing log file %s: not a regular file with a single link owned by the effective user", path);
  }
  (void)::fcntl(fd.get(), F_SETFL, O_APPEND);  // best-effort
  // Recorded only when the chown succeeded; st still shows the old owner, but only the device and
  // inode are stored.
  if (handOver && ::fchown(fd.get(), uid, gid) == 0) noteHandedOver(st);

  fd_ = std::move(fd);
  current_ = path;
  // The size limit counts only bytes written since this open, not bytes already in a reopened
  // file.
  written_ = 0;
  rotateDue_ = false;
  if (first) madeFirst_ = made;
  std::string header;
  if (onNewFile_) header = onNewFile_();

  // The first file is linked and cleaned for by Publish.
  if (!first) {
    // The target is stored rather than linked now. Since postHousekeepingLocked posts at most one
    // task, several opens before it runs end in a single relink to the newest file.
    linkWanted_ = utilz::BaseOf(path);
    postHousekeepingLocked();
  }
  // The header goes through writeLocked, so it counts toward written_ and the size limit.
  if (!header.empty()) return writeLocked(header);
  return {};
}

void RotatingFileWriter::postHousekeepingLocked() {
  if (housekeepingPosted_) return;
  housekeepingPosted_ = true;
  // The task holds the writer only while it runs; Close waits for it.
  tasks_->Post(TaskGroup::kHousekeeping, [this] { housekeep(); });
}

void RotatingFileWriter::housekeep() {
  std::string target;
  {
    std::lock_guard lk(mu_);
    // The flag is cleared and the target taken under the lock before the slow work, so an open
    // during the relink posts a fresh task instead of being lost.
    housekeepingPosted_ = false;
    target = std::exchange(linkWanted_, std::string());
  }
  // A failed relink is ignored, and the link keeps its previous target.
  if (!target.empty()) (void)relink(opt_.filename, target);  // best-effort
  if (!opt_.cleaner) return;
  const std::string base = utilz::BaseOf(opt_.filename);
  const auto dot = base.rfind('.');
  const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  // The cleaner gets the files in the base path's folder that listLogFiles matches by stem and
  // extension.
  opt_.cleaner(opt_.filename, opt_.maxBackups, listLogFiles(utilz::DirOf(opt_.filename), stem, ext, false));
}

utilz::Error RotatingFileWriter::writeLocked(std::string_view data) {
  if (closed_ || !fd_.valid()) return utilz::Error::New("loglib: log file is closed");
  if (utilz::Error e = utilz::WriteAll(fd_.get(), data); !e.ok()) {
    return utilz::Errorf("loglib: write log file %s: %w", current_, utilz::Error::Wrap("write", e));
  }
  // Counted only after the whole buffer was written.
  written_ += static_cast<std::int64_t>(data.size());
  return {};
}

utilz::Error RotatingFileWriter::writevLocked(const Entry* entries, std::size_t n) {
  if (closed_ || !fd_.valid()) return utilz::Error::New("loglib: log file is closed");
  // At most 1024 pieces go into one call; the remaining entries go out in later rounds of the
  // outer loop.
  constexpr std::size_t kMaxIov = 1024;
  iovec iov[kMaxIov];
  std::size_t done = 0;     // entries fully written
  std::size_t partial = 0;  // bytes of entries[done] already written
  while (done < n) {
    // Lines that lie back to back in memory go out as one piece.
    std::size_t cnt = 0;
    for (std::size_t i = done; i < n; ++i) {
      // For the first unfinished entry, writing resumes past the bytes a short write already took.
      const std::size_t skip = i == done ? partial : 0;
      const char* p = entries[i].line.data() + skip;
      const std::size_t len = entries[i].line.size() - skip;
      // Merging is checked before the full-array test, so a contiguous line still joins the last
      // piece when the array is full. Example: lines at buffer offsets 0–10 and 10–25 become one
      // 25-byte piece.
      if (cnt > 0 && static_cast<const char*>(iov[cnt - 1].iov_base) + iov[cnt - 1].iov_len == p) {
        iov[cnt - 1].iov_len += len;
        continue;
      }
      if (cnt == kMaxIov) break;
      iov[cnt].iov_base = const_cast<char*>(p);
      iov[cnt].iov_len = len;
      ++cnt;
    }
    // One piece (a lone line) skips the vector's copy-in.
    const ssize_t w = utilz::RetryOnEintr([&] {
      return cnt == 1 ? ::write(fd_.get(), iov[0].iov_base, iov[0].iov_len)
                      : ::writev(fd_.get(), iov, static_cast<int>(cnt));
    });
    if (w < 0) {
      return utilz::Errorf("loglib: write log file %s: %w", current_, utilz::ErrnoError("write"));
    }
    // Counts the bytes actually written, including those of a short write.
    written_ += w;
    std::size_t left = static_cast<std::size_t>(w);
    // Example: lines of 10 and 20 bytes with w=15 finish the first line and leave partial=5 in the
    // second, so the next round writes the second line's last 15 bytes.
    while (left > 0 && done < n) {
      const std::size_t rest = entries[done].line.size() - partial;
      if (left >= rest) {
        left -= rest;
        ++done;
        partial = 0;
      } else {
        partial += left;
        left = 0;
      }
    }
    // Steps over lines with nothing left to write. When only empty lines remain, the write returns
    // 0 and the loop above cannot advance done.
    while (done < n && entries[done].line.size() == partial) {
      ++done;
      partial = 0;
    }
  }
  return {};
}

utilz::Error RotatingFileWriter::rotateIfDueLocked() {
  // The comparison is strict: with maxSize 100, written_ of 100 is not due, but 101 is.
  if (opt_.maxSize > 0 && written_ > opt_.maxSize) rotateDue_ = true;
  if (!rotateDue_ || closed_) return {};
  const auto now = opt_.now ? opt_.now() : std::chrono::system_clock::now();
  const std::int64_t sec = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  // Within the wall-clock second of the last failure, the stored error is returned without trying
  // again, so a burst of writes costs one failed open per second.
  if (sec == failedOpenSecond_) return openErr_;
  utilz::Error e = openNewLocked(false);
  // On success both the second and the stored error are cleared.
  failedOpenSecond_ = e.ok() ? INT64_MIN : sec;
  openErr_ = e;
  return e;
}

utilz::Error RotatingFileWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  // A rotation that failed earlier is tried again.
  (void)rotateIfDueLocked();  // retried
  // The retry comes first, so this data lands in the new file if the earlier failed open now
  // works.
  utilz::Error e = writeLocked(data);
  utilz::Error r = rotateIfDueLocked();
  // A write error is reported ahead of a rotation error.
  return e.ok() ? r : e;
}

std::int64_t RotatingFileWriter::PrepareWrite() {
  std::lock_guard lk(mu_);
  (void)rotateIfDueLocked();  // retried
  if (opt_.maxSize <= 0) return INT64_MAX;
  if (rotateDue_) return 0;
  // Clamped at zero: with maxSize 100 and written_ 100, the file is not yet due, but no more bytes
  // fit.
  return std::max<std::int64_t>(0, opt_.maxSize - written_);
}

utilz::Error RotatingFileWriter::WriteThenRotate(std::string_view data) {
  std::lock_guard lk(mu_);
  utilz::Error e = writeLocked(data);
  utilz::Error r = rotateIfDueLocked();
  return e.ok() ? r : e;
}

utilz::Result<std::size_t> RotatingFileWriter::WriteEntry(const Entry& entry) {
  // Reports the line's size, counted only when the whole line was written.
  if (utilz::Error e = Write(entry.line); !e.ok()) return e;
  return entry.line.size();
}

utilz::Result<std::size_t> RotatingFileWriter::WriteEntries(const Entry* entries, std::size_t n) {
  std::lock_guard lk(mu_);
  (void)rotateIfDueLocked();  // retried
  utilz::Error first;
  std::size_t total = 0;
  std::size_t from = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bytes += entries[i].line.size();
    total += entries[i].line.size();
    // The line that passes the limit ends this file's share of the batch.
    const bool crosses = opt_.maxSize > 0 && !rotateDue_ && written_ + static_cast<std::int64_t>(bytes) > opt_.maxSize;
    if (!crosses && i + 1 < n) continue;
    utilz::Error e = writevLocked(entries + from, i + 1 - from);
    if (e.ok()) e = rotateIfDueLocked();
    // Keeps the first error but still writes the remaining groups; any error replaces the byte
    // total in the result.
    if (!e.ok() && first.ok()) first = e;
    from = i + 1;
    bytes = 0;
  }
  if (!first.ok()) return first;
  return total;
}

utilz::Error RotatingFileWriter::Close() {
  utilz::Error result;
  {
    std::lock_guard lk(mu_);
    // A second Close returns success and does nothing more.
    if (closed_) return {};
    closed_ = true;
    if (utilz::Error e = fd_.Close(); !e.ok()) {
      result = utilz::Errorf("loglib: close log file %s: %w", current_, utilz::Error::Wrap("close", e));
    }
  }
  tasks_->Seal();
  // Waits outside the lock, because housekeep takes mu_.
  tasks_->Wait();
  return result;
}

utilz::Error RotatingFileWriter::Rotate() {
  RotateGate gate;
  {
    std::lock_guard lk(mu_);
    // The gate is copied under the lock and called without it: the gate calls rotate, which takes
    // mu_, and std::mutex cannot be locked twice by one thread.
    gate = rotateGate_;
  }
  const std::function<utilz::Error()> rotate = [this] {
    std::lock_guard lk(mu_);
    if (closed_) return utilz::Error::New("loglib: log file is closed");
    // Due until it succeeds, so a failed one is tried again and reported.
    rotateDue_ = true;
    return rotateIfDueLocked();
  };
  return gate ? gate(rotate) : rotate();
}

void RotatingFileWriter::SetRotateGate(RotateGate gate) {
  std::lock_guard lk(mu_);
  rotateGate_ = std::move(gate);
}

void RotatingFileWriter::SetOnNewFile(std::function<std::string()> onNewFile) {
  std::lock_guard lk(mu_);
  onNewFile_ = std::move(onNewFile);
}

std::string RotatingFileWriter::CurrentPath() const {
  std::lock_guard lk(mu_);
  return current_;
}

}  // namespace loglib::detail
