// A fresh folder under $TMPDIR for one test, removed with everything in it.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

// Owns one folder made by mkdtemp under $TMPDIR, or under /tmp when that is unset or empty.
// Copying is deleted so that only one object ever removes the folder.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/utilz-test-XXXXXX";
    // If mkdtemp fails, path_ stays empty; tests check path().empty(), and the destructor then
    // removes nothing.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }
  // Joins plain strings with no normalization, so a name that begins with a slash gives a double
  // slash.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes a file (creating its folder) and returns its path.
  std::string Write(std::string_view name, std::string_view content, mode_t mode = 0644) const {
    const std::string p = *this / name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The stream is a temporary, so the file is written and closed before chmod runs. chmod then
    // sets the mode exactly, whatever the umask was at creation.
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(content.data(),
                                                                static_cast<std::streamsize>(content.size()));
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};
