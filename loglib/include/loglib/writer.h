// The writers a caller can hand to a logger, and the capabilities the
// logger looks for in them.
#pragma once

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

}  // namespace loglib
