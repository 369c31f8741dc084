// A fresh folder for one test under $TMPDIR (else /tmp), removed with
// everything in it when the object goes away.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // Throws when the folder cannot be made: a test must not go on to write
  // beside it.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes a file (creating its folder) and returns its path.
  std::string Write(std::string_view name, std::string_view content, mode_t mode = 0644) const;

 private:
  std::string path_;
};

}  // namespace testsupport
