/*
 * Makes a unique folder with mkdtemp under TMPDIR, or /tmp when that is unset or empty, writes
 * files into it, and removes everything recursively when the object is destroyed.
 */
#include "temp_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zelk-test-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl then holds the new path.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view name, std::string_view content, mode_t mode) const {
  const std::string p = *this / name;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  // The temporary stream closes at the end of this statement, so the chmod that follows acts on
  // the complete file.
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  ::chmod(p.c_str(), mode);
  return p;
}

}  // namespace testsupport
