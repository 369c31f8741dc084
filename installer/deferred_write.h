// Exit lines of the steps: prepared (and so time-stamped) when a step starts,
// written when it returns. A run that ends in fail() never unwinds, so the
// exit lines of the steps under way are not written.
#pragma once

#include <utility>

#include "loglib/loglib.h"

namespace installer {

class deferredWrite {
 public:
  explicit deferredWrite(loglib::LogEntry entry) : entry_(std::move(entry)) {}
  deferredWrite(const deferredWrite&) = delete;
  deferredWrite& operator=(const deferredWrite&) = delete;
  ~deferredWrite() { entry_.Write(); }

 private:
  loglib::LogEntry entry_;
};

}  // namespace installer
