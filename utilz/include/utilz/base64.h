// Standard base64 (the alphabet with "+" and "/", "=" padding).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "utilz/error.h"

namespace utilz {

// The padded encoding of data; empty for no bytes.
std::string EncodeBase64(std::span<const std::uint8_t> data);

// Decodes strictly: length a multiple of 4, padding only at the end, no
// white space, no stray bits in the last group. The error names the first
// offending byte.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace utilz
