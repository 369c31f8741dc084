// Digests of whole files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utilz/error.h"

namespace utilz {

// The 64 bytes of a SHA-512 digest.
using Sha512Digest = std::array<std::uint8_t, 64>;

// The SHA-512 of the file's whole content, read in large blocks with
// constant memory whatever the file's size. An open failure comes back as
// "SHA-512 of <path> with error: <cause>"; a read failure as the system's
// error.
Result<Sha512Digest> FileSHA512(const std::string& path);

// The SHA-512 of the whole content of an open file, read from its start
// whatever its position; path only names it in errors.
Result<Sha512Digest> FileSHA512(int fd, const std::string& path);

// The SHA-512 of bytes in memory.
Result<Sha512Digest> BytesSHA512(std::string_view data);

// The SHA-512 of size bytes of an open file from offset (a file embedded in
// another). A file that ends before them is an error, never a shorter digest.
Result<Sha512Digest> FileRangeSHA512(int fd, std::uint64_t offset, std::uint64_t size, const std::string& path);

}  // namespace utilz
