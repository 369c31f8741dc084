/*
 * Copies the file's bytes in binary mode through its stream buffer, so CR LF comes back unchanged.
 */
#include "read_file.h"

#include <fstream>
#include <sstream>

namespace testsupport {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testsupport
