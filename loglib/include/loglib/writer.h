// The writer kinds a logger's writer stack is made of.
#pragma once

#include <cstddef>
#include <string_view>

#include "utilz/error.h"

namespace loglib {

// A byte sink. Write either takes all of data or reports why it did not;
// a writer stack calls it from one thread at a time.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual utilz::Error Write(std::string_view data) = 0;
};

// Optional capability of a writer: it owns a resource that closing releases.
// A writer stack closes every member that is a Closer when it is retired.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual utilz::Error Close() = 0;
};

// Optional capability of an entry writer: unblocks a write that hangs (for
// example on a network peer that stopped reading). Called from another thread.
class Interrupter {
 public:
  virtual ~Interrupter() = default;
  virtual void Interrupt() = 0;
};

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
