// The whole content of a file, for tests that compare what a program left.
#pragma once

#include <string>

namespace testsupport {

// Empty when the file cannot be read.
std::string readFile(const std::string& path);

}  // namespace testsupport
