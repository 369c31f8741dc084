/*
 * Writes bytes as a quoted string of hex digits made by utilz::AppendHex.
 */
#include "core/encode_hex.h"

#include "utilz/hex.h"

namespace loglib::detail {

void appendHex(std::string& out, std::string_view bytes) {
  out += '"';
  utilz::AppendHex(out, bytes);
  out += '"';
}

}  // namespace loglib::detail
