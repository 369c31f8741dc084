// The insides of a LogEntry that builds a line.
#pragma once

#include <memory>
#include <string>

#include "core/entry_writer.h"

namespace loglib::detail {

struct DailyRotation;

// One line under construction and where it goes when written. Reused from
// entry to entry through a per-thread cache.
struct EntryState {
  std::string buf;
  std::shared_ptr<EntryWriter> out;  // the queue the logger had at creation
  int level = 3;
  std::shared_ptr<DailyRotation> daily;  // set when the stack rotates daily
};

EntryState* acquireEntryState();
void releaseEntryState(EntryState* st);

}  // namespace loglib::detail
