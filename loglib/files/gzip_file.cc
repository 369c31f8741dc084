#include "files/gzip_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <mutex>
#include <set>
#include <string_view>

#include "files/file_set.h"
#include "utilz/posix.h"

namespace loglib::detail {

namespace {

// Paths being compressed in this process.
struct Compressing {
  std::mutex mu;
  std::set<std::string> paths;
};
Compressing& compressing() {
  static auto* c = new Compressing();
  return *c;
}

// Deflates everything from in to out as one gzip member at level 9.
bool gzipInto(int in, int out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  unsigned char ibuf[64 * 1024];
  unsigned char obuf[64 * 1024];
  bool ok = true;
  for (bool eof = false; ok && !eof;) {
    const ssize_t n = utilz::ReadSome(in, ibuf, sizeof ibuf);
    if (n < 0) {
      ok = false;
      break;
    }
    eof = n == 0;
    zs.next_in = ibuf;
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = obuf;
      zs.avail_out = sizeof obuf;
      const int rc = deflate(&zs, eof ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) ok = false;
      if (ok &&
          !utilz::WriteAll(out, std::string_view(reinterpret_cast<const char*>(obuf), sizeof obuf - zs.avail_out)).ok())
        ok = false;
    } while (ok && zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return ok;
}

}  // namespace

void tryGzipFile(const std::string& path) {
  {
    Compressing& c = compressing();
    std::lock_guard lk(c.mu);
    if (!c.paths.insert(path).second) return;
  }
  struct Release {
    const std::string& path;
    ~Release() {
      Compressing& c = compressing();
      std::lock_guard lk(c.mu);
      c.paths.erase(path);
    }
  } release{path};

  utilz::UniqueFd in = openSetFile(path);
  if (!in.valid()) return;
  struct stat st {};
  const bool haveStat = ::fstat(in.get(), &st) == 0;
  const mode_t mode = haveStat ? (st.st_mode & 0777) : 0644;
  const std::string tmp = path + ".gz.tmp";
  // A leftover of an interrupted run is replaced, never written through.
  (void)::unlink(tmp.c_str());  // best-effort
  utilz::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.valid()) return;
  // The compressed file keeps the owner of the file it replaces (the sudo
  // user's, when the file was handed over).
  if (haveStat && ::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0)) {
    (void)::fchown(out.get(), st.st_uid, st.st_gid);  // best-effort
  }
  bool ok = gzipInto(in.get(), out.get());
  in.reset();
  if (!out.Close().ok()) ok = false;
  if (!ok || ::rename(tmp.c_str(), (path + ".gz").c_str()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  ::unlink(path.c_str());
}

}  // namespace loglib::detail
