/*
 * Opens log files named by their opening time and points the base path at the current one through
 * a symbolic link. Open and Rotate both run openNewLocked under mu_. It opens the file without
 * following links and rejects anything but a single-link regular file that belongs to this
 * process. It then builds a fresh link under a temporary name and renames it over the base path.
 * Writes append through writeLocked, which counts bytes into written_. When root runs under sudo,
 * the file and link go to SUDO_UID:SUDO_GID, and a process-wide set of device/inode pairs lets a
 * later reopen accept that file.
 */
#include "rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string_view>
#include <utility>

#include "utilz/format.h"

namespace loglib::detail {

namespace {

// Files this process made and gave to the sudo user. Reopening one is not a
// plant, though the effective user no longer owns it.
struct HandedOver {
  std::mutex mu;
  std::set<std::pair<dev_t, ino_t>> ids;
};
HandedOver& handedOver() {
  // Allocated once and never deleted, so the set stays usable from any thread until the process
  // exits.
  static HandedOver* h = new HandedOver();
  return *h;
}

bool wasHandedOver(const struct stat& st) {
  HandedOver& h = handedOver();
  std::lock_guard lk(h.mu);
  // A file counts by device and inode, not by name, so a different file later placed at the same
  // name is not accepted.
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
  // An unset or empty variable gives 0, and so does an all-digit value of 0, so 0 always means "no
  // hand-over".
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  // The whole string must be digits that fit in 32 bits: "1000" gives 1000, while "12x" or a value
  // above 0xffffffff gives 0.
  return (*end == '\0' && n <= 0xffffffffUL) ? static_cast<unsigned>(n) : 0;
}

}  // namespace

utilz::Error handOverLink(const std::string& path, const std::string& target, unsigned uid, unsigned gid) {
  // O_PATH with O_NOFOLLOW opens the link itself, and every later check and the chown act on this
  // descriptor, so a name swapped after the open cannot be chowned instead.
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

std::string RotatingFileWriter::FileNameFor(const std::string& basePath, std::chrono::system_clock::time_point t,
                                            bool local) {
  const std::string dir = utilz::DirOf(basePath);
  const std::string base = utilz::BaseOf(basePath);
  const auto dot = base.rfind('.');
  const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  // Sub-second parts are dropped, so two opens within the same second produce the same name.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  std::string name = stem + "." + stamp + ext;
  // For "app.log" the result is "app.<stamp>.log" and for "app" it is "app.<stamp>". The dot is
  // searched in the base name only, so dots in the directory do not count. A path without "/"
  // stays relative.
  if (basePath.find('/') == std::string::npos) return name;
  // A file directly under "/" gives "/name" rather than "//name".
  return dir == "/" ? "/" + name : dir + "/" + name;
}

utilz::Result<std::shared_ptr<RotatingFileWriter>> RotatingFileWriter::Open(RotatingFileOptions options) {
  std::shared_ptr<RotatingFileWriter> w(new RotatingFileWriter(std::move(options)));
  std::lock_guard lk(w->mu_);
  // The writer is only returned when its first file opened and was linked; otherwise the error is
  // returned and the object is released.
  if (utilz::Error e = w->openNewLocked(); !e.ok()) return e;
  return w;
}

RotatingFileWriter::~RotatingFileWriter() = default;

utilz::Error RotatingFileWriter::openNewLocked() {
  const auto now = opt_.now ? opt_.now() : std::chrono::system_clock::now();
  const std::string path = FileNameFor(opt_.filename, now, opt_.localTime);
  const unsigned uid = sudoId("SUDO_UID"), gid = sudoId("SUDO_GID");
  // Hand-over happens only when the effective user is root and both SUDO ids parsed as non-zero.
  const bool handOver = ::geteuid() == 0 && uid != 0 && gid != 0;
  // O_NONBLOCK: a planted fifo must fail here instead of blocking the open.
  utilz::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                            static_cast<mode_t>(opt_.fileMode & 0777)));
  if (!fd.valid()) {
    return utilz::Errorf("loglib: open log file %s: %w", path, utilz::ErrnoError("open"));
  }
  // Whatever was at that name before us must be our own plain file: owned
  // by the effective user, or made by this process and given to the sudo user.
  struct stat st {};
  // S_ISREG rejects fifos and devices. st_nlink == 1 rejects a hard link to some other file.
  // O_NOFOLLOW has already refused a symbolic link at the name.
  const bool ours = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                    (st.st_uid == ::geteuid() || (handOver && st.st_uid == uid && wasHandedOver(st)));
  if (!ours) {
    return utilz::Errorf(
        "loglib: refusing log file %s: not a regular file with a single link owned by the effective user", path);
  }
  (void)::fcntl(fd.get(), F_SETFL, O_APPEND);
  std::string header;
  // The header is fetched before the link is made, under mu_, so the callback must not re-enter
  // this writer.
  if (onNewFile_) header = onNewFile_();

  // The link: a fresh temporary link renamed over the base path, so whatever
  // was planted there is replaced, never written through.
  static std::atomic<unsigned> counter{0};
  const std::string target = utilz::BaseOf(path);
  std::string tmp;
  int rc = -1;
  // Up to 100 names are tried. The pid separates processes, and the static counter separates
  // writers and attempts within this process. Only EEXIST moves on to the next name.
  for (int attempt = 0; attempt < 100 && rc != 0; ++attempt) {
    tmp = utilz::Sprintf("%s.%d.%d.tmp-link", opt_.filename, static_cast<int>(::getpid()),
                         static_cast<int>(counter.fetch_add(1)));
    rc = ::symlink(target.c_str(), tmp.c_str());
    if (rc != 0 && errno != EEXIST) break;
  }
  // After 100 taken names, errno is still EEXIST from the last attempt.
  if (rc != 0) {
    utilz::Error cause = utilz::ErrnoError("symlink");
    return utilz::Errorf("loglib: link %s to the log file: %w", opt_.filename, cause);
  }
  if (handOver) {
    if (utilz::Error e = handOverLink(tmp, target, uid, gid); !e.ok()) {
      ::unlink(tmp.c_str());
      return utilz::Errorf("loglib: link %s to the log file: %w", opt_.filename, e);
    }
    // A failed chown is not reported, but then the file is not noted, so a reopen of it would be
    // refused.
    if (::fchown(fd.get(), uid, gid) == 0) noteHandedOver(st);
  }
  // rename replaces whatever sits at the base path in one step, so readers never see the name
  // missing.
  if (::rename(tmp.c_str(), opt_.filename.c_str()) != 0) {
    utilz::Error cause = utilz::ErrnoError("rename");
    ::unlink(tmp.c_str());
    return utilz::Errorf("loglib: link %s to the log file: %w", opt_.filename, cause);
  }

  // The previous descriptor is replaced only after the link succeeded, so a failed rotation leaves
  // writes going to the old file.
  fd_ = std::move(fd);
  current_ = path;
  written_ = 0;
  // The header goes through writeLocked, so it counts in written_ and fails like any other write.
  if (!header.empty()) return writeLocked(header);
  return {};
}

utilz::Error RotatingFileWriter::writeLocked(std::string_view data) {
  if (closed_ || !fd_.valid()) return utilz::Error::New("loglib: log file is closed");
  if (utilz::Error e = utilz::WriteAll(fd_.get(), data); !e.ok()) {
    return utilz::Errorf("loglib: write log file %s: %w", current_, utilz::Error::Wrap("write", e));
  }
  // Only fully written data is counted.
  written_ += static_cast<std::int64_t>(data.size());
  return {};
}

utilz::Error RotatingFileWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  return writeLocked(data);
}

utilz::Result<std::size_t> RotatingFileWriter::WriteEntry(const Entry& entry) {
  if (utilz::Error e = Write(entry.line); !e.ok()) return e;
  return entry.line.size();
}

utilz::Error RotatingFileWriter::Close() {
  std::lock_guard lk(mu_);
  // A second Close returns success without touching the descriptor.
  if (closed_) return {};
  // The writer is marked closed before the descriptor is closed, so even a failed close leaves
  // later writes and rotations refused.
  closed_ = true;
  if (utilz::Error e = fd_.Close(); !e.ok()) return utilz::Errorf("loglib: close log file %s: %w", current_, utilz::Error::Wrap("close", e));
  return {};
}

utilz::Error RotatingFileWriter::Rotate() {
  std::lock_guard lk(mu_);
  if (closed_) return utilz::Error::New("loglib: log file is closed");
  return openNewLocked();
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
