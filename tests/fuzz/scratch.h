// A folder of the process's own for the files a target writes, removed when
// the process ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

inline const std::string& scratchDir() {
  // Never destroyed: the exit handler that removes the folder runs after
  // the destructors of statics made before it.
  static const std::string* dir = [] {
    auto* d = new std::string(std::filesystem::temp_directory_path().string() + "/zelk-fuzz-XXXXXX");
    if (::mkdtemp(d->data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratchDir(), ignored);
    });
    return d;
  }();
  return *dir;
}

}  // namespace fuzz
