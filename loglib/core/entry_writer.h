// The writers of finished lines, the inner parts of a logger's writer stack.
#pragma once

#include <cstddef>
#include <string_view>

#include "loglib/writer.h"
#include "utilz/error.h"

namespace loglib {

// One finished log line on its way down a writer stack: the JSON line with its
// line feed and its level (1 trace .. 5 error). The line is only borrowed.
struct Entry {
  int level = 3;
  std::string_view line;
};

// A writer of finished lines; the inner parts of a writer stack.
class EntryWriter {
 public:
  virtual ~EntryWriter() = default;
  // Writes one line; the count is the length of the line taken.
  virtual utilz::Result<std::size_t> WriteEntry(const Entry& entry) = 0;
};

// Optional capability of an entry writer: takes several lines in one call,
// in order, so it can write them with one system call. Every line is
// written (or has failed) when the call returns; the count is the bytes taken.
class BatchEntryWriter {
 public:
  virtual ~BatchEntryWriter() = default;
  virtual utilz::Result<std::size_t> WriteEntries(const Entry* entries, std::size_t n) = 0;
};

}  // namespace loglib
