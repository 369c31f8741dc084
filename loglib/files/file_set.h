// The file set of a log directory: the files one log name has written there,
// as the rotating writer hands them to the cleaner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utilz/posix.h"

namespace loglib::detail {

// One file of the set, as the cleaner sees it.
struct DirEntry {
  std::string name;
  std::int64_t size = 0;
};

// The regular files of the set in dir: named <logName>.*<ext> or
// <logName>.*<ext>.gz, but not the link; with !withErrorFile, not
// <logName>.error<ext> either.
std::vector<DirEntry> listLogFiles(const std::string& dir, const std::string& logName, const std::string& ext,
                                   bool withErrorFile);

// Opens a file of the set for reading, without following a link or blocking
// on a fifo; empty unless it is a regular file.
utilz::UniqueFd openSetFile(const std::string& path);

}  // namespace loglib::detail
