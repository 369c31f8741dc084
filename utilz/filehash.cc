#include "utilz/filehash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>

#include "utilz/format.h"
#include "utilz/posix.h"

namespace utilz {

namespace {

// Large enough that the system call overhead vanishes next to hashing,
// small enough to stay in the cache hierarchy.
constexpr size_t kBlockSize = 1 << 20;

}  // namespace

Result<Sha512Digest> FileSHA512(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return Errorf("SHA-512 of %s with error: %w", path, ErrnoError(Sprintf("open %s", path)));
  }
  return FileSHA512(fd.get(), path);
}

Result<Sha512Digest> FileSHA512(int fd, const std::string& path) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  DigestCtx ctx = NewDigestCtx();
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) {
    return Error::New("SHA-512: cannot set up the digest");
  }
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
  for (off_t at = 0;;) {
    ssize_t n;
    do {
      n = ::pread(fd, buf.get(), kBlockSize, at);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return ErrnoError(Sprintf("read %s", path));
    if (n == 0) break;
    at += n;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1) {
      return Error::New("SHA-512: digest update failed");
    }
  }
  Sha512Digest digest;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != digest.size()) {
    return Error::New("SHA-512: digest final failed");
  }
  return digest;
}

}  // namespace utilz
