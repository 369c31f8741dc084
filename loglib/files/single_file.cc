/*
 * Opens the single-file destination as a RotatingFileWriter with no size limit or cleaner. Once
 * the new file is linked, it deletes the earlier time-stamped files of the same stem. split breaks
 * a path into folder, base name, stem and extension for both functions.
 */
#include "files/single_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "files/file_name_stamp.h"
#include "utilz/format.h"
#include "utilz/posix.h"

namespace loglib::detail {

namespace {

struct PathParts {
  std::string dir, base, stem, ext;
};

PathParts split(const std::string& path) {
  PathParts p;
  const auto slash = path.rfind('/');
  // Examples: "app.log" gives ".", "/app.log" gives "/", and "/var/log/app.log" gives "/var/log".
  p.dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  p.base = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = p.base.rfind('.');
  p.stem = dot == std::string::npos ? p.base : p.base.substr(0, dot);
  p.ext = dot == std::string::npos ? "" : p.base.substr(dot);
  return p;
}

}  // namespace

void removeOlderFiles(const std::string& basePath, const std::string& currentPath) {
  const PathParts p = split(basePath);
  const std::string current = split(currentPath).base;
  const utilz::DirStream d(::opendir(p.dir.c_str()));
  if (d == nullptr) return;
  const std::string prefix = p.stem + ".";
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    // Skips the link itself and the file now being written.
    if (name == p.base || name == current || !name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    // The ".gz" form is tested first: with ext ".log", "app.S.log.gz" leaves rest "S". With no
    // extension, ends_with("") always holds, so the whole remainder must be a stamp.
    if (rest.ends_with(p.ext + ".gz")) {
      rest.remove_suffix(p.ext.size() + 3);
    } else if (rest.ends_with(p.ext)) {
      rest.remove_suffix(p.ext.size());
    } else {
      continue;
    }
    if (!isFileNameStamp(rest)) continue;
    (void)::unlinkat(::dirfd(d.get()), e->d_name, 0);  // best-effort
  }
}

utilz::Result<std::shared_ptr<RotatingFileWriter>> openSingleFile(const std::string& path, Clock clock) {
  const PathParts p = split(path);
  if (p.dir != "." && p.dir != "/") {
    if (utilz::Error e = makeLogFolder(p.dir, 0755); !e.ok()) return e;
  }
  RotatingFileOptions fo;
  fo.filename = path;
  fo.fileMode = 0600;
  fo.now = std::move(clock);
  auto file = RotatingFileWriter::Open(std::move(fo));
  if (!file.ok()) return file.error();
  // Runs only after Open has linked the new file; removal failures are ignored.
  removeOlderFiles(path, file.value()->CurrentPath());
  return file;
}

}  // namespace loglib::detail
