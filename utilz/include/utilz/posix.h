// The small POSIX chores every module needs: descriptor ownership, reads and
// writes that survive signals and short transfers, path folders, and owners
// for the crypto library's contexts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "utilz/error.h"

struct evp_md_ctx_st;
struct evp_pkey_st;

namespace utilz {

// Owns one file descriptor and closes it when dropped. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (its error is lost) and takes fd.
  void reset(int fd = -1);
  // Closes the held descriptor and reports the system's error (its own
  // text), for writers whose data is only safe once close succeeded. Empty
  // afterwards either way.
  Error Close();

 private:
  int fd_ = -1;
};

// Writes all of data, resuming after signals and short writes. The error is
// the system's own text; callers add what was written.
Error WriteAll(int fd, std::string_view data);

// One read that resumes after signals: the byte count, 0 at end of file,
// or -1 with errno set.
ssize_t ReadSome(int fd, void* buf, std::size_t len);

// Reads until len bytes or end of file, resuming after signals and short
// reads; the count is below len only at end of file. Errors as WriteAll.
Result<std::size_t> ReadFull(int fd, void* buf, std::size_t len);

// The folder part of a path: "." for a bare name, "/" for a name directly
// under the root.
std::string DirOf(std::string_view path);

// The part after the last "/".
std::string BaseOf(std::string_view path);

// Reads at most limit bytes from the start of the regular file at path.
// The open never blocks and the file must be a regular one: a FIFO, a
// device or a folder is refused at once ("<path>: not a regular file",
// kind EINVAL). A longer file shows up as its first limit bytes.
Result<std::string> ReadRegularFileHead(const std::string& path, std::size_t limit);

// fsync of a folder, so that names created, renamed or removed in it last.
Error FsyncDir(const std::string& path);

// Fills buf with len bytes from the kernel's random source, resuming after
// signals and short reads.
Error RandomBytes(void* buf, std::size_t len);

// Creates path and its missing parents with mode (reduced by the umask). An
// existing folder is success; anything else in the way fails with ENOTDIR.
Error MkdirAll(const std::string& path, mode_t mode);

struct DigestCtxDeleter {
  void operator()(evp_md_ctx_st* ctx) const;
};
// An owned digest context; empty when it could not be made.
using DigestCtx = std::unique_ptr<evp_md_ctx_st, DigestCtxDeleter>;
DigestCtx NewDigestCtx();

struct PkeyDeleter {
  void operator()(evp_pkey_st* key) const;
};
using PkeyPtr = std::unique_ptr<evp_pkey_st, PkeyDeleter>;

}  // namespace utilz
