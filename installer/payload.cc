/*
 * Finds files embedded in the running program and gives, for each one, its byte range inside the
 * executable's own file. Callers first add their files to a process-wide registry with
 * RegisterEmbeddedFiles. OpenPayloadTree then keeps the entries that sit directly under one folder
 * and turns each entry's address into a file offset by walking the program's loaded segments. The
 * resulting tree reads through a descriptor of /proc/self/exe that is opened once and shared by
 * every tree.
 */
#include "installer/payload.h"

#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

#include <mutex>

#include "utilz/format.h"

namespace installer {

namespace {

std::vector<EmbeddedFile>& registry() {
  static std::vector<EmbeddedFile> files;
  return files;
}

// The file offset of an address inside the main program's loaded segments,
// or -1.
struct offsetQuery {
  std::uintptr_t addr;
  std::int64_t offset = -1;
};

int findOffset(dl_phdr_info* info, size_t, void* data) {
  auto* q = static_cast<offsetQuery*>(data);
  // The first object reported is the program itself.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    // Only the file-backed part of a segment counts, so an address in its zero-filled tail keeps
    // -1. For example, a segment with p_vaddr 0x1000 and p_offset 0x800, loaded at 0x400000, maps
    // address 0x401234 to offset 0x800 + 0x234 = 0xA34.
    if (q->addr >= start && q->addr < start + ph.p_filesz) {
      q->offset = static_cast<std::int64_t>(ph.p_offset + (q->addr - start));
      break;
    }
  }
  // A nonzero return stops dl_iterate_phdr after this first object, so shared libraries are never
  // searched.
  return 1;
}

}  // namespace

// Exact text: console transcripts (the error texts below).
bool RegisterEmbeddedFiles(std::initializer_list<EmbeddedFile> files) {
  // Duplicates are kept, and PayloadTree::Open returns the first file with a matching name.
  registry().insert(registry().end(), files.begin(), files.end());
  return true;
}

utilz::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return utilz::ErrnoError("readlink /proc/self/exe");
  // readlink adds no terminator, and a result that fills the buffer may be cut short, so it is
  // refused.
  if (static_cast<size_t>(n) == sizeof buf) return utilz::Error::New("readlink /proc/self/exe: path too long");
  return std::string(buf, static_cast<size_t>(n));
}

utilz::Result<std::shared_ptr<const OpenExecutable>> RunningExecutable() {
  static std::mutex mu;
  static std::shared_ptr<const OpenExecutable> self;
  std::lock_guard lk(mu);
  // Only success is cached; a failed open is tried again on the next call.
  if (self) return self;
  auto path = ExecutablePath();
  if (!path.ok()) return path.error();
  // The link in /proc names the very file being run, whatever happened to
  // its path since the start.
  utilz::UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return utilz::Errorf("SHA-512 of %s with error: %w", path.value(),
                         utilz::ErrnoError(utilz::Sprintf("open %s", path.value())));
  }
  auto exe = std::make_shared<OpenExecutable>();
  exe->path = std::move(path).value();
  exe->fd = std::move(fd);
  self = exe;
  return self;
}

utilz::Result<PayloadTree::File> PayloadTree::Open(std::string_view name) const {
  for (const File& f : files_) {
    if (f.name == name) return f;
  }
  return utilz::Error::FromErrno(ENOENT, utilz::Sprintf("open %s: file does not exist", name));
}

utilz::Result<PayloadTree> OpenPayloadTree(std::string_view dir) {
  const std::string prefix = std::string(dir) + "/";
  std::vector<PayloadTree::File> files;
  for (const EmbeddedFile& e : registry()) {
    if (!e.path.starts_with(prefix)) continue;
    const std::string_view name = e.path.substr(prefix.size());
    // Only direct children are kept. "dir/a" is taken, while "dir/sub/b" and "dir/" are skipped.
    if (name.empty() || name.find('/') != std::string_view::npos) continue;
    offsetQuery q{reinterpret_cast<std::uintptr_t>(e.begin)};
    if (e.end == e.begin) {
      q.offset = 0;  // nothing to read, wherever it lies
    } else {
      ::dl_iterate_phdr(findOffset, &q);
    }
    // One entry that cannot be placed fails the whole tree.
    if (q.offset < 0) return utilz::Errorf("%s: not inside the executable's file", e.path);
    files.push_back(
        {std::string(name), static_cast<std::uint64_t>(q.offset), static_cast<std::uint64_t>(e.end - e.begin)});
  }
  if (files.empty()) return utilz::Error::FromErrno(ENOENT, utilz::Sprintf("open %s: file does not exist", dir));
  auto exe = RunningExecutable();
  if (!exe.ok()) return exe.error();
  // The tree shares the executable's descriptor and keeps it open.
  std::shared_ptr<const utilz::UniqueFd> fd(exe.value(), &exe.value()->fd);
  return PayloadTree(std::move(fd), std::move(files));
}

}  // namespace installer
