#include "copy_engine.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "console/progress_bar.h"
#include "utilz/durable_file.h"
#include "utilz/format.h"
#include "utilz/posix.h"

namespace installer {

namespace {

// Large enough that system calls vanish next to the copying, small enough
// that the bar moves several times a second on a slow disk.
constexpr std::uint64_t kChunk = 4 << 20;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool isSameFile(const std::string& path, const struct stat& source) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && sameFile(st, source);
}

// Exact text: console transcripts and stored logs (the error texts).
// Copies size bytes from src at offset to the current position of dst,
// in the kernel where the file systems allow it: copy_file_range within
// one file system, sendfile across two (from the setup's disk to a tmpfs),
// and through a buffer only when neither is offered.
utilz::Error copyBytes(int src, std::uint64_t offset, std::uint64_t size, int dst, const std::string& srcName,
                       const std::string& dstName, progressBar* bar) {
  enum class Way { kCopyRange, kSendfile, kBuffer } way = Way::kCopyRange;
  const auto refused = [] {
    return errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF;
  };
  std::unique_ptr<char[]> buf;
  for (std::uint64_t done = 0; done < size;) {
    const size_t want = static_cast<size_t>(std::min(size - done, kChunk));
    ssize_t n = -1;
    if (way == Way::kCopyRange) {
      loff_t in = static_cast<loff_t>(offset + done);
      n = utilz::RetryOnEintr([&] { return ::copy_file_range(src, &in, dst, nullptr, want, 0); });
      if (n < 0) {
        if (!refused()) return utilz::ErrnoError(utilz::Sprintf("copy %s to %s", srcName, dstName));
        way = Way::kSendfile;
        continue;
      }
    } else if (way == Way::kSendfile) {
      off_t in = static_cast<off_t>(offset + done);
      n = utilz::RetryOnEintr([&] { return ::sendfile(dst, src, &in, want); });
      if (n < 0) {
        if (!refused()) return utilz::ErrnoError(utilz::Sprintf("copy %s to %s", srcName, dstName));
        way = Way::kBuffer;
        continue;
      }
    } else {
      // Small enough to stay in the core's caches between the read and the write.
      constexpr size_t kBuffer = 128 * 1024;
      if (!buf) buf = std::make_unique_for_overwrite<char[]>(kBuffer);
      n = utilz::RetryOnEintr(
          [&] { return ::pread(src, buf.get(), std::min(want, kBuffer), static_cast<off_t>(offset + done)); });
      if (n < 0) return utilz::ErrnoError("read " + srcName);
      if (n > 0) {
        if (utilz::Error e = utilz::WriteAll(dst, {buf.get(), static_cast<size_t>(n)}); !e.ok()) {
          return utilz::Error::Wrap("write " + dstName, e);
        }
      }
    }
    if (n == 0) return utilz::Error::New(utilz::Sprintf("read %s: unexpected end of file", srcName));
    done += static_cast<std::uint64_t>(n);
    if (bar != nullptr) bar->add(static_cast<std::uint64_t>(n));
  }
  return {};
}

// Exact text: stored logs.
utilz::Error replaceWithCopy(const stepScope& step, int src, std::uint64_t offset, std::uint64_t size,
                             const std::string& srcName, const std::string& destinationPath, mode_t mode,
                             std::string_view barName, const char* copyComment, bool* replaced) {
  if (replaced != nullptr) *replaced = false;
  auto dst = utilz::DurableFile::Create(destinationPath, kTempTag);
  if (!dst.ok()) {
    step.error()
        .Tag("create_destination")
        .Error(dst.error())
        .Comment("Error creating destination file %s", destinationPath)
        .Write();
    return dst.error();
  }
  utilz::Error err;
  {
    std::optional<progressBar> bar;
    if (!barName.empty()) bar.emplace(progressBar::copyDescription(barName), size);
    err = copyBytes(src, offset, size, dst.value().fd(), srcName, destinationPath, bar ? &*bar : nullptr);
    if (bar) bar->complete();
  }
  if (!err.ok()) {
    step.error().Tag("copy").Error(err).Comment("%s", copyComment).Write();
    return err;
  }
  err = dst.value().Commit(mode, utilz::kRootOwner);
  if (replaced != nullptr) *replaced = dst.value().renamed();
  if (!err.ok()) {
    step.error()
        .Tag("commit")
        .Bool("replaced", dst.value().renamed())
        .Error(err)
        .Comment("Error completing destination file %s", destinationPath)
        .Write();
  }
  return err;
}

}  // namespace installer
