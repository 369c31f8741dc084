// Retention of a log directory's file set: which older files to delete and
// which to hand to the compression.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tasks.h"
#include "files/file_set.h"

namespace loglib::detail {

// What the cleaner knows of one listed file.
struct RetentionEntry {
  std::string name;
  std::int64_t size = 0;
  bool empty = false;    // nothing could be read: never deleted or compressed
  bool signed_ = false;  // the first line starts a signed segment
  std::string chainID;
  std::uint64_t seq = 0;
  std::string start;  // the first line's "time"

  // When the file's lines begin; nullopt when it has no start time.
  std::optional<std::chrono::system_clock::time_point> began(bool local) const;
};

// The segment a signing writer is writing, which the cleaner leaves alone.
struct ChainPosition {
  std::string chainID;
  std::uint64_t seq = 0;
};

// One cleaning's inputs, copied from the logger when it starts.
struct CleanerSettings {
  std::string dir;
  int maxFilesToKeep = 0;
  std::int64_t maxTotalBytes = 0;
  std::chrono::nanoseconds maxAge{0};
  bool gzipOnRotation = false;
  bool local = false;
  std::optional<ChainPosition> position;
  std::chrono::system_clock::time_point now;
};

RetentionEntry readRetentionEntry(const std::string& dir, const std::string& name, std::int64_t size);
// The raw text after "key":" up to the next double quote; empty when absent.
std::string rawField(std::string_view line, std::string_view key);

// Deletes and compresses files of the set at basePath; compressions go to
// the compression lane of tasks. Returns the names it deleted.
std::vector<std::string> cleanFiles(const std::string& basePath, const std::vector<DirEntry>& files,
                                    const CleanerSettings& s, TaskGroup& tasks);

}  // namespace loglib::detail
