// Digests of whole files.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "utilz/error.h"

namespace utilz {

using Sha512Digest = std::array<std::uint8_t, 64>;

// The SHA-512 of the file's whole content, read in large blocks with
// constant memory whatever the file's size. An open failure comes back as
// "SHA-512 of <path> with error: <cause>"; a read failure as the system's
// error.
Result<Sha512Digest> FileSHA512(const std::string& path);

}  // namespace utilz
