#include "utilz/filehash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "utilz/crypto_ctx.h"
#include "utilz/format.h"
#include "utilz/posix.h"

namespace utilz {

namespace {

// The copy out of the page cache and the hash must meet in the core's own
// caches: 64 KiB reads hash as fast as the hash alone, while from 128 KiB
// on each block is read back from farther out (a tenth slower on 200 MB).
// The system calls this many reads take cost well under 1 %.
constexpr size_t kBlockSize = 64 * 1024;

// Digests from offset to the end of the file, or exactly size bytes.
Result<Sha512Digest> digestRange(int fd, std::uint64_t offset, std::optional<std::uint64_t> size,
                                 const std::string& path) {
  ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(size.value_or(0)), POSIX_FADV_SEQUENTIAL);
  DigestCtx ctx = NewDigestCtx();
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) {
    return Error::New("SHA-512: cannot set up the digest");
  }
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
  for (std::uint64_t done = 0; !size || done < *size;) {
    const size_t want = size ? static_cast<size_t>(std::min<std::uint64_t>(*size - done, kBlockSize)) : kBlockSize;
    const ssize_t n = RetryOnEintr([&] { return ::pread(fd, buf.get(), want, static_cast<off_t>(offset + done)); });
    if (n < 0) return ErrnoError(Sprintf("read %s", path));
    if (n == 0) {
      if (!size) break;
      return Error::New(Sprintf("read %s: unexpected end of file", path));
    }
    done += static_cast<std::uint64_t>(n);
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

}  // namespace

Result<Sha512Digest> FileSHA512(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return Errorf("SHA-512 of %s with error: %w", path, ErrnoError(Sprintf("open %s", path)));
  }
  return FileSHA512(fd.get(), path);
}

Result<Sha512Digest> FileSHA512(int fd, const std::string& path) { return digestRange(fd, 0, std::nullopt, path); }

Result<Sha512Digest> BytesSHA512(std::string_view data) {
  Sha512Digest digest;
  if (EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha512(), nullptr) != 1) {
    return Error::New("SHA-512: digest failed");
  }
  return digest;
}

Result<Sha512Digest> FileRangeSHA512(int fd, std::uint64_t offset, std::uint64_t size, const std::string& path) {
  return digestRange(fd, offset, size, path);
}

}  // namespace utilz
